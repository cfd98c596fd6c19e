#!/usr/bin/env bash
# The application at rest: engine started, nobody typing, in a headless
# desktop with a real panel and sound server. CPU over 30 s and resident memory.
set -euo pipefail
build="${BUILD:-build}"
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
app="$build/varnelo"
[[ -x $app ]] || { echo "app_idle: $app is missing" >&2; exit 1; }
PYTHONDONTWRITEBYTECODE=1 exec python3 "$here/app_idle.py" "$app" --seconds "${APP_IDLE_SECONDS:-30}"

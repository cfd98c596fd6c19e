#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# The running application while someone types 10 keys a second, once with
# the title drawn into the tray icon and once with it as the label, in the
# same run: what the drawn icon costs.
set -euo pipefail
build="${BUILD:-build}"
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
app="$build/varnelo"
[[ -x $app ]] || { echo "app_title_cpu: $app is missing" >&2; exit 1; }
PYTHONDONTWRITEBYTECODE=1 exec python3 "$here/app_title_cpu.py" "$app" --seconds "${APP_TITLE_SECONDS:-30}"

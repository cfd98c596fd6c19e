#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# How long the running application takes to quit: from Quit Varnelo in its
# menu, and from SIGTERM, to the process gone (see app_quit.py). The number
# of runs of each is APP_QUIT_RUNS.
set -euo pipefail
build="${BUILD:-build}"
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
app="$build/varnelo"
[[ -x $app ]] || { echo "app_quit: $app is missing" >&2; exit 1; }
PYTHONDONTWRITEBYTECODE=1 exec python3 "$here/app_quit.py" "$app" --runs "${APP_QUIT_RUNS:-5}"

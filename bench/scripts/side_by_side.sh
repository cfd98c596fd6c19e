#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Varnelo and bucklespring side by side in a headless desktop: typing, rest,
# memory and key-to-sound latency (see side_by_side.py). The windows are the
# figures' own (60 s of typing after 10 s, 300 s at rest); shorten them with
# SIDE_BY_SIDE_TYPING_SECONDS and SIDE_BY_SIDE_IDLE_SECONDS, and choose the
# sound servers with SIDE_BY_SIDE_SERVERS (pulseaudio,pipewire).
set -euo pipefail
build="${BUILD:-build}"
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
app="$build/varnelo"
[[ -x $app ]] || { echo "side_by_side: $app is missing" >&2; exit 1; }
PYTHONDONTWRITEBYTECODE=1 exec python3 "$here/side_by_side.py" "$app" \
  --typing-seconds "${SIDE_BY_SIDE_TYPING_SECONDS:-60}" \
  --idle-seconds "${SIDE_BY_SIDE_IDLE_SECONDS:-${APP_IDLE_SECONDS:-300}}" \
  --servers "${SIDE_BY_SIDE_SERVERS:-pulseaudio,pipewire}"

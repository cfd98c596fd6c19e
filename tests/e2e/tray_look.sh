#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# A look at the tray as a user has it: a headless X server, a private
# session bus, xfce4-panel with only a status area (it is both the
# StatusNotifierWatcher and the host that draws the items), the demo
# status item, a click that opens its menu, and screenshots under
# BUILD/e2e/. Fails when the item never registers or when choosing "Quit"
# in the panel's menu does not reach the item's action.
#
# Usage: tests/e2e/tray_look.sh [BUILD_DIR]   (default: build)
# Needs: Xvfb, dbus-daemon, xfce4-panel, xdotool, imagemagick (import).
set -euo pipefail

BUILD=$(cd "${1:-build}" && pwd)
DEMO=$BUILD/tests/platform/tray/tray_demo
OUT=$BUILD/e2e
[ -x "$DEMO" ] || { echo "tray_look: build the tray_demo target first ($DEMO)" >&2; exit 2; }
mkdir -p "$OUT"

WORK=$(mktemp -d /tmp/varnelo-tray-look.XXXXXX)
. "$(dirname "$0")/headless_panel.sh"
trap 'stop_headless_panel; rm -rf "$WORK"' EXIT
start_headless_panel "$WORK"

"$DEMO" "Varnelo" > "$WORK/demo.out" 2> "$WORK/demo.err" &
DEMO_PID=$!
PIDS+=($DEMO_PID)
wait_for 100 registered_for "$DEMO_PID" || { cat "$WORK/demo.err" >&2; echo "tray_look: item never registered" >&2; exit 1; }
sleep 2  # let the panel draw the item
import -window root "$OUT/tray-panel.png"

# The status area is the panel's only plugin: its first item sits at its
# left end, in the middle of the 28-pixel panel.
X=${TRAY_X:-14}
Y=${TRAY_Y:-14}
# Closes whatever is open and opens the item's menu again.
open_menu() {
    xdotool key Escape key Escape key Escape
    sleep 0.5
    xdotool mousemove "$X" "$Y" click 1
    sleep 1.5
}
# The panel does not draw the item's label; its title shows as the tooltip.
xdotool mousemove "$X" "$Y"
sleep 2.5
import -window root "$OUT/tray-tooltip.png"
xdotool click 1
sleep 1.5
import -window root "$OUT/tray-menu.png"

# Rest on "Sound" (fourth row) to open its submenu, then on "More" (its
# third row) for the second level. Rows are about 25 pixels from y = 44.
xdotool mousemove "${SOUND_X:-80}" "${SOUND_Y:-98}"
sleep 1.5
import -window root "$OUT/tray-submenu.png"
xdotool mousemove "${MORE_X:-240}" "${SOUND_Y:-98}" mousemove "${MORE_X:-240}" "${MORE_Y:-148}"
sleep 1.5
import -window root "$OUT/tray-submenu-nested.png"

# Choosing "Key clicks" flips its check mark; reopened, the menu must show
# the change.
open_menu
xdotool mousemove "${CLICKS_X:-60}" "${CLICKS_Y:-44}" click 1
wait_for 50 grep -q "chosen: Key clicks (off)" "$WORK/demo.out" \
    || { echo "tray_look: choosing Key clicks in the panel did not reach the item" >&2; exit 1; }
sleep 0.5
xdotool mousemove "$X" "$Y" click 1
sleep 1.5
import -window root "$OUT/tray-menu-toggled.png"
MARK=16x16+7+36
CHANGED=$(compare -metric AE -crop "$MARK" "$OUT/tray-menu.png" "$OUT/tray-menu-toggled.png" null: 2>&1 || true)
[ "${CHANGED%% *}" -gt 20 ] 2>/dev/null \
    || { echo "tray_look: the check mark did not change in the panel (differing pixels: $CHANGED)" >&2; exit 1; }

# Choosing "Quit" in the panel's menu must reach the item's action, which
# ends the demo.
open_menu
xdotool mousemove "${QUIT_X:-44}" "${QUIT_Y:-127}" click 1
wait_for 50 grep -q "chosen: Quit" "$WORK/demo.out" \
    || { echo "tray_look: choosing Quit in the panel did not reach the item" >&2; exit 1; }

echo "tray_look: bus name $(head -n1 "$WORK/demo.out")"
echo "tray_look: screenshots in $OUT: $(cd "$OUT" && ls tray-*.png | tr '\n' ' ')"

#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# A look at Varnelo's menu as a user has it: the real application
# (`varnelo --bundle`) runs a bundle that renders the status item and its
# menu with the menu components, in xfce4-panel on a headless X server.
# The script opens the menu and its submenus with the mouse, saves
# screenshots under BUILD/e2e/, and fails when the item never registers,
# when choosing "Key clicks" in the panel does not reach the script's
# handler or does not change the check mark the panel draws, or when
# choosing "Quit Varnelo" does not end the application.
#
# Usage: tests/e2e/menu_look.sh [BUILD_DIR]   (default: build)
# Needs: Xvfb, dbus-daemon, xfce4-panel, xdotool, imagemagick.
set -euo pipefail

BUILD=$(cd "${1:-build}" && pwd)
APP=$BUILD/varnelo
BUNDLE=$BUILD/tests/menubar/bundles/menu_look.jsbundle
OUT=$BUILD/e2e
[ -x "$APP" ] || { echo "menu_look: build the varnelo target first ($APP)" >&2; exit 2; }
[ -f "$BUNDLE" ] || { echo "menu_look: build menubar_bundle_menu_look first ($BUNDLE)" >&2; exit 2; }
mkdir -p "$OUT"

WORK=$(mktemp -d /tmp/varnelo-menu-look.XXXXXX)
. "$(dirname "$0")/headless_panel.sh"
trap 'stop_headless_panel; rm -rf "$WORK"' EXIT
start_headless_panel "$WORK"

"$APP" --bundle "$BUNDLE" > "$WORK/app.log" 2>&1 &
APP_PID=$!
PIDS+=($APP_PID)
wait_for 100 registered_for "$APP_PID" \
    || { cat "$WORK/app.log" >&2; echo "menu_look: the status item never registered" >&2; exit 1; }
sleep 2  # let the panel draw the item
import -window root "$OUT/menu-panel.png"

shot() { sleep 1.5; import -window root "$OUT/$1"; }
open_menu() {
    xdotool key Escape key Escape key Escape
    sleep 0.5
    xdotool mousemove "$X" "$Y" click 1
    sleep 1.5
}
chosen() { grep -q "PRESSED $1" "$WORK/app.log"; }

# The status area is the panel's only plugin: the item sits at its left
# end, in the middle of the 28-pixel panel. Rows of the menu are about 25
# pixels high from y = 44, separators about 9.
X=${TRAY_X:-14}
Y=${TRAY_Y:-14}
xdotool mousemove "$X" "$Y" click 1
shot menu.png

# Rest on "Sound" to open its submenu, then on its "Room" for the second
# level.
xdotool mousemove "${SOUND_X:-80}" "${SOUND_Y:-127}"
shot menu-submenu.png
xdotool mousemove "${ROOM_X:-320}" "${SOUND_Y:-127}" mousemove "${ROOM_X:-320}" "${ROOM_Y:-204}"
shot menu-submenu-nested.png

# Choosing "Key clicks" reaches the script, whose new render takes the
# check mark away; reopened, the menu must show that.
open_menu
xdotool mousemove "${CLICKS_X:-80}" "${CLICKS_Y:-78}" click 1
wait_for 50 chosen "Key clicks (off)" \
    || { cat "$WORK/app.log" >&2; echo "menu_look: choosing Key clicks did not reach the script" >&2; exit 1; }
open_menu
import -window root "$OUT/menu-toggled.png"
MARK=${MARK:-16x16+7+70}
CHANGED=$(compare -metric AE -crop "$MARK" "$OUT/menu.png" "$OUT/menu-toggled.png" null: 2>&1 || true)
[ "${CHANGED%% *}" -gt 20 ] 2>/dev/null \
    || { echo "menu_look: the check mark did not change in the panel (differing pixels: $CHANGED)" >&2; exit 1; }

# "Quit Varnelo" ends the application through the script.
open_menu
xdotool mousemove "${QUIT_X:-80}" "${QUIT_Y:-170}" click 1
wait_for 50 chosen "Quit" \
    || { cat "$WORK/app.log" >&2; echo "menu_look: choosing Quit did not reach the script" >&2; exit 1; }
wait_for 50 eval '! kill -0 '"$APP_PID"' 2>/dev/null' \
    || { echo "menu_look: the application did not end after Quit" >&2; exit 1; }
wait "$APP_PID" || { echo "menu_look: the application ended with status $?" >&2; exit 1; }

echo "menu_look: screenshots in $OUT: $(cd "$OUT" && ls menu*.png | tr '\n' ' ')"

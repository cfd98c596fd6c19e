#!/usr/bin/env bash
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
PIDS=()
cleanup() {
    for pid in "${PIDS[@]}"; do kill "$pid" 2>/dev/null || true; done
    wait 2>/dev/null || true
    rm -rf "$WORK"
}
trap cleanup EXIT

# Everything the bus starts (xfconfd) inherits these, so set them first.
export HOME=$WORK/home XDG_CONFIG_HOME=$WORK/config XDG_CACHE_HOME=$WORK/cache
export XDG_DATA_HOME=$WORK/data XDG_RUNTIME_DIR=$WORK/run
mkdir -p "$HOME" "$XDG_CONFIG_HOME" "$XDG_CACHE_HOME" "$XDG_DATA_HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"
unset SESSION_MANAGER DBUS_SESSION_BUS_ADDRESS

# One panel along the top with one plugin: the status area.
CHANNEL=$XDG_CONFIG_HOME/xfce4/xfconf/xfce-perchannel-xml
mkdir -p "$CHANNEL"
cat > "$CHANNEL/xfce4-panel.xml" <<'XML'
<?xml version="1.0" encoding="UTF-8"?>
<channel name="xfce4-panel" version="1.0">
  <property name="configver" type="int" value="2"/>
  <property name="panels" type="array">
    <value type="int" value="1"/>
    <property name="panel-1" type="empty">
      <property name="position" type="string" value="p=6;x=0;y=0"/>
      <property name="length" type="uint" value="100"/>
      <property name="position-locked" type="bool" value="true"/>
      <property name="size" type="uint" value="28"/>
      <property name="icon-size" type="uint" value="16"/>
      <property name="plugin-ids" type="array">
        <value type="int" value="1"/>
      </property>
    </property>
  </property>
  <property name="plugins" type="empty">
    <property name="plugin-1" type="string" value="systray">
      <property name="square-icons" type="bool" value="false"/>
    </property>
  </property>
</channel>
XML

# A free display number, told by the server itself.
exec 3> "$WORK/display"
Xvfb -displayfd 3 -screen 0 640x400x24 -nolisten tcp > "$WORK/xvfb.log" 2>&1 &
PIDS+=($!)
exec 3>&-
for _ in $(seq 100); do [ -s "$WORK/display" ] && break; sleep 0.05; done
export DISPLAY=:$(head -n1 "$WORK/display")

BUS=$(dbus-daemon --session --fork --nopidfile --print-address=1 --print-pid=1)
export DBUS_SESSION_BUS_ADDRESS=$(echo "$BUS" | sed -n 1p)
PIDS+=("$(echo "$BUS" | sed -n 2p)")

has_owner() {
    gdbus call --session -d org.freedesktop.DBus -o /org/freedesktop/DBus \
        -m org.freedesktop.DBus.NameHasOwner "$1" 2>/dev/null | grep -q true
}
wait_for() {  # wait_for TRIES COMMAND...
    local tries=$1; shift
    for _ in $(seq "$tries"); do "$@" && return 0; sleep 0.1; done
    return 1
}

xfce4-panel --disable-wm-check > "$WORK/panel.log" 2>&1 &
PIDS+=($!)
wait_for 100 has_owner org.kde.StatusNotifierWatcher \
    || { cat "$WORK/panel.log" >&2; echo "tray_look: no watcher from xfce4-panel" >&2; exit 1; }

"$DEMO" "Varnelo" > "$WORK/demo.out" 2> "$WORK/demo.err" &
PIDS+=($!)
registered() {
    gdbus call --session -d org.kde.StatusNotifierWatcher -o /StatusNotifierWatcher \
        -m org.freedesktop.DBus.Properties.Get org.kde.StatusNotifierWatcher RegisteredStatusNotifierItems \
        2>/dev/null | grep -q StatusNotifierItem-
}
wait_for 100 registered || { cat "$WORK/demo.err" >&2; echo "tray_look: item never registered" >&2; exit 1; }
sleep 2  # let the panel draw the item
import -window root "$OUT/tray-panel.png"

# The status area is the panel's only plugin: its first item sits at its
# left end, in the middle of the 28-pixel panel.
X=${TRAY_X:-14}
Y=${TRAY_Y:-14}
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
xdotool key Escape key Escape key Escape
sleep 0.5
xdotool mousemove "$X" "$Y" click 1
sleep 1.5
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
xdotool key Escape key Escape key Escape
sleep 0.5
xdotool mousemove "$X" "$Y" click 1
sleep 1.5
xdotool mousemove "${QUIT_X:-44}" "${QUIT_Y:-127}" click 1
wait_for 50 grep -q "chosen: Quit" "$WORK/demo.out" \
    || { echo "tray_look: choosing Quit in the panel did not reach the item" >&2; exit 1; }

echo "tray_look: bus name $(head -n1 "$WORK/demo.out")"
echo "tray_look: screenshots in $OUT: $(cd "$OUT" && ls tray-*.png | tr '\n' ' ')"

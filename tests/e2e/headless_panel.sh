# SPDX-License-Identifier: GPL-3.0-or-later
# Sourced by the look scripts: a headless desktop with a real tray.
#   start_headless_panel WORKDIR
# starts Xvfb (DISPLAY), a private session bus (DBUS_SESSION_BUS_ADDRESS)
# and xfce4-panel with one plugin, the status area, along the top (it is
# both the StatusNotifierWatcher and the host that draws the items). Every
# process started is added to PIDS; stop_headless_panel ends them.
# Needs: Xvfb, dbus-daemon, xfce4-panel, gdbus.

PIDS=()

# Whether process $1 still runs (an ended child not yet waited for does not).
running() {
    ps -o stat= -p "$1" 2>/dev/null | grep -qv Z
}

stop_headless_panel() {
    for pid in "${PIDS[@]}"; do kill "$pid" 2>/dev/null || true; done
    # A process that does not end on SIGTERM within five seconds would hang
    # the wait below (and the test with it): it gets SIGKILL, and its name
    # goes to the log.
    local left
    for _ in $(seq 50); do
        left=()
        for pid in "${PIDS[@]}"; do running "$pid" && left+=("$pid"); done
        [ "${#left[@]}" -eq 0 ] && break
        sleep 0.1
    done
    for pid in "${left[@]}"; do
        echo "headless panel: $(ps -o comm= -p "$pid" 2>/dev/null) ($pid) ignored SIGTERM; killed" >&2
        kill -KILL "$pid" 2>/dev/null || true
    done
    wait 2>/dev/null || true
}

has_owner() {
    gdbus call --session -d org.freedesktop.DBus -o /org/freedesktop/DBus \
        -m org.freedesktop.DBus.NameHasOwner "$1" 2>/dev/null | grep -q true
}

wait_for() {  # wait_for TRIES COMMAND...  (tries 0.1 s apart)
    local tries=$1; shift
    for _ in $(seq "$tries"); do "$@" && return 0; sleep 0.1; done
    return 1
}

# Whether the panel's watcher holds a status item of process $1.
registered_for() {
    gdbus call --session -d org.kde.StatusNotifierWatcher -o /StatusNotifierWatcher \
        -m org.freedesktop.DBus.Properties.Get org.kde.StatusNotifierWatcher RegisteredStatusNotifierItems \
        2>/dev/null | grep -q "StatusNotifierItem-$1-"
}

start_headless_panel() {
    local work=$1
    # Everything the bus starts (xfconfd) inherits these, so set them first.
    export HOME=$work/home XDG_CONFIG_HOME=$work/config XDG_CACHE_HOME=$work/cache
    export XDG_DATA_HOME=$work/data XDG_RUNTIME_DIR=$work/run
    mkdir -p "$HOME" "$XDG_CONFIG_HOME" "$XDG_CACHE_HOME" "$XDG_DATA_HOME" "$XDG_RUNTIME_DIR"
    chmod 700 "$XDG_RUNTIME_DIR"
    unset SESSION_MANAGER DBUS_SESSION_BUS_ADDRESS

    local channel=$XDG_CONFIG_HOME/xfce4/xfconf/xfce-perchannel-xml
    mkdir -p "$channel"
    cat > "$channel/xfce4-panel.xml" <<'XML'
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
    exec 3> "$work/display"
    Xvfb -displayfd 3 -screen 0 "${SCREEN:-640x400x24}" -nolisten tcp > "$work/xvfb.log" 2>&1 &
    PIDS+=($!)
    exec 3>&-
    for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.05; done
    export DISPLAY=:$(head -n1 "$work/display")

    local bus
    bus=$(dbus-daemon --session --fork --nopidfile --print-address=1 --print-pid=1)
    export DBUS_SESSION_BUS_ADDRESS=$(echo "$bus" | sed -n 1p)
    PIDS+=("$(echo "$bus" | sed -n 2p)")

    xfce4-panel --disable-wm-check > "$work/panel.log" 2>&1 &
    PIDS+=($!)
    wait_for 100 has_owner org.kde.StatusNotifierWatcher \
        || { cat "$work/panel.log" >&2; echo "no watcher from xfce4-panel" >&2; return 1; }
}

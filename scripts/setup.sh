#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Installs what Varnelo needs, in two parts:
#   scripts/setup.sh run    building and running it (make run, make package):
#                           the compilers, the libraries' development files,
#                           Node for the script bundle, Debian's packaging
#                           tools. Never a sound server or a desktop.
#   scripts/setup.sh test   that, and what testing and benchmarking need
#                           (make test, make bench): the test libraries, a
#                           private desktop's programs, both sound servers,
#                           the panels and two whole desktop shells (GNOME
#                           Shell, KDE Plasma), the peer compared against.
# Idempotent: when everything is present it changes nothing and touches no
# network.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
part="${1:-test}"
if [[ $part != run && $part != test ]]; then
  echo "usage: scripts/setup.sh [run|test]" >&2
  exit 64
fi

debs=(
  # building and running
  build-essential cmake pkg-config
  libjavascriptcoregtk-4.1-dev libglib2.0-dev libdbusmenu-glib-dev
  libsdl2-dev libevdev-dev libx11-dev libxi-dev libxtst-dev
  libpulse-dev libcairo2-dev libpango1.0-dev librsvg2-dev
  libsystemd-dev
  # the script bundle
  nodejs npm
  # packaging
  debhelper fakeroot dpkg-dev
)
if [[ $part == test ]]; then
  debs+=(
    # checks of the sources
    clang clang-format clang-tidy
    # the tests' and benchmarks' libraries, and the offline renderer's
    libgtest-dev libgmock-dev libbenchmark-dev libsndfile1-dev
    # a private headless desktop, its sound servers and panels
    xvfb x11-utils xdotool dbus dbus-x11 sox
    pulseaudio pulseaudio-utils pipewire pipewire-pulse pipewire-bin wireplumber
    xfce4-panel imagemagick desktop-file-utils appstream
    adwaita-icon-theme hicolor-icon-theme librsvg2-common x11-xserver-utils
    sway waybar grim
    # two real desktops for the tray, on X11: GNOME Shell with its
    # AppIndicator extension (gjs runs the shell's own notification
    # service), and KDE Plasma with its settings portal
    gnome-shell gnome-shell-extension-appindicator gnome-settings-daemon gjs
    plasma-workspace plasma-desktop kwin-x11 breeze kde-config-gtk-style
    xdg-desktop-portal xdg-desktop-portal-kde
    # the peer the benchmarks compare against, and the package's checks
    bucklespring lintian
  )
fi

missing=()
for p in "${debs[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  # Node and npm may come from the machine rather than from Debian.
  if command -v node >/dev/null && command -v npm >/dev/null; then
    filtered=()
    for p in "${missing[@]}"; do
      [[ $p == nodejs || $p == npm ]] || filtered+=("$p")
    done
    missing=("${filtered[@]+"${filtered[@]}"}")
  fi
fi

if ((${#missing[@]})); then
  sudo=""
  if [[ $(id -u) != 0 ]]; then sudo="sudo"; fi
  echo "setup: installing ${missing[*]}"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# npm packages of the UI bundle, exactly as the lock file pins them.
if [[ -f "$here/js/package-lock.json" ]]; then
  stamp="$here/js/node_modules/.varnelo-lock"
  if [[ ! -f $stamp ]] || ! cmp -s "$here/js/package-lock.json" "$stamp"; then
    echo "setup: installing npm packages"
    (cd "$here/js" && npm ci --no-audit --no-fund --loglevel=error)
    cp "$here/js/package-lock.json" "$stamp"
  fi
fi

#!/usr/bin/env bash
# Installs what building, testing and running Varnelo need: Debian packages
# and the npm packages of the UI bundle. Idempotent: when everything is
# present it changes nothing and touches no network.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

debs=(
  # build
  build-essential cmake pkg-config clang-format clang-tidy
  libjavascriptcoregtk-4.1-dev libglib2.0-dev libdbusmenu-glib-dev
  libsdl2-dev libevdev-dev libx11-dev libxi-dev libxtst-dev libsndfile1-dev
  libpulse-dev libcairo2-dev libpango1.0-dev librsvg2-dev
  # tests and checks
  libgtest-dev libgmock-dev libbenchmark-dev
  xvfb x11-utils xdotool dbus dbus-x11 pulseaudio pulseaudio-utils sox
  xfce4-panel imagemagick desktop-file-utils appstream
  adwaita-icon-theme hicolor-icon-theme librsvg2-common x11-xserver-utils
  sway waybar grim bucklespring
  # packaging
  debhelper lintian fakeroot dpkg-dev
  nodejs npm
)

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

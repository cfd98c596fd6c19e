#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Builds the Debian package with dpkg-buildpackage and puts it into the build
# folder as varnelo_<version>_<arch>.deb.
#
# The package is built from a copy of the working tree in <build>/package/,
# so that what dpkg-buildpackage leaves behind (obj-*/, debian/varnelo/, the
# .changes file beside the tree) never lands in the checkout. The copy uses
# the checkout's own npm packages, so the build needs no network.
#
# Usage: scripts/package.sh [BUILD_DIR]     (default: build; JOBS=n for make -j)
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
out="$(realpath -m "${1:-$here/build}")"
jobs="${JOBS:-$(nproc)}"

version="$(dpkg-parsechangelog -l "$here/debian/changelog" -S Version)"
project_version="$(sed -n 's/^project(varnelo VERSION \([^ )]*\).*/\1/p' "$here/CMakeLists.txt")"
if [[ $version != "$project_version" ]]; then
  echo "package: debian/changelog says $version but CMakeLists.txt says $project_version;" \
       "add a changelog entry for $project_version (dch -v $project_version)" >&2
  exit 1
fi
if [[ ! -d $here/js/node_modules ]]; then
  echo "package: js/node_modules is missing; run scripts/setup.sh first" >&2
  exit 1
fi
arch="$(dpkg-architecture -qDEB_HOST_ARCH)"
deb="varnelo_${version}_${arch}.deb"
work="$out/package"
src="$work/varnelo-$version"

rm -rf "$work"
mkdir -p "$src"
# The files git knows of and new ones it does not ignore, as they are now.
if git -C "$here" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  (cd "$here" && git ls-files -z --cached --others --exclude-standard |
     while IFS= read -r -d '' f; do [[ -f $f || -L $f ]] && printf '%s\0' "$f"; done |
     tar --null -T - -cf -) | tar -C "$src" -xf -
else
  tar -C "$here" --exclude=./build --exclude='./build-*' --exclude=./js/node_modules \
      --exclude='./obj-*' -cf - . | tar -C "$src" -xf -
fi
ln -s "$here/js/node_modules" "$src/js/node_modules"

# Node may come from outside Debian (setup.sh accepts that); dpkg cannot
# see it then, so the build dependencies go unchecked rather than unmet.
checks=()
if ! dpkg-query -W -f='${Status}' nodejs 2>/dev/null | grep -q "install ok installed"; then
  echo "package: node is not from a Debian package; not checking the build dependencies"
  checks=(-d)
fi

log="$work/build.log"
echo "package: building $deb (log: $log)"
if ! (cd "$src" && dpkg-buildpackage -us -uc -b -j"$jobs" "${checks[@]+"${checks[@]}"}") >"$log" 2>&1; then
  tail -n 40 "$log" >&2
  echo "package: dpkg-buildpackage failed; the whole log is $log" >&2
  exit 1
fi

rm -f "$out"/varnelo_*.deb
cp "$work/$deb" "$out/$deb"
echo "package: $out/$deb"

#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Script host start-up: process start to the first batch of view operations
# applied on the main thread, and the resident memory then. Median of 7 runs.
set -euo pipefail
build="${BUILD:-build}"
probe="$build/bench/host_startup_probe"
bundle="$build/bench/host_startup.jsbundle"
[[ -x $probe && -f $bundle ]] || { echo "host_startup: $probe or $bundle is missing" >&2; exit 1; }

ms=()
mb=()
for _ in 1 2 3 4 5 6 7; do
  out="$("$probe" --bundle "$bundle" --started-ns "$(date +%s%N)" 2>/dev/null)"
  ms+=("$(awk '$1 == "host.first_commit_ms" { print $2 }' <<<"$out")")
  mb+=("$(awk '$1 == "host.rss_mb_after_first_render" { print $2 }' <<<"$out")")
done
median() { printf '%s\n' "$@" | sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
echo "host.first_commit_ms $(median "${ms[@]}")"
echo "host.rss_mb_after_first_render $(median "${mb[@]}")"

#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# What a status event costs the script host's threads (see
# bench/host/events_probe.cpp): the median of 3 runs of 400 events each.
set -euo pipefail
build="${BUILD:-build}"
probe="$build/bench/host_events_probe"
bundle="$build/bench/host_events.jsbundle"
[[ -x $probe && -f $bundle ]] || { echo "host_events: $probe or $bundle is missing" >&2; exit 1; }

declare -A runs
names=(host.event_script_us host.event_main_us host.event_script_wakeups host.event_main_wakeups)
for _ in 1 2 3; do
  out="$("$probe" --bundle "$bundle" 2>/dev/null)"
  echo "$out" | grep -v '^host\.' >&2 || true
  for name in "${names[@]}"; do
    runs[$name]+="$(awk -v n="$name" '$1 == n { print $2 }' <<<"$out") "
  done
done
median() { printf '%s\n' "$@" | sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
for name in "${names[@]}"; do
  # shellcheck disable=SC2086
  echo "$name $(median ${runs[$name]})"
done

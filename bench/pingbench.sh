#!/usr/bin/env bash
# Pipelined and round-trip pings measured from outside, by a harness that is no part of this
# repository (a C program: a writer process streams pings through a stdio-buffered pipe while
# the parent counts answers; its floor is a child doing getline + fputs + fflush per line).
#
#   bash bench/pingbench.sh [path/to/pingbench.c] [pings] [other deskhand build...]
#
# Runs the floor and build/default/deskhand (and each other build given, side by side), quiet
# and then beside a CPU-bound process, and prints each one's rate against the floor's.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
source_file="${1:-$root/../shared/bench/pingbench.c}"
pings="${2:-200000}"
shift $(( $# > 2 ? 2 : $# ))
builds=("$root/build/default/deskhand" "$@")
harness="$root/build/default/pingbench"
cc -O2 -o "$harness" "$source_file"

hog=""
stop_hog() { if [[ -n "$hog" ]]; then kill "$hog" 2>/dev/null || true; wait "$hog" 2>/dev/null || true; hog=""; fi; }
trap stop_hog EXIT

rate() { sed -n 's/.*pipelined_per_s=\([0-9]*\).*/\1/p'; }

round() {
  local label="$1" floor line
  line="$("$harness" "$pings" --echo)"
  floor="$(rate <<<"$line")"
  echo "$label floor: $line"
  for build in "${builds[@]}"; do
    line="$("$harness" "$pings" "$build")"
    echo "$label $build: $line (x$(awk -v a="$(rate <<<"$line")" -v b="$floor" 'BEGIN { printf "%.2f", a / b }') the floor)"
  done
}

round quiet
bash -c 'while :; do :; done' &
hog=$!
round "beside a CPU hog"
stop_hog

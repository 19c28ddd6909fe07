#!/usr/bin/env bash
# Desktops per machine: builds the image with its GTK application layer, then for each count
# starts that many desktop containers at once (each: gtk3-demo and a marker window titled
# with the desktop's own name, MCP over HTTP on a published loopback port, its own token
# file), and prints for each count:
#   - the time from starting a container to its readiness, to its first answered tool call,
#     and to the first window list that shows its applications;
#   - per-desktop memory (the container's cgroup, less its page cache; and the proportional
#     set size of its processes, which shares common pages out fairly);
#   - idle CPU per desktop (share of one core over 10 s, once every desktop has answered);
#   - that each desktop lists its own marker window and no other desktop's.
# Every container it starts is removed at the end, also on failure or interruption.
#
#   bench/density.sh [--counts "1 8 32"] [--no-build] [--keep-going]
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
. "$repo/deploy/container/common.sh"
counts="1 8 32" build=1
while [[ $# -gt 0 ]]; do
  case $1 in
    --counts) counts=$2; shift 2 ;;
    --no-build) build=; shift ;;
    *) echo "usage: density.sh [--counts \"1 8 32\"] [--no-build]" >&2; exit 2 ;;
  esac
done
deskhand_deploy_deps
image=$DESKHAND_IMAGE-gtk3-demo
if [[ -n $build ]]; then
  bash "$repo/deploy/container/build.sh" --app
fi
podman image exists "$image" || { echo "density: no image $image (run without --no-build)" >&2; exit 1; }

run=deskhand-density-$$
work=$(mktemp -d)
names=()
cleanup() {
  local status=$?
  if ((${#names[@]})); then
    podman rm -f -t 5 "${names[@]}" >/dev/null 2>&1 || true
  fi
  # Whatever carries this run's label, should a start have been interrupted half-way.
  podman ps -aq --filter "label=$run" | xargs -r podman rm -f -t 0 >/dev/null 2>&1 || true
  rm -rf "$work"
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# The marker: an X window titled with the desktop's name, so that each desktop can be asked
# about its own windows.
cat >"$work/60-marker" <<'MARK'
#!/bin/bash
# xmessage does not say which process it is (_NET_WM_PID): the marker sets it, so that the
# window belongs to an application.
xmessage -title "$DESKHAND_MARK" "$DESKHAND_MARK" &
pid=$!
for i in $(seq 600); do
  xprop -name "$DESKHAND_MARK" -f _NET_WM_PID 32c -set _NET_WM_PID "$pid" 2>/dev/null && break
  sleep 0.1
done
wait "$pid"
MARK
chmod 755 "$work/60-marker"

# Memory of a container: its cgroup's usage less page cache (what the kernel would count
# against a limit before reclaiming cache), and the PSS of its processes.
container_memory() {
  local id=$1 cg pids pss=0 usage cache
  cg=$(find /sys/fs/cgroup/memory -maxdepth 4 -type d -name "*$id*" -print -quit 2>/dev/null)
  [[ -z $cg ]] && cg=$(find /sys/fs/cgroup -maxdepth 5 -type d -name "*$id*" -print -quit 2>/dev/null)
  if [[ -f $cg/memory.usage_in_bytes ]]; then
    usage=$(<"$cg/memory.usage_in_bytes")
    cache=$(awk '$1 == "total_cache" {print $2}' "$cg/memory.stat")
  else
    usage=$(<"$cg/memory.current")
    cache=$(awk '$1 == "file" {print $2}' "$cg/memory.stat")
  fi
  pids=$(find "$cg" -name cgroup.procs -exec cat {} + 2>/dev/null)
  for pid in $pids; do
    pss=$((pss + $(awk '/^Pss:/ {print $2}' "/proc/$pid/smaps_rollup" 2>/dev/null || echo 0)))
  done
  echo "$(((usage - cache) / 1048576)) $((pss / 1024))"
}
cpu_ns() { # CPU time used by the container's cgroup, in ns
  local id=$1 cg
  cg=$(find /sys/fs/cgroup/cpuacct /sys/fs/cgroup/cpu,cpuacct -maxdepth 4 -type d -name "*$id*" -print -quit 2>/dev/null)
  if [[ -n $cg && -f $cg/cpuacct.usage ]]; then cat "$cg/cpuacct.usage"; return; fi
  cg=$(find /sys/fs/cgroup -maxdepth 5 -type d -name "*$id*" -print -quit 2>/dev/null)
  awk '$1 == "usage_usec" {print $2 * 1000}' "$cg/cpu.stat"
}

status=0
for n in $counts; do
  echo "== $n desktop(s) at once"
  names=() targets=() ids=()
  for ((i = 1; i <= n; i++)); do
    # A token per desktop (world-readable inside the private work folder: the container's
    # user is not this one).
    head -c 24 /dev/urandom | od -An -tx1 | tr -d ' \n' >"$work/token-$i"
    chmod 644 "$work/token-$i"
  done
  # All at once: each start in the background records when it was asked for.
  for ((i = 1; i <= n; i++)); do
    names+=("$run-$i")
    (
      date +%s%3N >"$work/spawned-$i"
      podman run -d --name "$run-$i" --label "$run" --shm-size 64m \
        -p 127.0.0.1::8080 -e "DESKHAND_MARK=density-$i" \
        -v "$work/token-$i:/run/secrets/deskhand/token:ro,Z" \
        -v "$work/60-marker:/etc/deskhand/session.d/60-marker:ro,Z" \
        "$image" http >"$work/id-$i"
    ) &
  done
  wait
  for ((i = 1; i <= n; i++)); do
    id=$(<"$work/id-$i") || true
    [[ -n $id ]] && ids+=("$id")
    port=$(podman port "$run-$i" 8080/tcp 2>/dev/null | head -1 | sed 's/.*://') || true
    targets+=("density-$i,http://127.0.0.1:$port/mcp,$(<"$work/spawned-$i"),$work/token-$i")
  done
  results=$work/results-$n
  client_ok=1
  node "$repo/bench/density_client.mjs" $((120 + 6 * n)) "${targets[@]}" >"$results" || client_ok=
  sed 's/^/  /' "$results"
  # Idle CPU: every desktop has answered; sample each cgroup's CPU time over 10 s.
  sleep 2
  declare -A before=()
  for id in "${ids[@]}"; do before[$id]=$(cpu_ns "$id"); done
  t0=$(date +%s%N); sleep 10; t1=$(date +%s%N)
  mem_sum=0 pss_sum=0 cpu_sum=0
  for id in "${ids[@]}"; do
    read -r mem pss < <(container_memory "$id")
    after=$(cpu_ns "$id")
    cpu=$(awk -v a="$after" -v b="${before[$id]}" -v t=$((t1 - t0)) 'BEGIN {printf "%.2f", 100 * (a - b) / t}')
    mem_sum=$((mem_sum + mem)) pss_sum=$((pss_sum + pss))
    cpu_sum=$(awk -v a="$cpu_sum" -v b="$cpu" 'BEGIN {print a + b}')
  done
  unset before
  node -e '
    const rows = require("fs").readFileSync(process.argv[1], "utf8").trim().split("\n").filter(Boolean).map(JSON.parse);
    const ok = rows.filter((r) => !r.error);
    const stat = (k) => { const v = ok.map((r) => r[k]).sort((a, b) => a - b);
      return v.length ? `median ${(v[Math.floor(v.length / 2)] / 1000).toFixed(2)} s, max ${(v[v.length - 1] / 1000).toFixed(2)} s` : "-"; };
    console.log(`  answered on their own windows only: ${ok.filter((r) => r.ownOnly).length}/${rows.length}`);
    console.log(`  spawn to ready (/healthz):          ${stat("readyMs")}`);
    console.log(`  spawn to first answered tool call:  ${stat("firstAnswerMs")}`);
    console.log(`  spawn to the apps listed:           ${stat("appsShownMs")}`);
  ' "$results"
  n_ids=${#ids[@]}
  echo "  memory per desktop: $((mem_sum / n_ids)) MiB (cgroup, less cache), $((pss_sum / n_ids)) MiB (PSS)"
  echo "  idle CPU per desktop: $(awk -v s="$cpu_sum" -v n="$n_ids" 'BEGIN {printf "%.2f", s / n}')% of a core (all $n_ids: $cpu_sum%)"
  [[ -n $client_ok ]] || status=1
  podman rm -f -t 5 "${names[@]}" >/dev/null
  names=()
done
exit "$status"

#!/usr/bin/env bash
# Runs deploy/kubernetes/deskhand.yaml on this machine with `podman kube play` (no cluster),
# then checks what a cluster would: every pod becomes ready (/healthz, asked here since podman
# ignores readiness probes), refuses a request without the token, answers an MCP session with
# the token, answers `deskhand mcp` attached with exec on standard input and output, and runs
# as the unprivileged user. Everything it starts is removed at the end.
#
#   deploy/kubernetes/play.sh [--replicas N]      (the image: deploy/container/build.sh --app)
#
# podman kube play (4.3) runs the Deployment's pods but ignores the Service, the readiness and
# liveness probes, resource requests, the pod-level security context and the memory medium of
# /dev/shm; it would publish the container port on the host and share each emptyDir between
# replicas (see below); a Secret is a podman secret holding the Secret's data as JSON, made here.
set -euo pipefail
repo=$(cd "$(dirname "$0")/../.." && pwd)
. "$repo/deploy/container/common.sh"
replicas=1
[[ ${1:-} == --replicas ]] && replicas=$2
deskhand_deploy_deps
podman image exists "$DESKHAND_IMAGE-gtk3-demo" ||
  { echo "play: no image $DESKHAND_IMAGE-gtk3-demo (deploy/container/build.sh --app)" >&2; exit 1; }

work=$(mktemp -d)
manifest=$work/deskhand.yaml
token=$(head -c 24 /dev/urandom | od -An -tx1 | tr -d ' \n')
cleanup() {
  local status=$?
  podman kube down "$manifest" >/dev/null 2>&1 || true
  # A play that failed half-way leaves its pods to kube down; remove them by name.
  podman pod ps -q --filter name=deskhand-pod | xargs -r podman pod rm -f >/dev/null 2>&1 || true
  podman secret rm deskhand-token >/dev/null 2>&1 || true
  rm -rf "$work"
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# The manifest as it stands, with the replica count asked for, less the container's port list:
# podman would publish each replica's port on the host's port 8080 (in a cluster the list only
# names the port; the checks reach each pod from inside). With more than one replica, podman
# makes each emptyDir one named volume that all replicas share (one /tmp for all desktops):
# then the volumes and the read-only root go, and each pod's writable layer stands in.
edits=(-e "s/^  replicas: .*/  replicas: $replicas/" -e '/^          ports:$/,+1d')
((replicas > 1)) && edits+=(-e '/^          volumeMounts:$/,$d' -e '/readOnlyRootFilesystem/d')
sed "${edits[@]}" "$repo/deploy/kubernetes/deskhand.yaml" >"$manifest"

# The Secret podman resolves secretKeyRef against: a podman secret holding the Secret's data
# as JSON, each key's value in base64.
printf '{"token": "%s"}' "$(printf '%s' "$token" | base64 -w0)" | podman secret create deskhand-token - >/dev/null
podman kube play "$manifest" >/dev/null
mapfile -t pods < <(podman pod ps --filter "name=deskhand-pod" --format '{{.Name}}')
((${#pods[@]} == replicas)) || { echo "play: $replicas pods wanted, ${#pods[@]} running" >&2; exit 1; }
echo "pods: ${pods[*]}"

fails=0
for pod in "${pods[@]}"; do
  container=$pod-desktop
  # Readiness, as the probe would see it: /healthz on the pod's port, from inside the pod.
  ready=
  for ((i = 0; i < 300; i++)); do
    if podman exec "$container" bash -c 'exec 3<>/dev/tcp/127.0.0.1/8080 && printf "GET /healthz HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n" >&3 && head -1 <&3' 2>/dev/null | grep -q ' 200 '; then
      ready=1; break
    fi
    sleep 0.1
  done
  [[ -n $ready ]] || { echo "FAIL $pod: /healthz never answered"; podman logs "$container" | tail -20; fails=$((fails + 1)); continue; }
  user=$(podman exec "$container" id -u)
  # /mcp without the token: 401.
  unauth=$(podman exec "$container" bash -c 'exec 3<>/dev/tcp/127.0.0.1/8080 && printf "POST /mcp HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nAccept: application/json, text/event-stream\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}" >&3 && head -1 <&3')
  # initialize with the Secret's token: 200 and a session.
  init='{"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"play","version":"1"}}}'
  authed=$(podman exec -e "T=$token" -e "B=$init" "$container" bash -c 'exec 3<>/dev/tcp/127.0.0.1/8080 && printf "POST /mcp HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer %s\r\nContent-Type: application/json\r\nAccept: application/json, text/event-stream\r\nContent-Length: %d\r\nConnection: close\r\n\r\n%s" "$T" ${#B} "$B" >&3 && cat <&3')
  # An agent attached with exec, on standard input and output: initialize, then list_windows.
  answer=$(printf '%s\n' \
    '{"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"play","version":"1"}}}' \
    '{"jsonrpc":"2.0","method":"notifications/initialized"}' \
    '{"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"list_windows","arguments":{}}}' |
    timeout 60 podman exec -i "$container" deskhand mcp --desktop x11 2>"$work/exec-$pod.err" | grep '"id":2' || true)
  verdict=ok
  [[ $user == 1000 ]] || verdict="FAIL (runs as uid $user)"
  [[ $unauth == *" 401 "* ]] || verdict="FAIL (without the token: $unauth)"
  [[ $authed == *" 200 "* && $authed == *[Mm]cp-[Ss]ession-[Ii]d* ]] || verdict="FAIL (with the token: ${authed%%$'\r'*})"
  [[ $answer == *'"isError":false'* || ($answer == *'"result"'* && $answer != *'"isError":true'*) ]] ||
    verdict="FAIL (exec attach: ${answer:-no answer} $(head -c 300 "$work/exec-$pod.err"))"
  echo "$pod: ready, uid $user, no token: ${unauth%%$'\r'*}, token: ${authed%%$'\r'*}, exec attach: $([[ $answer == *GTK* ]] && echo 'lists the GTK window' || echo answered) -> $verdict"
  [[ $verdict == ok ]] || fails=$((fails + 1))
done
((fails == 0)) && echo "play: all $replicas pods passed" || { echo "play: $fails pod(s) failed"; exit 1; }

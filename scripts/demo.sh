#!/usr/bin/env bash
# Builds deskhand and runs it on its built-in simulated desktop, with a short scripted session:
# each request is printed with the response it got. Pass "--interactive" to talk to it yourself
# (one JSON request per line on standard input).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake --preset default >/dev/null
cmake --build --preset default -j "$(nproc)" --target deskhand >/dev/null
bin=build/default/deskhand

if [ "${1:-}" = "--interactive" ]; then
  exec "$bin"
fi

requests=(
  '{"id":"1","version":1,"method":"ping"}'
  '{"id":"2","version":1,"method":"listRunningApps"}'
  '{"id":"3","version":1,"method":"frontmostApp"}'
  '{"id":"4","version":1,"method":"windowServerWindows","params":{"app":"TextEdit"}}'
  '{"id":"5","version":1,"method":"axTree","params":{"app":"Sign In","maxElements":40}}'
  '{"id":"6","version":1,"method":"postKey","params":{"pid":101,"keyCode":0,"expectedWindow":{"windowId":1,"pid":101,"x":0,"y":0,"w":1,"h":1}}}'
  '{"id":"7","version":1,"method":"interactionSnapshot"}'
  '{"id":"8","version":1,"method":"pasteboardSnapshot","params":{"name":"demo.saved"}}'
  '{"id":"9","version":1,"method":"remoteDisplayStatus"}'
  '{"id":"10","version":1,"method":"noSuchMethod"}'
  'this is not JSON'
)

coproc DESKHAND { "$bin"; }
for request in "${requests[@]}"; do
  printf '\033[1m-> %s\033[0m\n' "$request"
  printf '%s\n' "$request" >&"${DESKHAND[1]}"
  IFS= read -r response <&"${DESKHAND[0]}"
  printf '<- %s\n\n' "$response"
done
exec {DESKHAND[1]}>&-
wait "$DESKHAND_PID"
echo "deskhand exited with status $? at the end of its input"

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
  '{"id":"4","version":1,"method":"appIdentity","params":{"pid":202}}'
  '{"id":"5","version":1,"method":"windowServerWindows","params":{"app":"Browser"}}'
  '{"id":"6","version":1,"method":"appWindows","params":{"app":"Text Editor"}}'
  '{"id":"7","version":1,"method":"axTree","params":{"app":"Secure Login","maxElements":30}}'
  '{"id":"8","version":1,"method":"setAXValue","params":{"app":"Secure Login","path":"w0.0","value":"ada","expectedWindow":{"windowId":401,"pid":303,"x":520,"y":300,"w":420,"h":320}}}'
  '{"id":"9","version":1,"method":"postKey","params":{"pid":202,"keyCode":0,"expectedWindow":{"windowId":301,"pid":202,"x":0,"y":0,"w":10,"h":10}}}'
  '{"id":"10","version":1,"method":"interactionSnapshot"}'
  '{"id":"11","version":1,"method":"pasteboardSnapshot","params":{"name":"demo.saved"}}'
  '{"id":"12","version":1,"method":"remoteDisplayStatus"}'
  '{"id":"13","version":1,"method":"captureWindow","params":{"windowId":201,"mode":"compact","maxWidth":64}}'
  '{"id":"14","version":1,"method":"noSuchMethod"}'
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

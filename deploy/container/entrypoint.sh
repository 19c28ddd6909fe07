#!/bin/bash
# The container's entry point (under tini): starts the private desktop, then, on it, the
# applications of /etc/deskhand/session.d and deskhand's MCP service.
#
#   deskhand-entrypoint [http|stdio|desktop]
#
#   http     MCP over HTTP on $DESKHAND_LISTEN (default 0.0.0.0:8080) with the bearer token
#            read from $DESKHAND_TOKEN_FILE (default /run/secrets/deskhand/token)
#   stdio    MCP on standard input and output (podman run -i IMAGE stdio)
#   desktop  the desktop only; an agent attaches with exec: `deskhand mcp --desktop x11`
#
# The exit status is the service's; the desktop goes down with it.
set -u
mode=${1:-http}
case $mode in
  http|stdio|desktop) ;;
  *) echo "deskhand-entrypoint: unknown mode $mode (http, stdio or desktop)" >&2; exit 2 ;;
esac
# A token given in the environment (a Kubernetes Secret as an environment variable) goes to an
# owner-only file and out of the environment, so that the desktop's processes and
# applications do not inherit it; only the service reads it.
if [[ $mode == http && -n ${DESKHAND_MCP_TOKEN:-} ]]; then
  dir=$(mktemp -d "${TMPDIR:-/tmp}/deskhand-token.XXXXXX") || exit 2
  (umask 077 && printf '%s\n' "$DESKHAND_MCP_TOKEN" >"$dir/token") || exit 2
  export DESKHAND_TOKEN_FILE=$dir/token
fi
unset DESKHAND_MCP_TOKEN
exec /usr/local/lib/deskhand/desktop.sh --size "${DESKHAND_SCREEN:-1280x800}" -- \
  /usr/local/lib/deskhand/session.sh "$mode"

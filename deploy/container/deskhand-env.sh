#!/bin/bash
# `deskhand` in the container: the service, on the container's desktop when started without
# one (kubectl exec -i POD -- deskhand mcp --desktop x11): the environment the entry point
# wrote when the desktop came up is read first.
env_file=${DESKHAND_SESSION_ENV:-/tmp/deskhand-session.env}
if [[ -z ${DISPLAY:-} && -r $env_file ]]; then
  # shellcheck disable=SC1090
  . "$env_file"
fi
exec /usr/local/lib/deskhand/deskhand "$@"

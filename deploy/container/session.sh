#!/bin/bash
# Runs on the desktop (desktop.sh has started it and set DISPLAY, the buses, XDG_*): writes
# the desktop's environment for `deskhand` run later with exec, starts the applications of
# /etc/deskhand/session.d, then serves MCP as the mode says (see entrypoint.sh).
set -u
mode=$1

# What a process started with exec (kubectl exec, podman exec) needs to reach this desktop.
env_file=${DESKHAND_SESSION_ENV:-/tmp/deskhand-session.env}
(
  umask 077
  for name in DISPLAY XAUTHORITY DBUS_SESSION_BUS_ADDRESS XDG_RUNTIME_DIR XDG_CONFIG_HOME \
              XDG_CACHE_HOME XDG_DATA_HOME XDG_STATE_HOME GDK_BACKEND QT_QPA_PLATFORM \
              QT_LINUX_ACCESSIBILITY_ALWAYS_ON QT_ACCESSIBILITY GSETTINGS_BACKEND GIO_USE_VFS \
              GTK_USE_PORTAL XDG_SESSION_TYPE DESKHAND_DESKTOP_DIR; do
    printf 'export %s=%q\n' "$name" "${!name-}"
  done >"$env_file.new" && mv "$env_file.new" "$env_file"
)

# The applications: every executable file of the folder, in name order, in the background.
for app in /etc/deskhand/session.d/*; do
  [[ -f $app && -x $app ]] && "$app" </dev/null &
done

service=
trap '[[ -n $service ]] && kill -TERM "$service" 2>/dev/null' TERM INT HUP
case $mode in
  http)
    token_file=${DESKHAND_TOKEN_FILE:-/run/secrets/deskhand/token}
    if [[ ! -r $token_file ]]; then
      echo "deskhand-entrypoint: no token: mount one at $token_file (or set DESKHAND_TOKEN_FILE or DESKHAND_MCP_TOKEN)" >&2
      exit 2
    fi
    /usr/local/lib/deskhand/deskhand mcp --desktop x11 --listen "${DESKHAND_LISTEN:-0.0.0.0:8080}" \
      --token-file "$token_file" </dev/null &
    ;;
  stdio)
    /usr/local/lib/deskhand/deskhand mcp --desktop x11 <&0 &
    ;;
  desktop)
    # Nothing to serve: wait for the end (a termination signal).
    sleep infinity </dev/null &
    ;;
esac
service=$!
# wait returns early when a trapped signal arrives: wait again for the service to finish.
while :; do
  wait "$service"
  status=$?
  kill -0 "$service" 2>/dev/null || exit "$status"
done

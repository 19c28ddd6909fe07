#!/usr/bin/env bash
# Runs a command on a private headless X11 desktop and tears the desktop down afterwards.
#
#   scripts/desktop.sh [--size WxH] -- CMD [ARGS...]
#
# The desktop: Xvfb (it picks a free display itself, so several desktops can run side by
# side), a session D-Bus of its own, openbox as the window manager (EWMH), and the
# accessibility bus with accessibility switched on. CMD runs with DISPLAY, XAUTHORITY,
# DBUS_SESSION_BUS_ADDRESS and the toolkit settings pointing at it; its standard input,
# output and error are this script's. The exit status is CMD's (125 when the desktop could
# not be started). Everything started here, and whatever CMD leaves running, is stopped by
# process id on exit, on INT and on TERM: this script stays the parent of what it starts,
# because the init process of a container may not reap orphans.
#
# DESKHAND_DESKTOP_DIR in CMD's environment is a private directory that goes away with the
# desktop (the session's XDG directories live there too).

set -u

# Become a child subreaper first (prctl PR_SET_CHILD_SUBREAPER survives exec): processes that
# CMD starts and leaves behind are then re-parented to this script, which reaps them, rather
# than to an init process that may never reap them.
if [[ ${DESKHAND_DESKTOP_REAPER:-} != "$$" ]] && command -v perl >/dev/null; then
  export DESKHAND_DESKTOP_REAPER=$$
  exec perl -e 'eval { require "syscall.ph"; syscall(&SYS_prctl, 36, 1, 0, 0, 0) };
                exec { $ARGV[0] } @ARGV or die "desktop.sh: cannot run bash: $!\n"' \
    bash ${DESKHAND_DESKTOP_TRACE:+-x} "$0" "$@"
fi
unset DESKHAND_DESKTOP_REAPER
# DESKHAND_DESKTOP_TRACE=1: trace every step with its time.
[[ -n ${DESKHAND_DESKTOP_TRACE:-} ]] && { PS4='+ $EPOCHREALTIME '; set -x; }

size=1920x1080
while [[ $# -gt 0 ]]; do
  case $1 in
    --size) size=${2:-}; shift 2 || { echo "desktop.sh: --size needs WxH" >&2; exit 125; } ;;
    --) shift; break ;;
    -h|--help) sed -n '2,16s/^# \{0,1\}//p' "$0"; exit 0 ;;
    *) echo "desktop.sh: unknown option $1 (usage: desktop.sh [--size WxH] -- CMD...)" >&2; exit 125 ;;
  esac
done
if [[ $# -eq 0 ]]; then
  echo "usage: desktop.sh [--size WxH] -- CMD [ARGS...]" >&2
  exit 125
fi
if [[ ! $size =~ ^[0-9]+x[0-9]+$ ]]; then
  echo "desktop.sh: bad --size $size (expected WxH)" >&2
  exit 125
fi
for tool in Xvfb dbus-daemon dbus-send openbox xprop xwininfo xmessage; do
  command -v "$tool" >/dev/null || { echo "desktop.sh: $tool is not installed (see scripts/packages/desktop.txt)" >&2; exit 125; }
done
launcher=
for candidate in /usr/libexec/at-spi-bus-launcher /usr/lib/at-spi2-core/at-spi-bus-launcher; do
  [[ -x $candidate ]] && { launcher=$candidate; break; }
done
[[ -n $launcher ]] || { echo "desktop.sh: at-spi-bus-launcher is not installed (at-spi2-core)" >&2; exit 125; }

dir=$(mktemp -d "${TMPDIR:-/tmp}/deskhand-desktop.XXXXXX") || exit 125
chmod 700 "$dir"
cmd_pid=

# --- teardown -------------------------------------------------------------------------------

running() { # a process that exists and is not a zombie (builtins only: forks are slow here)
  local stat
  { read -r stat <"/proc/$1/stat"; } 2>/dev/null || return 1
  stat=${stat##*) }
  [[ ${stat%% *} != Z ]]
}

# Every process below this script, as "depth pid" lines, deepest first (the snapshot's own
# subshell and its children left out).
descendants() {
  ps -e -o pid=,ppid= 2>/dev/null | awk -v root=$$ -v self="$BASHPID" '
    { parent[$1] = $2 }
    END {
      for (p in parent) {
        d = 0; q = p; mine = 0
        while (q in parent && d < 64) {
          if (q == self) break
          if (parent[q] == root) { mine = 1; break }
          q = parent[q]; d++
        }
        if (mine) print d, p
      }
    }' | sort -rn
}

# Stops everything below this script, the deepest processes first so that every parent is
# still there to reap its children: TERM to one depth at a time, then KILL to what is left
# after 2 s. The subreaper reaps whatever is re-parented to us.
teardown() {
  local depth pid level=-1 pids=() i
  trap - EXIT INT TERM
  stop_level() {
    local p alive
    ((${#pids[@]})) || return 0
    kill -TERM "${pids[@]}" 2>/dev/null
    for ((i = 0; i < 300; i++)); do
      alive=()
      for p in "${pids[@]}"; do running "$p" && alive+=("$p"); done
      ((${#alive[@]})) || break
      ((i == 200)) && kill -KILL "${alive[@]}" 2>/dev/null
      sleep 0.01
    done
    pids=()
  }
  while read -r depth pid; do
    [[ $depth != "$level" ]] && { stop_level; level=$depth; }
    pids+=("$pid")
  done < <(descendants)
  stop_level
  wait 2>/dev/null
  rm -rf "$dir"
}

status=125
trap 'teardown; exit $status' EXIT
trap 'status=130; [[ -n $cmd_pid ]] && kill -INT "$cmd_pid" 2>/dev/null; exit 130' INT
trap 'status=143; [[ -n $cmd_pid ]] && kill -TERM "$cmd_pid" 2>/dev/null; exit 143' TERM

fail() { echo "desktop.sh: $*" >&2; exit 125; }

# Waits until the command given succeeds, polling, for at most $1 seconds.
wait_until() {
  local limit=$1 i
  shift
  for ((i = 0; i < limit * 100; i++)); do
    "$@" >/dev/null 2>&1 && return 0
    sleep 0.01
  done
  return 1
}

# --- X server -------------------------------------------------------------------------------

# An authorization cookie valid for whatever display number the server picks (FamilyWild,
# empty display number), so that only holders of this file can connect.
cookie=$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')
[[ ${#cookie} -eq 32 ]] || fail "cannot read /dev/urandom"
{
  printf '\xff\xff\x00\x00\x00\x00\x00\x12MIT-MAGIC-COOKIE-1\x00\x10'
  printf '%s' "$cookie" | sed 's/../\\x&/g' | xargs -0 printf
} >"$dir/Xauthority"
export XAUTHORITY=$dir/Xauthority

mkfifo "$dir/displayfd" || fail "cannot create a fifo in $dir"
exec {displayfd}<>"$dir/displayfd"
# -noreset: by default the server resets when its last client disconnects (all windows and
# properties gone, the keymap compiled again with xkbcomp); the first client to go (a readiness
# probe, a short-lived tool) would then pull the desktop from under the window manager and the
# applications that connect meanwhile, which fail to open the display.
Xvfb -displayfd "$displayfd" -screen 0 "${size}x24" -auth "$XAUTHORITY" -nolisten tcp \
  -noreset +extension Composite +extension RANDR +extension MIT-SHM \
  </dev/null >"$dir/Xvfb.log" 2>&1 &
display=
# Generous: many desktops starting at once on a busy machine contend for display numbers.
read -r -t 30 -u "$displayfd" display || true
exec {displayfd}<&-
[[ $display =~ ^[0-9]+$ ]] || { cat "$dir/Xvfb.log" >&2; fail "Xvfb did not start"; }
export DISPLAY=:$display

# --- session environment --------------------------------------------------------------------

export XDG_RUNTIME_DIR=$dir/runtime XDG_CONFIG_HOME=$dir/config XDG_CACHE_HOME=$dir/cache \
  XDG_DATA_HOME=$dir/data XDG_STATE_HOME=$dir/state
mkdir -m 700 -p "$XDG_RUNTIME_DIR" "$XDG_CONFIG_HOME" "$XDG_CACHE_HOME" "$XDG_DATA_HOME" "$XDG_STATE_HOME"
export GDK_BACKEND=x11 QT_QPA_PLATFORM=xcb QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1 QT_ACCESSIBILITY=1 \
  GSETTINGS_BACKEND=memory GIO_USE_VFS=local GTK_USE_PORTAL=0 XDG_SESSION_TYPE=x11
unset NO_AT_BRIDGE GTK_A11Y WAYLAND_DISPLAY SESSION_MANAGER AT_SPI_BUS_ADDRESS
export DESKHAND_DESKTOP_DIR=$dir

# --- window manager -------------------------------------------------------------------------

# Started now, waited for at the end: it comes up while the buses do.
mkdir -p "$XDG_CONFIG_HOME/openbox"
openbox --sm-disable </dev/null >"$dir/openbox.log" 2>&1 &

# --- session bus ----------------------------------------------------------------------------

# A bus of our own without service activation: nothing gets started behind our back (and
# outlives us); applications that look for portals or settings daemons are told at once
# that there are none.
cat >"$dir/session.conf" <<EOF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <keep_umask/>
  <listen>unix:path=$dir/bus</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
EOF
mkfifo "$dir/busaddress"
exec {busfd}<>"$dir/busaddress"
dbus-daemon --config-file="$dir/session.conf" --nofork --nopidfile --print-address="$busfd" \
  </dev/null >"$dir/dbus.log" 2>&1 &
address=
read -r -t 10 -u "$busfd" address || true
exec {busfd}<&-
[[ -n $address ]] || { cat "$dir/dbus.log" >&2; fail "the session bus did not start"; }
export DBUS_SESSION_BUS_ADDRESS=$address

# --- accessibility bus ----------------------------------------------------------------------

"$launcher" --launch-immediately --a11y=1 </dev/null >"$dir/a11y.log" 2>&1 &
bus_has() {
  dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
    org.freedesktop.DBus.NameHasOwner "string:$1" | grep -q 'boolean true'
}
a11y_address() {
  dbus-send --session --print-reply --dest=org.a11y.Bus /org/a11y/bus org.a11y.Bus.GetAddress |
    grep -q 'string "unix:'
}
wait_until 10 bus_has org.a11y.Bus || { cat "$dir/a11y.log" >&2; fail "the accessibility bus launcher did not start"; }
wait_until 10 a11y_address || { cat "$dir/a11y.log" >&2; fail "the accessibility bus did not start"; }
dbus-send --session --print-reply --dest=org.a11y.Bus /org/a11y/bus \
  org.freedesktop.DBus.Properties.Set string:org.a11y.Status string:IsEnabled variant:boolean:true \
  >/dev/null || fail "cannot switch accessibility on"

# --- the window manager is up -----------------------------------------------------------------

wm_ready() {
  local out
  out=$(xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null) || return 1
  [[ $out == *"window id #"* ]]
}
wait_until 30 wm_ready || { cat "$dir/openbox.log" >&2; fail "openbox did not start"; }

# Announced is not yet serving: openbox sets _NET_SUPPORTING_WM_CHECK early in its start-up,
# and on a busy machine it can take seconds more to reach its event loop. A window mapped in
# between is left unmapped until some later event reaches openbox, which on an idle desktop
# may be never (many desktops started at once: an application's window never shown). So a
# probe window is mapped and the command starts only once openbox has managed it (ICCCM
# WM_STATE on it); meanwhile a root property is touched now and then, an event that wakes
# openbox to handle what it left queued.
probe_title=deskhand-wm-probe-$$
xmessage -title "$probe_title" -geometry 1x1+0+0 probe </dev/null >/dev/null 2>&1 &
probe_pid=$!
wm_manages_probe() {
  local i
  for ((i = 0; i < 3000; i++)); do
    [[ $(xprop -name "$probe_title" WM_STATE 2>/dev/null) == *Normal* ]] && return 0
    ((i % 10 == 9)) && xprop -root -f _DESKHAND_WM_PROBE 32c -set _DESKHAND_WM_PROBE "$i" 2>/dev/null
    running "$probe_pid" || return 1
    sleep 0.01
  done
  return 1
}
wm_manages_probe || { cat "$dir/openbox.log" >&2; fail "openbox does not manage windows"; }
probe_id=$(xwininfo -name "$probe_title" 2>/dev/null | awk '/Window id:/ {print $4; exit}')
kill "$probe_pid" 2>/dev/null
wait "$probe_pid" 2>/dev/null
xprop -root -remove _DESKHAND_WM_PROBE 2>/dev/null
# Gone from the window manager's client list too, before the command looks at it.
probe_gone() { [[ -z $probe_id || $(xprop -root _NET_CLIENT_LIST 2>/dev/null) != *"$probe_id"* ]]; }
wait_until 5 probe_gone || true

# --- the command ----------------------------------------------------------------------------

"$@" <&0 &
cmd_pid=$!
wait "$cmd_pid"
status=$?
exit "$status"

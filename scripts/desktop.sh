#!/usr/bin/env bash
# Runs a command on a private headless X11 desktop (or GNOME session) and tears it down afterwards.
#
#   scripts/desktop.sh [--size WxH] [--gnome] -- CMD [ARGS...]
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
#
# --gnome: a headless GNOME Shell on Wayland instead (no X server at all): its own HOME and
# XDG directories, a session bus, a private system bus, pipewire and wireplumber, the
# accessibility bus, and gnome-shell with one virtual monitor of --size, the project's shell
# extension (deploy/gnome-shell-extension) enabled. CMD starts once the shell has finished its
# start-up, the overview is closed and the extension answers; it gets WAYLAND_DISPLAY,
# GDK_BACKEND=wayland, the two buses and DESKHAND_DESKTOP=gnome.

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
gnome=
while [[ $# -gt 0 ]]; do
  case $1 in
    --size) size=${2:-}; shift 2 || { echo "desktop.sh: --size needs WxH" >&2; exit 125; } ;;
    --gnome) gnome=1; shift ;;
    --) shift; break ;;
    -h|--help) sed -n '2,23s/^# \{0,1\}//p' "$0"; exit 0 ;;
    *) echo "desktop.sh: unknown option $1 (usage: desktop.sh [--size WxH] [--gnome] -- CMD...)" >&2; exit 125 ;;
  esac
done
if [[ $# -eq 0 ]]; then
  echo "usage: desktop.sh [--size WxH] [--gnome] -- CMD [ARGS...]" >&2
  exit 125
fi
if [[ ! $size =~ ^[0-9]+x[0-9]+$ ]]; then
  echo "desktop.sh: bad --size $size (expected WxH)" >&2
  exit 125
fi
if [[ -n $gnome ]]; then
  for tool in gnome-shell pipewire wireplumber dbus-daemon dbus-send; do
    command -v "$tool" >/dev/null || { echo "desktop.sh: $tool is not installed (see scripts/packages/gnome.txt)" >&2; exit 125; }
  done
else
  for tool in Xvfb dbus-daemon dbus-send openbox xprop xwininfo xmessage; do
    command -v "$tool" >/dev/null || { echo "desktop.sh: $tool is not installed (see scripts/packages/desktop.txt)" >&2; exit 125; }
  done
fi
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
  unmount_below "$dir"
  rm -rf "$dir"
}

# What a stopped program left mounted below the directory (the document portal's FUSE file
# system in the runtime directory), so that removing the directory neither fails nor descends
# into it.
unmount_below() {
  local mount
  while read -r _ mount _; do
    mount=$(printf '%b' "$mount")
    [[ $mount == "$1"/* ]] || continue
    fusermount3 -u -z "$mount" 2>/dev/null || fusermount -u -z "$mount" 2>/dev/null ||
      umount -l "$mount" 2>/dev/null
  done < <(tac /proc/self/mounts 2>/dev/null)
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

# --- GNOME on Wayland -------------------------------------------------------------------------

# Starts a D-Bus daemon of the given type listening on the given socket, without service
# activation (nothing is started behind our back, and an application looking for a portal or a
# settings daemon learns at once that there is none); prints its address.
start_bus() { # type socket log
  local type=$1 socket=$2 log=$3 address= fd
  cat >"$socket.conf" <<BUS
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>$type</type>
  <keep_umask/>
  <listen>unix:path=$socket</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
    <allow user="*"/>
  </policy>
</busconfig>
BUS
  mkfifo "$socket.address" || return 1
  exec {fd}<>"$socket.address"
  dbus-daemon --config-file="$socket.conf" --nofork --nopidfile --print-address="$fd" \
    </dev/null >"$log" 2>&1 &
  read -r -t 10 -u "$fd" address || true
  exec {fd}<&-
  [[ -n $address ]] || return 1
  printf '%s\n' "$address"
}

gnome_session() {
  local here extension uuid=deskhand@deskhand.dev shell_pid wayland=deskhand-wayland-$$
  here=$(cd "$(dirname "$0")/.." && pwd)
  extension=$here/deploy/gnome-shell-extension/$uuid
  [[ -f $extension/extension.js ]] || fail "the shell extension is missing ($extension)"

  export HOME=$dir/home XDG_RUNTIME_DIR=$dir/runtime XDG_CONFIG_HOME=$dir/config \
    XDG_CACHE_HOME=$dir/cache XDG_DATA_HOME=$dir/data XDG_STATE_HOME=$dir/state
  mkdir -m 700 -p "$HOME" "$XDG_RUNTIME_DIR" "$XDG_CONFIG_HOME" "$XDG_CACHE_HOME" \
    "$XDG_DATA_HOME" "$XDG_STATE_HOME"
  unset DISPLAY XAUTHORITY NO_AT_BRIDGE GTK_A11Y WAYLAND_DISPLAY SESSION_MANAGER AT_SPI_BUS_ADDRESS \
    GNOME_SETUP_DISPLAY
  export XDG_SESSION_TYPE=wayland XDG_CURRENT_DESKTOP=GNOME XDG_SESSION_DESKTOP=gnome \
    GDK_BACKEND=wayland QT_QPA_PLATFORM=wayland QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1 QT_ACCESSIBILITY=1 \
    GIO_USE_VFS=local GTK_USE_PORTAL=0 DESKHAND_DESKTOP_DIR=$dir DESKHAND_DESKTOP=gnome

  # The session's settings, read by the shell at its start (an extension is loaded only then):
  # GLib's key-file back-end, so no dconf daemon is needed and nothing outlives the session.
  export GSETTINGS_BACKEND=keyfile
  mkdir -p "$XDG_CONFIG_HOME/glib-2.0/settings" "$XDG_DATA_HOME/gnome-shell/extensions"
  cat >"$XDG_CONFIG_HOME/glib-2.0/settings/keyfile" <<SETTINGS
[org/gnome/shell]
enabled-extensions=['$uuid']
disable-user-extensions=false
welcome-dialog-last-shown-version='999'

[org/gnome/desktop/interface]
toolkit-accessibility=true
enable-animations=false

[org/gnome/desktop/a11y/applications]
screen-reader-enabled=false
SETTINGS
  cp -r "$extension" "$XDG_DATA_HOME/gnome-shell/extensions/$uuid"

  DBUS_SESSION_BUS_ADDRESS=$(start_bus session "$dir/bus" "$dir/dbus.log") ||
    { cat "$dir/dbus.log" >&2; fail "the session bus did not start"; }
  export DBUS_SESSION_BUS_ADDRESS
  # The shell asks the system bus for logind and the like and exits at start without one: a
  # private, empty one answers that none of them is there.
  DBUS_SYSTEM_BUS_ADDRESS=$(start_bus system "$dir/system_bus" "$dir/system-dbus.log") ||
    { cat "$dir/system-dbus.log" >&2; fail "the private system bus did not start"; }
  export DBUS_SYSTEM_BUS_ADDRESS

  pipewire </dev/null >"$dir/pipewire.log" 2>&1 &
  "$launcher" --launch-immediately --a11y=1 </dev/null >"$dir/a11y.log" 2>&1 &
  pipewire_up() { [[ -S $XDG_RUNTIME_DIR/pipewire-0 ]]; }
  wait_until 10 pipewire_up || { cat "$dir/pipewire.log" >&2; fail "pipewire did not start"; }
  wireplumber </dev/null >"$dir/wireplumber.log" 2>&1 &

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

  gnome-shell --headless --wayland --no-x11 --virtual-monitor "$size" --wayland-display="$wayland" \
    </dev/null >"$dir/gnome-shell.log" 2>&1 &
  shell_pid=$!
  # Ready: the shell finished its start-up and closed the overview it opens at start-up (the
  # extension does that and reports it), and the Wayland socket is there.
  shell_ready() {
    running "$shell_pid" || return 2
    [[ -S $XDG_RUNTIME_DIR/$wayland ]] || return 1
    dbus-send --session --print-reply --dest=dev.deskhand.Shell /dev/deskhand/Shell \
      org.freedesktop.DBus.Properties.Get string:dev.deskhand.Shell1 string:StartupComplete \
      2>/dev/null | grep -q 'boolean true'
  }
  local i
  for ((i = 0; i < 6000; i++)); do
    shell_ready
    case $? in
      0) break ;;
      2) cat "$dir/gnome-shell.log" >&2; fail "gnome-shell exited during its start-up" ;;
    esac
    sleep 0.01
  done
  ((i < 6000)) || { cat "$dir/gnome-shell.log" >&2; fail "gnome-shell did not finish its start-up"; }
  export WAYLAND_DISPLAY=$wayland
}

if [[ -n $gnome ]]; then
  gnome_session
  "$@" <&0 &
  cmd_pid=$!
  wait "$cmd_pid"
  status=$?
  exit "$status"
fi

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

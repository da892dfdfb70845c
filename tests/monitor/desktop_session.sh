# A private desktop for the monitor's scripts, sourced by them: process and network namespaces
# of their own, private folders, the three programs side by side, Xvfb and a session bus.
# shellcheck shell=bash

# Runs the script again inside new process and network namespaces (loopback up), bounded by the
# time limit; the run inside sees QUILLAR_DESKTOP_NAMESPACE=1. Usage: desktopEnter SECONDS "$0" ARGS...
desktopEnter() {
  local limit=$1
  shift
  export PATH="$PATH:/usr/sbin:/sbin" QUILLAR_DESKTOP_NAMESPACE=1
  local isolate=-rpfn
  if [[ $(id -u) == 0 ]]; then isolate=-pfn; fi
  exec timeout -k 10 "$limit" unshare $isolate --mount-proc \
    bash -c 'ip link set lo up && { "$0" "$@" & wait $!; }' "$@"
}

# Waits up to 20 s for the condition (a shell text), else names what did not come and ends.
waitFor() {
  for _ in $(seq 400); do eval "$1" && return 0; sleep 0.05; done
  echo "$2 did not come" >&2
  exit 1
}

# Private folders under $work (removed at the end with everything started into desktopPids),
# the monitor, the service and the worker copied into $work/programs, their certificates made.
# Usage: desktopPrepare BIN_FOLDER
desktopPrepare() {
  local bin=$1 program
  for program in "$bin/KORVENTAQuillarMonitor" "$bin/KORVENTAQuillar" "$bin/KORVENTAQuillarWorker" \
                 /usr/bin/Xvfb /usr/bin/dbus-daemon; do
    [[ -e $program ]] || { echo "missing $program" >&2; exit 1; }
  done
  work=$(mktemp -d "${TMPDIR:-/tmp}/quillar-desktop.XXXXXX")
  desktopPids=()
  trap desktopCleanup EXIT
  local name
  for name in home home/Desktop run data state programs; do mkdir -p "$work/$name"; done
  chmod 700 "$work/home" "$work/run" "$work/data" "$work/state"
  export HOME=$work/home XDG_RUNTIME_DIR=$work/run QUILLAR_DATA_DIR=$work/data \
         XDG_STATE_HOME=$work/state LC_ALL=C.UTF-8
  unset WAYLAND_DISPLAY QT_QPA_PLATFORM
  cp "$bin/KORVENTAQuillarMonitor" "$bin/KORVENTAQuillar" "$bin/KORVENTAQuillarWorker" \
     "$work/programs/"
  "$work/programs/KORVENTAQuillarWorker" -installCert >/dev/null
}

desktopCleanup() {
  local i pid
  for ((i = ${#desktopPids[@]} - 1; i >= 0; i--)); do kill "${desktopPids[i]}" 2>/dev/null || true; done
  sleep 0.5
  pkill -KILL -x KORVENTAQuillar 2>/dev/null || true
  for pid in "${desktopPids[@]}"; do
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  rm -rf "$work"
}

# Xvfb with a screen of the given size, and a session bus. Usage: desktopStart 1024x768
desktopStart() {
  /usr/bin/Xvfb -displayfd 3 -screen 0 "$1x24" -nolisten tcp 3>"$work/display" 2>/dev/null &
  desktopPids+=($!)
  waitFor '[[ -s $work/display ]]' "Xvfb"
  export DISPLAY=:$(head -1 "$work/display")
  /usr/bin/dbus-daemon --session --nofork --print-address=1 >"$work/bus" 2>/dev/null &
  desktopPids+=($!)
  waitFor '[[ -s $work/bus ]]' "the session bus"
  export DBUS_SESSION_BUS_ADDRESS=$(head -1 "$work/bus")
}

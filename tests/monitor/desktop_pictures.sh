#!/usr/bin/env bash
# Pictures of the monitor on a desktop, for a look by eye: Xvfb with openbox and a tint2 panel
# whose tray (XEmbed) holds the monitor's icon. Takes, with the monitor's own Print Screen
# screenshots, the icon in its three looks (initial, started, stopped) and the About box.
# Runs in process and network namespaces of its own, like the desktop tests.
# Usage: tests/monitor/desktop_pictures.sh [build folder, default build/default] [output folder]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)

if [[ ${QUILLAR_PICTURES_NAMESPACE:-} != 1 ]]; then
  build=$(cd "${1:-$root/build/default}" && pwd)
  out=${2:-${TMPDIR:-/tmp}/quillar-desktop-pictures}
  mkdir -p "$out"
  out=$(cd "$out" && pwd)
  export PATH="$PATH:/usr/sbin:/sbin" QUILLAR_PICTURES_NAMESPACE=1
  if [[ $(id -u) == 0 ]]; then isolate=-pfn; else isolate=-rpfn; fi
  exec timeout -k 10 300 unshare $isolate --mount-proc \
    bash -c 'ip link set lo up && { "$0" "$@" & wait $!; }' "$0" "$build" "$out"
fi

build=$1
out=$2
bin=$build/bin
for program in "$bin/KORVENTAQuillarMonitor" "$bin/KORVENTAQuillar" "$bin/KORVENTAQuillarWorker" \
               /usr/bin/Xvfb /usr/bin/openbox /usr/bin/tint2 /usr/bin/xdotool /usr/bin/dbus-daemon; do
  [[ -e $program ]] || { echo "missing $program" >&2; exit 1; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/quillar-pictures.XXXXXX")
pids=()
cleanup() {
  local pid
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do kill "${pids[i]}" 2>/dev/null || true; done
  sleep 0.5
  pkill -KILL -x KORVENTAQuillar 2>/dev/null || true
  for pid in "${pids[@]}"; do kill -KILL "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

for name in home home/Desktop run data state programs stale; do mkdir -p "$work/$name"; done
chmod 700 "$work/home" "$work/run" "$work/data" "$work/state"
export HOME=$work/home XDG_RUNTIME_DIR=$work/run QUILLAR_DATA_DIR=$work/data \
       XDG_STATE_HOME=$work/state LC_ALL=C.UTF-8
unset WAYLAND_DISPLAY QT_QPA_PLATFORM
cp "$bin/KORVENTAQuillarMonitor" "$bin/KORVENTAQuillar" "$bin/KORVENTAQuillarWorker" "$work/programs/"
"$work/programs/KORVENTAQuillarWorker" -installCert >/dev/null
# Screenshots on, the balloons off, English, and one installed component for the About box.
printf 'isScreenShot=true\nsilentmode=true\nautocheckupdate=true\n' >"$work/data/KORVENTAQuillarConfig"
printf 'English\n' >"$work/data/CurrentLanguage.txt"
mkdir -p "$work/data/QuillarDemo"
printf 'KORVENTAQuillar Demo Adapter' >"$work/data/QuillarDemo/QuillarDemoDisplayName.txt"
printf '1.0.0' >"$work/data/QuillarDemo/QuillarDemoVersion.txt"

waitFor() { # condition, what
  for _ in $(seq 200); do eval "$1" && return 0; sleep 0.05; done
  echo "$2 did not come" >&2
  exit 1
}

/usr/bin/Xvfb -displayfd 3 -screen 0 640x400x24 -nolisten tcp 3>"$work/display" 2>/dev/null &
pids+=($!)
waitFor '[[ -s $work/display ]]' "Xvfb"
export DISPLAY=:$(head -1 "$work/display")
/usr/bin/dbus-daemon --session --nofork --print-address=1 >"$work/bus" &
pids+=($!)
waitFor '[[ -s $work/bus ]]' "the session bus"
export DBUS_SESSION_BUS_ADDRESS=$(head -1 "$work/bus")
/usr/bin/python3 -m dbusmock --session -t notification_daemon >/dev/null 2>&1 &
pids+=($!)
# openbox without its key bindings (its own Print Screen binding would answer first).
printf '<openbox_config xmlns="http://openbox.org/3.4/rc"><keyboard/></openbox_config>\n' \
  >"$work/openbox.xml"
/usr/bin/openbox --sm-disable --config-file "$work/openbox.xml" >/dev/null 2>&1 &
pids+=($!)
cat >"$work/tint2rc" <<'RC'
rounded = 0
border_width = 0
background_color = #2e3440 100
border_color = #000000 0
panel_items = S
panel_size = 100% 40
panel_margin = 0 0
panel_padding = 4 4 4
panel_position = bottom center horizontal
panel_background_id = 1
panel_layer = top
systray_padding = 6 4 8
systray_background_id = 0
systray_icon_size = 32
RC
/usr/bin/tint2 -c "$work/tint2rc" >/dev/null 2>&1 &
pids+=($!)
sleep 1

# A program named like the service that does not answer: the monitor ends it first (asked,
# then killed after a grace), and its icon keeps the initial look meanwhile.
cp /bin/sleep "$work/stale/KORVENTAQuillar"
("$work/stale/KORVENTAQuillar" 60 &)

shot() { # name
  local before
  before=$(ls "$HOME/Desktop" | wc -l)
  xdotool keydown Print && sleep 0.2 && xdotool keyup Print
  waitFor '[[ $(ls "$HOME/Desktop" | wc -l) -gt $before ]]' "the screenshot $1"
  sleep 0.3
  mv "$HOME/Desktop/$(ls -t "$HOME/Desktop" | head -1)" "$out/$1.png"
  echo "$out/$1.png"
}

"$work/programs/KORVENTAQuillarMonitor" &
pids+=($!)
waitFor '[[ -n $(xdotool search --classname KORVENTAQuillarMonitor 2>/dev/null) ]]' "the tray icon"
sleep 0.3
shot initial
waitFor '! pgrep -f "stale/KORVENTAQuillar" >/dev/null && pgrep -x KORVENTAQuillar >/dev/null' \
  "the service"
sleep 1.5
shot started
"$work/programs/KORVENTAQuillarWorker" -stop
sleep 1.5
shot stopped
"$work/programs/KORVENTAQuillarWorker" -start
sleep 1.5
# A click on the icon opens the About box.
icon=$(xdotool search --classname KORVENTAQuillarMonitor | head -1)
xdotool mousemove --window "$icon" 16 16 click 1
sleep 1.5
shot about
xdotool key Escape

#!/usr/bin/env bash
# Pictures of the monitor on a desktop, for a look by eye: Xvfb with openbox and a tint2 panel
# whose tray (XEmbed) holds the monitor's icon. Takes, with the monitor's own Print Screen
# screenshots, the icon in its three looks (initial, started, stopped) and the About box.
# Runs in process and network namespaces of its own, like the desktop tests.
# Usage: tests/monitor/desktop_pictures.sh [build folder, default build/default] [output folder]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)

source "$here/desktop_session.sh"
if [[ ${QUILLAR_DESKTOP_NAMESPACE:-} != 1 ]]; then
  out=${2:-${TMPDIR:-/tmp}/quillar-desktop-pictures}
  mkdir -p "$out"
  desktopEnter 300 "$0" "$(cd "${1:-$root/build/default}" && pwd)" "$(cd "$out" && pwd)"
fi

out=$2
for program in /usr/bin/openbox /usr/bin/tint2 /usr/bin/xdotool; do
  [[ -e $program ]] || { echo "missing $program" >&2; exit 1; }
done
desktopPrepare "$1/bin"
# Screenshots on, the balloons off, English, and one installed component for the About box.
printf 'isScreenShot=true\nsilentmode=true\nautocheckupdate=true\n' >"$work/data/KORVENTAQuillarConfig"
printf 'English\n' >"$work/data/CurrentLanguage.txt"
mkdir -p "$work/data/QuillarDemo" "$work/stale"
printf 'KORVENTAQuillar Demo Adapter' >"$work/data/QuillarDemo/QuillarDemoDisplayName.txt"
printf '1.0.0' >"$work/data/QuillarDemo/QuillarDemoVersion.txt"

desktopStart 640x400
/usr/bin/python3 -m dbusmock --session -t notification_daemon >/dev/null 2>&1 &
desktopPids+=($!)
# openbox without its key bindings (its own Print Screen binding would answer first).
printf '<openbox_config xmlns="http://openbox.org/3.4/rc"><keyboard/></openbox_config>\n' \
  >"$work/openbox.xml"
/usr/bin/openbox --sm-disable --config-file "$work/openbox.xml" >/dev/null 2>&1 &
desktopPids+=($!)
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
desktopPids+=($!)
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
desktopPids+=($!)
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

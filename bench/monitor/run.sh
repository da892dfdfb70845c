#!/usr/bin/env bash
# The idle monitor's figures: the real monitor keeping the real service, and beside it a bare Qt
# Widgets program that shows one tray icon, both on one Xvfb display with one tray host on a
# private session bus, measured over the same time. Reports the CPU each used (the monitor's
# target is at most 1% of one core) and their resident memory, whose ratio is the figure.
# Runs in process and network namespaces of its own, so the service has its ports to itself.
# Usage: bench/monitor/run.sh [build folder, default build/bench] [seconds, default 60]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)

source "$root/tests/monitor/desktop_session.sh"
if [[ ${QUILLAR_DESKTOP_NAMESPACE:-} != 1 ]]; then
  desktopEnter 600 "$0" "$(cd "${1:-$root/build/bench}" && pwd)" "${2:-60}"
fi

build=$1
seconds=$2
bare=$build/bench/monitor/quillar_bare_tray
[[ -e $bare ]] || { echo "missing $bare (build the bench folder first)" >&2; exit 1; }
desktopPrepare "$build/bin"
desktopStart 1024x768
/usr/bin/python3 "$root/tests/monitor/tray_host.py" watch "$work/items" &
desktopPids+=($!)
waitFor '/usr/bin/python3 "$root/tests/monitor/tray_host.py" has org.kde.StatusNotifierWatcher' \
  "the tray host"

"$work/programs/KORVENTAQuillarMonitor" &
monitor=$!
desktopPids+=($monitor)
waitFor '[[ $(wc -l <"$work/items" 2>/dev/null || echo 0) -ge 1 ]] && pgrep -x KORVENTAQuillar >/dev/null' \
  "the monitor's icon and its service"
"$bare" &
reference=$!
desktopPids+=($reference)
waitFor '[[ $(wc -l <"$work/items") -ge 2 ]]' "the reference's icon"
sleep 5

ticks=$(getconf CLK_TCK)
cpuTicks() { # pid: user + system time of every thread, in clock ticks
  local fields
  fields=$(sed 's/^.*) //' "/proc/$1/stat")
  awk '{ print $12 + $13 }' <<<"$fields"
}
residentKiB() { awk '/^VmRSS:/ { print $2 }' "/proc/$1/status"; }
proportionalKiB() { awk '/^Pss:/ { print $2 }' "/proc/$1/smaps_rollup"; }

threadTicks() { # pid: "<thread id> <ticks>" per thread
  local task
  for task in /proc/"$1"/task/*; do
    echo "${task##*/} $(sed 's/^.*) //' "$task/stat" | awk '{ print $12 + $13 }')"
  done
}
monitorStart=$(cpuTicks "$monitor")
referenceStart=$(cpuTicks "$reference")
threadsStart=$(threadTicks "$monitor")
sleep "$seconds"
# Where the monitor's time went, thread by thread (with what each waits in, the kernel's wchan).
echo "monitor threads (ticks of 1/$(getconf CLK_TCK) s in the run, wait channel):"
join <(sort <<<"$threadsStart") <(threadTicks "$monitor" | sort) | while read -r tid before after; do
  echo "  $tid: $((after - before)) $(cat "/proc/$monitor/task/$tid/wchan" 2>/dev/null)"
done
monitorUsed=$(($(cpuTicks "$monitor") - monitorStart))
referenceUsed=$(($(cpuTicks "$reference") - referenceStart))
service=$(pgrep -x KORVENTAQuillar | head -1)
[[ -n $service ]] || { echo "the service is not running" >&2; exit 1; }

awk -v m="$monitorUsed" -v r="$referenceUsed" -v t="$ticks" -v s="$seconds" \
    -v mr="$(residentKiB "$monitor")" -v rr="$(residentKiB "$reference")" \
    -v mp="$(proportionalKiB "$monitor")" -v rp="$(proportionalKiB "$reference")" 'BEGIN {
  mc = m / t; rc = r / t
  printf "idle monitor:  %.2f s CPU in %d s = %.3f%% of one core (target <= 1%%)\n", mc, s, 100 * mc / s
  printf "bare Qt tray:  %.2f s CPU in %d s = %.3f%% of one core\n", rc, s, 100 * rc / s
  printf "resident memory: monitor %.1f MiB, bare Qt tray %.1f MiB; monitor / reference = %.2f\n", mr / 1024, rr / 1024, mr / rr
  printf "proportional memory: monitor %.1f MiB, bare Qt tray %.1f MiB; monitor / reference = %.2f\n", mp / 1024, rp / 1024, mp / rp
  exit (100 * mc / s <= 1.0) ? 0 : 2
}'

#!/usr/bin/env bash
# The package as a user meets it, on this machine (as root): apt-get installs it; an ordinary
# user's desktop (Xvfb, a session bus, a tray host, in a network namespace of its own) starts what
# the autostart entry starts; the service answers with a certificate its root verifies, the user's
# NSS database holds the root once, each program tells its version; a second start changes no
# store. Then a second user logs in at the same moment as the first, and a third whose home is
# read-only: every monitor stays, each port belongs wholly to one user's service, a user without
# a service is told why, and no user's files or stores change through another. apt-get purge
# leaves no path of the package and no machine-store file. Whatever happens, the package is
# purged and the test users removed, so the machine ends as it began.
# Prints the seconds from the autostart command to the first answered request, for a fresh user
# and for a later start.
# Usage: tests/package/install_test.sh PACKAGE.deb
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
user=quillarpkgtest
autostart=/etc/xdg/autostart/korventaquillar-monitor.desktop

others=(quillarpkgtest2 quillarpkgtest3) # logs in with the first; has a read-only home

# ---- as a test user, inside the network namespace ------------------------------------------
# A desktop of the user's own: Xvfb, a session bus, a tray host and a notification daemon that
# writes what it shows to $work/notifications.
desktop() {
  # The folder the test was started in may be closed to this user (python's -m needs to see it).
  cd "$work"
  HOME=/home/$(id -un)
  export HOME XDG_RUNTIME_DIR=$work LC_ALL=C.UTF-8
  unset QUILLAR_DATA_DIR XDG_DATA_HOME XDG_STATE_HOME XDG_CONFIG_HOME
  pids=()
  trap 'for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done' EXIT
  # An earlier round's files go first: the waits below would read their stale numbers.
  rm -f "$work/display" "$work/bus"
  /usr/bin/Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$work/display" 2>/dev/null &
  pids+=($!)
  for _ in $(seq 600); do [[ -s $work/display ]] && break; sleep 0.05; done
  [[ -s $work/display ]] || { echo "FAIL: Xvfb did not start for $(id -un)" >&2; exit 1; }
  export DISPLAY=:$(head -1 "$work/display")
  /usr/bin/dbus-daemon --session --nofork --print-address=1 >"$work/bus" 2>/dev/null &
  pids+=($!)
  for _ in $(seq 600); do [[ -s $work/bus ]] && break; sleep 0.05; done
  [[ -s $work/bus ]] || { echo "FAIL: the session bus did not start for $(id -un)" >&2; exit 1; }
  export DBUS_SESSION_BUS_ADDRESS=$(head -1 "$work/bus")
  /usr/bin/python3 "$here/tray_host.py" watch "$work/items" >/dev/null 2>&1 &
  pids+=($!)
  rm -f "$work/notifications"
  /usr/bin/python3 -m dbusmock --session -t notification_daemon -l "$work/notifications" \
    >/dev/null 2>&1 &
  pids+=($!)
  for _ in $(seq 600); do
    /usr/bin/python3 "$here/tray_host.py" has org.freedesktop.Notifications && return 0
    sleep 0.05
  done
  echo "FAIL: the notification daemon did not start for $(id -un)" >&2
  exit 1
}

if [[ ${1:-} == --desktop* ]]; then
  work=$2/run-$(id -un) # the user's own folder
  desktop
  data=$HOME/.local/share/KORVENTAQuillar
  nss=$HOME/.local/share/pki/nssdb
  request=$(printf '%s' '{"SessionId":"","FunctionName":"Echo","LibDir":"QuillarDemo","ComName":"QuillarDemo","minServerVersion":"0.0.0.0"}' |
            base64 -w0 | sed 's/+/%2B/g; s,/,%2F,g; s/=/%3D/g')
  # Starts what the autostart entry starts and waits for the first answered request.
  login() {
    local exec started
    exec=$(sed -n 's/^Exec=//p' "$autostart")
    started=$(date +%s.%N)
    # shellcheck disable=SC2086
    setsid $exec >"$work/monitor-$1.out" 2>&1 &
    for _ in $(seq 600); do
      if [[ -f $data/root.crt ]] && curl -sf -o "$work/answer" --cacert "$data/root.crt" \
           -H 'Origin: https://127.0.0.1' --data "Parameter=$request" https://127.0.0.1:56722/; then
        echo "$1 start: first answered request $(awk -v a="$started" -v b="$(date +%s.%N)" \
          'BEGIN { printf "%.2f", b - a }') s after the autostart command"
        return 0
      fi
      sleep 0.1
    done
    echo "FAIL: no answer on 56722 after the $1 start"; cat "$work/monitor-$1.out"; return 1
  }
  roots() { certutil -L -d "sql:$nss" 2>/dev/null | grep -c '^KORVENTAQuillar Local Root CA' || true; }
  stores() { md5sum "$nss"/*.db "$data/importedroot.txt" 2>/dev/null; certutil -L -d "sql:$nss"; }

  monitorRuns() { pgrep -u "$(id -u)" -f KORVENTAQuillarMonitor >/dev/null; }
  fingerprint() { openssl x509 -noout -fingerprint -sha256 -in "$data/root.crt" | sed 's/.*=//; s/://g' | tr A-F a-f; }

  case $1 in
  --desktop-together)
    # Logs in at the same moment as another user; settles when its service answers with the
    # user's own root, or when the monitor told that it could not start it; then waits for the
    # root's look at the listeners before it stops.
    rm -f "$work/stores-before"
    [[ ! -f $data/root.crt ]] || stores >"$work/stores-before"
    exec=$(sed -n 's/^Exec=//p' "$autostart")
    touch "$work/ready-$3"
    while [[ ! -e $2/go-$3 ]]; do sleep 0.01; done
    # shellcheck disable=SC2086
    setsid $exec >"$work/monitor.out" 2>&1 &
    outcome=
    answering() {
      served=()
      [[ -f $data/root.crt ]] || return 0
      for port in 56722 56822 56922; do
        curl -sf -o /dev/null --cacert "$data/root.crt" -H 'Origin: https://127.0.0.1' \
          --data "Parameter=$request" "https://127.0.0.1:$port/" 2>/dev/null && served+=("$port")
      done
      return 0
    }
    outcome=
    for _ in $(seq 600); do
      answering
      if ((${#served[@]} > 0)); then
        sleep 0.5 # the service's other listeners, started one after another
        answering
        outcome="served ${served[*]}"
        break
      fi
      if grep -q 'could not start its service' "$work/notifications" 2>/dev/null; then
        outcome=refused
        break
      fi
      sleep 0.1
    done
    monitorRuns || outcome="$outcome; the monitor ended: $(tail -c 600 "$work/monitor.out" | tr '\n' ' ')"
    [[ $(roots) == 1 ]] || outcome="$outcome; the NSS database lists the root $(roots) times"
    certutil -L -d "sql:$nss" | grep -q "^KORVENTAQuillar Local Root CA $(fingerprint | cut -c1-16)" ||
      outcome="$outcome; the NSS database lacks the user's own root"
    if [[ -f $work/stores-before ]]; then
      stores >"$work/stores-after"
      cmp -s "$work/stores-before" "$work/stores-after" || outcome="$outcome; a store changed"
    fi
    echo "${outcome:-no answer and no notice}" >"$work/outcome-$3"
    for _ in $(seq 1200); do [[ -e $2/release-$3 ]] && break; sleep 0.1; done
    /usr/bin/KORVENTAQuillarWorker -allstop >/dev/null
    exit 0
    ;;
  --desktop-readonly)
    # A home the user may not write to: the monitor starts, says that the certificates could
    # not be made, stays, and writes nothing into the home.
    touch "$work/marker"
    exec=$(sed -n 's/^Exec=//p' "$autostart")
    # shellcheck disable=SC2086
    setsid $exec >"$work/monitor.out" 2>&1 &
    outcome="no notice"
    for _ in $(seq 600); do
      if grep -q 'could not make its certificates' "$work/notifications" 2>/dev/null; then
        outcome=told
        break
      fi
      sleep 0.1
    done
    sleep 2
    monitorRuns || outcome="$outcome; the monitor ended"
    written=$(find "$HOME" -mindepth 1 -newer "$work/marker" 2>/dev/null | head -3)
    [[ -z $written ]] || outcome="$outcome; written into the home: $written"
    echo "$outcome" >"$work/outcome"
    /usr/bin/KORVENTAQuillarWorker -allstop >/dev/null
    exit 0
    ;;
  esac

  login fresh
  grep -Eq '"result": *"MA=="' "$work/answer" || { echo "FAIL: answer $(cat "$work/answer")"; exit 1; }
  [[ $(roots) == 1 ]] || { echo "FAIL: the user's NSS database lists the root $(roots) times"; exit 1; }
  echo "the user's NSS database lists the root once; curl --cacert root.crt verified the service"
  for program in /usr/bin/KORVENTAQuillarMonitor /usr/bin/KORVENTAQuillarWorker \
                 /usr/lib/korventaquillar/KORVENTAQuillar; do
    "$program" --version | grep -q "$3" || { echo "FAIL: $program --version"; exit 1; }
    echo "$("$program" --version)"
  done
  stores >"$work/stores-before"
  /usr/bin/KORVENTAQuillarWorker -allstop >/dev/null
  login later
  stores >"$work/stores-after"
  cmp -s "$work/stores-before" "$work/stores-after" ||
    { echo "FAIL: the second start changed a store"; diff "$work/stores-before" "$work/stores-after"; exit 1; }
  echo "the second start changed no store"
  /usr/bin/KORVENTAQuillarWorker -allstop >/dev/null
  exit 0
fi

# ---- as root, inside the network namespace: two users log in at once, a third has a read-only
# home; the listeners are looked at while both services run.
if [[ ${1:-} == --together-root ]]; then
  work=$2
  ip link set lo up
  runuser -u "${others[1]}" -- bash "$work/install_test.sh" --desktop-readonly "$work" &
  readonly_home=$!
  # Round 1: the second user's first login (its certificates are made first); round 2: both
  # have theirs, so both services reach for the ports at the same moment.
  for round in 1 2; do
    users=()
    for name in "$user" "${others[0]}"; do
      runuser -u "$name" -- bash "$work/install_test.sh" --desktop-together "$work" "$round" &
      users+=($!)
    done
    for _ in $(seq 300); do
      [[ -e $work/run-$user/ready-$round && -e $work/run-${others[0]}/ready-$round ]] && break
      sleep 0.05
    done
    touch "$work/go-$round"
    for _ in $(seq 1200); do
      [[ -e $work/run-$user/outcome-$round && -e $work/run-${others[0]}/outcome-$round ]] && break
      sleep 0.1
    done
    ss -ltnH -e >"$work/listeners-$round"
    touch "$work/release-$round"
    wait "${users[@]}" || true
  done
  wait "$readonly_home" || true
  exit 0
fi

# ---- as root ------------------------------------------------------------------------------
deb=$(realpath "$1")
[[ $(id -u) == 0 ]] || { echo "install test: needs root (apt-get install, a test user)" >&2; exit 1; }
version=$(dpkg-deb --field "$deb" Version)
work=$(mktemp -d /tmp/quillar-package-test.XXXXXX)
chmod 755 "$work"
status=1
cleanup() {
  for name in "$user" "${others[@]}"; do pkill -KILL -u "$name" 2>/dev/null || true; done
  if dpkg-query -W korventaquillar >/dev/null 2>&1; then
    DEBIAN_FRONTEND=noninteractive apt-get purge -y -q korventaquillar >/dev/null 2>&1 || true
  fi
  for name in "$user" "${others[@]}"; do
    id "$name" >/dev/null 2>&1 && userdel -r "$name" 2>/dev/null || true
  done
  rm -rf "$work"
  if ((status == 0)); then echo "install test: 1 passed, 0 failed"; else echo "install test: 0 passed, 1 failed"; fi
}
trap cleanup EXIT

if dpkg-query -W korventaquillar >/dev/null 2>&1; then
  echo "install test: korventaquillar is installed already; the test installs and purges it itself" >&2
  exit 1
fi
DEBIAN_FRONTEND=noninteractive apt-get install -y -q "$deb" >"$work/apt.log" 2>&1 ||
  { cat "$work/apt.log"; exit 1; }
dpkg -L korventaquillar >"$work/paths"
echo "installed $(wc -l <"$work/paths") paths of korventaquillar $version"

# The test user runs copies: the checkout may be in a folder only root may enter.
cp "$here/install_test.sh" "$root/tests/monitor/tray_host.py" "$work/"
chmod 755 "$work/install_test.sh" "$work/tray_host.py"
for name in "$user" "${others[@]}"; do
  useradd -m -s /bin/bash "$name"
  mkdir -p "$work/run-$name" && chown "$name:" "$work/run-$name" && chmod 700 "$work/run-$name"
done
export PATH="$PATH:/usr/sbin:/sbin"
timeout -k 10 300 unshare -n bash -c \
  'ip link set lo up && exec runuser -u "$0" -- bash "$1" --desktop "$2" "$3"' \
  "$user" "$work/install_test.sh" "$work" "$version"
pkill -KILL -u "$user" 2>/dev/null || true

# Two users at once, and a read-only home.
chmod 0555 "/home/${others[1]}"
timeout -k 10 300 unshare -n bash "$work/install_test.sh" --together-root "$work"
for name in "$user" "${others[@]}"; do pkill -KILL -u "$name" 2>/dev/null || true; done
for round in 1 2; do
  served=0
  for name in "$user" "${others[0]}"; do
    outcome=$(cat "$work/run-$name/outcome-$round" 2>/dev/null || echo "no outcome")
    echo "logged in together ($round): $name: $outcome"
    case $outcome in
      served\ *[0-9]) served=$((served + 1)) ;;
      refused) ;;
      *) echo "FAIL: $name, logged in with another user: $outcome"; exit 1 ;;
    esac
  done
  ((served > 0)) || { echo "FAIL: neither user's service answered"; exit 1; }
  for port in 56722 56822 56922; do
    owners=$(grep -E "(127\.0\.0\.1|\[::1\]):$port " "$work/listeners-$round" |
             grep -o 'uid:[0-9]*' | sort -u)
    if (($(grep -c . <<<"$owners") > 1)); then
      echo "FAIL: port $port is split between users:"; grep ":$port " "$work/listeners-$round"; exit 1
    fi
  done
done
echo "each port's listeners belonged to one user's service"
outcome=$(cat "$work/run-${others[1]}/outcome" 2>/dev/null || echo "no outcome")
[[ $outcome == told ]] || { echo "FAIL: the read-only home: $outcome"; exit 1; }
echo "a read-only home: the monitor stayed, said that the certificates could not be made, wrote nothing there"
for name in "$user" "${others[@]}"; do
  foreign=$(find "/home/$name" ! -user "$name" 2>/dev/null | head -3)
  [[ -z $foreign ]] || { echo "FAIL: in the home of $name, files of another user: $foreign"; exit 1; }
done
echo "no user's home holds a file of another"

# apt-get remove while a user's monitor runs: it keeps running; of the package's files only its
# configuration file (the autostart entry, inert through TryExec) stays for a purge.
unshare -n runuser -u "$user" -- env HOME="/home/$user" XDG_RUNTIME_DIR="$work/run-$user" \
  QT_QPA_PLATFORM=offscreen /usr/bin/KORVENTAQuillarMonitor >/dev/null 2>&1 &
for _ in $(seq 100); do pgrep -u "$user" -f KORVENTAQuillarMonitor >/dev/null && break; sleep 0.1; done
pgrep -u "$user" -f KORVENTAQuillarMonitor >/dev/null || { echo "FAIL: the monitor did not start"; exit 1; }
DEBIAN_FRONTEND=noninteractive apt-get remove -y -q korventaquillar >"$work/apt.log" 2>&1 ||
  { cat "$work/apt.log"; exit 1; }
pgrep -u "$user" -f KORVENTAQuillarMonitor >/dev/null || { echo "FAIL: apt-get remove ended the user's monitor"; exit 1; }
while read -r path; do
  if [[ -e $path && ! -d $path && $path != "$autostart" ]]; then
    echo "FAIL: left after remove: $path"; exit 1
  fi
done <"$work/paths"
echo "apt-get remove left the user's monitor running and no file but the autostart entry"
pkill -KILL -u "$user" 2>/dev/null || true
DEBIAN_FRONTEND=noninteractive apt-get purge -y -q korventaquillar >"$work/apt.log" 2>&1 ||
  { cat "$work/apt.log"; exit 1; }
left=0
while read -r path; do
  # Folders the package shares with others (/usr, /usr/bin, ...) stay; its own go.
  if [[ -e $path && ! -d $path ]] || [[ -d $path && $path == *korventaquillar* ]]; then
    echo "left after purge: $path"
    left=1
  fi
done <"$work/paths"
[[ -e /usr/local/share/ca-certificates/KORVENTAQuillar ]] && { echo "left: the machine store's folder"; left=1; }
((left == 0)) || exit 1
echo "apt-get purge left no path of the package and no machine-store file"
status=0

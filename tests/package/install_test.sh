#!/usr/bin/env bash
# The package as a user meets it, on this machine (as root): apt-get installs it; an ordinary
# user's desktop (Xvfb, a session bus, a tray host, in a network namespace of its own) starts what
# the autostart entry starts; the service answers with a certificate its root verifies, the user's
# NSS database holds the root once, each program tells its version; a second start changes no
# store; apt-get purge leaves no path of the package and no machine-store file. Whatever happens,
# the package is purged and the test user removed, so the machine ends as it began.
# Prints the seconds from the autostart command to the first answered request, for a fresh user
# and for a later start.
# Usage: tests/package/install_test.sh PACKAGE.deb
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
user=quillarpkgtest
autostart=/etc/xdg/autostart/korventaquillar-monitor.desktop

if [[ ${1:-} == --desktop ]]; then
  # ---- as the test user, inside the network namespace -----------------------------------
  work=$2/run # the user's own folder
  export HOME=/home/$user XDG_RUNTIME_DIR=$work LC_ALL=C.UTF-8
  unset QUILLAR_DATA_DIR XDG_DATA_HOME XDG_STATE_HOME XDG_CONFIG_HOME
  pids=()
  trap 'for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done' EXIT
  /usr/bin/Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$work/display" 2>/dev/null &
  pids+=($!)
  for _ in $(seq 200); do [[ -s $work/display ]] && break; sleep 0.05; done
  export DISPLAY=:$(head -1 "$work/display")
  /usr/bin/dbus-daemon --session --nofork --print-address=1 >"$work/bus" 2>/dev/null &
  pids+=($!)
  for _ in $(seq 200); do [[ -s $work/bus ]] && break; sleep 0.05; done
  export DBUS_SESSION_BUS_ADDRESS=$(head -1 "$work/bus")
  /usr/bin/python3 "$here/tray_host.py" watch "$work/items" >/dev/null 2>&1 &
  pids+=($!)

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

# ---- as root ------------------------------------------------------------------------------
deb=$(realpath "$1")
[[ $(id -u) == 0 ]] || { echo "install test: needs root (apt-get install, a test user)" >&2; exit 1; }
version=$(dpkg-deb --field "$deb" Version)
work=$(mktemp -d /tmp/quillar-package-test.XXXXXX)
chmod 755 "$work"
status=1
cleanup() {
  pkill -KILL -u "$user" 2>/dev/null || true
  if dpkg-query -W korventaquillar >/dev/null 2>&1; then
    DEBIAN_FRONTEND=noninteractive apt-get purge -y -q korventaquillar >/dev/null 2>&1 || true
  fi
  id "$user" >/dev/null 2>&1 && userdel -r "$user" 2>/dev/null || true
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
useradd -m -s /bin/bash "$user"
mkdir -p "$work/run" && chown "$user:" "$work/run" && chmod 700 "$work/run"
export PATH="$PATH:/usr/sbin:/sbin"
timeout -k 10 300 unshare -n bash -c \
  'ip link set lo up && exec runuser -u "$0" -- bash "$1" --desktop "$2" "$3"' \
  "$user" "$work/install_test.sh" "$work" "$version"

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

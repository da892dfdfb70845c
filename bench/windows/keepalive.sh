#!/usr/bin/env bash
# The service's Windows figure under wine: Echo on an existing session, round trips over one
# kept-alive TLS connection from the Windows client (WinHTTP, tests/windows/service), against
# the bare engine built for Windows (bench/service/bare_mhd_server.cpp: the service's listener
# flags, priorities and callbacks, answering the service's own Echo answer), same certificate,
# same client, runs alternating in the same wine session. Prints each side's round trips per
# second (medians) and their ratio.
# Usage: bench/windows/keepalive.sh [Windows build folder, default build/windows]
# QUILLAR_BENCH_REQUESTS sets the round trips per run (default 300), QUILLAR_BENCH_ROUNDS the
# alternating runs whose medians count (default 5).
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:-$root/build/windows}" && pwd)
requests=${QUILLAR_BENCH_REQUESTS:-300}
rounds=${QUILLAR_BENCH_ROUNDS:-5}
port=56722
barePort=56723

bin=$build/bin
client=$build/tests/windows/service/quillar_https_client.exe
bare=$build/bench/windows/quillar_bare_server.exe
for program in "$bin/KORVENTAQuillar.exe" "$bin/KORVENTAQuillarWorker.exe" \
               "$bin/QuillarDemo/QuillarDemo.dll" "$client" "$bare"; do
  [[ -e $program ]] || { echo "missing $program (scripts/windows.sh builds it)" >&2; exit 1; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/quillar-windows-bench.XXXXXX")
keeper=
cleanup() {
  if [[ -n $keeper ]]; then exec 3>&-; fi
  wineserver -k 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# A private wine prefix, as the Windows tests have; the servers run in it until the end.
export WINEPREFIX=$work/wine WINEARCH=win64 WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml,winemenubuilder.exe="
mkdir -p "$WINEPREFIX"
wineserver -p </dev/null >/dev/null 2>&1
wineboot --init >/dev/null 2>&1
keeper=$work/keeper
mkfifo "$keeper"
wine cmd /c "set /p line=" <"$keeper" >/dev/null 2>&1 &
exec 3>"$keeper"

windowsPath() { winepath -w "$1" 2>/dev/null; }
mkdir -p "$work/data"
# wine passes the variable on to the Windows programs; the service keeps its data there.
QUILLAR_DATA_DIR=$(windowsPath "$work/data")
export QUILLAR_DATA_DIR
wine "$bin/KORVENTAQuillarWorker.exe" -installCert >/dev/null 2>&1
wine "$bin/KORVENTAQuillarWorker.exe" -importRootCACert >/dev/null 2>&1

formBody() { printf '%s' "$1" | base64 -w0 | sed 's/+/%2B/g; s,/,%2F,g; s/=/%3D/g; s/^/Parameter=/'; }
# call <port> <body> [client options...]: the client's output.
call() {
  timeout 600 wine "$client" --body "$2" --header "Origin: https://bench.localhost" "${@:3}" \
    "https://localhost:$1/" 2>/dev/null | tr -d '\r'
}
waitReady() {
  for _ in $(seq 100); do
    if [[ $(call "$1" "$2" | head -n1) == "status 200" ]]; then return 0; fi
    sleep 0.3
  done
  echo "nothing answers on port $1" >&2
  exit 1
}
median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

wine "$bin/KORVENTAQuillar.exe" >/dev/null 2>&1 &
newSession=$(formBody '{"SessionId":"","FunctionName":"Echo","LibDir":"QuillarDemo","ComName":"QuillarDemo","minServerVersion":"0.0.0.0"}')
waitReady "$port" "$newSession"
id=$(call "$port" "$newSession" | sed -n 2p |
  python3 -c 'import base64, json, sys; print(base64.b64decode(json.load(sys.stdin)["SessionID"]).decode())')
echoBody=$(formBody "{\"SessionId\":\"$id\",\"FunctionName\":\"Echo\"}")
call "$port" "$echoBody" | sed -n 2p >"$work/answer.json"
grep -q '"result"' "$work/answer.json" || { echo "Echo gave no result" >&2; exit 1; }

wine "$bare" "$barePort" "$QUILLAR_DATA_DIR" "$(windowsPath "$work/answer.json")" >/dev/null 2>&1 &
waitReady "$barePort" "$echoBody"

# rate <port>: round trips per second of one run.
rate() {
  call "$1" "$echoBody" --rounds "$requests" |
    awk -v n="$requests" '/^rounds / { printf "%.1f\n", n / $4; found = 1 }
                          END { if (!found) exit 1 }'
}
serviceRates=() bareRates=()
for round in $(seq "$rounds"); do
  serviceRates+=("$(rate "$port")")
  bareRates+=("$(rate "$barePort")")
  echo "  run $round: service ${serviceRates[-1]}/s, bare engine ${bareRates[-1]}/s"
done
service=$(median "${serviceRates[@]}")
engine=$(median "${bareRates[@]}")
echo "Echo keep-alive round trips under wine, one WinHTTP client, $requests per run, medians of $rounds:"
echo "  service $service/s, bare engine $engine/s, ratio $(awk -v a="$service" -v b="$engine" 'BEGIN { printf "%.2f", a / b }')"

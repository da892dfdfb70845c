#!/usr/bin/env bash
# The service's end-to-end figures, each a ratio to a reference measured in this same run, all
# traffic on loopback inside a private network namespace:
#   1. Echo on an existing session over keep-alive TLS 1.3 (wrk, 1 and 16 connections) against a
#      bare engine with the service's flags and options and against nginx, same certificate;
#   2. the first request on a fresh connection (full handshake + Echo), median, against nginx;
#   3. new session + release against a loop of copy + load + unload + delete of the adapter;
#   4. resident memory after 1,000 and after 100,000 requests of sessions coming and going.
# Usage: bench/service/run.sh [build folder, default build/bench]
# QUILLAR_BENCH_SECONDS sets each wrk run's length (default 5).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)

if [[ ${QUILLAR_BENCH_NAMESPACE:-} != 1 ]]; then
  build=$(cd "${1:-$root/build/bench}" && pwd)
  export PATH="$PATH:/usr/sbin:/sbin" QUILLAR_BENCH_NAMESPACE=1
  # The whole run is bounded: nothing it starts outlives 15 minutes.
  exec timeout -k 10 900 unshare -rn bash -c 'ip link set lo up && exec "$0" "$@"' "$0" "$build"
fi

build=$1
bin=$build/bin
tools=$build/bench/service
port=56722
seconds=${QUILLAR_BENCH_SECONDS:-5}
firstRuns=200
sessionRuns=500
for program in "$bin/KORVENTAQuillar" "$bin/KORVENTAQuillarWorker" "$bin/QuillarDemo/QuillarDemo.so" \
               "$tools/quillar_bare_server" "$tools/quillar_bench_client" "$tools/quillar_session_loop"; do
  [[ -e $program ]] || { echo "missing $program (build the bench folder first)" >&2; exit 1; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/quillar-bench.XXXXXX")
server=
stopServer() {
  if [[ -n $server ]]; then
    kill "$server" 2>/dev/null || true
    for _ in $(seq 50); do kill -0 "$server" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$server" 2>/dev/null || true
    wait "$server" 2>/dev/null || true
    server=
  fi
}
cleanup() { stopServer; rm -rf "$work"; }
trap cleanup EXIT

for name in home run data state share config loop; do mkdir -p "$work/$name"; chmod 700 "$work/$name"; done
export HOME=$work/home XDG_RUNTIME_DIR=$work/run QUILLAR_DATA_DIR=$work/data \
       XDG_STATE_HOME=$work/state XDG_DATA_HOME=$work/share XDG_CONFIG_HOME=$work/config
"$bin/KORVENTAQuillarWorker" -installCert >/dev/null
trust=$QUILLAR_DATA_DIR/root.crt
client() { timeout 300 "$tools/quillar_bench_client" "$1" "$port" "$trust" "${@:2}"; }

# Waits until the server on the port completes a TLS 1.3 request.
waitReady() {
  for _ in $(seq 150); do
    if client answer "$1" >/dev/null 2>&1; then return 0; fi
    kill -0 "$server" 2>/dev/null || { echo "server ended at start" >&2; exit 1; }
    sleep 0.1
  done
  echo "server not ready" >&2; exit 1
}

formBody() { printf '%s' "$1" | base64 -w0 | sed 's/+/%2B/g; s,/,%2F,g; s/=/%3D/g; s/^/Parameter=/'; }

# wrk <connections> <threads>: prints "<requests/s> <p50 us> <p99 us>"; any failed request fails.
wrkScript=$work/echo.lua
runWrk() {
  local out
  out=$(wrk -t"$2" -c"$1" -d"${seconds}s" --timeout 5s -s "$wrkScript" "https://127.0.0.1:$port/")
  awk '/^RESULT/ { if ($5 != 0) { print "wrk: " $5 " failed requests" > "/dev/stderr"; exit 1 }
                   printf "%.0f %d %d\n", $2, $3, $4 }' <<<"$out"
}
warmWrk() { wrk -t2 -c16 -d1s -s "$wrkScript" "https://127.0.0.1:$port/" >/dev/null; }
rss() { awk '/^VmRSS/ { print $2 }' "/proc/$server/status"; }

# --- the service -------------------------------------------------------------------------------
"$bin/KORVENTAQuillar" >"$work/service.out" 2>&1 &
server=$!
newSession=$(formBody '{"SessionId":"","FunctionName":"Echo","LibDir":"QuillarDemo","ComName":"QuillarDemo","minServerVersion":"3.0.23.0721"}')
waitReady "$newSession"
id=$(client open QuillarDemo)
echoBody=$(formBody "{\"SessionId\":\"$id\",\"FunctionName\":\"Echo\"}")
client answer "$echoBody" >"$work/answer.json"
grep -q '"result"' "$work/answer.json" || { echo "Echo gave no result" >&2; exit 1; }
cat >"$wrkScript" <<LUA
wrk.method = "POST"
wrk.body = "$echoBody"
wrk.headers["Content-Type"] = "application/x-www-form-urlencoded"
wrk.headers["Host"] = "127.0.0.1:$port"
wrk.headers["Origin"] = "https://bench.localhost"
wrk.headers["Connection"] = "keep-alive"
done = function(summary, latency, requests)
  local e = summary.errors
  io.write(string.format("RESULT %.1f %d %d %d\n", summary.requests / summary.duration * 1e6,
    latency:percentile(50), latency:percentile(99),
    e.connect + e.read + e.write + e.status + e.timeout))
end
LUA

warmWrk
read -r svc1rps svc1p50 svc1p99 < <(runWrk 1 1)
read -r svc16rps svc16p50 svc16p99 < <(runWrk 16 2)
read -r _ _ svcFirst svcFirst90 < <(client first "$echoBody" "$firstRuns")
client sessions QuillarDemo 50 >/dev/null
read -r _ _ svcSession < <(client sessions QuillarDemo "$sessionRuns")
client mix QuillarDemo 1000 >/dev/null
rss1k=$(rss)
read -r _ _ mixSeconds < <(client mix QuillarDemo 99000)
rss100k=$(rss)
stopServer

# --- the bare engine ---------------------------------------------------------------------------
"$tools/quillar_bare_server" "$port" "$QUILLAR_DATA_DIR" "$work/answer.json" >/dev/null &
server=$!
waitReady "$echoBody"
warmWrk
read -r bare1rps bare1p50 bare1p99 < <(runWrk 1 1)
read -r bare16rps bare16p50 bare16p99 < <(runWrk 16 2)
read -r _ _ bareFirst bareFirst90 < <(client first "$echoBody" "$firstRuns")
stopServer

# --- nginx -------------------------------------------------------------------------------------
# The answer is JSON of Base64 values: no quote or "$" that nginx would read.
sed -e "s|@DIR@|$work|g; s|@DATA@|$QUILLAR_DATA_DIR|g; s|@PORT@|$port|g" \
    -e "s|@BODY@|$(cat "$work/answer.json")|" "$here/nginx.conf.in" >"$work/nginx.conf"
nginx -p "$work" -c "$work/nginx.conf" -e "$work/nginx-error.log" &
server=$!
waitReady "$echoBody"
cmp -s <(client answer "$echoBody") "$work/answer.json" || { echo "nginx answers another body" >&2; exit 1; }
warmWrk
read -r ngx1rps ngx1p50 ngx1p99 < <(runWrk 1 1)
read -r ngx16rps ngx16p50 ngx16p99 < <(runWrk 16 2)
read -r _ _ ngxFirst ngxFirst90 < <(client first "$echoBody" "$firstRuns")
stopServer

# --- the adapter loop --------------------------------------------------------------------------
timeout 300 "$tools/quillar_session_loop" "$bin/QuillarDemo/QuillarDemo.so" "$work/loop" 50 >/dev/null
read -r _ _ loopSession < <(timeout 300 "$tools/quillar_session_loop" "$bin/QuillarDemo/QuillarDemo.so" \
                              "$work/loop" "$sessionRuns")

# --- figures -----------------------------------------------------------------------------------
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
verdict() { awk -v r="$1" -v op="$2" -v t="$3" 'BEGIN { ok = op == ">=" ? r >= t : r <= t
                                                       printf "%s", ok ? "met" : "MISSED" }'; }
echo "== service figures (answer $(wc -c <"$work/answer.json") bytes, wrk ${seconds}s per run, TLS 1.3)"
echo "1. Echo on an existing session, keep-alive"
printf '   %-12s %10s %8s %8s\n' "server" "req/s" "p50 us" "p99 us"
for c in 1 16; do
  for s in svc bare ngx; do
    name=$([[ $s == svc ]] && echo service || ([[ $s == bare ]] && echo "bare engine" || echo nginx))
    rps=${s}${c}rps p50=${s}${c}p50 p99=${s}${c}p99
    printf '   %-12s %10s %8s %8s   (%s connection%s)\n' "$name" "${!rps}" "${!p50}" "${!p99}" "$c" \
      "$([[ $c == 1 ]] || echo s)"
  done
done
for c in 1 16; do
  r=svc${c}rps; b=bare${c}rps; n=ngx${c}rps; rp=svc${c}p99; bp=bare${c}p99; np=ngx${c}p99
  rr=$(ratio "${!r}" "${!b}"); pr=$(ratio "${!rp}" "${!bp}")
  echo "   $c conn: service/bare req/s ${rr}x (>= 0.85: $(verdict "$rr" ">=" 0.85)), p99 ${pr}x" \
       "(<= 1.3: $(verdict "$pr" "<=" 1.3)); service/nginx req/s $(ratio "${!r}" "${!n}")x," \
       "p99 $(ratio "${!rp}" "${!np}")x"
done
fr=$(ratio "$svcFirst" "$ngxFirst")
echo "2. first request on a new connection (full handshake + Echo), median of $firstRuns:"
echo "   service $svcFirst us (p90 $svcFirst90), bare engine $bareFirst us (p90 $bareFirst90)," \
     "nginx $ngxFirst us (p90 $ngxFirst90)"
echo "   service/nginx ${fr}x (<= 1.0: $(verdict "$fr" "<=" 1.0)); service/bare $(ratio "$svcFirst" "$bareFirst")x"
sr=$(ratio "$svcSession" "$loopSession")
echo "3. new session + release: service $svcSession us per session, copy+load+unload+delete loop" \
     "$loopSession us ($sessionRuns each)"
echo "   service/loop ${sr}x (<= 2: $(verdict "$sr" "<=" 2))"
mr=$(ratio "$rss100k" "$rss1k")
echo "4. resident memory: ${rss1k} kB after 1,000 requests, ${rss100k} kB after 100,000" \
     "(99,000 in ${mixSeconds} s)"
echo "   after 100,000 / after 1,000 = ${mr}x (no growth, <= 1.05: $(verdict "$mr" "<=" 1.05))"

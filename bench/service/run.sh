#!/usr/bin/env bash
# The service's end-to-end figures, each a ratio to a reference measured in this same run, all
# traffic on loopback inside a private network namespace:
#   1. Echo on an existing session over keep-alive TLS 1.3 (wrk, 1 and 16 connections) against a
#      bare engine with the service's flags and options and against nginx, same certificate;
#   2. the first request on a fresh connection (full handshake + Echo), median, against nginx,
#      and the bare engine with its peer check against the same engine without it;
#   3. new session + release against a loop of copy + load + unload + delete of the adapter;
#   4. resident memory after 1,000 and after 100,000 requests of sessions coming and going.
# Usage: bench/service/run.sh [build folder, default build/bench]
# QUILLAR_BENCH_SECONDS sets each wrk run's length (default 5), QUILLAR_BENCH_ROUNDS the number of
# alternating rounds whose medians are reported (default 5).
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
rounds=${QUILLAR_BENCH_ROUNDS:-5}
firstRuns=201
sessionRuns=500
for program in "$bin/KORVENTAQuillar" "$bin/KORVENTAQuillarWorker" "$bin/QuillarDemo/QuillarDemo.so" \
               "$tools/quillar_bare_server" "$tools/quillar_bench_client" "$tools/quillar_session_loop"; do
  [[ -e $program ]] || { echo "missing $program (build the bench folder first)" >&2; exit 1; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/quillar-bench.XXXXXX")
# The three servers run side by side (service on the port pages use, the references next to it)
# and the runs alternate between them, so that other load on the machine hits all alike.
barePort=$((port + 1))
nginxPort=$((port + 2))
uncheckedPort=$((port + 3))
servers=()
service=
stopServers() {
  local pid
  for pid in "${servers[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${servers[@]}"; do
    for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  servers=()
}
cleanup() { stopServers; rm -rf "$work"; }
trap cleanup EXIT

for name in home run data state share config loop; do mkdir -p "$work/$name"; chmod 700 "$work/$name"; done
export HOME=$work/home XDG_RUNTIME_DIR=$work/run QUILLAR_DATA_DIR=$work/data \
       XDG_STATE_HOME=$work/state XDG_DATA_HOME=$work/share XDG_CONFIG_HOME=$work/config
"$bin/KORVENTAQuillarWorker" -installCert >/dev/null
trust=$QUILLAR_DATA_DIR/root.crt
# client <mode> <port> <arguments...>
client() { timeout 300 "$tools/quillar_bench_client" "$1" "$2" "$trust" "${@:3}"; }

# Waits until the server on the port completes a TLS 1.3 request.
waitReady() {
  for _ in $(seq 150); do
    if client answer "$1" "$2" >/dev/null 2>&1; then return 0; fi
    kill -0 "$3" 2>/dev/null || { echo "server on port $1 ended at start" >&2; exit 1; }
    sleep 0.1
  done
  echo "server on port $1 not ready" >&2; exit 1
}

formBody() { printf '%s' "$1" | base64 -w0 | sed 's/+/%2B/g; s,/,%2F,g; s/=/%3D/g; s/^/Parameter=/'; }

# runWrk <port> <connections> <threads>: prints "<requests/s> <p50 us> <p99 us>"; a failed
# request fails the run.
wrkScript=$work/echo.lua
runWrk() {
  local out
  out=$(wrk -t"$3" -c"$2" -d"${seconds}s" --timeout 5s -s "$wrkScript" "https://127.0.0.1:$1/")
  awk '/^RESULT/ { if ($5 != 0) { print "wrk: " $5 " failed requests" > "/dev/stderr"; exit 1 }
                   printf "%.0f %d %d\n", $2, $3, $4 }' <<<"$out"
}
warmWrk() { wrk -t2 -c16 -d1s -s "$wrkScript" "https://127.0.0.1:$1/" >/dev/null; }
rss() { awk '/^VmRSS/ { print $2 }' "/proc/$service/status"; }
# median <numbers...>
median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

# --- the servers -------------------------------------------------------------------------------
"$bin/KORVENTAQuillar" >"$work/service.out" 2>&1 &
service=$!
servers+=("$service")
newSession=$(formBody '{"SessionId":"","FunctionName":"Echo","LibDir":"QuillarDemo","ComName":"QuillarDemo","minServerVersion":"0.0.0.0"}')
waitReady "$port" "$newSession" "$service"
id=$(client open "$port" QuillarDemo)
echoBody=$(formBody "{\"SessionId\":\"$id\",\"FunctionName\":\"Echo\"}")
client answer "$port" "$echoBody" >"$work/answer.json"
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

"$tools/quillar_bare_server" "$barePort" "$QUILLAR_DATA_DIR" "$work/answer.json" >/dev/null &
servers+=("$!")
waitReady "$barePort" "$echoBody" "$!"
"$tools/quillar_bare_server" "$uncheckedPort" "$QUILLAR_DATA_DIR" "$work/answer.json" \
  --no-peer-check >/dev/null &
servers+=("$!")
waitReady "$uncheckedPort" "$echoBody" "$!"

# The answer is JSON of Base64 values: no quote or "$" that nginx would read.
sed -e "s|@DIR@|$work|g; s|@DATA@|$QUILLAR_DATA_DIR|g; s|@PORT@|$nginxPort|g" \
    -e "s|@BODY@|$(cat "$work/answer.json")|" "$here/nginx.conf.in" >"$work/nginx.conf"
nginx -p "$work" -c "$work/nginx.conf" -e "$work/nginx-error.log" &
servers+=("$!")
waitReady "$nginxPort" "$echoBody" "$!"
for p in "$barePort" "$nginxPort"; do
  cmp -s <(client answer "$p" "$echoBody") "$work/answer.json" ||
    { echo "the server on port $p answers another body" >&2; exit 1; }
done

# --- 1 and 2: rounds over the three servers ----------------------------------------------------
declare -A rps p50 p99 first first90
for p in "$port" "$barePort" "$nginxPort"; do warmWrk "$p"; done
for round in $(seq "$rounds"); do
  for p in "$port" "$barePort" "$nginxPort"; do
    for c in 1 16; do
      read -r r a b < <(runWrk "$p" "$c" "$([[ $c == 1 ]] && echo 1 || echo 2)")
      rps[$p.$c]+=" $r"; p50[$p.$c]+=" $a"; p99[$p.$c]+=" $b"
    done
    read -r _ _ a b < <(client first "$p" "$echoBody" "$((firstRuns / rounds))")
    first[$p]+=" $a"; first90[$p]+=" $b"
  done
  read -r _ _ a b < <(client first "$uncheckedPort" "$echoBody" "$((firstRuns / rounds))")
  first[$uncheckedPort]+=" $a"; first90[$uncheckedPort]+=" $b"
done
for key in "${!rps[@]}"; do
  rps[$key]=$(median ${rps[$key]}); p50[$key]=$(median ${p50[$key]}); p99[$key]=$(median ${p99[$key]})
done
for key in "${!first[@]}"; do first[$key]=$(median ${first[$key]}); first90[$key]=$(median ${first90[$key]}); done

# --- 3 and 4: sessions on the service, the adapter loop ----------------------------------------
# Alternating rounds here too: the loop's own time swings by half between runs on a busy machine.
sessionLoop() { timeout 300 "$tools/quillar_session_loop" "$bin/QuillarDemo/QuillarDemo.so" "$work/loop" "$1"; }
client sessions "$port" QuillarDemo 50 >/dev/null
sessionLoop 50 >/dev/null
svcSessions= loopSessions=
for round in $(seq "$rounds"); do
  read -r _ _ a < <(client sessions "$port" QuillarDemo "$sessionRuns")
  read -r _ _ b < <(sessionLoop "$sessionRuns")
  svcSessions+=" $a"; loopSessions+=" $b"
done
svcSession=$(median $svcSessions) loopSession=$(median $loopSessions)
client mix "$port" QuillarDemo 1000 >/dev/null
rss1k=$(rss)
read -r _ _ mixSeconds < <(client mix "$port" QuillarDemo 99000)
rss100k=$(rss)
stopServers

# --- figures -----------------------------------------------------------------------------------
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
verdict() { awk -v r="$1" -v op="$2" -v t="$3" 'BEGIN { ok = op == ">=" ? r >= t : r <= t
                                                       printf "%s", ok ? "met" : "MISSED" }'; }
echo "== service figures (answer $(wc -c <"$work/answer.json") bytes, TLS 1.3, medians of $rounds" \
     "alternating rounds, wrk ${seconds}s per run)"
echo "1. Echo on an existing session, keep-alive"
printf '   %-12s %5s %10s %8s %8s\n' "server" "conns" "req/s" "p50 us" "p99 us"
for c in 1 16; do
  for p in "$port" "$barePort" "$nginxPort"; do
    name=$([[ $p == "$port" ]] && echo service || ([[ $p == "$barePort" ]] && echo "bare engine" || echo nginx))
    printf '   %-12s %5s %10s %8s %8s\n' "$name" "$c" "${rps[$p.$c]}" "${p50[$p.$c]}" "${p99[$p.$c]}"
  done
done
for c in 1 16; do
  s=$port.$c b=$barePort.$c n=$nginxPort.$c
  rr=$(ratio "${rps[$s]}" "${rps[$b]}"); pr=$(ratio "${p99[$s]}" "${p99[$b]}")
  echo "   $c conn: service/bare req/s ${rr}x (>= 0.85: $(verdict "$rr" ">=" 0.85)), p99 ${pr}x" \
       "(<= 1.3: $(verdict "$pr" "<=" 1.3)); service/nginx req/s $(ratio "${rps[$s]}" "${rps[$n]}")x," \
       "p99 $(ratio "${p99[$s]}" "${p99[$n]}")x"
done
fr=$(ratio "${first[$port]}" "${first[$nginxPort]}")
echo "2. first request on a new connection (full handshake + Echo), median of $((firstRuns / rounds)) x $rounds:"
echo "   service ${first[$port]} us (p90 ${first90[$port]}), bare engine ${first[$barePort]} us" \
     "(p90 ${first90[$barePort]}), nginx ${first[$nginxPort]} us (p90 ${first90[$nginxPort]})"
echo "   service/nginx ${fr}x (<= 1.0: $(verdict "$fr" "<=" 1.0));" \
     "service/bare $(ratio "${first[$port]}" "${first[$barePort]}")x"
check=$(awk -v a="${first[$barePort]}" -v b="${first[$uncheckedPort]}" 'BEGIN { printf "%.1f", a - b }')
echo "   peer check: bare engine ${first[$barePort]} us with it, ${first[$uncheckedPort]} us without:" \
     "${check} us per connection (< 50: $(verdict "$check" "<=" 50))," \
     "ratio $(ratio "${first[$barePort]}" "${first[$uncheckedPort]}")x"
sr=$(ratio "$svcSession" "$loopSession")
echo "3. new session + release: service $svcSession us per session, copy+load+unload+delete loop" \
     "$loopSession us (medians of $rounds alternating runs of $sessionRuns)"
echo "   service/loop ${sr}x (<= 2: $(verdict "$sr" "<=" 2))"
mr=$(ratio "$rss100k" "$rss1k")
echo "4. resident memory: ${rss1k} kB after 1,000 requests, ${rss100k} kB after 100,000" \
     "(the last 99,000 in ${mixSeconds} s)"
echo "   after 100,000 / after 1,000 = ${mr}x (no growth, <= 1.05: $(verdict "$mr" "<=" 1.05))"

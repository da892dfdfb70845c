#!/usr/bin/env bash
# The service's end-to-end figures, each a ratio to a reference measured in this same run, all
# traffic on loopback inside a private network namespace:
#   1. Echo on an existing session over keep-alive TLS 1.3 (wrk, 1 and 16 connections) against a
#      bare engine with the service's flags and options and against nginx, same certificate;
#   2. the first request on a fresh connection (full handshake + Echo), median, against nginx,
#      and the bare engine with its peer check against the same engine without it;
#   3. new session + release against a loop of copy + load + unload + delete of the adapter;
#   4. resident memory after 1,000 and after 100,000 requests of sessions coming and going;
#   5. an adapter call (the demo adapter's DemoEcho) over keep-alive TLS against Echo on the
#      same service, 1 connection and 16 connections over 16 sessions;
#   6. another session's Echo while sixteen sessions of the signing adapter (on SoftHSM2 tokens
#      made for the run) wait in PIN dialogs that never answer, against the same Echo at rest.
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
               "$bin/QuillarSign/QuillarSign.so" "$tools/quillar_bare_server" \
               "$tools/quillar_bench_client" "$tools/quillar_session_loop"; do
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
waiters=()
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
# The scripted pinentries of figure 6 that still hang, by the pids they logged (only processes
# that still run that program: a pid may have been taken since).
endDialogs() {
  local pid
  for pid in $(sed -n 's/^=== dialog //p' "$work/dialogs.log" 2>/dev/null); do
    if grep -qs scripted_pinentry "/proc/$pid/cmdline"; then kill "$pid" 2>/dev/null || true; fi
  done
}
cleanup() {
  local pid
  for pid in "${waiters[@]}"; do kill "$pid" 2>/dev/null || true; done
  stopServers
  endDialogs
  rm -rf "$work"
}
trap cleanup EXIT

for name in home run data state share config loop; do mkdir -p "$work/$name"; chmod 700 "$work/$name"; done
export HOME=$work/home XDG_RUNTIME_DIR=$work/run QUILLAR_DATA_DIR=$work/data \
       XDG_STATE_HOME=$work/state XDG_DATA_HOME=$work/share XDG_CONFIG_HOME=$work/config
"$bin/KORVENTAQuillarWorker" -installCert >/dev/null
trust=$QUILLAR_DATA_DIR/root.crt
# The signing adapter's tokens and the scripted pinentry that answers its dialogs from a plan,
# one line per dialog, and notes each dialog in a log.
bash "$root/tests/sign/make_tokens.sh" "$work/tokens" 735911 >/dev/null
: >"$work/plan"
: >"$work/dialogs.log"
export SOFTHSM2_CONF=$work/tokens/softhsm2.conf QUILLAR_PINENTRY=$root/tests/sign/scripted_pinentry.py \
       QUILLAR_TEST_PINENTRY_PLAN=$work/plan QUILLAR_TEST_PINENTRY_LOG=$work/dialogs.log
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

# wrkRun <script> <port> <connections> <threads>: one wrk run; sets wrkRps, wrkP50 and wrkP99
# (microseconds) and wrkFailed, the requests that failed or took longer than 5 s (-1: wrk gave
# no result).
wrkRun() {
  local out
  out=$(timeout -k 5 $((seconds + 60)) wrk -t"$4" -c"$3" -d"${seconds}s" --timeout 5s -s "$1" \
          "https://127.0.0.1:$2/" 2>&1) || true
  read -r wrkRps wrkP50 wrkP99 wrkFailed < <(
    awk '/^RESULT/ { printf "%.0f %d %d %d\n", $2, $3, $4, $5; found = 1 }
         END { if (!found) print "0 0 0 -1" }' <<<"$out")
}
# runWrk <script> <port> <connections> <threads>: as wrkRun; a failed request, or none
# answered, fails the run.
runWrk() {
  wrkRun "$@"
  [[ $wrkFailed == 0 && $wrkRps != 0 ]] ||
    { echo "wrk $*: $wrkFailed failed requests, $wrkRps answered per second" >&2; exit 1; }
}
warmWrk() { timeout 60 wrk -t2 -c16 -d1s -s "$2" "https://127.0.0.1:$1/" >/dev/null; }
# The requests' common part and the figures' output; a script adds its body.
wrkCommon=$(cat <<LUA
wrk.method = "POST"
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
)
# staticScript <file> <body>: every request posts the body.
staticScript() { printf '%s\nwrk.body = "%s"\n' "$wrkCommon" "$2" >"$1"; }
# threadScript <file> <bodies...>: wrk's thread n posts the n-th body on its connection, so that
# with as many threads as connections each connection has a body of its own.
threadScript() {
  {
    printf '%s\nlocal bodies = {\n' "$wrkCommon"
    printf '  "%s",\n' "${@:2}"
    printf '}\nlocal threads = 0\n'
    printf 'function setup(thread)\n  threads = threads + 1\n'
    printf '  thread:set("body", bodies[(threads - 1) %% #bodies + 1])\nend\n'
    printf 'function init(args)\n  wrk.body = body\nend\n'
  } >"$1"
}
# answerResult <answer>: the "result" of an answer, decoded.
answerResult() {
  python3 -c 'import base64, json, sys
print(base64.b64decode(json.loads(sys.stdin.read())["result"]).decode())' <<<"$1"
}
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
wrkScript=$work/echo.lua
staticScript "$wrkScript" "$echoBody"
# Figure 5: sixteen sessions of the demo adapter, a DemoEcho body for each.
demoIds=() demoBodies=()
for _ in $(seq 16); do
  demoId=$(client open "$port" QuillarDemo)
  demoIds+=("$demoId")
  demoBodies+=("$(formBody "{\"SessionId\":\"$demoId\",\"FunctionName\":\"DemoEcho\",\"Data\":\"bench\"}")")
  [[ $(answerResult "$(client answer "$port" "${demoBodies[-1]}")") == bench ]] ||
    { echo "DemoEcho did not answer its Data" >&2; exit 1; }
done
demoScript=$work/demo.lua
staticScript "$demoScript" "${demoBodies[0]}"
demoThreadsScript=$work/demo16.lua
threadScript "$demoThreadsScript" "${demoBodies[@]}"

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

# --- 1, 2 and 5: rounds over the three servers -------------------------------------------------
# Figure 5's keys: "demo.1" DemoEcho on one connection (beside "$port.1", Echo with the same wrk
# settings), "demo.16" and "echo.16" with 16 wrk threads of one connection each.
declare -A rps p50 p99 first first90
for p in "$port" "$barePort" "$nginxPort"; do warmWrk "$p" "$wrkScript"; done
warmWrk "$port" "$demoScript"
for round in $(seq "$rounds"); do
  for p in "$port" "$barePort" "$nginxPort"; do
    for c in 1 16; do
      runWrk "$wrkScript" "$p" "$c" "$([[ $c == 1 ]] && echo 1 || echo 2)"
      rps[$p.$c]+=" $wrkRps"; p50[$p.$c]+=" $wrkP50"; p99[$p.$c]+=" $wrkP99"
    done
    if [[ $p == "$port" ]]; then
      for run in "demo.1 $demoScript 1" "echo.16 $wrkScript 16" "demo.16 $demoThreadsScript 16"; do
        read -r key script c <<<"$run"
        runWrk "$script" "$port" "$c" "$c"
        rps[$key]+=" $wrkRps"; p50[$key]+=" $wrkP50"; p99[$key]+=" $wrkP99"
      done
    fi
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
# The demo sessions go, so that the session table has room for the mix of figure 4 and the
# signing sessions of figure 6 without evicting the Echo session.
for demoId in "${demoIds[@]}"; do
  client answer "$port" "$(formBody "{\"SessionId\":\"$demoId\",\"FunctionName\":\"QuillarRelease\"}")" >/dev/null
done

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

# --- 6: Echo while sixteen sessions wait in dialogs ----------------------------------------------
# Sixteen sessions of the signing adapter; the first one's dialog approves the origin for good,
# so that each SignHash goes straight to its PIN dialog, which the plan's "hang" leaves open.
signIds=()
for _ in $(seq 16); do signIds+=("$(client open "$port" QuillarSign)"); done
echo always >"$work/plan"
certificate=$(answerResult "$(client answer "$port" \
                "$(formBody "{\"SessionId\":\"${signIds[0]}\",\"FunctionName\":\"GetCertificates\"}")")" |
  python3 -c 'import json, sys
print(next(entry["id"] for entry in json.load(sys.stdin)
           if entry["keyType"] == "EC" and "signing" in entry["purpose"]
           and "Each Use" not in entry["subject"]))') ||
  { echo "GetCertificates listed no EC certificate" >&2; exit 1; }
hash=$(head -c 32 /dev/zero | tr '\0' B | base64 -w0)
signJson='{"SessionId":"%s","FunctionName":"SignHash","CertificateId":"%s","Hash":"%s",'
signJson+='"Hash_QuillarHide":"true"}'
signBodies=()
for signId in "${signIds[@]}"; do
  signBodies+=("$(formBody "$(printf "$signJson" "$signId" "$certificate" "$hash")")")
done
hangingDialogs() { grep -c '^--- answered hang' "$work/dialogs.log" || true; }
# The SignHash calls not answered yet.
pendingCalls() {
  local pid n=0
  for pid in "${waiters[@]}"; do if kill -0 "$pid" 2>/dev/null; then n=$((n + 1)); fi; done
  echo "$n"
}
# startWaits: every signing session sends a SignHash. Returns once sixteen PIN dialogs hang, or
# once one does and no other has opened for a second (dialogs that take turns, or calls that
# wait for one another), at the latest after 15 s; $opened is the number of dialogs open.
startWaits() {
  local body count last=0 steady=0
  printf 'hang\n%.0s' $(seq 16) >"$work/plan"
  : >"$work/dialogs.log"
  for body in "${signBodies[@]}"; do
    timeout -k 5 120 "$tools/quillar_bench_client" answer "$port" "$trust" "$body" >/dev/null 2>&1 &
    waiters+=("$!")
  done
  for _ in $(seq 150); do
    count=$(hangingDialogs)
    ((count < 16)) || break
    if ((count > 0 && count == last)); then steady=$((steady + 1)); else steady=0; fi
    ((steady < 10)) || break
    last=$count
    sleep 0.1
  done
  opened=$(hangingDialogs)
}
# endWaits: the open dialogs are ended (any still to come is cancelled at once by the empty
# plan) and the calls answer; those that have not within 30 s are ended too.
endWaits() {
  local pid
  : >"$work/plan"
  for _ in $(seq 300); do
    endDialogs
    (($(pendingCalls) > 0)) || break
    sleep 0.1
  done
  for pid in "${waiters[@]}"; do kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; done
  waiters=()
}
# Alternating rounds of the same wrk run at rest and while the dialogs wait. The waits start anew
# for each run, well within the dialogs' own 60 s. With Echo blocked behind the waits the figure
# is missed at once: its requests time out and further rounds would only wait longer.
declare -A restRps restP99 waitRps waitP99 waitMissed waitDialogs
for round in $(seq "$rounds"); do
  for c in 1 16; do
    threads=$([[ $c == 1 ]] && echo 1 || echo 2)
    runWrk "$wrkScript" "$port" "$c" "$threads"
    restRps[$c]+=" $wrkRps"; restP99[$c]+=" $wrkP99"
    startWaits
    wrkRun "$wrkScript" "$port" "$c" "$threads"
    pending=$(pendingCalls)
    endWaits
    waitDialogs[$c]=$opened
    reason=
    if ((opened == 0)); then
      reason="no PIN dialog opened within 15 s"
    elif ((pending < 16)); then
      reason="only $pending of the 16 SignHash calls still waited at the end of the run"
    elif [[ $wrkFailed == -1 ]]; then
      reason="wrk gave no result"
    elif [[ $wrkRps == 0 ]]; then
      reason="Echo answered no request in ${seconds} s while the calls waited ($opened PIN dialog(s) open)"
    elif [[ $wrkFailed != 0 ]]; then
      reason="$wrkFailed of Echo's requests failed or took over 5 s while the calls waited"
    fi
    if [[ -n $reason ]]; then
      waitMissed[$c]=$reason
    else
      waitRps[$c]+=" $wrkRps"; waitP99[$c]+=" $wrkP99"
    fi
  done
  [[ -z ${waitMissed[*]:-} ]] || break
done
signRounds=$round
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
# A session costs two requests (open, release), each at least one keep-alive round trip, which
# the loop does not pay: the floor puts two of the bare engine's (its median on one connection)
# on top of the loop.
floor=$(awk -v l="$loopSession" -v r="${p50[$barePort.1]}" 'BEGIN { printf "%.1f", l + 2 * r }')
echo "   floor: the loop + 2 bare-engine round trips (2 x ${p50[$barePort.1]} us) = $floor us;" \
     "service/floor $(ratio "$svcSession" "$floor")x"
mr=$(ratio "$rss100k" "$rss1k")
echo "4. resident memory: ${rss1k} kB after 1,000 requests, ${rss100k} kB after 100,000" \
     "(the last 99,000 in ${mixSeconds} s)"
echo "   after 100,000 / after 1,000 = ${mr}x (no growth, <= 1.05: $(verdict "$mr" "<=" 1.05))"
echo "5. an adapter call (the demo adapter's DemoEcho) against Echo, keep-alive; 16 connections" \
     "with 16 wrk threads, DemoEcho on a session of its own on each"
printf '   %-12s %5s %10s %8s %8s\n' "call" "conns" "req/s" "p50 us" "p99 us"
for key in "$port.1" demo.1 echo.16 demo.16; do
  printf '   %-12s %5s %10s %8s %8s\n' "$([[ $key == demo.* ]] && echo DemoEcho || echo Echo)" \
    "${key#*.}" "${rps[$key]}" "${p50[$key]}" "${p99[$key]}"
done
for c in 1 16; do
  echoKey=$([[ $c == 1 ]] && echo "$port.1" || echo echo.16)
  target=$([[ $c == 1 ]] && echo 0.8 || echo 0.9)
  rr=$(ratio "${rps[demo.$c]}" "${rps[$echoKey]}")
  echo "   $c conn: DemoEcho/Echo req/s ${rr}x (>= $target: $(verdict "$rr" ">=" "$target")), p99" \
       "$(ratio "${p99[demo.$c]}" "${p99[$echoKey]}")x"
done
echo "6. Echo of another session while 16 sessions of the signing adapter wait in PIN dialogs," \
     "against the same Echo at rest (medians of $signRounds alternating rounds)"
printf '   %-12s %5s %10s %8s %8s\n' "state" "conns" "req/s" "p99 us" "dialogs"
for c in 1 16; do
  printf '   %-12s %5s %10s %8s %8s\n' "at rest" "$c" "$(median ${restRps[$c]})" "$(median ${restP99[$c]})" -
  [[ -z ${waitP99[$c]:-} ]] ||
    printf '   %-12s %5s %10s %8s %8s\n' "waiting" "$c" "$(median ${waitRps[$c]})" \
      "$(median ${waitP99[$c]})" "${waitDialogs[$c]}"
done
for c in 1 16; do
  if [[ -n ${waitMissed[$c]:-} ]]; then
    echo "   $c conn: p99 waiting/at rest (<= 1.5: MISSED): ${waitMissed[$c]}"
  else
    pr=$(ratio "$(median ${waitP99[$c]})" "$(median ${restP99[$c]})")
    echo "   $c conn: p99 waiting/at rest ${pr}x (<= 1.5: $(verdict "$pr" "<=" 1.5))"
  fi
done

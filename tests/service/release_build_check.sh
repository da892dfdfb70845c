#!/usr/bin/env bash
# The build that scripts/run.sh serves: no test adapter is installed, a test adapter's path id
# gets the unknown-path result (61009) and the demonstration adapter still answers.
#   release_build_check.sh <build folder>      (prints "release: N passed, N failed")
set -euo pipefail
build=$(cd "$1" && pwd)
if [[ ${QUILLAR_RELEASE_NAMESPACE:-} != 1 ]]; then
  # The service's ports are fixed: it runs in a network namespace of its own.
  export QUILLAR_RELEASE_NAMESPACE=1 PATH="$PATH:/usr/sbin:/sbin"
  if [[ $(id -u) == 0 ]]; then isolate=-n; else isolate=-rn; fi
  exec timeout -k 5 120 unshare $isolate bash -c 'ip link set lo up && exec "$0" "$@"' "$0" "$build"
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/quillar-release.XXXXXX")
service=
cleanup() {
  if [[ -n $service ]]; then kill "$service" 2>/dev/null || true; wait "$service" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
for name in home run data state; do mkdir -p "$work/$name"; chmod 700 "$work/$name"; done
export HOME=$work/home XDG_RUNTIME_DIR=$work/run QUILLAR_DATA_DIR=$work/data XDG_STATE_HOME=$work/state
"$build/bin/KORVENTAQuillarWorker" -installCert >/dev/null
"$build/bin/KORVENTAQuillar" >/dev/null 2>&1 &
service=$!

# The answer's "result" of a request, decoded from Base64.
result() {
  local body answer
  body=$(printf '%s' "$1" | base64 -w0 | sed 's/+/%2B/g; s/\//%2F/g; s/=/%3D/g')
  answer=$(curl -s --max-time 10 --cacert "$QUILLAR_DATA_DIR/root.crt" -H 'Origin: https://app.example' \
                --data "Parameter=$body" https://127.0.0.1:56722/) || return 0
  printf '%s' "$answer" | sed -n 's/.*"result": "\([^"]*\)".*/\1/p' | base64 -d 2>/dev/null || true
}

echo='{"SessionId":"","FunctionName":"Echo","minServerVersion":"0.0.0.0",'
for _ in $(seq 100); do
  [[ -n $(result "$echo\"LibDir\":\"QuillarDemo\",\"ComName\":\"QuillarDemo\"}") ]] && break
  sleep 0.1
done

passed=0
failed=0
check() {
  local name=$1; shift
  if "$@"; then passed=$((passed + 1)); else failed=$((failed + 1)); echo "release: FAILED: $name"; fi
}
check "no test adapter is installed" test ! -e "$build/bin/QuillarTest"
check "a test adapter's path id is unknown" \
  test "$(result "$echo\"PathID\":\"5D0C2B9A8E7F41C6B3A29D8E7F6C5B45\"}")" = 61009
check "a test adapter's names are unknown" \
  test "$(result "$echo\"LibDir\":\"QuillarTest\",\"ComName\":\"OnlyCallMethod\"}")" = 61009
check "the demonstration adapter answers" \
  test "$(result "$echo\"LibDir\":\"QuillarDemo\",\"ComName\":\"QuillarDemo\"}")" = 0
echo "release: $passed passed, $failed failed"
((failed == 0))

#!/usr/bin/env bash
# End to end signing figures: SignHash from a page's request to its signature over HTTPS, the
# PIN already given, on SoftHSM2 tokens made for the run, in a private network namespace.
# Usage: bench/sign/run.sh [build folder, default build/bench]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)

if [[ ${QUILLAR_BENCH_NAMESPACE:-} != 1 ]]; then
  build=$(cd "${1:-$root/build/bench}" && pwd)
  export PATH="$PATH:/usr/sbin:/sbin" QUILLAR_BENCH_NAMESPACE=1
  if [[ $(id -u) == 0 ]]; then isolate=-n; else isolate=-rn; fi
  exec timeout -k 10 300 unshare $isolate bash -c 'ip link set lo up && exec "$0" "$@"' "$0" "$build"
fi

bin=$1/bin
[[ -e $bin/QuillarSign/QuillarSign.so ]] || { echo "missing $bin/QuillarSign/QuillarSign.so" >&2; exit 1; }
work=$(mktemp -d "${TMPDIR:-/tmp}/quillar-sign-bench.XXXXXX")
service=
cleanup() {
  if [[ -n $service ]]; then kill "$service" 2>/dev/null || true; wait "$service" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
for name in home run data state; do mkdir -p "$work/$name"; chmod 700 "$work/$name"; done
export HOME=$work/home XDG_RUNTIME_DIR=$work/run QUILLAR_DATA_DIR=$work/data XDG_STATE_HOME=$work/state
pin=735911
bash "$root/tests/sign/make_tokens.sh" "$work/tokens" "$pin" >/dev/null
printf 'once\npin %s\npin %s\n' "$pin" "$pin" > "$work/plan"
export SOFTHSM2_CONF=$work/tokens/softhsm2.conf QUILLAR_PINENTRY=$root/tests/sign/scripted_pinentry.py \
       QUILLAR_TEST_PINENTRY_PLAN=$work/plan
"$bin/KORVENTAQuillarWorker" -installCert >/dev/null
"$bin/KORVENTAQuillar" >/dev/null 2>&1 &
service=$!
for _ in $(seq 100); do
  curl -s -o /dev/null --cacert "$work/data/root.crt" https://127.0.0.1:56722/ -d x 2>/dev/null && break
  [[ $? == 52 ]] && break
  sleep 0.1
done
node "$here/e2e.mjs" "$work/data/root.crt" "${QUILLAR_BENCH_REQUESTS:-300}"

#!/usr/bin/env bash
# The client library's figures in Chromium, against the real service in a private network
# namespace: round trips through session.call against bare fetch posts, and the first connect().
# Usage: bench/browser/run.sh [build folder, default build/bench]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)

if [[ ${QUILLAR_BENCH_NAMESPACE:-} != 1 ]]; then
  build=$(cd "${1:-$root/build/bench}" && pwd)
  export PATH="$PATH:/usr/sbin:/sbin" QUILLAR_BENCH_NAMESPACE=1
  if [[ $(id -u) == 0 ]]; then isolate=-n; else isolate=-rn; fi
  # The whole run is bounded: nothing it starts outlives 10 minutes.
  exec timeout -k 10 600 unshare $isolate bash -c 'ip link set lo up && exec "$0" "$@"' "$0" "$build"
fi

bin=$1/bin
for program in "$bin/KORVENTAQuillar" "$bin/KORVENTAQuillarWorker" "$bin/QuillarDemo/QuillarDemo.so"; do
  [[ -e $program ]] || { echo "missing $program (build the bench folder first)" >&2; exit 1; }
done
[[ -d $root/tests/browser/node_modules/puppeteer-core ]] ||
  { echo "the browser driver is missing: run scripts/bootstrap.sh" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/quillar-browser-bench.XXXXXX")
service= pages=
cleanup() {
  if [[ -n $service ]]; then kill "$service" 2>/dev/null || true; wait "$service" 2>/dev/null || true; fi
  if [[ -n $pages ]]; then kill "$pages" 2>/dev/null || true; fi
  # The import reaches the machine's store too when this runs as root.
  "$bin/KORVENTAQuillarWorker" -removeRootCACert >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT

for name in home run data state share config; do mkdir -p "$work/$name"; chmod 700 "$work/$name"; done
export XDG_DATA_HOME=$work/share HOME=$work/home XDG_RUNTIME_DIR=$work/run QUILLAR_DATA_DIR=$work/data \
       XDG_STATE_HOME=$work/state XDG_CONFIG_HOME=$work/config
"$bin/KORVENTAQuillarWorker" -installCert >/dev/null
"$bin/KORVENTAQuillarWorker" -importRootCACert >/dev/null

"$bin/KORVENTAQuillar" >"$work/service.out" 2>&1 &
service=$!
/usr/bin/python3 -m http.server 8000 --bind 127.0.0.1 --directory "$root" >/dev/null 2>&1 &
pages=$!
probe="Parameter=$(printf '%s' '{"SessionId":"","FunctionName":"Echo"}' | base64 -w0 | sed 's/=/%3D/g')"
for _ in $(seq 100); do
  if curl -s -o /dev/null --cacert "$QUILLAR_DATA_DIR/root.crt" -H 'Origin: http://127.0.0.1' \
       --data "$probe" https://127.0.0.1:56722/ && curl -s -o /dev/null http://127.0.0.1:8000/; then
    break
  fi
  sleep 0.1
done
node "$here/run.mjs" http://127.0.0.1:8000 "$work" || { echo "the service said:"; tail -n 20 "$work/service.out"; exit 1; }

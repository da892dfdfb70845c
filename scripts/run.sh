#!/usr/bin/env bash
# The main job: installs what is needed, builds the programs (a release build without tests, so
# without the test adapters), makes this installation's certificate when there is none, puts its
# root into the browsers' stores, serves the client library's demo page from 127.0.0.1 and runs
# the service in the foreground (Ctrl+C stops both).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/bootstrap.sh
cmake --preset release >/dev/null
cmake --build --preset release -j"$(nproc)"

bin=build/release/bin
data=${QUILLAR_DATA_DIR:-${XDG_DATA_HOME:-$HOME/.local/share}/KORVENTAQuillar}
if [[ ! -f $data/data.dat || ! -f $data/data.key ]]; then
  "$bin/KORVENTAQuillarWorker" -installCert
elif [[ -f $data/certdate.txt ]] && (( $(sed -n 2p "$data/certdate.txt") < $(date +%s) )); then
  echo "the service certificate has expired; making a new one"
  "$bin/KORVENTAQuillarWorker" -installCert -renew
fi

# The browsers trust the service once its root is in their stores (already there: kept once).
"$bin/KORVENTAQuillarWorker" -importRootCACert || echo "the root could not be put into every store (see above)"

# The demo page of the client library, from a static server on the loopback interface; it ends
# with this script.
demo_port=${QUILLAR_DEMO_PORT:-56700}
/usr/bin/python3 -m http.server "$demo_port" --bind 127.0.0.1 --directory clients/js \
  >/dev/null 2>&1 &
demo_server=$!
trap 'kill "$demo_server" 2>/dev/null || true' EXIT

request='{"SessionId":"","FunctionName":"Echo","LibDir":"QuillarDemo","ComName":"QuillarDemo","minServerVersion":"0.0.0.0"}'
cat <<INFO
The service listens on https://127.0.0.1 and https://[::1], ports 56722, 56822 and 56922
(every one of them that is free). Open the demo page in a browser of this user:

  http://127.0.0.1:$demo_port/demo/index.html

or try it from another terminal:

  curl --cacert '$data/root.crt' -H 'Origin: https://127.0.0.1' \\
       --data-urlencode 'Parameter=$(printf '%s' "$request" | base64 -w0)' \\
       https://127.0.0.1:56722/

The answer's values are Base64. The demo page's "Log in" panel needs no login server: this
static server has none, so the page makes the token with a nonce of its own and shows it
unchecked. Ctrl+C stops the service and the demo page's server.
INFO
"$bin/KORVENTAQuillar"

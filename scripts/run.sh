#!/usr/bin/env bash
# The main job: installs what is needed, builds the programs (a release build without tests, so
# without the test adapters), makes this installation's certificate when there is none, and runs
# the service in the foreground.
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

request='{"SessionId":"","FunctionName":"Echo","LibDir":"QuillarDemo","ComName":"QuillarDemo","minServerVersion":"0.0.0.0"}'
cat <<INFO
The service listens on https://127.0.0.1 and https://[::1], ports 56722, 56822 and 56922
(every one of them that is free). Try it from another terminal:

  curl --cacert '$data/root.crt' -H 'Origin: https://127.0.0.1' \\
       --data-urlencode 'Parameter=$(printf '%s' "$request" | base64 -w0)' \\
       https://127.0.0.1:56722/

The answer's values are Base64. Browsers trust the service once '$data/root.crt' is imported
into their trust store. Ctrl+C stops the service.
INFO
exec "$bin/KORVENTAQuillar"

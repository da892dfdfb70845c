#!/usr/bin/env bash
# End to end signing figures: SignHash from a page's request to its signature over HTTPS, the
# PIN already given, on SoftHSM2 tokens made for the run, in a private network namespace. With
# the card stack's packages (pcscd, vsmartcard-vpcd, libcacard-dev, opensc-pkcs11) the same run
# then gives the figure of an RSA key on an emulated card through pcscd and OpenSC (the bridge of
# tests/card/card_bridge.c, built here; a private /run/pcscd): the SoftHSM2 RSA token is taken
# out and the service started again, so that the RSA certificate the page finds is the card's.
# Usage: bench/sign/run.sh [build folder, default build/bench]
# QUILLAR_BENCH_REQUESTS (300) and QUILLAR_BENCH_CARD_REQUESTS (100) requests per figure.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)

if [[ ${QUILLAR_BENCH_NAMESPACE:-} != 1 ]]; then
  build=$(cd "${1:-$root/build/bench}" && pwd)
  export PATH="$PATH:/usr/sbin:/sbin" QUILLAR_BENCH_NAMESPACE=1
  # The network namespace, and a mount namespace with a private /run/pcscd for the card.
  exec timeout -k 10 300 sh "$root/tests/card/in_card_namespace.sh" "$0" "$build"
fi

bin=$1/bin
[[ -e $bin/QuillarSign/QuillarSign.so ]] || { echo "missing $bin/QuillarSign/QuillarSign.so" >&2; exit 1; }
work=$(mktemp -d "${TMPDIR:-/tmp}/quillar-sign-bench.XXXXXX")
service=
pcscd=
bridge=
end_process() {
  if [[ -n $1 ]]; then kill "$1" 2>/dev/null || true; wait "$1" 2>/dev/null || true; fi
}
cleanup() {
  end_process "$service"
  end_process "$bridge"
  end_process "$pcscd"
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
start_service() {
  "$bin/KORVENTAQuillar" >/dev/null 2>&1 &
  service=$!
  for _ in $(seq 100); do
    curl -s -o /dev/null --cacert "$work/data/root.crt" https://127.0.0.1:56722/ -d x 2>/dev/null && break
    [[ $? == 52 ]] && break
    sleep 0.1
  done
}
start_service
node "$here/e2e.mjs" "$work/data/root.crt" "${QUILLAR_BENCH_REQUESTS:-300}"

# The card: its stack where the packages are there and the namespace has a private /run/pcscd.
opensc=/usr/lib/x86_64-linux-gnu/opensc-pkcs11.so
if [[ ${QUILLAR_CARD_NAMESPACE:-} != 1 || ! -x /usr/sbin/pcscd || ! -e $opensc ||
      ! -e /usr/lib/pcsc/drivers/serial/libifdvpcd.so ]] || ! pkg-config --exists libcacard; then
  echo "SignHash over HTTPS (RSA card through pcscd): skipped, the card stack is missing" \
       "(scripts/bootstrap.sh installs it) or no private /run/pcscd could be made"
  exit 0
fi
# shellcheck disable=SC2046
cc -O2 -o "$work/card_bridge" "$root/tests/card/card_bridge.c" $(pkg-config --cflags --libs libcacard)
bash "$root/tests/card/make_cards.sh" "$work/cards" "$pin" >/dev/null
/usr/sbin/pcscd -f >"$work/pcscd.log" 2>&1 &
pcscd=$!
"$work/card_bridge" "$work/cards/card1" 35963 signer >"$work/bridge.log" 2>&1 &
bridge=$!
for _ in $(seq 100); do
  pkcs11-tool --module "$opensc" -L 2>/dev/null | grep -q "Quillar Card Signer" && break
  sleep 0.1
done
end_process "$service"
for token in "$work"/tokens/tokens/*/; do
  if grep -q "Quillar RSA" "$token/token.object" 2>/dev/null; then mv "$token" "$work/rsa-token-out"; fi
done
printf 'once\npin %s\npin %s\n' "$pin" "$pin" > "$work/plan"
start_service
# The EC figure again (SoftHSM2) is left out; the RSA key is the card's.
node "$here/e2e.mjs" "$work/data/root.crt" "${QUILLAR_BENCH_CARD_REQUESTS:-100}" |
  sed -n 's/^SignHash over HTTPS (RSA, /SignHash over HTTPS (RSA card through pcscd and OpenSC, /p'

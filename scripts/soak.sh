#!/usr/bin/env bash
# Soak: mixed load from many pages at once against the real service, with the demonstration and
# the signing adapter (SoftHSM2 tokens made for the run, tests/sign/scripted_pinentry.py as the
# user, who answers mostly at once, sometimes seconds late through its "after" lines, sometimes
# cancels). scripts/soak_driver.py
# runs the pages, checks every answer (signatures with openssl) and prints a line every 10 s:
# answers, errors (expected ones: cancelled or denied dialogs, a refused channel), unexpected
# answers (a time-out included), and the service's resident memory, threads and open files.
# It fails on an unexpected answer, on the service's end, and on growth after the warm-up.
# Prints "soak: ok ..." or "soak: FAILED ..." last.
# Usage: scripts/soak.sh [SECONDS]   (default 60)
# Builds nothing: the programs come from $QUILLAR_BUILD (default build/default). All traffic
# stays on the loopback interface of a private network namespace; every folder the service
# and the tokens use is private to the run and removed at its end. QUILLAR_SOAK_SEED repeats a
# run's choices; QUILLAR_SOAK_PINENTRY names another scripted pinentry.
# With the card stack's packages (pcscd, vsmartcard-vpcd, opensc-pkcs11) and the build's card
# bridge, the run has a private /run/pcscd too (tests/card/in_card_namespace.sh), pcscd runs in it
# and an emulated card (tests/card/make_cards.sh) is pulled out and put back every few seconds
# while the signing pages sign with it as well; QUILLAR_SOAK_CARD=0 leaves the card out.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
seconds=${1:-60}
if [[ ! $seconds =~ ^[0-9]+$ ]] || ((seconds < 10)); then
  echo "soak: FAILED: SECONDS must be a whole number of at least 10, not '$seconds'" >&2
  exit 2
fi

if [[ ${QUILLAR_SOAK_NAMESPACE:-} != 1 ]]; then
  build=${QUILLAR_BUILD:-$root/build/default}
  for program in bin/KORVENTAQuillar bin/KORVENTAQuillarWorker bin/QuillarDemo/QuillarDemo.so \
                 bin/QuillarSign/QuillarSign.so; do
    if [[ ! -e $build/$program ]]; then
      echo "soak: FAILED: missing $build/$program (build it first:" \
           "cmake --preset default && cmake --build --preset default)" >&2
      exit 1
    fi
  done
  namespace=$root/tests/service/in_network_namespace.sh
  card=0
  if [[ ${QUILLAR_SOAK_CARD:-1} != 0 && -x /usr/sbin/pcscd && -x $build/tests/service/quillar_card_bridge &&
        -e /usr/lib/pcsc/drivers/serial/libifdvpcd.so &&
        -e /usr/share/p11-kit/modules/opensc-pkcs11.module ]]; then
    namespace=$root/tests/card/in_card_namespace.sh
    card=1
  fi
  # The whole run is bounded; the pages' calls have time-outs of their own besides.
  limit=$((seconds + 120))
  status=0
  QUILLAR_SOAK_NAMESPACE=1 QUILLAR_SOAK_CARD=$card QUILLAR_BUILD=$(cd "$build" && pwd) \
    timeout -k 10 "$limit" bash "$namespace" bash "$0" "$seconds" || status=$?
  if ((status == 124 || status == 137)); then
    echo "soak: FAILED: the run did not end within $limit s"
  fi
  exit "$status"
fi

bin=$QUILLAR_BUILD/bin
work=$(mktemp -d "${TMPDIR:-/tmp}/quillar-soak.XXXXXX")
pcscd_pid=
end_run() {
  if [[ -n $pcscd_pid ]]; then
    kill "$pcscd_pid" 2>/dev/null || true
    wait "$pcscd_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap end_run EXIT
# The run's time limit ends it with SIGTERM: the folders still go.
trap 'exit 143' TERM INT
for name in home run data state share config; do
  mkdir -p "$work/$name"
  chmod 700 "$work/$name"
done
export HOME=$work/home XDG_RUNTIME_DIR=$work/run QUILLAR_DATA_DIR=$work/data \
       XDG_STATE_HOME=$work/state XDG_DATA_HOME=$work/share XDG_CONFIG_HOME=$work/config
# Nothing of the desktop reaches the run: no session lock of the real one stops this service.
unset DISPLAY WAYLAND_DISPLAY DBUS_SESSION_BUS_ADDRESS
export DBUS_SYSTEM_BUS_ADDRESS=unix:path=$work/run/no-bus

"$bin/KORVENTAQuillarWorker" -installCert >/dev/null
cp "$QUILLAR_DATA_DIR/root.crt" "$work/root.crt"
# A PIN of this run's tokens alone; the driver writes it into the user's plan.
pin=$(printf '%06d' $(((RANDOM << 15 | RANDOM) % 1000000)))
if ! made=$(bash "$root/tests/sign/make_tokens.sh" "$work/tokens" "$pin" 2>&1); then
  echo "$made"
  echo "soak: FAILED: the tokens could not be made"
  exit 1
fi
: >"$work/pinentry.plan"
if [[ ${QUILLAR_SOAK_CARD:-0} == 1 ]]; then
  if [[ ${QUILLAR_CARD_NAMESPACE:-} != 1 ]]; then
    echo "soak: FAILED: no private /run/pcscd for the card (QUILLAR_SOAK_CARD=0 runs without it)"
    exit 1
  fi
  if ! made=$(bash "$root/tests/card/make_cards.sh" "$work/cards" "$pin" 2>&1); then
    echo "$made"
    echo "soak: FAILED: the card could not be made"
    exit 1
  fi
  /usr/sbin/pcscd -f >"$work/pcscd.log" 2>&1 &
  pcscd_pid=$!
  export QUILLAR_SOAK_CARD_BRIDGE=$QUILLAR_BUILD/tests/service/quillar_card_bridge
fi
export SOFTHSM2_CONF=$work/tokens/softhsm2.conf \
       QUILLAR_PINENTRY=${QUILLAR_SOAK_PINENTRY:-$root/tests/sign/scripted_pinentry.py} \
       QUILLAR_TEST_PINENTRY_PLAN=$work/pinentry.plan QUILLAR_TEST_PINENTRY_LOG=$work/dialogs.log

# The driver starts the service, runs the pages and stops the service again.
QUILLAR_SOAK_PIN=$pin python3 "$here/soak_driver.py" "$seconds" "$bin/KORVENTAQuillar" "$work"

#!/usr/bin/env bash
# Builds the benchmarks in release mode and runs them; each prints its ratio to a reference
# measured in the same run.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUILLAR_BUILD_TESTS=OFF >/dev/null
cmake --build build/bench -j"$(nproc)"
for bench in build/bench/bench/bench_*; do
  [[ -x $bench && -f $bench ]] || continue
  echo "== $(basename "$bench")"
  "$bench" "$@"
done
# The service's end-to-end figures (TLS, sessions, memory, adapter calls, Echo while signing
# dialogs wait) in a private network namespace.
bench/service/run.sh build/bench
# The idle monitor's CPU and memory beside a bare Qt tray program, on Xvfb.
bench/monitor/run.sh build/bench
# The page client library's round trips and first connect in Chromium.
bench/browser/run.sh build/bench
# Signing from a page's request to its signature over HTTPS (bench_sign above gives the adapter's
# own figure against a bare C_Sign loop).
bench/sign/run.sh build/bench

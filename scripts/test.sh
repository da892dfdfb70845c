#!/usr/bin/env bash
# Builds and runs every test: the unit and process-level tests (normal build), the same tests
# under AddressSanitizer + UndefinedBehaviorSanitizer, the release build that run.sh serves, and
# the Debian package of that build (installed and purged again when run as root), each fuzz
# target for a short while, and the Windows libraries under wine.
# Usage: scripts/test.sh [--quick]   (--quick: the normal build's tests only)
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/bootstrap.sh

jobs=$(nproc)
run_preset() {
  local preset=$1
  echo "== build: $preset"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j"$jobs"
  echo "== test: $preset"
  ctest --preset "$preset" -j"$jobs"
}

run_preset default
bash scripts/soak.sh 60
if [[ ${1:-} != --quick ]]; then
  run_preset asan
  # The build scripts/run.sh serves, without tests: checked from outside.
  echo "== build: release"
  cmake --preset release >/dev/null
  cmake --build --preset release -j"$jobs"
  echo "== test: release"
  bash tests/service/release_build_check.sh build/release
  # The Debian package of that same build, installed and purged on this machine.
  echo "== package"
  if [[ $(id -u) == 0 ]]; then
    bash scripts/package.sh
    bash tests/package/install_test.sh build/package/korventaquillar_*_amd64.deb
  else
    echo "package: installing the package needs root; the install test is skipped"
  fi
  bash scripts/fuzz.sh "${QUILLAR_FUZZ_SECONDS:-20}"
  # The Windows libraries, cross-built from Debian's sources (once per machine and version),
  # and a TLS exchange of theirs under wine; then the tree's Windows build and its tests under
  # wine.
  echo "== windows"
  bash scripts/windows.sh check-deps
  bash scripts/windows.sh test
fi

#!/usr/bin/env bash
# Builds the libFuzzer targets and runs each for the given number of seconds (default 20).
# Prints one line per target with the executions it ran; fails on any finding.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-20}

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j"$(nproc)"

workdir=$(mktemp -d)
trap 'rm -rf "$workdir"' EXIT
status=0
summary=()
for target in build/fuzz/tests/fuzz/fuzz_*; do
  [[ -x $target && -f $target ]] || continue
  name=$(basename "$target")
  mkdir -p "$workdir/$name"
  log="$workdir/$name.log"
  if "$target" -max_total_time="$seconds" -rss_limit_mb=2048 -timeout=10 \
      -artifact_prefix="$workdir/$name-" "$workdir/$name" >"$log" 2>&1; then
    execs=$(grep -oE 'Done [0-9]+ runs' "$log" | tail -n 1 | grep -oE '[0-9]+' || echo "?")
    summary+=("fuzz: $name ran $execs executions in ${seconds}s without a finding")
  else
    summary+=("fuzz: $name FOUND A PROBLEM")
    tail -n 60 "$log"
    status=1
  fi
done
printf '%s\n' "${summary[@]}"
passed=0; failed=0
for line in "${summary[@]}"; do
  if [[ $line == *"without a finding" ]]; then passed=$((passed + 1)); else failed=$((failed + 1)); fi
done
echo "fuzz: $passed passed, $failed failed"
exit $status

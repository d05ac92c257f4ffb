#!/usr/bin/env bash
# Builds and runs every test: the optimised build with warnings as errors, then the same tests under
# AddressSanitizer + UndefinedBehaviorSanitizer and under ThreadSanitizer, then clang-tidy's naming
# check over the whole tree (about half a minute on 15 cores), then the fuzzer for a while.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
jobs=$(nproc)
fuzz_seconds=${TOVRA_FUZZ_SECONDS:-30}
passed=0
failed=0
ctest_log=$(mktemp)
trap 'rm -f "$ctest_log"' EXIT

# The PulseAudio tests (Tests/PulseAudio and the PulseEndToEnd cases) start private servers from
# scripts/pulse-test-server.sh and skip, saying so, without a pulseaudio binary. Say here whether
# they can run, and check after each run that none of their servers is left.
if command -v pulseaudio >/dev/null; then
  echo "=== PulseAudio tests: private servers from $(command -v pulseaudio)"
else
  echo "=== PulseAudio tests: SKIPPED, no pulseaudio binary"
fi
leftover_servers() {
  local pid
  for pid in $(pgrep -x pulseaudio || true); do
    if grep -qa "tovra-pulse\." "/proc/$pid/cmdline" "/proc/$pid/environ" 2>/dev/null; then echo "$pid"; fi
  done
}

for preset in ci asan tsan; do
  echo "=== $preset: build"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
  echo "=== $preset: test"
  ctest --preset "$preset" | tee "$ctest_log"
  summary=$(grep -E '[0-9]+% tests passed, [0-9]+ tests failed out of [0-9]+' "$ctest_log" | tail -n 1)
  total=$(sed -E 's/.* out of ([0-9]+).*/\1/' <<<"$summary")
  fails=$(sed -E 's/.*passed, ([0-9]+) tests failed.*/\1/' <<<"$summary")
  passed=$((passed + total - fails))
  failed=$((failed + fails))
  if grep -E "Pulse.*\(Skipped\)" "$ctest_log"; then
    echo "=== $preset: the PulseAudio tests above were skipped"
  fi
  left=$(leftover_servers)
  if [ -n "$left" ]; then
    echo "=== $preset: test PulseAudio servers left running: $left" >&2
    exit 1
  fi
done

echo "=== clang-tidy (the whole tree; scripts/tidy.sh alone checks only what a branch changed)"
TOVRA_TIDY_BUILD=build/ci TOVRA_TIDY_JOBS="$jobs" scripts/tidy.sh --all

echo "=== fuzz"
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "$jobs"
for fuzzer in build/fuzz/Fuzz/*Fuzzer; do
  [ -x "$fuzzer" ] || continue
  corpus=$(mktemp -d)
  "$fuzzer" -max_total_time="$fuzz_seconds" -rss_limit_mb=2048 -print_final_stats=1 "$corpus" 2>&1 | tail -n 12
  rm -rf "$corpus"
done
echo "All test configurations passed."
echo "tests: $passed passed, $failed failed"

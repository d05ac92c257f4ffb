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

#!/usr/bin/env bash
# Builds and runs the whole test suite: the default build, then the ASan+UBSan build, then the
# clang build (the whole service and its tests, with the lock rules checked by
# -Wthread-safety -Werror=thread-safety) and a short fuzzing run of the request reader. Exits
# non-zero on the first failure.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh

jobs=$(nproc)
run_suite() {
  local preset=$1
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
  (cd "build/$preset" && ctest --output-on-failure -j "$jobs" --timeout 600)
}

echo "== default build"
run_suite default
echo "== ASan+UBSan build"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 run_suite asan-ubsan

echo "== clang build: thread-safety analysis over the whole service"
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "$jobs"

echo "== fuzzing the request reader (${FUZZ_SECONDS:-60} s)"
mkdir -p build/fuzz/corpus
cp tests/fixtures/fuzz-seeds/* build/fuzz/corpus/ 2>/dev/null || true
build/fuzz/request_fuzzer -max_total_time="${FUZZ_SECONDS:-60}" -max_len=65536 -timeout=10 \
  -rss_limit_mb=4096 build/fuzz/corpus > build/fuzz/fuzz.log 2>&1 || { tail -50 build/fuzz/fuzz.log; exit 1; }
tail -1 build/fuzz/fuzz.log
echo "fuzz: passed"

#!/usr/bin/env bash
# Builds everything and runs the whole test suite, then the same suite under ASan/UBSan, then
# the Windows build under Wine (scripts/windows.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh
jobs=$(nproc)
summary=$(mktemp)
trap 'rm -f "$summary"' EXIT

cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$jobs"
ctest --test-dir build --output-on-failure -j"$jobs" | tee -a "$summary"

# The two benchmarks once on tiny inputs, only to show that they still run.
build/bin/write_race --tiny
bench/remux_race.sh --tiny

cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DVANDRY_SANITIZE=ON -DVANDRY_BUILD_BENCH=OFF >/dev/null
cmake --build build-asan -j"$jobs"
ASAN_OPTIONS=detect_leaks=1 ctest --test-dir build-asan --output-on-failure -j"$jobs" | tee -a "$summary"

# The threaded test again under ThreadSanitizer; only the plug-in and that test are built.
cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVANDRY_SANITIZE_THREAD=ON \
    -DVANDRY_BUILD_BENCH=OFF -DVANDRY_BUILD_HOST=OFF >/dev/null
cmake --build build-tsan -j"$jobs" --target abi_threads_test
TSAN_OPTIONS=halt_on_error=1 ctest --test-dir build-tsan --output-on-failure -R '^abi_threads_test[.]' \
    | tee -a "$summary"

# A short run of each fuzz target (clang's libFuzzer, ASan + UBSan) from its seeds; each target
# counts as one test. scripts/fuzz.sh SECONDS runs them for longer.
fuzz_status=0
if command -v clang++ >/dev/null; then
    ./scripts/fuzz.sh 25 | tee -a "$summary" || fuzz_status=1
fi

# The Windows DLLs, cross-built and run under Wine; its closing line comes just before ours.
windows_status=0
./scripts/windows.sh || windows_status=$?

# Both suites in one closing line.
awk '/tests passed, [0-9]+ tests failed out of/ {
        total += $NF; failed += $4 } END { printf "tests: %d passed, %d failed\n", total - failed, failed }' "$summary"
[ "$fuzz_status" = 0 ] || exit 1
exit "$windows_status"

#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, ASan + UBSan) and runs each for SECONDS, starting from its
# seeds in fuzz/corpus/<target>/, at most JOBS at a time (default: the cores, at most 4). Prints
# executions, coverage and corpus size per target; a crash, leak or sanitizer report fails the
# run and its input is kept in build-fuzz/artifacts/<target>/.
#   scripts/fuzz.sh SECONDS [JOBS]
# FUZZ_CORPUS=DIR keeps each target's grown corpus in DIR/<target> (reused by the next run);
# without it the corpus grows in a temporary folder and the seeds stay as they are.
# FUZZ_LINES=1 then replays each corpus in a coverage build (build-fuzz-cov, needs llvm-cov) and
# prints the line and region coverage of the sources the target names on its "// Focus:" line.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:?usage: scripts/fuzz.sh SECONDS [JOBS]}
cores=$(nproc)
jobs=${2:-$((cores < 4 ? cores : 4))}

if ! command -v clang++ >/dev/null; then
    echo "fuzz: clang++ is missing (scripts/setup.sh installs it)" >&2
    exit 1
fi
cmake -S . -B build-fuzz -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVANDRY_BUILD_FUZZ=ON -DVANDRY_BUILD_TESTS=OFF \
    -DVANDRY_BUILD_HOST=OFF -DVANDRY_BUILD_BENCH=OFF >/dev/null
cmake --build build-fuzz -j"$cores" >/dev/null

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

run_target() {
    local fuzzer=$1 name corpus artifacts status=0 seeds=()
    name=$(basename "$fuzzer")
    [ -d fuzz/corpus/"$name" ] && seeds=(fuzz/corpus/"$name")
    corpus=${FUZZ_CORPUS:+$FUZZ_CORPUS/$name}
    corpus=${corpus:-$work/corpus/$name}
    artifacts=build-fuzz/artifacts/$name
    mkdir -p "$corpus" "$artifacts"
    "$fuzzer" "$corpus" "${seeds[@]}" -max_total_time="$seconds" -timeout=60 \
        -rss_limit_mb=3072 -print_final_stats=1 -artifact_prefix="$artifacts/" \
        >"$work/$name.log" 2>&1 || status=$?
    echo "$status" >"$work/$name.status"
}

targets=(build-fuzz/bin/*_fuzz)
running=0
for fuzzer in "${targets[@]}"; do
    run_target "$fuzzer" &
    running=$((running + 1))
    if [ "$running" -ge "$jobs" ]; then
        wait -n || true
        running=$((running - 1))
    fi
done
wait || true

failed=0
printf '%-22s %12s %8s %8s %8s  %s\n' target executions edges features corpus result
for fuzzer in "${targets[@]}"; do
    name=$(basename "$fuzzer")
    log=$work/$name.log
    status=$(cat "$work/$name.status" 2>/dev/null || echo 1)
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
    last=$(grep -E '^#[0-9]+.*cov: ' "$log" | tail -n 1 || true)
    edges=$(sed -n 's/.* cov: \([0-9]*\).*/\1/p' <<<"$last")
    features=$(sed -n 's/.* ft: \([0-9]*\).*/\1/p' <<<"$last")
    corpus=$(sed -n 's/.* corp: \([0-9]*\/[0-9a-zA-Z]*\).*/\1/p' <<<"$last")
    result=ok
    if [ "$status" != 0 ]; then
        result="FAILED (log: build-fuzz/artifacts/$name/fuzz.log)"
        cp "$log" "build-fuzz/artifacts/$name/fuzz.log"
        failed=$((failed + 1))
    fi
    printf '%-22s %12s %8s %8s %8s  %s\n' "$name" "${runs:--}" "${edges:--}" "${features:--}" \
        "${corpus:--}" "$result"
    if [ "$status" != 0 ]; then
        grep -E 'ERROR|SUMMARY|runtime error|Test unit written' "$log" | head -n 5 | sed 's/^/    /'
    fi
done
if [ "${FUZZ_LINES:-0}" != 0 ]; then
    cov=$(command -v llvm-cov || ls /usr/bin/llvm-cov-* 2>/dev/null | head -n 1)
    profdata=$(command -v llvm-profdata || ls /usr/bin/llvm-profdata-* 2>/dev/null | head -n 1)
    cmake -S . -B build-fuzz-cov -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
        -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVANDRY_BUILD_FUZZ=ON -DVANDRY_FUZZ_COVERAGE=ON \
        -DVANDRY_BUILD_TESTS=OFF -DVANDRY_BUILD_HOST=OFF -DVANDRY_BUILD_BENCH=OFF >/dev/null
    cmake --build build-fuzz-cov -j"$cores" >/dev/null
    echo "line coverage of each target's focus, replaying its corpus:"
    for fuzzer in "${targets[@]}"; do
        name=$(basename "$fuzzer")
        corpus=${FUZZ_CORPUS:+$FUZZ_CORPUS/$name}
        corpus=${corpus:-$work/corpus/$name}
        # The "// Focus:" line and the comment lines of file names that continue it.
        focus=$(awk '/^\/\/ Focus: / { sub(/^\/\/ Focus: /, ""); print; more = 1; next }
            more && /^\/\/ [^ ]+\.(cpp|h)( [^ ]+\.(cpp|h))*$/ { sub(/^\/\/ /, ""); print; next }
            { more = 0 }' fuzz/"$name".cpp)
        LLVM_PROFILE_FILE=$work/$name.profraw build-fuzz-cov/bin/"$name" -runs=0 "$corpus" \
            >/dev/null 2>&1 || true
        "$profdata" merge -sparse "$work/$name.profraw" -o "$work/$name.profdata"
        # Filename, regions, missed, cover, functions, missed, executed, lines, missed, cover.
        for source in $focus; do
            "$cov" report build-fuzz-cov/bin/"$name" -instr-profile="$work/$name.profdata" \
                "$PWD/$source" | awk -v t="$name" -v f="$source" \
                '$1 ~ /\.(cpp|h)$/ { printf "  %-22s %-40s lines %7s  regions %7s\n", t, f, $10, $4 }'
        done
    done
fi

total=${#targets[@]}
# The same closing shape as ctest's, so that the test script counts the targets as tests.
echo "$(( (total - failed) * 100 / total ))% tests passed, $failed tests failed out of $total"
[ "$failed" = 0 ]

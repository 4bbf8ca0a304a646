#!/usr/bin/env bash
# Runs every benchmark and prints the figures; nothing here passes or fails on speed.
#
# Usage: tools/bench.sh [bench.py options, e.g. --rounds 50 --batch 400]
#
#   1. prepare (common.sh): packages, the CPython 3.14 interpreter, the module in build/
#   2. the bench preset: a Release build of the native benchmarks and the C floor in build-bench/
#   3. the Google Benchmark binary (medians of 5 interleaved repetitions), then the
#      standalone C floor program
#   4. bench/bench.py: the C floor (through ctypes), _dored, psutil and os.cpu_count() in
#      one process, alternating rounds, plus resident memory over repeated calls
#   5. bench/bench.py again on each other tested CPython, where the package's stable-ABI half
#      from build/ loads without _dored: the package against the C floor, the ticker and the
#      command's cold start
#   6. the inventory and memory-free-now benchmarks, then bench/budget_bench.py: the snapshot's
#      native probe of DORED_BUDGET_BEFORE (a commit, built into build-bench/) against the
#      working tree's, with and without pressure, the pressure files each entry opens, and a
#      held NVIDIA session against the one-shot call
#   7. bench/stdlib_bench.py: what each of the package's copies of standard-library code saves
#      of the command's cold start, and the package of DORED_BENCH_BEFORE (a commit) against
#      the working tree's
#   8. bench/before_after.py: DORED_BENCH_BEFORE's own modules and package (built in
#      build-before/) against the working tree's (built alike in build-after/), each in processes
#      of its own: per call against the C floor, and whole commands
#
# DORED_GBENCH_ARGS replaces the Google Benchmark arguments. DORED_BENCH_PYTHONS lists the other
# versions (default: 3.11 3.15). DORED_BENCH_BEFORE: the earlier commit; before_after.py's own
# default (177019c, the package before its one native probe) when unset, and stdlib_bench.py then
# compares no earlier package. DORED_BENCH_BEFORE_ARGS: more options for before_after.py.
# DORED_BUDGET_BEFORE defaults to e070fb1, the commit before memory.high, the pressure and the
# session; "" skips before against after.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
prepare

BENCH_BUILD="$DORED_ROOT/build-bench"
(cd "$DORED_ROOT" && cmake --workflow --preset bench >&2)

log "native benchmarks (medians of 5 repetitions, randomly interleaved)"
read -r -a gbench_args <<<"${DORED_GBENCH_ARGS:---benchmark_repetitions=5 --benchmark_enable_random_interleaving=true}"
# Interleaving spreads outside load over every benchmark, but shuffles the console output:
# the table is printed from the JSON report instead, in declaration order.
# Debian's libbenchmark warns that it "was built as DEBUG": that is the library's own build
# flags, not this code's.
"$BENCH_BUILD/bench/dored_bench" "${gbench_args[@]}" --benchmark_report_aggregates_only=true \
    --benchmark_out="$BENCH_BUILD/native.json" --benchmark_out_format=json >/dev/null
"$DORED_PYTHON" "$DORED_ROOT/bench/native_table.py" "$BENCH_BUILD/native.json"
"$BENCH_BUILD/bench/dored_floor"

log "Python benchmark"
DORED_FLOOR_LIB="$BENCH_BUILD/bench/libdored_floor.so" \
    "$DORED_PYTHON" "$DORED_ROOT/bench/bench.py" "$@"

read -r -a others <<<"${DORED_BENCH_PYTHONS-3.11 3.15}"
for v in "${others[@]}"; do
    python="$(python_of_version "$v")" || { log "no CPython $v here; skipped"; continue; }
    log "Python benchmark on CPython $v ($python)"
    DORED_FLOOR_LIB="$BENCH_BUILD/bench/libdored_floor.so" "$python" "$DORED_ROOT/bench/bench.py" "$@"
done

log "inventory benchmark"
"$DORED_PYTHON" "$DORED_ROOT/bench/inventory_bench.py"

log "memory free now benchmark"
"$DORED_PYTHON" "$DORED_ROOT/bench/available_bench.py"

# The dored package's native half of an earlier commit, built once from `git archive` beside the
# bench build; prints its path.
native_of_commit() {
    local commit="$1" folder="$BENCH_BUILD/before-$1"
    if ! compgen -G "$folder/build/python/dored/_native*.so" >/dev/null; then
        rm -rf "$folder" && mkdir -p "$folder/src"
        git -C "$DORED_ROOT" archive "$commit" | tar -x -C "$folder/src"
        cmake -S "$folder/src" -B "$folder/build" -G Ninja -DPython_EXECUTABLE="$DORED_PYTHON" \
            -DDORED_BUILD_TESTS=OFF -DDORED_BUILD_FREE_THREADED_VARIANT=OFF >&2
        cmake --build "$folder/build" --target dored_native >&2
    fi
    compgen -G "$folder/build/python/dored/_native*.so" | head -n 1
}

log "the container's budget benchmark"
budget_before="${DORED_BUDGET_BEFORE-e070fb1}"
if [ -n "$budget_before" ]; then
    "$DORED_PYTHON" "$DORED_ROOT/bench/budget_bench.py" \
        --before-native "$(native_of_commit "$budget_before")"
else
    "$DORED_PYTHON" "$DORED_ROOT/bench/budget_bench.py"
fi

log "standard-library copies benchmark"
"$DORED_PYTHON" "$DORED_ROOT/bench/stdlib_bench.py" ${DORED_BENCH_BEFORE:+--before "$DORED_BENCH_BEFORE"}

log "before against after benchmark"
read -r -a before_after_args <<<"${DORED_BENCH_BEFORE_ARGS:-}"
"$DORED_PYTHON" "$DORED_ROOT/bench/before_after.py" ${DORED_BENCH_BEFORE:+--before "$DORED_BENCH_BEFORE"} \
    --floor-lib "$BENCH_BUILD/bench/libdored_floor.so" "${before_after_args[@]}"

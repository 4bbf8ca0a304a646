#!/usr/bin/env bash
# Native tests under AddressSanitizer with UndefinedBehaviorSanitizer (build-asan), then the
# multi-threaded test under ThreadSanitizer (build-tsan). Needs clang with its runtime
# libraries and GoogleTest (tools/common.sh installs them); installs nothing.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
log() { printf '[sanitize] %s\n' "$*" >&2; }

generator=()
command -v ninja >/dev/null && generator=(-G Ninja)

# Configures and builds the native tests with `flags` on compile and every link.
build_with() {
    local dir="$1" flags="$2"
    cmake -S "$root" -B "$dir" "${generator[@]}" \
        -DCMAKE_CXX_COMPILER=clang++ \
        -DDORED_BUILD_PYTHON=OFF \
        -DDORED_BUILD_TESTS=ON \
        -DCMAKE_CXX_FLAGS="$flags" \
        -DCMAKE_EXE_LINKER_FLAGS="$flags" \
        -DCMAKE_SHARED_LINKER_FLAGS="$flags" \
        -DCMAKE_MODULE_LINKER_FLAGS="$flags" >/dev/null
    cmake --build "$dir"
}

common="-fno-omit-frame-pointer -fno-sanitize-recover=all"

log "AddressSanitizer + UndefinedBehaviorSanitizer: all native tests"
build_with "$root/build-asan" "-fsanitize=address,undefined $common"
ASAN_OPTIONS="detect_leaks=1:strict_string_checks=1:detect_stack_use_after_return=1" \
    UBSAN_OPTIONS="print_stacktrace=1" \
    ctest --test-dir "$root/build-asan" --output-on-failure -j2

log "ThreadSanitizer: the multi-threaded test"
build_with "$root/build-tsan" "-fsanitize=thread $common"
status=0
output="$(TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1" \
    "$root/build-tsan/tests/dored_tests" --gtest_filter='ProbeThreads.*' 2>&1)" || status=$?
printf '%s\n' "$output"
[ "$status" -eq 0 ] || exit "$status"
# A filter that matches nothing passes too.
if ! grep -q '^\[  PASSED  \] [1-9]' <<<"$output"; then
    log "no multi-threaded test ran"
    exit 1
fi

log "no sanitizer reports"

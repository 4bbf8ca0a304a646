#!/usr/bin/env bash
# Builds the libFuzzer harnesses and runs each for a short fixed time from the repo's seeds.
# Needs clang with its runtime libraries (tools/common.sh installs them); installs nothing.
#   DORED_FUZZ_SECONDS  seconds per harness (default 20)
# New inputs go to a temporary copy of each corpus; crash inputs to build-fuzz/artifacts/.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$root/build-fuzz"
seconds="${DORED_FUZZ_SECONDS:-20}"
harnesses=(parse_int trim parse_sysfs_hex parse_sysfs_decimal parse_cpuinfo classify_dored cgroup_text pci_ids)

log() { printf '[fuzz] %s\n' "$*" >&2; }

generator=()
command -v ninja >/dev/null && generator=(-G Ninja)
cmake -S "$root/fuzz" -B "$build" "${generator[@]}" -DCMAKE_CXX_COMPILER=clang++ >&2
cmake --build "$build" >&2

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
mkdir -p "$build/artifacts"

failed=()
for harness in "${harnesses[@]}"; do
    corpus="$work/$harness"
    mkdir -p "$corpus"
    cp -R "$root/fuzz/corpus/$harness/." "$corpus/"
    output="$work/$harness.log"
    # Whole cpuinfo texts are slow to fuzz; 4 KiB still holds several processor blocks.
    options=()
    [ "$harness" = parse_cpuinfo ] && options=(-max_len=4096)
    status=0
    "$build/fuzz_$harness" -seed=1 -max_total_time="$seconds" "${options[@]}" \
        -artifact_prefix="$build/artifacts/$harness-" "$corpus" >"$output" 2>&1 || status=$?
    runs="$(sed -n 's/^Done \([0-9]*\) runs.*/\1/p' "$output" | tail -n 1)"
    if [ "$status" -ne 0 ]; then
        failed+=("$harness")
        tail -n 40 "$output" >&2
        log "$harness: FAILED (exit $status); inputs in $build/artifacts/"
    else
        printf '%-22s %12s executions in %ss\n' "$harness" "${runs:-?}" "$seconds"
    fi
done

if [ ${#failed[@]} -ne 0 ]; then
    log "crashed: ${failed[*]}"
    exit 1
fi

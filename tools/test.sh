#!/usr/bin/env bash
# Sets up what is missing, builds, and runs every test, each check once: the linters, native,
# the sanitizer builds, a short run of each fuzzer, the release files and the container image
# (each built twice, to show that two builds give the same bytes), the package's tests on every
# tested CPython from the release wheels (tools/matrix.sh; on 3.14 this is where the package's
# tests run; the musllinux wheel on a CPython built for musl among them), the Python tests of
# the build tree, the release files and the image (run for real with runc and podman), and the
# aarch64 wheels on Debian's arm64 CPython under qemu-user (tools/emulated.sh). The builds and
# test runs are CMake presets (CMakePresets.json).
#
# The machine has few cores, so work that waits on the network or the disk, or keeps one core
# busy, runs beside work that computes: the interpreters, venvs and schedulers of the later
# stages are provisioned while the native builds run; the second release compiles while the
# images are built and the matrix runs; the emulated tests run beside the Python tests. Each
# stage prints its time, and the run ends with every stage's time and the total.
#   DORED_QUICK=1  for local work: skips clang-tidy, the sanitizer builds, the fuzz runs and
#                  every packaging step (the release files, the image, their tests, the CPython
#                  matrix and the emulated runs); the package's tests then run on the build tree
#                  instead. CI runs everything.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
quick="${DORED_QUICK:-0}"

# ------------------------------------------------------------------ stage times

summary=()
stage_name='' stage_start=0
# Ends the running stage and starts the next one (none for "").
stage() {
    [ -z "$stage_name" ] || summary+=("$(printf '%5d s  %s' $((SECONDS - stage_start)) "$stage_name")")
    stage_name=$1 stage_start=$SECONDS
    [ -z "$1" ] || log "$1"
}
reported=0
report() {
    stage ''
    reported=1
    log "stage times (background ones overlap the others):"
    printf '  %s\n' "${summary[@]}" >&2
    log "total: $((SECONDS / 60)) min $((SECONDS % 60)) s"
}

# Work beside the stages: each job in a process group of its own, its output kept until
# `finish` shows it, stopped with everything it started if the run ends first.
jobs_dir="$(mktemp -d)"
declare -A job_pid=() job_start=()
on_exit() {
    local name
    for name in "${!job_pid[@]}"; do
        kill -TERM -- "-${job_pid[$name]}" 2>/dev/null || true
    done
    rm -rf "$jobs_dir"
    # A failed run shows how far it got, and when.
    [ "$reported" = 1 ] || report
}
trap on_exit EXIT
background() {
    local name=$1
    shift
    log "$name: started in the background"
    job_start[$name]=$SECONDS
    set -m
    (
        end="$jobs_dir/$name.end"
        trap 'printf "%s\n" "$SECONDS" >"$end"' EXIT
        "$@" </dev/null >"$jobs_dir/$name.log" 2>&1
    ) &
    job_pid[$name]=$!
    set +m
}
# Waits for a job, shows its output and time; fails as it did.
finish() {
    local name=$1 status=0 took
    wait "${job_pid[$name]}" || status=$?
    unset "job_pid[$name]"
    took=$(($(cat "$jobs_dir/$name.end" 2>/dev/null || echo "$SECONDS") - job_start[$name]))
    log "$name (background): its output"
    cat "$jobs_dir/$name.log" >&2
    summary+=("$(printf '%5d s  %s (background)' "$took" "$name")")
    log "$name (background): $took s, exit status $status"
    return "$status"
}

# ------------------------------------------------------------------ the stages

stage "packages, toolchain and the dev build"
prepare
cd "$DORED_ROOT"

# What the later stages install or download, so that it does not wait on the network later:
# the schedulers, the venvs of the dependency groups, the test runner's wheels, the matrix's
# interpreters (the musl one is built) and the arm64 ones.
provision_later() {
    "$DORED_ROOT/tools/setup-engines.sh" >"$jobs_dir/engines.env"
    [ "$quick" != 1 ] || return 0
    tool_venv abi3audit >/dev/null
    tool_venv kubernetes-validate >/dev/null
    test_runner_wheels >/dev/null
    local v
    for v in $DORED_MATRIX_VERSIONS; do
        python_of_version "$v" >/dev/null
    done
    for v in $DORED_EMULATED_VERSIONS; do
        "$DORED_ROOT/tools/setup-python.sh" --arch arm64 --version "$v" >/dev/null
    done
}
background provisioning provision_later

stage "linters"
"$DORED_ROOT/tools/lint.sh"

stage "native tests"
ctest --preset dev

if [ "$quick" != 1 ]; then
    for preset in asan tsan fuzz; do
        stage "$preset"
        cmake --workflow --preset "$preset"
    done
fi

stage "schedulers for the node-label tests, and what the later stages need"
finish provisioning
eval "$(cat "$jobs_dir/engines.env")"

pytest=("$DORED_PYTHON" -m pytest -q -p no:cacheprovider --durations=15 "$DORED_ROOT/tests/python")
export DORED_BUILD DORED_MODULE_DIR="$DORED_BUILD/python"
# Wheels the tests install offline into venvs of their own (the wheel-variant loader).
DORED_TEST_WHEELS="$(test_runner_wheels)"
export DORED_TEST_WHEELS
if [ "$quick" = 1 ]; then
    stage "Python tests of the build tree (DORED_QUICK=1: no release files)"
    "${pytest[@]}" -m "not release"
    report
    exit 0
fi

stage "release files"
"$DORED_ROOT/tools/release.sh" "$DORED_BUILD/dist" >/dev/null

# The second release compiles everything again (zig's runtimes are shared) while the images are
# built, which mostly wait on the archive and the disk, and the matrix runs, one core at a time.
background "release files again" "$DORED_ROOT/tools/release.sh" "$DORED_BUILD/dist-again"

stage "container image"
DORED_IMAGE="$("$DORED_ROOT/tools/image.sh" --wheels "$DORED_BUILD/dist" --out "$DORED_BUILD/image")"
export DORED_IMAGE

stage "container image again"
DORED_IMAGE_AGAIN="$("$DORED_ROOT/tools/image.sh" --wheels "$DORED_BUILD/dist" \
    --out "$DORED_BUILD/image-again")"
export DORED_IMAGE_AGAIN

stage "the package on every tested CPython"
"$DORED_ROOT/tools/matrix.sh" "$DORED_BUILD/dist"

stage "waiting for the second release"
finish "release files again"
export DORED_DIST_AGAIN="$DORED_BUILD/dist-again"

# The emulated runs keep one core busy, as do most Python tests: they run side by side.
background "the aarch64 wheels, emulated" "$DORED_ROOT/tools/emulated.sh" "$DORED_BUILD/dist"

stage "Python tests: the build tree, the release files and the image"
# The package's own tests ran from the installed wheels, in the matrix; the emulated ones run
# beside these.
DORED_DIST="$DORED_BUILD/dist" "${pytest[@]}" -m "not package and not emulated"

stage "the emulated tests"
finish "the aarch64 wheels, emulated"
report

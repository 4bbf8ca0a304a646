#!/usr/bin/env bash
# Sets up what is missing, builds, and runs every test, each check once: the linters, native,
# the sanitizer builds, a short run of each fuzzer, the release files and the container image
# (built once here), the Python tests of the build tree, the release files and the image (run
# for real with runc and podman), then the package's tests on every tested CPython from the
# release wheels (tools/matrix.sh; on 3.14 this is where the package's tests run; the musllinux
# wheel on a CPython built for musl among them), and the aarch64 wheels on Debian's arm64
# CPython under qemu-user (tools/emulated.sh). The builds and test runs are CMake presets
# (CMakePresets.json).
#   DORED_QUICK=1  for local work: skips clang-tidy, the sanitizer builds, the fuzz runs and
#                  every packaging step (the release files, the image, their tests, the CPython
#                  matrix and the emulated runs); the package's tests then run on the build tree
#                  instead. CI runs everything.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
prepare
cd "$DORED_ROOT"
quick="${DORED_QUICK:-0}"

"$DORED_ROOT/tools/lint.sh"

log "native tests"
ctest --preset dev

if [ "$quick" != 1 ]; then
    for preset in asan tsan fuzz; do
        log "$preset"
        cmake --workflow --preset "$preset"
    done
fi

log "schedulers for the node-label tests"
eval "$("$DORED_ROOT/tools/setup-engines.sh")"

pytest=("$DORED_PYTHON" -m pytest -q -p no:cacheprovider "$DORED_ROOT/tests/python")
export DORED_BUILD DORED_MODULE_DIR="$DORED_BUILD/python"
# Wheels the tests install offline into venvs of their own (the wheel-variant loader).
DORED_TEST_WHEELS="$(test_runner_wheels)"
export DORED_TEST_WHEELS
if [ "$quick" = 1 ]; then
    log "Python tests of the build tree (DORED_QUICK=1: no release files)"
    "${pytest[@]}" -m "not release"
    exit 0
fi

log "release files"
"$DORED_ROOT/tools/release.sh" "$DORED_BUILD/dist" >/dev/null

log "container image"
DORED_IMAGE="$("$DORED_ROOT/tools/image.sh" --wheels "$DORED_BUILD/dist" --out "$DORED_BUILD/image")"
export DORED_IMAGE

log "Python tests: the build tree, the release files and the image"
# The package's own tests run from the installed wheels, in the matrix below; the emulated ones
# after it.
DORED_DIST="$DORED_BUILD/dist" "${pytest[@]}" -m "not package and not emulated"

log "the package on every tested CPython"
"$DORED_ROOT/tools/matrix.sh" "$DORED_BUILD/dist"

log "the aarch64 wheels, emulated"
"$DORED_ROOT/tools/emulated.sh" "$DORED_BUILD/dist"
log "done"

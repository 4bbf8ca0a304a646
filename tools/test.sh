#!/usr/bin/env bash
# Sets up what is missing, builds, and runs every test: the linters, native, the sanitizer
# builds, a short run of each fuzzer, then Python (with the release files, built once here), then
# the package's tests on every tested CPython (tools/matrix.sh). The builds and test runs are
# CMake presets (CMakePresets.json).
#   DORED_QUICK=1  skips the sanitizer builds, the fuzz runs and clang-tidy
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
prepare
cd "$DORED_ROOT"

"$DORED_ROOT/tools/lint.sh"

log "native tests"
ctest --preset dev

if [ "${DORED_QUICK:-0}" != 1 ]; then
    for preset in asan tsan fuzz; do
        log "$preset"
        cmake --workflow --preset "$preset"
    done
fi

log "schedulers for the node-label tests"
eval "$("$DORED_ROOT/tools/setup-engines.sh")"

log "release files"
"$DORED_ROOT/tools/release.sh" "$DORED_BUILD/dist" >/dev/null

log "Python tests"
export DORED_BUILD
DORED_MODULE_DIR="$DORED_BUILD/python" DORED_DIST="$DORED_BUILD/dist" \
    "$DORED_PYTHON" -m pytest -q -p no:cacheprovider "$DORED_ROOT/tests/python"

log "the package on every tested CPython"
"$DORED_ROOT/tools/matrix.sh" "$DORED_BUILD/dist"

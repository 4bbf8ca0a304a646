#!/usr/bin/env bash
# Sets up what is missing, builds, and runs every test: native, the sanitizer builds, a short
# run of each fuzzer, then Python (with the release files, built once here), then the package's
# tests on every tested CPython (tools/matrix.sh).
#   DORED_QUICK=1  skips the sanitizer builds and the fuzz runs
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
prepare

log "native tests"
ctest --test-dir "$DORED_BUILD" --output-on-failure -j2

if [ "${DORED_QUICK:-0}" != 1 ]; then
    log "sanitizers"
    "$DORED_ROOT/tools/sanitize.sh"
    log "fuzzers"
    "$DORED_ROOT/tools/fuzz.sh"
fi

log "release files"
"$DORED_ROOT/tools/release.sh" "$DORED_BUILD/dist" >/dev/null

log "Python tests"
DORED_MODULE_DIR="$DORED_BUILD/python" DORED_BUILD="$DORED_BUILD" DORED_DIST="$DORED_BUILD/dist" \
    "$DORED_PYTHON" -m pytest -q -p no:cacheprovider "$DORED_ROOT/tests/python"

log "the package on every tested CPython"
"$DORED_ROOT/tools/matrix.sh" "$DORED_BUILD/dist"

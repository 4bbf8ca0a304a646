#!/usr/bin/env bash
# Sets up what is missing, builds, and runs every test: native, Python (with the wheel),
# the sanitizer builds and a short run of each fuzzer.
#   DORED_QUICK=1  skips the sanitizer builds and the fuzz runs
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
prepare

log "native tests"
ctest --test-dir "$DORED_BUILD" --output-on-failure -j2

log "Python tests"
DORED_MODULE_DIR="$DORED_BUILD/python" DORED_BUILD="$DORED_BUILD" \
    "$DORED_PYTHON" -m pytest -q -p no:cacheprovider "$DORED_ROOT/tests/python"

if [ "${DORED_QUICK:-0}" != 1 ]; then
    log "sanitizers"
    "$DORED_ROOT/tools/sanitize.sh"
    log "fuzzers"
    "$DORED_ROOT/tools/fuzz.sh"
fi

#!/usr/bin/env bash
# Sets up what is missing, builds, and runs every test: native, the sanitizer builds, a short
# run of each fuzzer, then Python (with the wheel).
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

log "schedulers for the node-label tests"
eval "$("$DORED_ROOT/tools/setup-engines.sh")"

log "Python tests"
DORED_MODULE_DIR="$DORED_BUILD/python" DORED_BUILD="$DORED_BUILD" \
    "$DORED_PYTHON" -m pytest -q -p no:cacheprovider "$DORED_ROOT/tests/python"

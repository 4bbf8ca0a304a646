#!/usr/bin/env bash
# Sets up what is missing, builds, and runs every test.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
prepare

log "native tests"
ctest --test-dir "$DORED_BUILD" --output-on-failure -j2

log "Python tests"
DORED_MODULE_DIR="$DORED_BUILD/python" DORED_BUILD="$DORED_BUILD" \
    "$DORED_PYTHON" -m pytest -q -p no:cacheprovider "$DORED_ROOT/tests/python"

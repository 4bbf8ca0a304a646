#!/usr/bin/env bash
# Sets up what is missing, builds the modules and the package (not the tests), and shows this
# machine's classification.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
prepare show
exec "$DORED_PYTHON" -m dored "$@"

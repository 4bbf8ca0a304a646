#!/usr/bin/env bash
# Sets up what is missing, builds, and shows this machine's classification.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
prepare
exec "$DORED_PYTHON" -m dored "$@"

#!/usr/bin/env bash
# Sets up what is missing, builds, and shows this machine's classification.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
prepare
"$DORED_PYTHON" - <<'PY'
import _dored
word, reason = _dored.detect_dored()
print(f"{word}: {reason}")
for key, value in _dored.detect_hw_facts().items():
    print(f"  {key:17} {value}")
PY

#!/usr/bin/env bash
# The aarch64 wheels on Debian's own arm64 CPython, run by qemu-user: the tests marked `emulated`
# (tests/python/test_aarch64.py). Each interpreter's venv installs the release wheel that pip
# picks there, offline, answers `dored --json`, and passes the tests marked `package`:
#   3.14  Debian unstable's python3.14:arm64, the cp314 wheel (with _dored)
#   3.11  Debian 12's python3.11:arm64, the stable-ABI wheel
# Emulation is slow, so only these run there; each prints its time.
#
# Set up here, in the cache like every interpreter (tools/setup-python.sh --arch arm64): the two
# interpreters and the emulator, with nothing changed on the machine (no binfmt_misc
# registration, no foreign architecture in its dpkg). Also the fake NVIDIA libraries built for
# aarch64 (the fakes-aarch64 preset) and the test runner as wheels, so the venvs install it
# offline.
#
# Usage: tools/emulated.sh [dist-dir]   (default: build/dist, made by tools/release.sh if missing)
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
# Run from tools/test.sh, everything is set up already; alone, set it up.
prepared || prepare

dist="$(release_files "${1:-}")"

log "Debian's arm64 CPython under qemu-user"
for v in $DORED_EMULATED_VERSIONS; do
    python="$(eval "$("$DORED_ROOT/tools/setup-python.sh" --arch arm64 --version "$v")" &&
        printf '%s\n' "$DORED_BASE_PYTHON")"
    export "DORED_AARCH64_PYTHON_${v/./_}=$python"
done

log "the fake NVIDIA libraries for aarch64"
DORED_AARCH64_BUILD="$(fakes_build aarch64)"
export DORED_AARCH64_BUILD

DORED_TEST_WHEELS="$(test_runner_wheels)"
export DORED_TEST_WHEELS

log "the emulated tests"
start=$SECONDS
DORED_DIST="$dist" "$DORED_PYTHON" -m pytest -q -p no:cacheprovider -m emulated \
    "$DORED_ROOT/tests/python"
log "the emulated tests: $((SECONDS - start)) s"

#!/usr/bin/env bash
# Runs every linter, each at the version pinned in pyproject.toml's `tools` group: ruff (lint and
# format) on Python, shellcheck on the scripts, clang-format and clang-tidy on C++. clang-tidy
# reads the dev preset's compile_commands.json; its rules are in .clang-tidy.
#   DORED_QUICK=1  skips clang-tidy, by far the slowest
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
if [ -z "${DORED_PYTHON:-}" ]; then
    install_missing_packages "${DORED_BUILD_PACKAGES[@]}"
    setup_python
fi
cd "$DORED_ROOT"
[ -f "$DORED_BUILD/compile_commands.json" ] || cmake --preset dev >/dev/null
bin="$(dirname "$DORED_PYTHON")"

log "ruff"
"$bin/ruff" check --quiet .
"$bin/ruff" format --check --quiet .

log "shellcheck"
"$bin/shellcheck" tools/*.sh tools/zig-cxx .ci/run

log "layers"
# core/ holds the rules: only its entry functions (core/detect.cpp) reach down to the probe. In
# platform/linux/ the seam knows no source and no stage, and no source knows a stage.
upward="$(
    git grep -n '#include "platform/' -- core/ ':!core/detect.cpp' || true
    git grep -n -E '#include "platform/linux/(sources|stages)/' -- platform/linux/seam/ || true
    git grep -n '#include "platform/linux/stages/' -- platform/linux/sources/ || true
)"
if [ -n "$upward" ]; then
    printf '%s\n' "$upward" >&2
    log "layers: these includes reach up a layer"
    exit 1
fi

log "clang-format"
git ls-files '*.cpp' '*.h' '*.c' | xargs "$bin/clang-format" --dry-run -Werror

[ "${DORED_QUICK:-0}" != 1 ] || exit 0
log "clang-tidy"
start=$SECONDS
mapfile -t sources < <(git ls-files 'core/*.cpp' 'platform/*.cpp' 'python/*.cpp')
# Through a cache of clean results in the tool cache: a file is checked again only when what
# clang-tidy sees of it has changed.
DORED_CLANG_TIDY="$bin/clang-tidy" \
    DORED_CLANG_TIDY_CACHE="${DORED_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/dored-toolchain}/clang-tidy" \
    "$bin/run-clang-tidy.py" -clang-tidy-binary "$DORED_ROOT/tools/clang-tidy-cached.py" \
    -p "$DORED_BUILD" -j 2 -quiet "${sources[@]/#/$DORED_ROOT/}" >&2
log "clang-tidy: ${#sources[@]} files in $((SECONDS - start)) s"

#!/usr/bin/env bash
# The dored package on every CPython that can be had here. For each, a fresh venv installs the
# release wheel that pip picks (the cp314 one on 3.14, the stable-ABI one elsewhere, the
# musllinux one on musl), runs `dored --json`, then the package's tests (pytest -m package: the
# API, the command, the fixture machines, the lock release and the usable view). _dored's own
# tests stay on 3.14, in tools/test.sh. Where _dored does not load, the tests ask it on 3.14 for
# their expected answers.
#   3.11              Debian 12's own /usr/bin/python3
#   3.13, 3.14, 3.15  Debian unstable's, from tools/setup-python.sh --version
#   3.11-musl         Debian 12's built for musl, from tools/setup-python.sh --libc musl; it
#                     installs the test runner offline and loads fakes built for musl
# 3.10 and 3.12 are not carried by either: the stable-ABI wheel covers them untested.
#
# Usage: tools/matrix.sh [dist-dir]   (default: build/dist, made by tools/release.sh if missing)
#   DORED_MATRIX   the versions, in order (default: 3.14 3.11 3.13 3.15 3.11-musl; 3.14 always
#                  runs first)
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
# Run from tools/test.sh, everything is set up already; alone, set it up.
prepared || prepare

dist="$(release_files "${1:-}")"
version="$("$DORED_PYTHON" -c 'import sys, tomllib
print(tomllib.load(open(sys.argv[1], "rb"))["project"]["version"])' "$DORED_ROOT/pyproject.toml")"
# The test runner and its time limits, at the toolchain's pinned versions.
read -r -a pytest_pins <<<"$("$DORED_PYTHON" -c 'import importlib.metadata as m
print(*(f"{n}=={m.version(n)}" for n in ("pytest", "pytest-timeout")))')"

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
read -r -a versions <<<"${DORED_MATRIX:-$DORED_MATRIX_VERSIONS}"
versions=(3.14 "${versions[@]/3.14/}")
failed=()
reference=""
summary=()
for v in "${versions[@]}"; do
    [ -n "$v" ] || continue
    log "CPython $v"
    base="$(python_of_version "$v")" || { failed+=("$v (no interpreter)"); continue; }
    got="$("$base" -c 'import sys; print("%d.%d" % sys.version_info[:2])')"
    [ "$got" = "${v%-musl}" ] || { failed+=("$v ($base is $got)"); continue; }
    venv="$work/venv-$v"
    "$base" -m venv --without-pip "$venv"
    [ "$v" = 3.14 ] && reference="$venv/bin/python"
    # What the tests load from a build (the fake NVIDIA libraries), the test runner's source, and
    # the interpreter that answers for _dored where it does not load.
    build="$DORED_BUILD" runner=() answers="$reference"
    if [ "$v" != "${v%-musl}" ]; then
        build="$(fakes_build musl)"
        runner=(--no-index --find-links "$(test_runner_wheels)")
        # The 3.14 reference is glibc's: where a test hands it this run's fakes, built for musl,
        # it loads the same fake built for glibc.
        answers="$work/reference-$v"
        # shellcheck disable=SC2016 # the wrapper's own expansions
        printf '#!/bin/bash\nfrom=%q to=%q\nLD_LIBRARY_PATH=${LD_LIBRARY_PATH//"$from"/"$to"} exec %q "$@"\n' \
            "$build" "$DORED_BUILD" "$reference" >"$answers"
        chmod 755 "$answers"
    fi
    # What a user runs: pip picks the most specific wheel of the release.
    PIP_DISABLE_PIP_VERSION_CHECK=1 "$DORED_PYTHON" -m pip --python "$venv/bin/python" install -q \
        --no-cache-dir --no-index --find-links "$dist" "dored==$version" >&2
    PIP_DISABLE_PIP_VERSION_CHECK=1 "$DORED_PYTHON" -m pip --python "$venv/bin/python" install -q \
        "${runner[@]}" "${pytest_pins[@]}" >&2
    first="$(cd "$work" && env -u PYTHONPATH "$venv/bin/dored" --json | head -c 120)"
    tag="$("$venv/bin/python" -c 'import importlib.metadata as m
print(*(t[5:] for t in m.distribution("dored").read_text("WHEEL").splitlines() if t[:5] == "Tag: "))')"
    summary+=("$v, $("$venv/bin/python" -VV | head -1), $tag: $first...")
    # The package must come from the venv, never from the build tree or the checkout.
    env -u PYTHONPATH "$venv/bin/python" -c 'import sys, dored
assert dored.__file__.startswith(sys.prefix), dored.__file__'
    if ! env -u PYTHONPATH -u DORED_MODULE_DIR DORED_BUILD="$build" \
        DORED_REFERENCE_PYTHON="$answers" \
        "$venv/bin/python" -m pytest -q -p no:cacheprovider -m package "$DORED_ROOT/tests/python"
    then
        failed+=("$v")
    fi
done

log "dored --json from the release wheel, per interpreter:"
printf '  %s\n' "${summary[@]}" >&2
if [ ${#failed[@]} -ne 0 ]; then
    log "failed on: ${failed[*]}"
    exit 1
fi

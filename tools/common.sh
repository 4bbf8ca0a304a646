# shellcheck shell=bash
# Shared by the tools/ scripts: installs what is missing, provides the interpreter and builds.
# Source it; it changes nothing in the checkout but build*/. The build flags live in
# CMakePresets.json.

DORED_ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
# The dev preset's build folder; the Python tests find the fakes and the modules there.
DORED_BUILD="$DORED_ROOT/build"

# Each line carries the time since the script started, so a run's log shows what each stage cost.
log() { printf '[dored %d:%02d] %s\n' $((SECONDS / 60)) $((SECONDS % 60)) "$*" >&2; }

# Debian packages the dev build needs (GoogleTest: the dev preset configures the native tests).
DORED_BUILD_PACKAGES=(cmake g++ ninja-build libgtest-dev patchelf ccache)
# And what the tests, sanitizers, fuzzers, linters and benchmarks need; prometheus (for
# promtool) and ansible-core check the fleet outputs with the real tools, strace what a probe
# opens.
DORED_TEST_PACKAGES=(libbenchmark-dev clang libclang-rt-dev binutils util-linux pciutils pci.ids
    libdrm-common prometheus ansible-core strace)
# And what tools/image.sh builds the container image with (mmdebstrap, umoci) and what its tests
# run, inspect and load it with.
# shellcheck disable=SC2034 # tools/image.sh's
DORED_IMAGE_PACKAGES=(mmdebstrap umoci runc podman skopeo)

# Stops the script with one line unless it runs as root: "$1" says what needs root.
need_root() {
    [ "$(id -u)" -eq 0 ] && return 0
    local script="${0##*/}"
    [[ $script == *.sh ]] && script="tools/$script " || script=''
    log "error: run ${script}as root: $1"
    exit 1
}

# Installs the given Debian packages that are missing, with the machine's apt, which needs root:
# the scripts run as root (as CI does), and stop with one line where something is missing and
# they are not.
install_missing_packages() {
    local missing=()
    local pkg
    for pkg in "$@"; do
        dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed' ||
            missing+=("$pkg")
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    need_root "apt-get must install ${missing[*]}"
    log "installing ${missing[*]}"
    apt-get -o DPkg::Lock::Timeout=600 update -qq
    DEBIAN_FRONTEND=noninteractive \
        apt-get -o DPkg::Lock::Timeout=600 install -y -qq "${missing[@]}" >/dev/null
}

setup_python() {
    local assignments
    assignments="$("$DORED_ROOT/tools/setup-python.sh")"
    eval "$assignments"
}

# The interpreter of a CPython version (3.N) that the package is tested on: Debian 12's own for
# 3.11, the toolchain's for 3.14, Debian unstable's (tools/setup-python.sh --version) otherwise,
# looked for on the system's default PATH so that another build of that version found first on
# the user's PATH (pyenv's, say) is not taken for Debian's; 3.N-musl, Debian's built for musl
# (tools/setup-python.sh --libc musl). Call after setup_python. Prints its path; fails when it
# cannot be had.
python_of_version() {
    case $1 in
        3.14) printf '%s\n' "$DORED_BASE_PYTHON" ;;
        3.11) printf '%s\n' /usr/bin/python3 ;;
        *-musl) (eval "$("$DORED_ROOT/tools/setup-python.sh" --libc musl --version "${1%-musl}")" &&
            printf '%s\n' "$DORED_BASE_PYTHON") ;;
        *) (eval "$(env -u PYTHON PATH="$(getconf PATH):/usr/sbin:/sbin" \
            "$DORED_ROOT/tools/setup-python.sh" --interpreter-only --version "$1")" &&
            printf '%s\n' "$DORED_BASE_PYTHON") ;;
    esac
}

# The CPythons that tools/matrix.sh tests besides 3.14, and the arm64 ones of tools/emulated.sh
# (tools/test.sh provisions them ahead).
# shellcheck disable=SC2034 # tools/matrix.sh's and tools/test.sh's
DORED_MATRIX_VERSIONS="3.11 3.13 3.15 3.11-musl"
# shellcheck disable=SC2034 # tools/emulated.sh's and tools/test.sh's
DORED_EMULATED_VERSIONS="3.14 3.11"

# A venv (in the build folder) holding one of pyproject.toml's dependency groups, for a tool that
# the toolchain venv does not carry; made again when the group's pins change. Prints its path.
tool_venv() {
    local group=$1 venv="$DORED_BUILD-venvs/$1" pins
    pins="$("$DORED_PYTHON" -c 'import sys, tomllib
print(*tomllib.load(open(sys.argv[1], "rb"))["dependency-groups"][sys.argv[2]])' \
        "$DORED_ROOT/pyproject.toml" "$group")"
    if [ "$(cat "$venv/.dored-pins" 2>/dev/null)" != "$pins" ]; then
        log "venv for the dependency group $group: $pins"
        rm -rf "$venv"
        "$DORED_BASE_PYTHON" -m venv --without-pip "$venv"
        PIP_DISABLE_PIP_VERSION_CHECK=1 "$DORED_PYTHON" -m pip --python "$venv/bin/python" \
            install -q --group "$DORED_ROOT/pyproject.toml:$group" >&2
        printf '%s\n' "$pins" >"$venv/.dored-pins"
    fi
    printf '%s\n' "$venv"
}

# The test runner and its time limits at the toolchain's pinned versions, and the wheel-variant
# plugin loader (pyproject.toml's `variants` group) with what it needs, as wheels, for the
# interpreters and venvs that install them offline: the emulated ones, musl's (built without ssl,
# it cannot reach the index) and the variant tests'. Prints the folder.
test_runner_wheels() {
    local wheels="$DORED_BUILD-wheels/pytest" pins v
    pins="$("$DORED_PYTHON" -c 'import importlib.metadata as m, sys, tomllib
groups = tomllib.load(open(sys.argv[1], "rb"))["dependency-groups"]
print(*(f"{n}=={m.version(n)}" for n in ("pytest", "pytest-timeout")), *groups["variants"])' \
        "$DORED_ROOT/pyproject.toml")"
    if [ "$(cat "$wheels/.dored-pins" 2>/dev/null)" != "$pins" ]; then
        rm -rf "$wheels"
        for v in 3.14 3.11; do
            # shellcheck disable=SC2086 # the pins are words
            PIP_DISABLE_PIP_VERSION_CHECK=1 "$DORED_PYTHON" -m pip download -q --only-binary :all: \
                --python-version "$v" -d "$wheels" $pins >&2
        done
        printf '%s\n' "$pins" >"$wheels/.dored-pins"
    fi
    printf '%s\n' "$wheels"
}

# The fake NVIDIA libraries built by zig for another machine or C library (the fakes-aarch64 or
# fakes-musl preset), for the tests of the wheels made for it. Prints the build folder.
fakes_build() {
    local preset="fakes-$1"
    export ZIG_GLOBAL_CACHE_DIR="$DORED_ZIG_CACHE" ZIG_LOCAL_CACHE_DIR="$DORED_ZIG_CACHE/local"
    (cd "$DORED_ROOT" && cmake --preset "$preset" >/dev/null && cmake --build --preset "$preset" >&2)
    printf '%s\n' "$DORED_ROOT/build-$preset"
}

# Everything a script needs before it runs anything of the project: the packages, the
# interpreter, and the dev build through the given build preset (dev: everything).
# The absolute folder of the release files, $1 or build/dist, made by tools/release.sh first
# where it holds no wheel.
release_files() {
    local dist="${1:-$DORED_BUILD/dist}"
    if ! compgen -G "$dist/dored-*.whl" >/dev/null; then
        "$DORED_ROOT/tools/release.sh" "$dist" >/dev/null || return
    fi
    (cd "$dist" && pwd)
}

# Whether prepare has run in this environment: an interpreter set up by `eval "$(setup-python.sh)"`
# alone is not enough, the built tree must be on the module path too.
prepared() {
    [ -n "${DORED_PYTHON:-}" ] && [ -d "$DORED_BUILD/tests/fakes" ] &&
        [[ ":${PYTHONPATH:-}:" == *":$DORED_BUILD/python:"* ]]
}

prepare() {
    local preset="${1:-dev}"
    if [ "$preset" = show ]; then
        install_missing_packages "${DORED_BUILD_PACKAGES[@]}"
    else
        install_missing_packages "${DORED_BUILD_PACKAGES[@]}" "${DORED_TEST_PACKAGES[@]}"
    fi
    setup_python
    # The presets' native builds compile the same sources in every fresh clone: ccache keeps
    # their objects in the cache, keyed on paths relative to the checkout. Not the release
    # builds': their second build must compile again to show it gives the same bytes.
    export DORED_CXX_LAUNCHER=ccache CCACHE_DIR="$DORED_CACHE/ccache" CCACHE_BASEDIR="$DORED_ROOT"
    export CCACHE_NOHASHDIR=true
    (cd "$DORED_ROOT" && cmake --preset dev >/dev/null && cmake --build --preset "$preset" >&2)
    # The built tree: _dored, the dored package and its native half.
    export DORED_BUILD
    export PYTHONPATH="$DORED_BUILD/python${DORED_PYTHONPATH:+:$DORED_PYTHONPATH}"
}

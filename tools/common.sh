# shellcheck shell=bash
# Shared by the tools/ scripts: installs what is missing, provides the interpreter and builds.
# Source it; it changes nothing in the checkout but build*/. The build flags live in
# CMakePresets.json.

DORED_ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
# The dev preset's build folder; the Python tests find the fakes and the modules there.
DORED_BUILD="$DORED_ROOT/build"

log() { printf '[dored] %s\n' "$*" >&2; }

# Debian packages the dev build needs (GoogleTest: the dev preset configures the native tests).
DORED_BUILD_PACKAGES=(cmake g++ ninja-build libgtest-dev patchelf)
# And what the tests, sanitizers, fuzzers, linters and benchmarks need; prometheus (for
# promtool) and ansible-core check the fleet outputs with the real tools.
DORED_TEST_PACKAGES=(libbenchmark-dev clang libclang-rt-dev binutils util-linux pciutils pci.ids
    libdrm-common prometheus ansible-core)

# Installs the given Debian packages that are missing.
install_missing_packages() {
    local missing=()
    local pkg
    for pkg in "$@"; do
        dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed' ||
            missing+=("$pkg")
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    log "installing ${missing[*]}"
    local sudo=()
    [ "$(id -u)" -eq 0 ] || sudo=(sudo)
    "${sudo[@]}" apt-get -o DPkg::Lock::Timeout=600 update -qq
    "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive \
        apt-get -o DPkg::Lock::Timeout=600 install -y -qq "${missing[@]}" >/dev/null
}

setup_python() {
    local assignments
    assignments="$("$DORED_ROOT/tools/setup-python.sh")"
    eval "$assignments"
}

# Everything a script needs before it runs anything of the project: the packages, the
# interpreter, and the dev build through the given build preset (dev: everything).
prepare() {
    local preset="${1:-dev}"
    if [ "$preset" = show ]; then
        install_missing_packages "${DORED_BUILD_PACKAGES[@]}"
    else
        install_missing_packages "${DORED_BUILD_PACKAGES[@]}" "${DORED_TEST_PACKAGES[@]}"
    fi
    setup_python
    (cd "$DORED_ROOT" && cmake --preset dev >/dev/null && cmake --build --preset "$preset" >&2)
    # The built tree: _dored, the dored package and its native half.
    export DORED_BUILD
    export PYTHONPATH="$DORED_BUILD/python${DORED_PYTHONPATH:+:$DORED_PYTHONPATH}"
}

# Shared by the tools/ scripts: installs what is missing, provides the interpreter and builds.
# Source it; it changes nothing in the checkout but build/.

DORED_ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
DORED_BUILD="${DORED_BUILD:-$DORED_ROOT/build}"

log() { printf '[dored] %s\n' "$*" >&2; }

# Debian packages the build and the tests need; prometheus (for promtool) and ansible-core
# check the fleet outputs with the real tools.
DORED_APT_PACKAGES=(cmake g++ ninja-build libgtest-dev libbenchmark-dev clang libclang-rt-dev
    patchelf binutils util-linux prometheus ansible-core)

install_missing_packages() {
    local missing=()
    local pkg
    for pkg in "${DORED_APT_PACKAGES[@]}"; do
        dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed' ||
            missing+=("$pkg")
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    log "installing ${missing[*]}"
    if [ "$(id -u)" -ne 0 ]; then
        log "need root (or sudo) to install: ${missing[*]}"
        sudo apt-get update -qq && sudo DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}"
        return
    fi
    apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}" >/dev/null
}

setup_python() {
    local assignments
    assignments="$("$DORED_ROOT/tools/setup-python.sh")"
    eval "$assignments"
}

# The interpreter of a CPython version (3.N) that the package is tested on: Debian 12's own for
# 3.11, the toolchain's for 3.14, Debian unstable's (tools/setup-python.sh --version) otherwise.
# Call after setup_python. Prints its path; fails when it cannot be had.
python_of_version() {
    case $1 in
        3.14) printf '%s\n' "$DORED_BASE_PYTHON" ;;
        3.11) printf '%s\n' /usr/bin/python3 ;;
        *) (eval "$("$DORED_ROOT/tools/setup-python.sh" --version "$1")" &&
            printf '%s\n' "$DORED_BASE_PYTHON") ;;
    esac
}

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

configure_and_build() {
    cmake -S "$DORED_ROOT" -B "$DORED_BUILD" -G Ninja \
        -DPython_EXECUTABLE="$DORED_PYTHON" \
        -DDORED_BUILD_PYTHON=ON -DDORED_BUILD_TESTS=ON \
        -DDORED_BUILD_FREE_THREADED_VARIANT=ON "$@" >/dev/null
    cmake --build "$DORED_BUILD" >&2
}

# Everything a script needs before it runs anything of the project.
prepare() {
    install_missing_packages
    setup_python
    configure_and_build "$@"
    # The built tree: _dored, the dored package and its native half.
    export PYTHONPATH="$DORED_BUILD/python${DORED_PYTHONPATH:+:$DORED_PYTHONPATH}"
}

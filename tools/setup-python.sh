#!/usr/bin/env bash
# tools/setup-python.sh — choose or provision a CPython toolchain for Dored.
#
# Usage:
#   eval "$(tools/setup-python.sh)"                 # CPython 3.14, exports the variables below
#   eval "$(tools/setup-python.sh --version 3.13)"  # another CPython that Debian unstable carries
#   eval "$(tools/setup-python.sh --arch arm64 --version 3.11)"  # Debian's arm64 CPython, emulated
#   eval "$(tools/setup-python.sh --libc musl --version 3.11)"   # Debian's CPython built for musl
#   eval "$(tools/setup-python.sh --interpreter-only --version 3.13)"  # no tools venv
#   tools/setup-python.sh --refresh                 # rebuild the cache even if it looks fine
#
# Interpreter choice: $PYTHON if set (used as it is), else python3.Yt or python3.Y from PATH,
# else CPython 3.Y is provisioned from Debian's `unstable` suite (the package index publishes
# no CPython) into a folder of its own in the cache, outside the checkout:
#   ${DORED_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/dored-toolchain}/python3.Y/
# Every Python tool comes from the package index into a venv of that interpreter in the cache,
# at the versions pinned in pyproject.toml's `tools` dependency group.
#
# stdout carries only shell assignments (progress goes to stderr):
#   DORED_PYTHON            the tools venv's python: the interpreter, with the tools
#   DORED_BASE_PYTHON       the interpreter itself (what `python -m venv` starts from)
#   DORED_WHEELHOUSE        the build requirements as wheels, for offline isolated builds
#   DORED_PYBIND11_NEXT     a folder holding a pybind11 3.x (the build must refuse it)
#   DORED_ZIG_CACHE         zig's cache (its C++ runtime and glibc stubs, built once)
#   DORED_PYTHONPATH        extra sys.path entry, or empty
#   DORED_TOOLCHAIN_PREFIX  the provisioned prefix, or empty
#   DORED_CACHE             the cache; pip's cache (PIP_CACHE_DIR, unless set) is in it too
#
# --interpreter-only provisions the interpreter alone, for a run that needs no tools of its own
# (tools/matrix.sh's other versions): only DORED_BASE_PYTHON and DORED_TOOLCHAIN_PREFIX.
#
# --arch names a Debian architecture other than the machine's (arm64): Debian's own CPython of
# that architecture, from the machine's own Debian release when it carries python3.Y (Debian
# 12's 3.11), else from unstable, is unpacked into python3.Y-ARCH/prefix in the cache and run
# by qemu-user's emulator, unpacked alone from the machine's release's qemu-user-static into
# qemu-CPU/ in the cache. Installing that package would register the emulator with binfmt_misc
# for the whole machine (its dpkg trigger restarts systemd-binfmt); here nothing outside the
# cache changes. The prefix's usr/bin/qemu-python3.Y starts the emulator on the interpreter
# with the prefix as its root and keeps the name it was started by as argv[0], so venvs, their
# scripts and subprocesses of sys.executable work. Only DORED_BASE_PYTHON (that script),
# DORED_TOOLCHAIN_PREFIX and DORED_EMULATOR (the emulator) are printed: the tools run natively.
#
# --libc musl builds CPython for musl from Debian's own source package (the machine's release's
# where it has python3.Y, as Debian 12's 3.11, else unstable's) with Debian's musl-gcc, into
# python3.Y-musl/prefix in the cache: no musl CPython exists as a package. Only
# DORED_BASE_PYTHON and DORED_TOOLCHAIN_PREFIX are printed, as for --arch.
#
# apt does the packaging work with a private state in the cache: the archive is the one the
# machine's own apt configuration serves Debian from (`apt-get indextargets`), its Acquire
# settings (proxies, date checks) apply, and apt's resolver picks and downloads the packages.
# What stays here is what apt cannot do: unpack into the private prefix and make it run from
# there. The package index is pip's own configuration. A second run does no network work.
set -euo pipefail

# Bump when the recipe changes so that existing caches are rebuilt.
readonly RECIPE_VERSION=3

# What the machine already provides, so apt counts it as installed and fetches none of it:
# maintainer-script plumbing and data that `dpkg -x` never uses, and the C headers, which in
# <prefix>/usr/include would shadow the machine's own once that folder is on an include path.
readonly HOST_PROVIDED=(ca-certificates debconf libc-dev-bin libc6-dev libexpat1-dev
    linux-libc-dev openssl tzdata zlib1g-dev)

log() { printf 'setup-python: %s\n' "$*" >&2; }
die() {
    log "error: $*"
    exit 1
}

usage() { sed -n '2,/^set -euo/{/^set -euo/d;s/^# \{0,1\}//;p}' "$0" >&2; }

REFRESH=0
INTERPRETER_ONLY=0
VERSION=3.14
ARCH=''
LIBC=''
while (($#)); do
    case $1 in
        --refresh) REFRESH=1 ;;
        --interpreter-only) INTERPRETER_ONLY=1 ;;
        --libc)
            (($# > 1)) || die "--libc needs a C library: musl"
            LIBC=$2
            shift
            ;;
        --libc=*) LIBC=${1#--libc=} ;;
        --arch)
            (($# > 1)) || die "--arch needs a Debian architecture such as arm64"
            ARCH=$2
            shift
            ;;
        --arch=*) ARCH=${1#--arch=} ;;
        --version)
            (($# > 1)) || die "--version needs a value such as 3.13"
            VERSION=$2
            shift
            ;;
        --version=*) VERSION=${1#--version=} ;;
        -h | --help)
            usage
            exit 0
            ;;
        *)
            usage
            die "unknown argument: $1"
            ;;
    esac
    shift
done
[[ $VERSION =~ ^3\.[0-9]+$ ]] || die "--version takes a CPython version such as 3.14, not '$VERSION'"
NATIVE_ARCH=$(dpkg --print-architecture)
[[ -n $ARCH ]] || ARCH=$NATIVE_ARCH
[[ $ARCH =~ ^[a-z0-9]+$ ]] || die "--arch takes a Debian architecture such as arm64, not '$ARCH'"
[[ -z $LIBC || $LIBC == musl ]] || die "--libc takes musl, not '$LIBC'"
[[ -z $LIBC || $ARCH == "$NATIVE_ARCH" ]] || die "--libc builds for this machine's architecture only"
readonly VERSION REFRESH INTERPRETER_ONLY ARCH NATIVE_ARCH LIBC

# Never wait for a prompt: CI runs without a TTY or stdin.
exec </dev/null
export DEBIAN_FRONTEND=noninteractive

: "${HOME:=$(getent passwd "$(id -u)" | cut -d: -f6)}"
CACHE=${DORED_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/dored-toolchain}
[[ $CACHE == /* ]] || CACHE=$PWD/$CACHE
readonly CACHE
readonly APT_DIR=$CACHE/apt ZIG_CACHE=$CACHE/zig
# pip's downloads too, so that an emptied cache is a cold one.
export PIP_CACHE_DIR=${PIP_CACHE_DIR:-$CACHE/pip}
# One folder per version (and foreign architecture): the prefix, its tools venv, and the wheels
# built against it.
if [[ -n $LIBC ]]; then
    readonly HOME_DIR=$CACHE/python$VERSION-$LIBC
elif [[ $ARCH == "$NATIVE_ARCH" ]]; then
    readonly HOME_DIR=$CACHE/python$VERSION
else
    readonly HOME_DIR=$CACHE/python$VERSION-$ARCH
fi
readonly PREFIX=$HOME_DIR/prefix WHEELHOUSE=$HOME_DIR/wheelhouse
readonly PYBIND11_NEXT=$HOME_DIR/pybind11-next
readonly PY=$PREFIX/usr/bin/python$VERSION
ROOT=$(cd "$(dirname "$0")/.." && pwd)
readonly ROOT PYPROJECT=$ROOT/pyproject.toml

# ---------------------------------------------------------------- helpers

# POSIX single-quoting, so the output is safe for eval in any sh.
shquote() { printf "'%s'" "${1//\'/\'\\\'\'}"; }
emit() { printf 'export %s=%s\n' "$1" "$(shquote "$2")"; }

need_cmd() {
    local c
    for c in "$@"; do
        command -v "$c" >/dev/null 2>&1 || die "'$c' not found (needs a Debian-like system with apt)"
    done
}

# Warn when the cache sits in the checkout: it would be committed or cleaned.
check_cache_location() {
    local top
    top=$(git -C "$ROOT" rev-parse --show-toplevel 2>/dev/null) || return 0
    case "$(realpath -m "$CACHE")/" in
        "$(realpath -m "$top")/"*) log "warning: cache $CACHE is inside the checkout $top" ;;
    esac
}

# One provisioning at a time per cache (parallel CI jobs, two shells, tools/test.sh's background
# provisioning). Taken only to provision: a run that finds what it needs ready never waits for
# another that provisions something else.
LOCKED=0
take_lock() {
    ((LOCKED)) && return 0
    mkdir -p "$CACHE"
    exec 9>"$CACHE/.lock"
    if ! flock -n 9; then
        log "waiting for another run that holds $CACHE/.lock"
        flock -w 1800 9 || die "timed out waiting for $CACHE/.lock"
    fi
    LOCKED=1
}

# Whether the check ("$@") passes: asked again under the lock, so that a run that waited finds
# what the other run provisioned meanwhile. Fails with the lock held.
ready() {
    "$@" && return 0
    ((LOCKED)) && return 1
    take_lock
    "$@"
}

# Installs Debian packages on the machine itself: the tools this script runs. The machine's own
# lists may never have been fetched.
host_install() {
    [[ $(id -u) == 0 ]] || die "run tools/setup-python.sh as root: apt-get must install $*"
    apt-get -q -o DPkg::Lock::Timeout=600 update >&2 &&
        apt-get -q -y -o DPkg::Lock::Timeout=600 install "$@" >&2
}

# Stamps record what a folder was built from; a matching stamp means no network work.
stamp_ok() { [[ $REFRESH == 0 && -f $1/.dored-stamp && $(cat "$1/.dored-stamp") == "$2" ]]; }

# -------------------------------------------------------- interpreter choice

# Absolute path of a command or path, without resolving symlinks (a venv's python is a
# symlink whose location matters).
abs_cmd() {
    local p=$1
    if [[ $p == */* ]]; then
        [[ -x $p ]] || return 1
        [[ $p == /* ]] || p=$PWD/$p
        printf '%s' "$p"
    else
        command -v -- "$p" 2>/dev/null | grep '^/' || return 1
    fi
}

runs() { "$1" -c 'import sys, sysconfig' >/dev/null 2>&1; }

# True for an interpreter this script provisioned (found on PATH or in $PYTHON after an
# earlier eval): it is handled as the provisioned one. Only the folder is resolved: a venv's
# python is a symlink to ours, yet the user's own.
is_ours() {
    local dir
    dir=$(realpath -m "$(dirname "$1")")
    [[ $dir/ == "$(realpath -m "$CACHE")"/python3.*/* ]]
}

# Prints the user's interpreter, or nothing if CPython must be provisioned.
user_python() {
    local c p
    if [[ -n ${PYTHON:-} ]]; then
        p=$(abs_cmd "$PYTHON") || die "PYTHON=$PYTHON is not an executable"
        is_ours "$p" && return 0
        runs "$p" || die "PYTHON=$PYTHON does not run"
        printf '%s' "$p"
        return
    fi
    for c in "python${VERSION}t" "python$VERSION"; do
        p=$(abs_cmd "$c") || continue
        is_ours "$p" && continue
        if runs "$p"; then
            printf '%s' "$p"
            return
        fi
        log "ignoring $p: it does not run"
    done
}

# ------------------------------------------------------------ private apt

# The archive the machine's apt fetches Debian from, as apt itself reports it; without the
# machine's Release files (never updated), the first archive of its sources.
debian_archive() {
    local uri
    # shellcheck disable=SC2016 # apt's own $(FIELD) syntax
    uri=$(apt-get indextargets --format '$(REPO_URI)' 'Identifier: Packages' 'Label: Debian' |
        head -n 1)
    # shellcheck disable=SC2016 # apt's own $(FIELD) syntax
    [[ -n $uri ]] || uri=$(apt-get indextargets --no-release-info --format '$(REPO_URI)' \
        'Identifier: Packages' 'Target-Of: deb' | head -n 1)
    [[ -n $uri ]] || die "the machine's apt sources name no Debian archive"
    printf '%s' "$uri"
}

# A suite of that archive (unstable, or the machine's own release by its code name), as deb822
# sources of the given types (deb: the packages, deb-src: their sources).
suite_sources() {
    printf 'Types: %s\nURIs: %s\nSuites: %s\nComponents: main\n' "${3:-deb}" "$1" "$2"
}

# The machine's own Debian sources (its release, updates and security), as apt reports them;
# without the machine's Release files, every deb source it names.
machine_sources() {
    local targets label
    # shellcheck disable=SC2016 # apt's own $(FIELD) syntax
    targets=$(for label in Debian Debian-Security; do
        apt-get indextargets --format '$(REPO_URI) $(RELEASE)' 'Identifier: Packages' \
            'Component: main' "Label: $label"
    done | sort -u)
    # shellcheck disable=SC2016 # apt's own $(FIELD) syntax
    [[ -n $targets ]] || targets=$(apt-get indextargets --no-release-info \
        --format '$(REPO_URI) $(RELEASE)' 'Identifier: Packages' 'Target-Of: deb' | sort -u)
    [[ -n $targets ]] || die "the machine's apt sources name no Debian archive"
    # shellcheck disable=SC2086 # one URI and one suite per line, neither with blanks
    printf 'Types: deb\nURIs: %s\nSuites: %s\nComponents: main\n\n' $targets
}

# A private apt for a Debian architecture over the given deb822 sources: its own lists, caches
# and status; the machine's Acquire settings; none of the machine's hooks.
write_apt_conf() {
    local arch=$1 sources=$2
    [[ $CACHE != *'"'* ]] || die "cache path must not contain '\"': $CACHE"
    rm -rf "$APT_DIR"
    mkdir -p "$APT_DIR"/{empty,sources,state/lists/partial,cache/archives/partial,log}
    printf '%s\n' "$sources" >"$APT_DIR/sources/dored.sources"
    : >"$APT_DIR/status"
    {
        env -u APT_CONFIG apt-config dump | grep '^Acquire::' |
            grep -v -e '^Acquire::IndexTargets' -e '^Acquire::Languages' || true
        cat <<EOF
Acquire::Languages { "none"; };
Dir::Etc::Main "/dev/null";
Dir::Etc::Parts "$APT_DIR/empty";
Dir::Etc::SourceList "/dev/null";
Dir::Etc::SourceParts "$APT_DIR/sources";
Dir::Etc::Preferences "/dev/null";
Dir::Etc::PreferencesParts "$APT_DIR/empty";
Dir::State "$APT_DIR/state";
Dir::State::status "$APT_DIR/status";
Dir::Cache "$APT_DIR/cache";
Dir::Log "$APT_DIR/log";
APT::Architecture "$arch";
APT::Architectures { "$arch"; };
APT::Install-Recommends "false";
APT::Sandbox::User "$(id -un)";
EOF
    } >"$APT_DIR/apt.conf"
}

papt() { APT_CONFIG=$APT_DIR/apt.conf "$@"; }

# The private apt of an architecture over some sources, with their lists fetched.
private_apt() {
    local arch=$1 sources=$2 what=$3
    log "$what for $arch (private apt state in $APT_DIR)"
    write_apt_conf "$arch" "$sources"
    papt apt-get -q --error-on=any update >&2 || die "apt-get update failed for $what"
}

# Downloads the packages and what they need into the private cache. What the machine provides is
# held at the archive's own versions, so that apt neither fetches nor replaces it.
download_packages() {
    papt apt-cache show --no-all-versions "${HOST_PROVIDED[@]}" |
        grep -E '^(Package|Version|Architecture|Multi-Arch|Provides):|^$' |
        sed '/^Package:/a Status: hold ok installed' >"$APT_DIR/status"
    papt apt-get -q -y --download-only install "$@" >&2
}

# Lists the packages in the prefix, downloaded by apt into its private cache.
fetch_packages() {
    local archive
    archive=$(debian_archive)
    if [[ $ARCH == "$NATIVE_ARCH" ]]; then
        private_apt "$ARCH" "$(suite_sources "$archive" unstable)" "Debian archive $archive, suite unstable"
        download_packages "python$VERSION-dev" "python$VERSION-venv" ||
            die "apt cannot provide CPython $VERSION from unstable"
        return
    fi
    # Debian's own interpreter where the machine's release has that version, as the machine's
    # own python3.Y is; unstable's otherwise. Nothing is built with it, so no headers.
    private_apt "$ARCH" "$(machine_sources)" "the machine's own Debian sources"
    if ! papt apt-cache show --no-all-versions "python$VERSION" >/dev/null 2>&1; then
        private_apt "$ARCH" "$(suite_sources "$archive" unstable)" "Debian archive $archive, suite unstable"
    fi
    download_packages "python$VERSION" || die "apt cannot provide CPython $VERSION for $ARCH"
}

# ---------------------------------------------- the prefix apt cannot make

# Make the prefix self-contained: its ELF executables load with the prefix's own (newer) glibc
# loader and find the prefix's libraries first. DT_RPATH (not RUNPATH) is inherited by every
# library and dlopen()ed extension the executable loads, so only executables need patching.
# Absolute paths keep sys.executable, subprocesses, venv symlinks and LD_PRELOAD working.
patch_prefix() {
    local ld libc libdir rpath f
    libc=$(find "$PREFIX/usr/lib" "$PREFIX/lib" -name libc.so.6 -print -quit 2>/dev/null)
    [[ -n $libc ]] || die "libc.so.6 not found in $PREFIX"
    libdir=$(dirname "$libc")
    ld=$(find "$libdir" "$PREFIX/usr/lib64" -maxdepth 1 -name 'ld-linux*.so.*' -type f -print -quit 2>/dev/null)
    [[ -n $ld ]] || die "the dynamic loader was not found in $PREFIX"
    rpath=$libdir:$PREFIX/lib/${libdir##*/}
    for f in "$PREFIX"/usr/bin/*; do
        [[ -f $f && ! -L $f ]] || continue
        patchelf --print-interpreter "$f" >/dev/null 2>&1 || continue # not a dynamic ELF
        patchelf --set-interpreter "$ld" --force-rpath --set-rpath "$rpath" "$f"
        log "patched ${f#"$PREFIX"/}: loader ${ld#"$PREFIX"/}"
    done
}

# Debian's pyconfig.h only #includes <TRIPLET/python3.Y/pyconfig.h>, which needs
# <prefix>/usr/include on the include path. Replace it with the real one so that tools that
# only know sysconfig's include dir (CMake's FindPython, scikit-build-core) work too.
flatten_pyconfig() {
    local inc real
    inc=$("$PY" -c 'import sysconfig; print(sysconfig.get_paths()["include"])') ||
        die "the provisioned interpreter does not start"
    real=$(find "$PREFIX/usr/include" -mindepth 3 -maxdepth 3 -path "*/${inc##*/}/pyconfig.h" ! -path "$inc/*" -print -quit)
    [[ -n $real && -f $inc/pyconfig.h ]] || return 0
    grep -q '^#define' "$inc/pyconfig.h" && return 0 # already flat
    mv "$inc/pyconfig.h" "$inc/pyconfig.h.debian-multiarch"
    cp "$real" "$inc/pyconfig.h"
}

# Debian's build points ensurepip (python -m venv with pip) at the machine's
# /usr/share/python-wheels, whose pip may not run on this version; use the prefix's wheels.
fix_wheel_dir() {
    local f
    for f in "$PREFIX/usr/lib/python$VERSION"/_sysconfigdata_*.py \
        "$PREFIX/usr/lib/python$VERSION"/_sysconfig_vars_*.json; do
        [[ -f $f ]] || continue
        sed -i "s|\(['\"]WHEEL_PKG_DIR['\"]: *['\"]\)/usr/|\1$PREFIX/usr/|" "$f"
    done
}

# Console scripts (pydoc, pdb, ...) say #!/usr/bin/python3.Y: the machine's.
fix_shebangs() {
    local f first
    for f in "$PREFIX"/usr/bin/*; do
        [[ -f $f && ! -L $f ]] || continue
        IFS= read -r first <"$f" || continue
        [[ $first =~ ^\#\!\ ?/usr/bin/python3(\.[0-9]+)?(\ .*)?$ ]] || continue
        sed -i "1s|.*|#!$PY${BASH_REMATCH[2]}|" "$f"
    done
}

# dpkg -x runs no postinst, so nothing is byte-compiled; without .pyc files every start
# (pytest!) recompiles, and PYTHONDONTWRITEBYTECODE=1 in CI keeps it so. Compile once here, with
# the given interpreter of the same version (bytecode is the same on every architecture).
byte_compile() {
    log "byte-compiling the prefix with $1"
    "$1" -m compileall -q -j0 -x '/(test|tests|idlelib|lib2to3)/' \
        "$PREFIX/usr/lib/python$VERSION" "$PREFIX/usr/lib/python3/dist-packages" >/dev/null 2>&1 ||
        log "warning: some files did not byte-compile (harmless)"
}

# The modules the project needs of an interpreter; ensurepip only where venvs get pip.
readonly NEEDED_MODULES=(ssl ctypes sqlite3 venv json zlib lzma bz2 decimal hashlib)

# Fails unless the interpreter (default: the prefix's) and the modules the project needs work.
check_interp() {
    local py=${1:-$PY} modules=("${NEEDED_MODULES[@]}")
    [[ $ARCH != "$NATIVE_ARCH" ]] || modules+=(ensurepip)
    (($# < 2)) || modules=("${@:2}")
    "$py" - "$VERSION" "${modules[@]}" >&2 <<'EOF'
import importlib, sys
assert "%d.%d" % sys.version_info[:2] == sys.argv[1], sys.version
for name in sys.argv[2:]:
    importlib.import_module(name)
EOF
}

# Unpacks the downloaded packages into the prefix and lists them there.
extract_packages() {
    local deb
    mkdir -p "$PREFIX"
    for deb in "$APT_DIR"/cache/archives/*.deb; do
        dpkg-deb -x "$deb" "$PREFIX" || die "cannot extract $deb"
        # shellcheck disable=SC2016 # dpkg-deb's own ${Field} syntax
        dpkg-deb --show --showformat='${Package} ${Version} ${Architecture}\n' "$deb" >>"$PREFIX/.packages"
    done
    log "extracted $(wc -l <"$PREFIX/.packages") packages into $PREFIX"
    # The lists and the .debs are only needed while provisioning.
    rm -rf "$APT_DIR"
}

interpreter_ok() { stamp_ok "$PREFIX" "$1" && check_interp 2>/dev/null; }

provision_interpreter() {
    local spec="recipe=$RECIPE_VERSION prefix=$PREFIX host-provided=${HOST_PROVIDED[*]}"
    if ready interpreter_ok "$spec"; then
        log "using cached CPython $VERSION in $PREFIX"
        return
    fi
    need_cmd apt-get apt-cache apt-config dpkg dpkg-deb
    command -v patchelf >/dev/null || host_install patchelf ||
        die "patchelf is missing and cannot be installed (apt-get install patchelf)"
    rm -rf "$PREFIX"
    fetch_packages
    extract_packages
    patch_prefix
    flatten_pyconfig
    fix_wheel_dir
    fix_shebangs
    byte_compile "$PY"
    check_interp || die "the provisioned interpreter lacks modules (see above)"
    printf '%s\n' "$spec" >"$PREFIX/.dored-stamp"
    log "CPython $VERSION ready: $PY"
}

# ---------------------------------------------- another architecture, emulated

# qemu-user's name for the architecture's CPU.
qemu_cpu() {
    case $ARCH in
        amd64) echo x86_64 ;;
        arm64) echo aarch64 ;;
        armel | armhf) echo arm ;;
        ppc64el) echo ppc64le ;;
        *) echo "$ARCH" ;;
    esac
}
QEMU_CPU=$(qemu_cpu)
readonly QEMU_CPU QEMU_DIR=$CACHE/qemu-$QEMU_CPU
readonly EMULATOR=$QEMU_DIR/qemu-$QEMU_CPU-static
# The CPU the emulator shows: the oldest core of its architecture that Debian and the wheels
# still run on (ARMv8.0, the Raspberry Pi 4's), so that a newer instruction fails the tests. It
# is also the fastest to emulate: the emulator's default CPU has pointer authentication, which
# Debian's newest packages use and which makes them run five times slower.
emulated_cpu() {
    case $ARCH in
        arm64) echo cortex-a72 ;;
        *) echo max ;;
    esac
}
# Starts the prefix's interpreter under the emulator. Kept in the prefix's usr/bin, so that the
# interpreter finds its standard library beside it, as it would at /usr/bin.
readonly EMULATED=$PREFIX/usr/bin/qemu-python$VERSION

# The emulator alone, from the machine's own release's qemu-user-static (see the top: the
# package itself would register it with binfmt_misc).
emulator_ok() { stamp_ok "$QEMU_DIR" "$1" && "$EMULATOR" --version >/dev/null 2>&1; }

provision_emulator() {
    local spec="recipe=$RECIPE_VERSION qemu-user-static ${EMULATOR##*/}" debs
    if ready emulator_ok "$spec"; then
        log "using cached ${EMULATOR##*/} in $QEMU_DIR"
        return
    fi
    need_cmd apt-get apt-cache apt-config dpkg dpkg-deb tar
    rm -rf "$QEMU_DIR"
    private_apt "$NATIVE_ARCH" "$(machine_sources)" "the machine's own Debian sources"
    mkdir -p "$APT_DIR/download" "$QEMU_DIR"
    (cd "$APT_DIR/download" && papt apt-get -q download qemu-user-static >&2) ||
        die "apt cannot provide qemu-user-static"
    debs=("$APT_DIR"/download/*.deb)
    dpkg-deb --fsys-tarfile "${debs[0]}" | tar -xO "./usr/bin/${EMULATOR##*/}" >"$EMULATOR.part" ||
        die "${debs[0]} holds no ${EMULATOR##*/}"
    chmod 755 "$EMULATOR.part"
    mv "$EMULATOR.part" "$EMULATOR"
    # shellcheck disable=SC2016 # dpkg-deb's own ${Field} syntax
    dpkg-deb --show --showformat='${Package} ${Version} ${Architecture}\n' "${debs[0]}" >"$QEMU_DIR/.packages"
    rm -rf "$APT_DIR"
    printf '%s\n' "$spec" >"$QEMU_DIR/.dored-stamp"
    log "emulator ready: $("$EMULATOR" --version | head -n 1)"
}

# An interpreter of this version that runs natively, to byte-compile the emulated one's prefix
# with (1.5 s instead of 100 s under the emulator); the emulated one itself when there is none.
native_python() {
    local p
    for p in "$(abs_cmd "python$VERSION" || true)" "$CACHE/python$VERSION/prefix/usr/bin/python$VERSION"; do
        if [[ -n $p ]] && runs "$p"; then
            printf '%s' "$p"
            return
        fi
    done
    printf '%s' "$EMULATED"
}

emulated_ok() { stamp_ok "$PREFIX" "$1" && check_interp "$EMULATED" 2>/dev/null; }

provision_emulated() {
    local cpu spec dir
    cpu=$(emulated_cpu)
    spec="recipe=$RECIPE_VERSION prefix=$PREFIX emulator=$EMULATOR cpu=$cpu host-provided=${HOST_PROVIDED[*]}"
    if ready emulated_ok "$spec"; then
        log "using cached CPython $VERSION for $ARCH in $PREFIX"
        return
    fi
    need_cmd apt-get apt-cache apt-config dpkg dpkg-deb
    rm -rf "$PREFIX"
    fetch_packages
    extract_packages
    # Packages of a merged-/usr release put the loader in usr/lib only.
    for dir in bin lib sbin; do
        [[ -e $PREFIX/$dir || ! -d $PREFIX/usr/$dir ]] || ln -s "usr/$dir" "$PREFIX/$dir"
    done
    # shellcheck disable=SC2016 # "$0" and "$@" belong to the script written here
    printf '#!/bin/sh\n# CPython %s for %s under qemu-user (tools/setup-python.sh --arch).\nexec %s -cpu %s -L %s -0 "$0" %s "$@"\n' \
        "$VERSION" "$ARCH" "$(shquote "$EMULATOR")" "$cpu" "$(shquote "$PREFIX")" "$(shquote "$PY")" >"$EMULATED"
    chmod 755 "$EMULATED"
    byte_compile "$(native_python)"
    check_interp "$EMULATED" || die "the emulated interpreter lacks modules (see above)"
    "$EMULATED" -c 'import platform; assert platform.machine() == "'"$QEMU_CPU"'", platform.machine()' ||
        die "$EMULATED does not run as $QEMU_CPU"
    printf '%s\n' "$spec" >"$PREFIX/.dored-stamp"
    log "CPython $VERSION for $ARCH ready: $EMULATED"
}

# ------------------------------------------------ another C library, built here

# Neither Debian nor the package index has a CPython for musl: --libc musl builds Debian's own
# (its source package, its patches applied) with Debian's musl-gcc, into python3.Y-musl/prefix in
# the cache, once. zlib is built for musl beside it, since pip unpacks wheels with it. Modules
# that need other libraries (ssl, ctypes, sqlite3, lzma, ...) are left out: this interpreter
# installs wheels offline and runs the package's tests. It runs with the machine's musl loader.
# What pip and pytest need of it:
readonly MUSL_MODULES=(venv json zlib binascii hashlib pyexpat)
# The shared machines run other builds too.
readonly BUILD_JOBS=2

# The machine's GNU triplet with musl for its C library: x86_64-linux-musl. Debian's musl-tools
# names its compiler driver after it.
musl_triplet() {
    local gnu
    gnu=$(gcc -dumpmachine) || die "gcc is missing"
    printf '%s-musl' "${gnu%-gnu}"
}

# Runs a build step quietly; on failure shows the end of its log.
build_step() {
    local what=$1 logfile=$2
    shift 2
    log "$what"
    "$@" >>"$logfile" 2>&1 || {
        tail -n 40 "$logfile" >&2
        die "$what failed (the whole log: $logfile)"
    }
}

# Downloads and unpacks the source packages into the current folder: from the machine's own
# Debian release where it has python3.Y (Debian 12's 3.11), else from unstable. The release
# itself, not its updates: a point release's sources are in every mirror.
fetch_sources() {
    local archive release
    archive=$(debian_archive)
    # shellcheck disable=SC2016 # os-release's own variable, in the shell that reads it
    release=$(env -i sh -c '. /etc/os-release && printf %s "${VERSION_CODENAME:-}"')
    [[ -n $release ]] || die "/etc/os-release names no release code name"
    private_apt "$NATIVE_ARCH" "$(suite_sources "$archive" "$release" deb-src)" \
        "Debian archive $archive, suite $release"
    if [[ -z $(papt apt-cache showsrc --only-source "python$VERSION" 2>/dev/null) ]]; then
        private_apt "$NATIVE_ARCH" "$(suite_sources "$archive" unstable deb-src)" \
            "Debian archive $archive, suite unstable"
    fi
    build_step "the sources of $*" "$PWD/fetch.log" papt apt-get -q source "$@"
    rm -rf "$APT_DIR"
}

# zlib's source folder, built static with the compiler into the prefix.
make_zlib() (
    cd "$1" && CC=$2 CFLAGS="-O2 -fPIC" ./configure --static --prefix="$3" &&
        make -j"$BUILD_JOBS" && make install
)

# CPython's source folder, configured for the prefix with the compiler and zlib's prefix.
configure_python() (
    cd "$1" && ./configure CC="$2" CPPFLAGS="-I$3/include" LDFLAGS="-L$3/lib" \
        --prefix="$PREFIX/usr" --with-ensurepip=no --disable-test-modules
)

built_ok() { stamp_ok "$PREFIX" "$1" && check_interp "$PY" "${MUSL_MODULES[@]}" 2>/dev/null; }

provision_built() {
    local triplet spec build cc zlib src f
    triplet=$(musl_triplet)
    spec="recipe=$RECIPE_VERSION prefix=$PREFIX libc=$triplet"
    if ready built_ok "$spec"; then
        log "using cached CPython $VERSION for $LIBC in $PREFIX"
        return
    fi
    need_cmd apt-get apt-cache apt-config dpkg-source make
    command -v "$triplet-gcc" >/dev/null || host_install musl-tools ||
        die "musl-gcc is missing and cannot be installed (apt-get install musl-tools)"
    build=$HOME_DIR/build
    rm -rf "$PREFIX" "$build"
    mkdir -p "$build/src" "$build/bin" "$PREFIX"
    (cd "$build/src" && fetch_sources "python$VERSION" zlib)
    for f in "$build"/src/*.dsc; do
        f=${f##*/}
        f=${f%.dsc}
        printf '%s %s source\n' "${f%%_*}" "${f#*_}" >>"$PREFIX/.packages"
    done

    # CPython's configure asks the compiler for its multiarch and stops when that is not the
    # platform it finds in the C library's headers; musl-gcc, being the machine's gcc, answers
    # for glibc. Debian's patches take the multiarch from DEB_HOST_MULTIARCH.
    cc=$build/bin/$triplet-cc
    # shellcheck disable=SC2016 # "$*" and "$@" belong to the script written here
    printf '#!/bin/sh\ncase " $* " in *" -print-multiarch "* | *" --print-multiarch "*) echo %s && exit 0 ;; esac\nexec %s "$@"\n' \
        "$triplet" "$triplet-gcc" >"$cc"
    chmod 755 "$cc"
    export DEB_HOST_MULTIARCH=$triplet

    zlib=$build/zlib
    src=("$build"/src/zlib-*/)
    build_step "zlib for $LIBC" "$build/zlib.log" make_zlib "${src[0]}" "$cc" "$zlib"
    src=("$build"/src/python"$VERSION"-*/)
    # The XML modules go into the interpreter, as in Debian's own build: its fixes to pyexpat
    # use the core's internal API, which a module built apart may not include.
    printf 'pyexpat pyexpat.c\n_elementtree _elementtree.c\n' >"${src[0]}/Modules/Setup.local"
    build_step "CPython $VERSION for $LIBC: configure" "$build/python.log" \
        configure_python "${src[0]}" "$cc" "$zlib"
    build_step "CPython $VERSION for $LIBC: make (a few minutes)" "$build/python.log" \
        make -C "${src[0]}" -j"$BUILD_JOBS"
    build_step "CPython $VERSION for $LIBC: install" "$build/python.log" make -C "${src[0]}" install
    check_interp "$PY" "${MUSL_MODULES[@]}" ||
        die "the interpreter built for $LIBC lacks modules (see above)"
    rm -rf "$build"
    printf '%s\n' "$spec" >"$PREFIX/.dored-stamp"
    log "CPython $VERSION for $LIBC ready: $PY"
}

# ------------------------------------------------------- tools from the index

# The pins: pyproject.toml's dependency groups, as text (a change re-provisions).
pins() {
    "$1" - "$PYPROJECT" <<'EOF'
import sys, tomllib
with open(sys.argv[1], "rb") as f:
    groups = tomllib.load(f)["dependency-groups"]
for name in ("tools", "pybind11-next"):
    print(name, *groups[name])
EOF
}

# A venv of the interpreter with the pinned tools; the build requirements as wheels (isolated
# builds then run offline); a pybind11 3.x kept apart.
tools_ok() { stamp_ok "$1" "$2" && [[ -x $1/bin/python ]]; }

provision_tools() {
    local base=$1 venv=$2 spec py
    py=$venv/bin/python
    spec="recipe=$RECIPE_VERSION base=$base $("$base" -c 'import sys; print(sys.version.split()[0])') $(pins "$base" | tr '\n' ' ')"
    if ready tools_ok "$venv" "$spec"; then
        log "using cached tools in $venv"
        return
    fi
    rm -rf "$venv" "$WHEELHOUSE" "$PYBIND11_NEXT"
    log "creating the tools venv $venv"
    "$base" -m venv "$venv" >&2 || die "cannot create a venv with $base"
    export PIP_DISABLE_PIP_VERSION_CHECK=1
    "$py" -m pip install -q --upgrade pip >&2 || die "cannot update pip in $venv"
    log "installing the tools pinned in pyproject.toml's dependency group 'tools'"
    "$py" -m pip install -q --group "$PYPROJECT:tools" >&2 || die "cannot install the tools"
    # The isolated builds' requirements, at the pinned versions.
    local reqs
    reqs=$("$py" -c 'from importlib.metadata import version as v
print(*(n + "==" + v(n) for n in ("scikit-build-core", "pybind11")))')
    # shellcheck disable=SC2086 # two words on purpose
    "$py" -m pip download -q --only-binary :all: -d "$WHEELHOUSE" $reqs >&2 ||
        die "cannot fetch the build requirements"
    "$py" -m pip install -q --no-deps --target "$PYBIND11_NEXT" --group "$PYPROJECT:pybind11-next" >&2 ||
        die "cannot fetch pybind11 3.x"
    "$py" -m pip check >&2 || die "the tools venv is inconsistent"
    printf '%s\n' "$spec" >"$venv/.dored-stamp"
    log "tools ready: $("$py" -m pip freeze --exclude pip | paste -sd' ')"
}

# ------------------------------------------------------------------- main

main() {
    local base prefix='' venv

    check_cache_location
    if [[ -n $LIBC ]]; then
        provision_built
        emit DORED_BASE_PYTHON "$PY"
        emit DORED_TOOLCHAIN_PREFIX "$PREFIX"
        return
    fi
    if [[ $ARCH != "$NATIVE_ARCH" ]]; then
        provision_emulator
        provision_emulated
        emit DORED_BASE_PYTHON "$EMULATED"
        emit DORED_TOOLCHAIN_PREFIX "$PREFIX"
        emit DORED_EMULATOR "$EMULATOR"
        return
    fi
    base=$(user_python)
    if [[ -n $base ]]; then
        log "using the user's interpreter $base"
        venv=$HOME_DIR/tools-$(printf '%s' "$base" | sha256sum | cut -c1-12)
    else
        log "no python$VERSION of the user's (PYTHON unset, none on PATH): the provisioned one"
        provision_interpreter
        base=$PY
        prefix=$PREFIX
        venv=$HOME_DIR/tools
    fi
    if ((INTERPRETER_ONLY)); then
        emit DORED_BASE_PYTHON "$base"
        emit DORED_TOOLCHAIN_PREFIX "$prefix"
        return
    fi
    provision_tools "$base" "$venv"

    emit DORED_PYTHON "$venv/bin/python"
    emit DORED_BASE_PYTHON "$base"
    emit DORED_WHEELHOUSE "$WHEELHOUSE"
    emit DORED_PYBIND11_NEXT "$PYBIND11_NEXT"
    emit DORED_ZIG_CACHE "$ZIG_CACHE"
    emit DORED_PYTHONPATH ""
    emit DORED_TOOLCHAIN_PREFIX "$prefix"
    emit DORED_CACHE "$CACHE"
    emit PIP_CACHE_DIR "$PIP_CACHE_DIR"
}

main

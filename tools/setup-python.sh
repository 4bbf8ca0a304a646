#!/usr/bin/env bash
# tools/setup-python.sh — choose or provision the CPython 3.14 toolchain for Dored.
#
# Usage:
#   eval "$(tools/setup-python.sh)"        # sets and exports the variables below
#   tools/setup-python.sh --refresh         # rebuild the cache even if it looks fine
#
# Interpreter choice: $PYTHON if set (used as it is), else python3.14t or
# python3.14 from PATH, else CPython 3.14 is provisioned from Debian's
# `unstable` suite (no CPython 3.14 is published on the Python package index)
# into a cache folder outside the checkout:
#   ${DORED_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/dored-toolchain}
# Every Python tool (pytest, pybind11, scikit-build-core, build, twine,
# auditwheel with patchelf, mypy, basedpyright, psutil, ziglang) comes from the package
# index into a venv of that interpreter in the cache, at the versions pinned
# in pyproject.toml's `tools` dependency group.
#
# stdout carries only shell assignments (progress goes to stderr):
#   DORED_PYTHON            the tools venv's python: the interpreter, with the tools
#   DORED_BASE_PYTHON       the interpreter itself (what `python -m venv` starts from)
#   DORED_WHEELHOUSE        the build requirements as wheels, for offline isolated builds
#   DORED_PYBIND11_NEXT     a folder holding a pybind11 3.x (the build must refuse it)
#   DORED_ZIG_CACHE         zig's cache (its C++ runtime and glibc stubs, built once)
#   DORED_PYTHONPATH        extra sys.path entry, or empty
#   DORED_TOOLCHAIN_PREFIX  the provisioned prefix, or empty
#
# Debian archive address: taken at run time from the machine's apt sources
# (or $DORED_DEBIAN_MIRROR). Only the private apt state in the cache is
# updated; the machine's apt is used only to install patchelf if missing.
# The package index is pip's own configuration (pip.conf, PIP_INDEX_URL).
# A second run with the same pins does no network work.
set -euo pipefail

# Bump when the recipe changes so that existing caches are rebuilt.
readonly RECIPE_VERSION=2

# The interpreter, its headers and venv with its bundled pip. Their Depends
# are followed (see SKIP_RE).
readonly INTERP_ROOTS=(
    python3.14 python3.14-minimal libpython3.14-minimal libpython3.14-stdlib
    libpython3.14 libpython3.14-dev python3.14-dev python3.14-venv
)

# Dependencies not followed. The default-Python metapackages and other
# Python versions (we want 3.14 only); debconf/dpkg/perl plumbing that
# only maintainer scripts use (dpkg -x runs none); data that the machine
# already has (tzdata, CA certificates); and every other -dev package:
# glibc/zlib/expat headers in <prefix>/usr/include would shadow the
# machine's own headers once that dir is on the include path.
readonly SKIP_RE='^(python3|python3-minimal|python3-dev|libpython3-stdlib|libpython3-dev|(lib)?python3\.([0-9]|1[0-35-9])(-.*)?|debconf|debconf-.*|cdebconf|libdebian-installer.*|libnewt.*|libslang2|libtextwrap1|perl-base|dpkg|tzdata|ca-certificates|openssl|libc-dev-bin|.*-dev)$'

log() { printf 'setup-python: %s\n' "$*" >&2; }
die() { log "error: $*"; exit 1; }

usage() { sed -n '2,/^set -euo/{/^set -euo/d;s/^# \{0,1\}//;p}' "$0" >&2; }

REFRESH=0
for arg in "$@"; do
    case $arg in
        --refresh) REFRESH=1 ;;
        -h|--help) usage; exit 0 ;;
        *) usage; die "unknown argument: $arg" ;;
    esac
done

# Never wait for a prompt: CI runs without a TTY or stdin.
exec </dev/null
export DEBIAN_FRONTEND=noninteractive

: "${HOME:=$(getent passwd "$(id -u)" | cut -d: -f6)}"
CACHE=${DORED_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/dored-toolchain}
[[ $CACHE == /* ]] || CACHE=$PWD/$CACHE
readonly CACHE
readonly APT_DIR=$CACHE/apt DEBS_DIR=$CACHE/debs
# Apart from the older layout (prefix/, extras/), so that both can share one cache.
readonly PREFIX=$CACHE/cpython WHEELHOUSE=$CACHE/wheelhouse
readonly PYBIND11_NEXT=$CACHE/pybind11-next ZIG_CACHE=$CACHE/zig
readonly ROOT=$(cd "$(dirname "$0")/.." && pwd)
readonly PYPROJECT=$ROOT/pyproject.toml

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
    top=$(git -C "$(dirname "$0")" rev-parse --show-toplevel 2>/dev/null) || return 0
    case "$(realpath -m "$CACHE")/" in
        "$(realpath -m "$top")/"*) log "warning: cache $CACHE is inside the checkout $top" ;;
    esac
}

# One provisioning at a time per cache (parallel CI jobs, two shells).
take_lock() {
    mkdir -p "$CACHE"
    exec 9>"$CACHE/.lock"
    if ! flock -n 9; then
        log "waiting for another run that holds $CACHE/.lock"
        flock -w 1800 9 || die "timed out waiting for $CACHE/.lock"
    fi
}

# -------------------------------------------------------- interpreter choice

# Absolute path of a command or path, without resolving symlinks (a venv's
# python is a symlink whose location matters).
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

# True for the interpreter this script provisions (e.g. found on PATH or in
# $PYTHON after an earlier eval): it is handled as the provisioned one. Only
# the folder is resolved: a venv's python is a symlink to ours, yet the
# user's own.
is_ours() {
    local dir
    dir=$(realpath -m "$(dirname "$1")")
    [[ $dir/ == "$(realpath -m "$PREFIX")"/* || $dir/ == "$(realpath -m "$CACHE")"/tools*/* ]]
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
    for c in python3.14t python3.14; do
        p=$(abs_cmd "$c") || continue
        is_ours "$p" && continue
        if runs "$p"; then printf '%s' "$p"; return; fi
        log "ignoring $p: it does not run"
    done
}

# ------------------------------------------------------ private apt config

# The archive URI serving the machine's main Debian suite (not -security,
# -updates or -backports), from deb822 .sources files or classic lists.
debian_mirror() {
    if [[ -n ${DORED_DEBIAN_MIRROR:-} ]]; then
        printf '%s' "${DORED_DEBIAN_MIRROR%/}"
        return
    fi
    local suites='^(sid|unstable|testing|stable|oldstable|buster|bullseye|bookworm|trixie|forky|duke)$'
    local f uri
    for f in /etc/apt/sources.list.d/*.sources; do
        [[ -r $f ]] || continue
        uri=$(awk -v suites="$suites" '
            BEGIN { RS = ""; FS = "\n" }
            {
                types = uris = suite = ""; enabled = "yes"; key = ""
                for (i = 1; i <= NF; i++) {
                    line = $i
                    if (line ~ /^#/) continue
                    if (line ~ /^[ \t]/) { val = line }          # continuation line
                    else { key = tolower(line); sub(/:.*/, "", key); val = line; sub(/^[^:]*:/, "", val) }
                    if (key == "types")   types = types " " val
                    if (key == "uris")    uris = uris " " val
                    if (key == "suites")  suite = suite " " val
                    if (key == "enabled") enabled = tolower(val)
                }
                if (enabled ~ /no/ || types !~ /(^|[ \t])deb([ \t]|$)/) next
                n = split(suite, s, /[ \t]+/); ok = 0
                for (j = 1; j <= n; j++) if (s[j] ~ suites) ok = 1
                if (!ok) next
                split(uris, u, /[ \t]+/)
                for (j = 1; j in u; j++) if (u[j] != "") { print u[j]; exit }
            }' "$f")
        [[ -n $uri ]] && { printf '%s' "${uri%/}"; return; }
    done
    for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
        [[ -r $f ]] || continue
        uri=$(awk -v suites="$suites" '
            { sub(/#.*/, "") }
            $1 == "deb" {
                line = $0; sub(/^[ \t]*deb[ \t]+/, "", line)
                if (line ~ /^\[/) sub(/^\[[^]]*\][ \t]*/, "", line)   # [ options ]
                split(line, w, /[ \t]+/)
                if (w[2] ~ suites) { print w[1]; exit }
            }' "$f")
        [[ -n $uri ]] && { printf '%s' "${uri%/}"; return; }
    done
    die "no Debian archive found in /etc/apt/sources.list{,.d/}; set DORED_DEBIAN_MIRROR"
}

# Write $APT_DIR/apt.conf: all state, lists, caches and sources private to
# the cache. The machine's apt.conf.d is not read (its update hooks would
# run otherwise); only its Acquire:: settings (proxies, date checks) are
# carried over.
write_apt_conf() {
    local mirror=$1 trust=$2 arch
    arch=$(dpkg --print-architecture)
    [[ $CACHE != *'"'* ]] || die "cache path must not contain '\"': $CACHE"
    mkdir -p "$APT_DIR"/{empty,state/lists/partial,cache/archives/partial,log}
    : > "$APT_DIR/status"
    local suite
    printf 'deb [%s] %s unstable main\n' "$trust" "$mirror" > "$APT_DIR/sources.list"
    {
        APT_CONFIG=/dev/null apt-config dump 2>/dev/null \
            | grep '^Acquire::' | grep -v -e '^Acquire::IndexTargets' -e '^Acquire::Changelogs' || true
        cat <<EOF
#clear Acquire::Languages;
Acquire::Languages { "none"; };
Dir::Etc::Main "/dev/null";
Dir::Etc::Parts "$APT_DIR/empty";
Dir::Etc::SourceList "$APT_DIR/sources.list";
Dir::Etc::SourceParts "$APT_DIR/empty";
Dir::Etc::Preferences "/dev/null";
Dir::Etc::PreferencesParts "$APT_DIR/empty";
Dir::State "$APT_DIR/state";
Dir::State::status "$APT_DIR/status";
Dir::Cache "$APT_DIR/cache";
Dir::Cache::pkgcache "pkgcache.bin";
Dir::Cache::srcpkgcache "srcpkgcache.bin";
Dir::Log "$APT_DIR/log";
APT::Architecture "$arch";
#clear APT::Architectures;
APT::Architectures { "$arch"; };
APT::Default-Release "unstable";
APT::Sandbox::User "$(id -un)";
EOF
    } > "$APT_DIR/apt.conf"
}

papt_get()   { APT_CONFIG=$APT_DIR/apt.conf apt-get -q "$@"; }
papt_cache() { APT_CONFIG=$APT_DIR/apt.conf apt-cache "$@"; }

# Refresh the private package lists (once per run). Prefer the machine's
# Debian keyring; fall back to [trusted=yes] only if it cannot verify.
# apt-get update exits 0 when a host is unreachable, so its output is
# checked as well.
APT_READY=0
update_lists() {   # prints apt's output; fails on any fetch or signature error
    local out rc=0
    out=$(papt_get update 2>&1) || rc=$?
    printf '%s\n' "$out"
    ((rc == 0)) && ! grep -qE '^(Err:|W: Failed to fetch|W: Some index files|E: )' <<<"$out"
}

apt_update() {
    ((APT_READY)) && return
    local mirror keyring=/usr/share/keyrings/debian-archive-keyring.gpg out
    mirror=$(debian_mirror)
    log "Debian archive: $mirror (suite unstable; private apt state in $APT_DIR)"
    if [[ -r $keyring ]]; then
        write_apt_conf "$mirror" "signed-by=$keyring"
        if out=$(update_lists); then
            APT_READY=1; return
        fi
        if ! grep -qiE 'NO_PUBKEY|EXPKEYSIG|not signed|signature|GPG error' <<<"$out"; then
            printf '%s\n' "$out" >&2
            die "apt-get update failed for the private configuration (archive $mirror)"
        fi
        log "warning: $keyring cannot verify the archive; retrying with [trusted=yes]"
    fi
    write_apt_conf "$mirror" "trusted=yes"
    out=$(update_lists) || { printf '%s\n' "$out" >&2; die "apt-get update failed (archive $mirror)"; }
    APT_READY=1
}

has_candidate() {
    local out   # not piped into grep -q: an early exit would trip pipefail
    out=$(papt_cache policy "$1" 2>/dev/null) || return 1
    [[ $out == *'Candidate: '[!\(]* ]]
}

# Picks, for each dependency (or-group), the first alternative that is a
# real package not matching SKIP_RE (a virtual one is replaced by its first
# such provider). Reads `apt-cache depends` output.
# shellcheck disable=SC2016  # awk program, not shell
readonly AWK_PICK='
function flush(   i) {
    for (i = 1; i <= n; i++) if (pick[i] != "") { print pick[i]; break }
    n = 0; open = 0
}
function keep(name) { sub(/:any$/, "", name); return name ~ skip ? "" : name }
/^[^ ]/ { flush(); next }
/^ [ |][A-Za-z]*Depends: / {
    if (!open) flush()
    open = ($0 ~ /^ \|/)
    n++
    if ($2 ~ /^</) { virt[n] = 1; pick[n] = "" } else { virt[n] = 0; pick[n] = keep($2) }
    next
}
/^    [^ ]/ { if (n && virt[n] && pick[n] == "") pick[n] = keep($1); next }
END { flush() }'

# Dependency closure of the roots (roots themselves are never skipped).
closure() {
    local -A seen=()
    local -a frontier=("$@") next
    local p
    while ((${#frontier[@]})); do
        for p in "${frontier[@]}"; do seen[$p]=1; done
        mapfile -t next < <(
            papt_cache depends --no-recommends --no-suggests --no-conflicts \
                --no-breaks --no-replaces --no-enhances "${frontier[@]}" \
                | awk -v skip="$SKIP_RE" "$AWK_PICK" | sort -u)
        frontier=()
        for p in "${next[@]}"; do
            [[ -n $p && -z ${seen[$p]:-} ]] && frontier+=("$p")
        done
    done
    printf '%s\n' "${!seen[@]}" | sort
}

# Download the packages into $1 (emptied first) and extract them into $2.
fetch_and_extract() {
    local debs=$1 dest=$2; shift 2
    rm -rf "$debs" "$dest"
    mkdir -p "$debs" "$dest"
    log "downloading ${#@} packages into $debs"
    (cd "$debs" && papt_get download "$@" >&2) || die "apt-get download failed"
    local deb
    for deb in "$debs"/*.deb; do
        dpkg-deb -x "$deb" "$dest" || die "cannot extract $deb"
        # shellcheck disable=SC2016  # dpkg-deb's own ${Field} syntax
        dpkg-deb --show --showformat='${Package} ${Version} ${Architecture}\n' "$deb" >> "$dest/.packages"
    done
    log "extracted $(wc -l < "$dest/.packages") packages ($(du -sh "$debs" | cut -f1) of .debs) into $dest"
}

# The private lists (~180 MB) are only needed while provisioning, and every
# provisioning refreshes them anyway.
drop_apt_lists() {
    rm -rf "$APT_DIR/state/lists" "$APT_DIR/cache"
}

# Stamps record what a folder was built from; a matching stamp means no
# network work is needed.
stamp_ok() { [[ $REFRESH == 0 && -f $1/.dored-stamp && $(cat "$1/.dored-stamp") == "$2" ]]; }

# -------------------------------------------------- provisioned interpreter

ensure_patchelf() {
    command -v patchelf >/dev/null 2>&1 && return
    [[ $(id -u) == 0 ]] || die "patchelf is missing; install it (apt-get install patchelf) or run as root"
    log "installing patchelf with the machine's apt"
    if ! apt-get install -y -q --no-install-recommends patchelf >&2; then
        apt-get update -q >&2 || die "apt-get update failed"
        apt-get install -y -q --no-install-recommends patchelf >&2 || die "cannot install patchelf"
    fi
}

# Make the prefix self-contained: its ELF executables load with the
# prefix's own (newer) glibc loader and find the prefix's libraries first.
# DT_RPATH (not RUNPATH) is inherited by every library and dlopen()ed
# extension the executable loads, so only executables need patching.
# Absolute paths keep sys.executable, subprocesses, venv symlinks and
# LD_PRELOAD working.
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
        patchelf --print-interpreter "$f" >/dev/null 2>&1 || continue   # not a dynamic ELF
        patchelf --set-interpreter "$ld" --force-rpath --set-rpath "$rpath" "$f"
        log "patched ${f#"$PREFIX"/}: loader ${ld#"$PREFIX"/}"
    done
}

# Debian's pyconfig.h only #includes <TRIPLET/python3.14/pyconfig.h>, which
# needs <prefix>/usr/include on the include path. Replace it with the real
# one so that tools that only know sysconfig's include dir (CMake's
# FindPython, scikit-build-core) work too.
flatten_pyconfig() {
    local inc=$1 real
    real=$(find "$PREFIX/usr/include" -mindepth 3 -maxdepth 3 -path "*/${inc##*/}/pyconfig.h" ! -path "$inc/*" -print -quit)
    [[ -n $real && -f $inc/pyconfig.h ]] || return 0
    grep -q '^#define' "$inc/pyconfig.h" && return 0   # already flat
    mv "$inc/pyconfig.h" "$inc/pyconfig.h.debian-multiarch"
    cp "$real" "$inc/pyconfig.h"
}

# Debian's build points ensurepip (python -m venv with pip) at the machine's
# /usr/share/python-wheels, whose bookworm pip cannot run on 3.14; use the
# prefix's wheels instead.
fix_wheel_dir() {
    local f
    for f in "$PREFIX"/usr/lib/python3.14/_sysconfigdata_*.py "$PREFIX"/usr/lib/python3.14/_sysconfig_vars_*.json; do
        [[ -f $f ]] || continue
        sed -i "s|\(['\"]WHEEL_PKG_DIR['\"]: *['\"]\)/usr/|\1$PREFIX/usr/|" "$f"
    done
}

# Console scripts (pip, pytest, ...) say #!/usr/bin/python3: the machine's.
fix_shebangs() {
    local py=$1 f first
    for f in "$PREFIX"/usr/bin/*; do
        [[ -f $f && ! -L $f ]] || continue
        IFS= read -r first < "$f" || continue
        [[ $first =~ ^\#\!\ ?/usr/bin/python3(\.[0-9]+)?(\ .*)?$ ]] || continue
        sed -i "1s|.*|#!$py${BASH_REMATCH[2]}|" "$f"
    done
}

# dpkg -x runs no postinst, so nothing is byte-compiled; without .pyc files
# every start (pytest!) recompiles, and PYTHONDONTWRITEBYTECODE=1 in CI
# keeps it so. Compile once here.
byte_compile() {
    local py=$1
    log "byte-compiling the prefix"
    "$py" -m compileall -q -j0 -x '/(test|tests|idlelib|lib2to3)/' \
        "$PREFIX/usr/lib/python3.14" "$PREFIX/usr/lib/python3/dist-packages" >/dev/null 2>&1 \
        || log "warning: some files did not byte-compile (harmless)"
}

# Fails unless the interpreter and the modules the project needs work.
check_interp() {
    "$1" - >&2 <<'EOF'
import sys
assert sys.version_info[:2] == (3, 14), sys.version
import ssl, ctypes, sqlite3, venv, ensurepip, json, zlib, lzma, bz2, decimal, hashlib
EOF
}

provision_interpreter() {
    local py=$PREFIX/usr/bin/python3.14 spec
    spec="recipe=$RECIPE_VERSION prefix=$PREFIX roots=${INTERP_ROOTS[*]} skip=$SKIP_RE"
    if stamp_ok "$PREFIX" "$spec" && check_interp "$py" 2>/dev/null; then
        log "using cached CPython 3.14 in $PREFIX"
        return
    fi
    need_cmd apt-get apt-cache apt-config dpkg dpkg-deb flock
    ensure_patchelf
    apt_update
    local -a roots=() pkgs
    local r
    for r in "${INTERP_ROOTS[@]}"; do
        if has_candidate "$r"; then roots+=("$r"); else log "note: $r is not in unstable; skipped"; fi
    done
    has_candidate python3.14 || die "python3.14 is not available from unstable"
    mapfile -t pkgs < <(closure "${roots[@]}")
    rm -f "$PREFIX/.dored-stamp"
    fetch_and_extract "$DEBS_DIR/prefix" "$PREFIX" "${pkgs[@]}"
    patch_prefix
    local inc
    inc=$("$py" -c 'import sysconfig; print(sysconfig.get_paths()["include"])') \
        || die "the provisioned interpreter does not start"
    flatten_pyconfig "$inc"
    fix_wheel_dir
    fix_shebangs "$py"
    byte_compile "$py"
    check_interp "$py" || die "the provisioned interpreter lacks modules (see above)"
    printf '%s\n' "$spec" > "$PREFIX/.dored-stamp"
    drop_apt_lists
    log "CPython 3.14 ready: $py"
}

# ------------------------------------------------------- tools from the index

# The pins: pyproject.toml's dependency groups, as text (a change re-provisions).
pins() { "$1" - "$PYPROJECT" <<'EOF'
import sys, tomllib
with open(sys.argv[1], "rb") as f:
    groups = tomllib.load(f)["dependency-groups"]
for name in ("tools", "pybind11-next"):
    print(name, *groups[name])
EOF
}

# A venv of the interpreter with the pinned tools; the build requirements as
# wheels (isolated builds then run offline); a pybind11 3.x kept apart.
provision_tools() {
    local base=$1 venv=$2 spec py
    py=$venv/bin/python
    spec="recipe=$RECIPE_VERSION base=$base $("$base" -c 'import sys; print(sys.version.split()[0])') $(pins "$base" | tr '\n' ' ')"
    if stamp_ok "$venv" "$spec" && [[ -x $py ]]; then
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
    # shellcheck disable=SC2086  # two words on purpose
    "$py" -m pip download -q --only-binary :all: -d "$WHEELHOUSE" $reqs >&2 \
        || die "cannot fetch the build requirements"
    "$py" -m pip install -q --no-deps --target "$PYBIND11_NEXT" --group "$PYPROJECT:pybind11-next" >&2 \
        || die "cannot fetch pybind11 3.x"
    "$py" -m pip check >&2 || die "the tools venv is inconsistent"
    printf '%s\n' "$spec" > "$venv/.dored-stamp"
    log "tools ready: $("$py" -m pip freeze --exclude pip | paste -sd' ')"
}

# ------------------------------------------------------------------- main

main() {
    local base prefix='' venv

    base=$(user_python)
    check_cache_location
    take_lock
    if [[ -n $base ]]; then
        log "using the user's interpreter $base"
        venv=$CACHE/tools-$(printf '%s' "$base" | sha256sum | cut -c1-12)
    else
        log "no user interpreter (PYTHON unset, no python3.14 on PATH): using the provisioned CPython 3.14"
        provision_interpreter
        base=$PREFIX/usr/bin/python3.14
        prefix=$PREFIX
        venv=$CACHE/tools
    fi
    provision_tools "$base" "$venv"

    emit DORED_PYTHON "$venv/bin/python"
    emit DORED_BASE_PYTHON "$base"
    emit DORED_WHEELHOUSE "$WHEELHOUSE"
    emit DORED_PYBIND11_NEXT "$PYBIND11_NEXT"
    emit DORED_ZIG_CACHE "$ZIG_CACHE"
    emit DORED_PYTHONPATH ""
    emit DORED_TOOLCHAIN_PREFIX "$prefix"
}

main

#!/usr/bin/env bash
# tools/setup-engines.sh — install the schedulers that the node-label tests run for real.
#
# Usage:
#   eval "$(tools/setup-engines.sh)"     # after tools/setup-python.sh; exports the variables
#   As root where a Debian package below is missing: it stops with one line otherwise.
#
# - Slurm and munge from Debian (slurmctld, slurmd, slurm-client, munge), without their
#   recommends. Their services are not started here: the tests run private daemons.
# - kubectl: the machine's own if it has one, else Debian's kubernetes-client.
# - Ray from the package index, at the version pinned in pyproject.toml's `ray` group, in a
#   venv of its own beside the tools venv (it is large and brings its own dependencies),
#   made from $DORED_BASE_PYTHON (the interpreter setup-python.sh provides).
#
# stdout carries only shell assignments (progress goes to stderr):
#   DORED_RAY_PYTHON   the Ray venv's python
set -euo pipefail
exec </dev/null
export DEBIAN_FRONTEND=noninteractive

ROOT=$(cd "$(dirname "$0")/.." && pwd)
readonly ROOT
log() { printf 'setup-engines: %s\n' "$*" >&2; }
die() { log "error: $*"; exit 1; }

readonly DEBIAN_PACKAGES=(slurmctld slurmd slurm-client munge)

installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q 'install ok installed'; }

apt_install() {
    [[ $(id -u) == 0 ]] || die "run tools/setup-engines.sh as root: apt-get must install $*"
    log "installing $* with the machine's apt"
    # Other jobs may hold apt's lock for a while.
    local apt=(apt-get -q -o DPkg::Lock::Timeout=600)
    if ! "${apt[@]}" install -y --no-install-recommends "$@" >&2; then
        "${apt[@]}" update >&2 || die "apt-get update failed"
        "${apt[@]}" install -y --no-install-recommends "$@" >&2 || die "cannot install $*"
    fi
}

install_debian_packages() {
    local missing=() pkg
    for pkg in "${DEBIAN_PACKAGES[@]}"; do
        installed "$pkg" || missing+=("$pkg")
    done
    command -v kubectl >/dev/null 2>&1 || missing+=(kubernetes-client)
    ((${#missing[@]} == 0)) || apt_install "${missing[@]}"
}

ray_pins() {
    "$1" - "$ROOT/pyproject.toml" <<'EOF'
import sys, tomllib
with open(sys.argv[1], "rb") as f:
    print(*tomllib.load(f)["dependency-groups"]["ray"])
EOF
}

provision_ray() {
    local base=$1 cache venv spec
    cache=${DORED_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/dored-toolchain}
    venv=$cache/ray-$(printf '%s' "$base" | sha256sum | cut -c1-12)
    spec="base=$base $("$base" -c 'import sys; print(sys.version.split()[0])') $(ray_pins "$base")"
    mkdir -p "$cache"
    exec 9>"$cache/.ray-lock"
    flock -w 1800 9 || die "timed out waiting for $cache/.ray-lock"
    if [[ -x $venv/bin/ray && -f $venv/.dored-stamp && $(cat "$venv/.dored-stamp") == "$spec" ]]; then
        log "using cached Ray in $venv"
    else
        rm -rf "$venv"
        log "installing Ray (pyproject.toml's group 'ray') into $venv"
        "$base" -m venv "$venv" >&2 || die "cannot create a venv with $base"
        export PIP_DISABLE_PIP_VERSION_CHECK=1
        "$venv/bin/python" -m pip install -q --upgrade pip >&2 || die "cannot update pip in $venv"
        "$venv/bin/python" -m pip install -q --group "$ROOT/pyproject.toml:ray" >&2 \
            || die "cannot install Ray"
        printf '%s\n' "$spec" >"$venv/.dored-stamp"
    fi
    flock -u 9
    printf 'export DORED_RAY_PYTHON=%q\n' "$venv/bin/python"
}

main() {
    local base=${DORED_BASE_PYTHON:-}
    if [[ -z $base ]]; then
        eval "$("$ROOT/tools/setup-python.sh")"
        base=$DORED_BASE_PYTHON
    fi
    install_debian_packages
    provision_ray "$base"
}

main

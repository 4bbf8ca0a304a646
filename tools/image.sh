#!/usr/bin/env bash
# Builds the container image that deploy/ runs: the stable-ABI wheel of tools/release.sh,
# installed offline into a minimal Debian root filesystem that mmdebstrap builds from the
# machine's own apt sources, written by umoci as an OCI image archive. In <out-dir>:
#   dored-VERSION.oci.tar        the image, named dored:VERSION: entrypoint `dored`, arguments
#                                `--nfd`, the org.opencontainers.image.* labels
#   dored-VERSION.packages.txt   what is in it: the Debian packages, then the wheel
#
# Usage: tools/image.sh [--wheels DIR] [--out DIR] (as root)
#   --wheels DIR  the folder tools/release.sh wrote (tools/test.sh: build/dist); without it,
#                 tools/release.sh runs first, into a temporary folder
#   --out DIR     where the two files go (default: build/image/)
#
# The root filesystem holds Python, busybox (for a shell loop), dpkg (its database tells
# scanners what is inside), the PCI ids database and libdrm's amdgpu.ids; no pip, apt, docs
# (but the copyright files), manuals or locales. The same commit and SOURCE_DATE_EPOCH (default:
# the last commit's time) give the same bytes while the archive serves the same packages.
#
# NVIDIA's management library is the host driver's, so no image carries it: the image looks for
# it at /host-lib/libnvidia-ml.so.1 (a link in a folder on LD_LIBRARY_PATH), where the DaemonSet
# mounts the host's library folder. Only that file is reached: the host's glibc stays out.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

# The Debian packages asked for (apt adds their dependencies); unversioned names, so that the
# machine's Debian release picks its own Python.
readonly ROOTFS_PACKAGES=(dpkg libc-bin busybox base-files base-passwd python3-minimal
    libpython3-stdlib pci.ids libdrm-common)
# busybox's commands that dpkg and the maintainer scripts call before any package gives them,
# kept for the DaemonSet's loop and for a look around (kubectl exec).
readonly BUSYBOX_LINKS=(awk cat chmod chown cp diff echo env grep less ln ls mkdir mktemp mount rm
    rmdir sed sh sleep sort touch uname)
readonly NVML_LINKS=/usr/lib/dored/nvml NVML_HOST=/host-lib

usage() { sed -n '2,/^set -euo/{/^set -euo/d;s/^# \{0,1\}//;p}' "$0" >&2; }
die() {
    log "error: $*"
    exit 1
}

wheels='' out="$DORED_BUILD/image"
while (($#)); do
    case $1 in
        --wheels | --out)
            (($# > 1)) || die "$1 needs a folder"
            if [ "$1" = --wheels ]; then wheels=$2; else out=$2; fi
            shift
            ;;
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

need_root "mmdebstrap installs the image's packages in a chroot, which only root may"
install_missing_packages "${DORED_BUILD_PACKAGES[@]}" "${DORED_IMAGE_PACKAGES[@]}"
setup_python

if [ -z "${SOURCE_DATE_EPOCH:-}" ]; then
    SOURCE_DATE_EPOCH="$(git -C "$DORED_ROOT" log -1 --format=%ct)"
fi
export SOURCE_DATE_EPOCH
created="$(date -u -d "@$SOURCE_DATE_EPOCH" +%Y-%m-%dT%H:%M:%SZ)"
revision="$(git -C "$DORED_ROOT" rev-parse HEAD)"

# The project's own words, from their one place. Its source is the [project.urls] Source it
# names; until it names one, the package URL of the source distribution of this version.
project() {
    "$DORED_PYTHON" - "$DORED_ROOT/pyproject.toml" "$1" <<'EOF'
import sys, tomllib
project = tomllib.load(open(sys.argv[1], "rb"))["project"]
if sys.argv[2] == "source":
    fallback = "pkg:generic/%s@%s" % (project["name"], project["version"])
    print(project.get("urls", {}).get("Source") or fallback)
else:
    print(project[sys.argv[2]])
EOF
}
version="$(project version)"

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
mkdir -p "$out"
out="$(cd "$out" && pwd)"

if [ -z "$wheels" ]; then
    wheels="$work/dist"
    "$DORED_ROOT/tools/release.sh" "$wheels" >/dev/null
fi
machine="$(uname -m)"
# The image is Debian's, so glibc's wheel; the musllinux one beside it is for musl systems.
wheel=("$wheels"/dored-"$version"-cp310-abi3-manylinux*"$machine".whl)
[ -f "${wheel[0]}" ] && [ ${#wheel[@]} -eq 1 ] ||
    die "no single stable-ABI manylinux $machine wheel of dored $version in $wheels (from tools/release.sh)"
wheel_name="$(basename "${wheel[0]}")"

suite="$(. /etc/os-release && printf '%s' "$VERSION_CODENAME")"
# The machine's own apt sources for its release, its updates and its security fixes: what its
# apt installs from by default. Read from the sources alone, as the lists may have been cleaned.
# shellcheck disable=SC2016 # apt's own $(FIELD) syntax
mapfile -t sources < <(apt-get indextargets --no-release-info \
    --format 'deb $(REPO_URI) $(RELEASE) $(COMPONENT)' \
    'Identifier: Packages' 'Target-Of: deb' "Architecture: $(dpkg --print-architecture)" |
    awk -v s="$suite" '$3 == s || $3 == s "-updates" || $3 == s "-security"' | sort -u)
[ ${#sources[@]} -gt 0 ] || die "the machine's apt sources name no suite $suite"

# pip installs the wheel with the image's own Python, from the tools venv's copy of pip, which
# leaves the image again afterwards.
mkdir -p "$work/pip"
cp -r "$("$DORED_PYTHON" -c 'import os, pip; print(os.path.dirname(pip.__file__))')" "$work/pip/"
cp "${wheel[0]}" "$work/"

log "root filesystem: mmdebstrap $suite (${#sources[@]} sources) + $wheel_name"
start=$SECONDS
# In a mount namespace of its own where it may: the /proc, /sys and /dev it mounts in the chroot
# then go with it even if it is killed, instead of staying under the work folder.
private_mounts=()
if unshare --mount --propagation private true 2>/dev/null; then
    private_mounts=(unshare --mount --propagation private)
fi
# shellcheck disable=SC2016 # $1 is the hook's own argument, the root folder
"${private_mounts[@]}" mmdebstrap --quiet --variant=custom --include="$(
    IFS=,
    echo "${ROOTFS_PACKAGES[*]}"
)" \
    --dpkgopt='path-exclude=/usr/share/doc/*' --dpkgopt='path-include=/usr/share/doc/*/copyright' \
    --dpkgopt='path-exclude=/usr/share/man/*' --dpkgopt='path-exclude=/usr/share/info/*' \
    --dpkgopt='path-exclude=/usr/share/locale/*' --dpkgopt='path-exclude=/usr/share/lintian/*' \
    --setup-hook='mkdir -p "$1/bin"' \
    --setup-hook="for p in ${BUSYBOX_LINKS[*]}; do ln -s busybox \"\$1/bin/\$p\"; done" \
    --customize-hook="copy-in $work/pip $work/$wheel_name /tmp" \
    --customize-hook="chroot \"\$1\" env -i PATH=/usr/local/bin:/usr/bin:/bin PYTHONPATH=/tmp/pip \
        SOURCE_DATE_EPOCH=$SOURCE_DATE_EPOCH python3 -m pip install --quiet --no-index \
        --no-deps --no-cache-dir --disable-pip-version-check --root-user-action=ignore \
        --break-system-packages \
        /tmp/$wheel_name" \
    --customize-hook="mkdir -p \"\$1$NVML_LINKS\" &&
        ln -s $NVML_HOST/libnvidia-ml.so.1 \"\$1$NVML_LINKS/libnvidia-ml.so.1\"" \
    --customize-hook='rm -rf "$1"/tmp/*' \
    "$suite" "$work/rootfs" "${sources[@]}" >&2
# apt itself is not in the image: its configuration (naming the archive), lists and caches go,
# and the files the runtime provides.
rm -rf "$work/rootfs"/{etc/apt,var/lib/apt,var/cache/apt,var/log/apt,etc/hostname,etc/resolv.conf} \
    "$work/rootfs/usr/share/info/dir"
# dpkg's path-exclude spares links (base-files' FAQ, to a README that is gone).
find "$work/rootfs/usr/share/doc" ! -type d ! -name copyright -delete
log "root filesystem: $(du -sh "$work/rootfs" | cut -f1) in $((SECONDS - start)) s"

packages="$out/dored-$version.packages.txt"
{
    # shellcheck disable=SC2016 # dpkg-query's own ${Field} syntax
    dpkg-query --admindir="$work/rootfs/var/lib/dpkg" -W \
        -f='${Package} ${Version} ${Architecture}\n'
    printf 'dored %s %s\n' "$version" "$wheel_name"
} >"$packages"

# One layer, its entries in name order with their times clamped, no device nodes (the runtime
# makes /dev).
tar --create --file "$work/rootfs.tar" --directory "$work/rootfs" --sort=name --format=gnu \
    --numeric-owner --no-acls --no-xattrs --mtime="@$SOURCE_DATE_EPOCH" --clamp-mtime \
    --exclude='./dev/?*' .

log "OCI image"
layout="$work/oci" name="dored:$version"
image="$layout:$name"
umoci init --layout "$layout"
umoci new --image "$image"
umoci raw add-layer --image "$image" --history.created "$created" \
    --history.created_by "tools/image.sh: mmdebstrap ${ROOTFS_PACKAGES[*]}; pip: $wheel_name" \
    "$work/rootfs.tar"
labels=(
    title=dored
    description="$(project description)"
    version="$version"
    revision="$revision"
    created="$created"
    licenses="$(project license)"
    source="$(project source)"
)
umoci config --image "$image" --no-history --created "$created" --os linux \
    --architecture "$(dpkg --print-architecture)" \
    --config.entrypoint dored --config.cmd --nfd \
    --config.env PATH=/usr/local/bin:/usr/bin:/bin --config.env LD_LIBRARY_PATH="$NVML_LINKS" \
    "${labels[@]/#/--config.label=org.opencontainers.image.}"
umoci gc --layout "$layout"
# podman names the image after its reference (localhost/dored:VERSION); containerd (ctr, kind)
# after its own annotation, with the name a pod's `image: dored:VERSION` stands for.
"$DORED_PYTHON" - "$layout/index.json" "$name" <<'EOF'
import json, sys
path, name = sys.argv[1:]
index = json.load(open(path))
[manifest] = index["manifests"]
manifest["annotations"]["io.containerd.image.name"] = "docker.io/library/" + name
json.dump(index, open(path, "w"), separators=(",", ":"))
EOF

oci="$out/dored-$version.oci.tar"
tar --create --file "$oci" --directory "$layout" --sort=name --format=gnu --numeric-owner \
    --owner=0 --group=0 --mode='u+rwX,go+rX,go-w' --mtime="@$SOURCE_DATE_EPOCH" .
log "$oci: $(du -h "$oci" | cut -f1), sha256 $(sha256sum "$oci" | cut -d' ' -f1)"
printf '%s\n' "$oci"

"""Which wheel to install here: this machine's answers as wheel-variant properties.

The Python packaging proposals for wheel variants (drafts; `variantlib` 0.2.2 is the version
this is tested with) describe a machine by properties written `namespace :: feature :: value`,
each feature's values in priority order, best first, and ask them of a "provider". Dored
answers four namespaces from one probe of the inventory, reading nothing more:

- `x86_64`: `level` (`v4`, `v3`, ..., every x86-64 level the CPU meets), and one feature per
  extension in `X86_64_EXTENSIONS` that every CPU lists, valued `on`;
- `aarch64`: one feature per `Features` word in `AARCH64_FEATURES` that every CPU lists,
  valued `on` (no architecture version: the kernel's list is not one);
- `nvidia`: from the NVIDIA GPU with the lowest compute capability, since a wheel must run on
  every one: `cuda_version_lower_bound` (the driver's CUDA version, then every lower CUDA
  release down to 11.0) and `sm_arch` (`XY_real` for the GPU's own capability and every lower
  one of its major, whose cubins it runs; then `XY_virtual` for every known capability up to
  its own, highest first, as PTX is compiled forward);
- `amd`: `gfx_arch`, the AMD GPUs' targets, the card the classification chose first.

A namespace with nothing to say is left out; a GPU whose target is unknown or outside the
tables adds nothing; a word outside `[a-z0-9_]` is never a feature name.

The provider classes `x86_64`, `aarch64`, `nvidia` and `amd` here are what `variantlib` loads
through an explicit map of namespaces to `dored.variants:<class>`, as a project's variant
metadata names them. Dored registers no `variant_plugins` entry points: those names belong to
each namespace's own provider, and two plugins of one name make `variantlib` refuse both.
"""

TYPE_CHECKING = False
if TYPE_CHECKING:
    import os
    from dored._wire import GpuDict, InventoryDict

    Properties = dict[str, dict[str, list[str]]]

# What the proposals allow a feature's name and a value to be. Sets, not `re`: importing `re`
# alone made `dored --variants` cost half as much again as `dored --json`.
_DIGITS = frozenset("0123456789")
_NAME = _DIGITS | frozenset("abcdefghijklmnopqrstuvwxyz_")
_VALUE = _NAME | {"."}


def _spelled(word: str, letters: "frozenset[str]") -> bool:
    return bool(word) and letters.issuperset(word)


# x86-64 extensions a build may target, under the Linux kernel's names for them in cpuinfo's
# flags (arch/x86/include/asm/cpufeatures.h), which are the features' names.
X86_64_EXTENSIONS = (
    "pni",  # SSE3
    "ssse3",
    "sse4_1",
    "sse4_2",
    "sse4a",
    "popcnt",
    "cx16",
    "lahf_lm",
    "abm",  # LZCNT
    "movbe",
    "bmi1",
    "bmi2",
    "fma",
    "f16c",
    "avx",
    "avx2",
    "avx_vnni",
    "avx_vnni_int8",
    "avx_ifma",
    "avx_ne_convert",
    "avx512f",
    "avx512dq",
    "avx512cd",
    "avx512bw",
    "avx512vl",
    "avx512ifma",
    "avx512vbmi",
    "avx512_vbmi2",
    "avx512_vnni",
    "avx512_bitalg",
    "avx512_vpopcntdq",
    "avx512_bf16",
    "avx512_fp16",
    "avx512_vp2intersect",
    "amx_tile",
    "amx_int8",
    "amx_bf16",
    "amx_fp16",
    "aes",
    "vaes",
    "pclmulqdq",
    "vpclmulqdq",
    "gfni",
    "sha_ni",
    "adx",
    "rdrand",
    "rdseed",
    "xsave",
)

# arm64 extensions a build may target, under the kernel's names in cpuinfo's Features
# (arch/arm64/kernel/cpuinfo.c, hwcap_str), which are the features' names.
AARCH64_FEATURES = (
    "fp",
    "asimd",
    "aes",
    "pmull",
    "sha1",
    "sha2",
    "sha3",
    "sha512",
    "crc32",
    "atomics",
    "fphp",
    "asimdhp",
    "asimdrdm",
    "asimddp",  # dot product
    "asimdfhm",
    "jscvt",
    "fcma",
    "lrcpc",
    "ilrcpc",
    "dcpop",
    "sm3",
    "sm4",
    "sve",
    "sve2",
    "svebf16",
    "svei8mm",
    "bf16",
    "i8mm",
    "bti",
    "mte",
    "sme",
    "sme2",
    "flagm",
    "uscat",
    "paca",
)

# CUDA's releases from 11.0 on, as major.minor (NVIDIA's CUDA Toolkit Archive: there was no
# 12.7 and no 11.9).
CUDA_RELEASES = (
    "11.0", "11.1", "11.2", "11.3", "11.4", "11.5", "11.6", "11.7", "11.8",
    "12.0", "12.1", "12.2", "12.3", "12.4", "12.5", "12.6", "12.8", "12.9",
    "13.0",
)  # fmt: skip

# Compute capabilities the CUDA toolkits from 11.0 on compile for (the CUDA C++ Programming
# Guide's table of compute capabilities; `nvcc --list-gpu-arch` of CUDA 13.0 lists 7.5 to 12.1).
COMPUTE_CAPABILITIES = (
    "3.5", "3.7", "5.0", "5.2", "5.3", "6.0", "6.1", "6.2", "7.0", "7.2", "7.5",
    "8.0", "8.6", "8.7", "8.8", "8.9", "9.0", "10.0", "10.3", "11.0", "12.0", "12.1",
)  # fmt: skip

# AMD's GPU targets of the ROCm and LLVM era (LLVM's AMDGPU processor table), as amdkfd's
# topology names them.
GFX_TARGETS = (
    "gfx900", "gfx902", "gfx904", "gfx906", "gfx908", "gfx909", "gfx90a", "gfx90c",
    "gfx940", "gfx941", "gfx942", "gfx950",
    "gfx1010", "gfx1011", "gfx1012", "gfx1013",
    "gfx1030", "gfx1031", "gfx1032", "gfx1033", "gfx1034", "gfx1035", "gfx1036",
    "gfx1100", "gfx1101", "gfx1102", "gfx1103", "gfx1150", "gfx1151", "gfx1152", "gfx1153",
    "gfx1200", "gfx1201",
)  # fmt: skip

# The x86-64 levels, best first.
_LEVELS = ("v4", "v3", "v2", "v1")

# Whether a feature may take several values in one wheel, by namespace and feature: a wheel
# is built for one x86-64 level and one CUDA floor, but one wheel may carry code for several
# GPU architectures (a fat binary, or AMD's code objects per target).
MULTI_VALUE = {
    ("x86_64", "level"): False,
    ("nvidia", "cuda_version_lower_bound"): False,
    ("nvidia", "sm_arch"): True,
    ("amd", "gfx_arch"): True,
}


def _capability(text: "str | None") -> "tuple[int, int] | None":
    if text is None or text not in COMPUTE_CAPABILITIES:
        return None
    major, minor = text.split(".")
    return int(major), int(minor)


def _arch(capability: "tuple[int, int]") -> str:
    return f"{capability[0]}{capability[1]}"


def sm_archs(capability: str) -> "list[str]":
    """`sm_arch`'s values for a GPU of `capability` ("8.6"), best first: the real
    architectures it runs (its own and the lower ones of its major), then the virtual ones up
    to its own, highest first. Empty for a capability outside the table."""
    own = _capability(capability)
    if own is None:
        return []
    known = sorted(
        (c for c in map(_capability, COMPUTE_CAPABILITIES) if c is not None), reverse=True
    )
    real = [f"{_arch(c)}_real" for c in known if c[0] == own[0] and c <= own]
    virtual = [f"{_arch(c)}_virtual" for c in known if c <= own]
    return real + virtual


def cuda_versions(driver: "str | None") -> "list[str]":
    """`cuda_version_lower_bound`'s values for a driver of CUDA `driver` ("12.4"): that version,
    then every lower release down to 11.0. Empty below 11.0 or for no version."""
    major, dot, minor = (driver or "").partition(".")
    if not (dot and _spelled(major, _DIGITS) and len(major) <= 2):
        return []
    if not (_spelled(minor, _DIGITS) and len(minor) == 1):
        return []
    key = (int(major), int(minor))
    if key < (11, 0):
        return []
    lower = [r for r in reversed(CUDA_RELEASES) if tuple(map(int, r.split("."))) < key]
    return [f"{major}.{minor}", *lower]


def _nvidia(gpus: "list[GpuDict]") -> "dict[str, list[str]]":
    found = [
        (cap, gpu)
        for gpu in gpus
        if gpu["vendor_id"] == 0x10DE and (cap := _capability(gpu["compute_capability"]))
    ]
    if not found:
        return {}
    _, lowest = min(found, key=lambda pair: pair[0])
    features: dict[str, list[str]] = {}
    versions = cuda_versions(lowest["cuda_driver_version"])
    if versions:
        features["cuda_version_lower_bound"] = versions
    archs = sm_archs(lowest["compute_capability"] or "")
    if archs:
        features["sm_arch"] = archs
    return features


def _amd(gpus: "list[GpuDict]") -> "dict[str, list[str]]":
    amd = [g for g in gpus if g["vendor_id"] == 0x1002 and g["gfx_target"] in GFX_TARGETS]
    amd.sort(key=lambda g: not g["chosen_by_classification"])  # stable: slot order after
    targets: list[str] = []
    for gpu in amd:
        target = gpu["gfx_target"]
        if target is not None and target not in targets:
            targets.append(target)
    return {"gfx_arch": targets} if targets else {}


def properties(inventory: "InventoryDict") -> "Properties":
    """The supported properties of the machine an inventory describes: namespace -> feature ->
    values, best first; a namespace with nothing to say left out."""
    cpu = inventory["cpu"]
    extensions = set(cpu["extensions"])
    found: Properties = {}
    x86: dict[str, list[str]] = {}
    level = cpu["x86_64_level"]
    if level is not None and 1 <= level <= 4:
        x86["level"] = list(_LEVELS[4 - level :])
    if level is not None:
        x86.update({name: ["on"] for name in X86_64_EXTENSIONS if name in extensions})
    if x86:
        found["x86_64"] = x86
    elif "asimd" in extensions or "fp" in extensions:
        arm = {name: ["on"] for name in AARCH64_FEATURES if name in extensions}
        if arm:
            found["aarch64"] = arm
    for namespace, features in (
        ("nvidia", _nvidia(inventory["gpus"])),
        ("amd", _amd(inventory["gpus"])),
    ):
        if features:
            found[namespace] = features
    # Never a name the proposals refuse: a plugin with one is refused whole.
    return {
        ns: {
            f: [v for v in vs if _spelled(v, _VALUE)]
            for f, vs in features.items()
            if _spelled(f, _NAME)
        }
        for ns, features in found.items()
    }


def supported(root: "str | os.PathLike[str] | None" = None) -> "Properties":
    """This machine's supported properties, from one probe of its inventory (or of the machine
    folder `root`, as `dored.inventory(root=)` reads it)."""
    from dored import _native
    from dored._api import root_folder

    inventory = _native.probe(inventory=True, root=root_folder(root))[1]
    assert inventory is not None
    return properties(inventory)


def all_properties() -> "Properties":
    """Every value each namespace can have, from the tables: what a provider's
    get_all_configs() answers."""
    virtual = [f"{_arch(c)}_virtual" for c in map(_capability, reversed(COMPUTE_CAPABILITIES)) if c]
    real = [f"{_arch(c)}_real" for c in map(_capability, reversed(COMPUTE_CAPABILITIES)) if c]
    return {
        "x86_64": {"level": list(_LEVELS), **{name: ["on"] for name in X86_64_EXTENSIONS}},
        "aarch64": {name: ["on"] for name in AARCH64_FEATURES},
        "nvidia": {
            "cuda_version_lower_bound": list(reversed(CUDA_RELEASES)),
            "sm_arch": real + virtual,
        },
        "amd": {"gfx_arch": list(GFX_TARGETS)},
    }


class Config:
    """One feature's config as `variantlib` asks it: its name, its values (best first) and
    whether one wheel may take several of them."""

    __slots__ = ("multi_value", "name", "values")

    def __init__(self, name: str, values: "list[str]", multi_value: bool) -> None:
        self.name, self.values, self.multi_value = name, values, multi_value

    def __repr__(self) -> str:
        return f"Config({self.name!r}, {self.values!r}, multi_value={self.multi_value})"


_probed: "list[Properties]" = []


def _supported_once() -> "Properties":
    # variantlib asks every provider in one process: one probe answers all four.
    if not _probed:
        _probed.append(supported())
    return _probed[0]


def _configs(namespace: str, found: "Properties") -> "list[Config]":
    return [
        Config(name, values, MULTI_VALUE.get((namespace, name), False))
        for name, values in found.get(namespace, {}).items()
    ]


class _Provider:
    """A namespace's provider as `variantlib` loads one: class methods answering every value
    from the tables, and this machine's from one probe."""

    namespace = ""
    # The supported configs depend on the machine.
    all_properties_compatible = False

    @classmethod
    def get_all_configs(cls) -> "list[Config]":
        return _configs(cls.namespace, all_properties())

    @classmethod
    def get_supported_configs(cls) -> "list[Config]":
        return _configs(cls.namespace, _supported_once())


# Each class is named for its namespace, as the plugin map names it: dored.variants:x86_64.
class x86_64(_Provider):  # noqa: N801
    namespace = "x86_64"


class aarch64(_Provider):  # noqa: N801
    namespace = "aarch64"


class nvidia(_Provider):  # noqa: N801
    namespace = "nvidia"


class amd(_Provider):  # noqa: N801
    namespace = "amd"


__all__ = [
    "AARCH64_FEATURES",
    "COMPUTE_CAPABILITIES",
    "CUDA_RELEASES",
    "GFX_TARGETS",
    "MULTI_VALUE",
    "X86_64_EXTENSIONS",
    "Config",
    "aarch64",
    "all_properties",
    "amd",
    "cuda_versions",
    "nvidia",
    "properties",
    "sm_archs",
    "supported",
    "x86_64",
]

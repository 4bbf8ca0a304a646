"""The native record's names, declared once, and the report's JSON shape made from the native
tuples: shared by the records and the command.

Costs the command's start little: one module, no enum or typing at run time.
"""

from dored._record import Field, cast, fields_of

TYPE_CHECKING = False


class FactsFields:
    """The eight facts in the native record's field order. `check` says what a value may be:
    u64 and i32 are non-negative ints of that width, kind a GPU kind, flag a bool."""

    __slots__ = ()
    ram_bytes: "Field[int]" = Field("Installed RAM in bytes.", "u64")
    physical_cores: "Field[int]" = Field("Physical CPU cores; 0 when not found.", "i32")
    logical_threads: "Field[int]" = Field("Logical CPUs (hardware threads).", "i32")
    gpu_kind: "Field[GpuKind]" = Field("Kind of the best GPU found.", "kind")
    vram_bytes: "Field[int]" = Field(
        "Video memory of the best GPU, for a discrete card; 0 when unknown.", "u64"
    )
    has_discrete_gpu: "Field[bool]" = Field("A discrete GPU was found.", "flag")
    is_apple_silicon: "Field[bool]" = Field("Apple Silicon; never on Linux.", "flag")
    is_intel_arc: "Field[bool]" = Field("The best GPU is an Intel Arc-class device.", "flag")


if TYPE_CHECKING:
    from dored._model import GpuKind
    from dored._shapes import (
        FactsDict,
        FactsTuple,
        ReportDict,
        ReportTuple,
        UsableDict,
        UsableTuple,
    )

# Caste words, by caste number.
CASTES = ("Mini", "User", "Developer", "Workstation", "Rig")
# The eight facts in the native record's field order.
FACTS = fields_of(FactsFields)
# The limits the usable view can name.
LIMITS = ("cpu_affinity", "cpu_quota", "memory_limit")
# GPU kinds by number: the label value for metrics, the words for people.
GPU_KINDS = (
    ("none", "none"),
    ("integrated", "integrated"),
    ("unified", "unified memory"),
    ("discrete", "discrete"),
)


def facts_dict(t: "FactsTuple") -> "FactsDict":
    """The facts under their native names, with plain int and bool values."""
    return cast("FactsDict", dict(zip(FACTS, t)))


def usable_dict(t: "UsableTuple") -> "UsableDict":
    return {"dored": CASTES[t[0]], "reason": t[1], "facts": facts_dict(t[2]), "limits": list(t[3])}


def report_dict(t: "ReportTuple") -> "ReportDict":
    """A report tuple (the native detect()'s, or a Report's native()) in its JSON shape."""
    report: ReportDict = {"dored": CASTES[t[0]], "reason": t[1], "facts": facts_dict(t[2])}
    if t[3] is not None:
        report["usable"] = usable_dict(t[3])
    return report

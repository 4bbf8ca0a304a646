"""Dored: sorts a Linux machine into Mini < User < Developer < Workstation < Rig.

    >>> import dored
    >>> report = dored.detect()          # one probe of this machine
    >>> report.caste >= dored.Caste.Developer
    >>> dored.classify(report.facts.replace(vram_bytes=24 << 30)).caste   # what if
    >>> dored.labels()                   # node labels for Kubernetes and Ray
    >>> dored.available_memory().process_bytes   # RAM this process can take now
    >>> with dored.session() as s: s.available_memory(pressure=True)   # polled, and pressure

The command is `dored` (or `python -m dored`). The rules live in the native core, shared
with the `_dored` extension module.
"""

from dored._native import __version__

TYPE_CHECKING = False
if TYPE_CHECKING:
    from dored._api import (
        Session,
        available_memory,
        classify,
        detect,
        inventory,
        labels,
        probe,
        session,
    )
    from dored._records import (
        AvailableMemory,
        Caste,
        Cpu,
        Facts,
        FactsError,
        Gpu,
        GpuKind,
        GpuMemory,
        Inventory,
        Pressure,
        PressureFigures,
        PressureScope,
        PressureStall,
        Report,
        Usable,
    )
    from dored._native import detect_dored, detect_dored_word, detect_hw_facts

# Names are loaded on first use, so that the command, which needs none of them on its common
# paths, starts without the enum machinery.
_LAZY = {
    "classify": "dored._api",
    "detect": "dored._api",
    "probe": "dored._api",
    "inventory": "dored._api",
    "labels": "dored._api",
    "available_memory": "dored._api",
    "session": "dored._api",
    "Session": "dored._api",
    "AvailableMemory": "dored._records",
    "Caste": "dored._records",
    "Cpu": "dored._records",
    "Facts": "dored._records",
    "FactsError": "dored._records",
    "Gpu": "dored._records",
    "GpuKind": "dored._records",
    "GpuMemory": "dored._records",
    "Inventory": "dored._records",
    "Pressure": "dored._records",
    "PressureFigures": "dored._records",
    "PressureScope": "dored._records",
    "PressureStall": "dored._records",
    "Report": "dored._records",
    "Usable": "dored._records",
    # The earlier API re-exported _dored's functions. _dored is built for CPython 3.14 alone;
    # elsewhere the package's native half answers the same.
    "detect_dored": "_dored",
    "detect_dored_word": "_dored",
    "detect_hw_facts": "_dored",
}


def __getattr__(name: str) -> object:
    source = _LAZY.get(name)
    if source is None:
        raise AttributeError(f"module 'dored' has no attribute {name!r}")
    import importlib

    try:
        module = importlib.import_module(source)
    except ImportError:
        if source != "_dored":
            raise
        module = importlib.import_module("dored._native")
    value = getattr(module, name)
    globals()[name] = value
    return value


def __dir__() -> list[str]:
    return sorted([*globals(), *_LAZY])


__all__ = [
    "AvailableMemory",
    "Caste",
    "Cpu",
    "Facts",
    "FactsError",
    "Gpu",
    "GpuKind",
    "GpuMemory",
    "Inventory",
    "Pressure",
    "PressureFigures",
    "PressureScope",
    "PressureStall",
    "Report",
    "Session",
    "Usable",
    "__version__",
    "available_memory",
    "classify",
    "detect",
    "detect_dored",
    "detect_dored_word",
    "detect_hw_facts",
    "inventory",
    "labels",
    "probe",
    "session",
]

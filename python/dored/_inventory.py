"""The inventory records: every GPU and accelerator on the PCI bus, and the CPU.

Tuples underneath, each field declared once in its class. The command turns them into JSON and
metrics without importing typing; checkers read the declared types.
"""

TYPE_CHECKING = False
if TYPE_CHECKING:
    from collections.abc import Iterable
    from typing import Generic, TypeVar

    from typing_extensions import Never, Self

    from dored._shapes import InventoryTuple

    _T = TypeVar("_T")

    class _Field(Generic[_T]):
        def __get__(self, record: object, owner: object = None) -> _T: ...
        # Records are immutable: nothing may be assigned.
        def __set__(self, record: object, value: Never) -> None: ...

else:

    class _Field:
        """A read-only field: the record's item at the position of its declaration."""

        __slots__ = ("index",)

        def __set_name__(self, owner, name):
            owner._fields = (*owner.__dict__.get("_fields", ()), name)
            self.index = len(owner._fields) - 1

        def __get__(self, record, owner=None):
            return self if record is None else record[self.index]

        def __class_getitem__(cls, item):
            return cls


class _Record(tuple[object, ...]):
    """An immutable record, equal only to its own kind."""

    __slots__ = ()
    _fields: "tuple[str, ...]" = ()

    def __repr__(self) -> str:
        inner = ", ".join(f"{name}={value!r}" for name, value in zip(self._fields, self))
        return f"{type(self).__name__}({inner})"

    @classmethod
    def from_values(cls, values: "Iterable[object]") -> "Self":
        """The record of these values in field order, as they are: nothing is checked."""
        return super().__new__(cls, values)

    def __eq__(self, other: object) -> bool:
        return type(other) is type(self) and super().__eq__(other)

    def __ne__(self, other: object) -> bool:
        return not self == other

    def __hash__(self) -> int:
        return super().__hash__()

    def __reduce__(self) -> "tuple[object, ...]":
        return (_rebuild, (type(self), tuple(self)))

    def to_dict(self) -> "dict[str, object]":
        """The JSON shape: fields by name, nested records as objects and tuples as lists."""
        return {name: _plain(value) for name, value in zip(self._fields, self)}


def _plain(value: object) -> object:
    if isinstance(value, _Record):
        return value.to_dict()
    if isinstance(value, tuple):
        items: tuple[object, ...] = value  # pyright: ignore[reportUnknownVariableType]
        return [_plain(item) for item in items]
    return value


def _rebuild(cls: "type[_Record]", values: "tuple[object, ...]") -> "_Record":
    return cls.from_values(values)


class Cpu(_Record):
    """The CPU as lscpu names it. Counts are None where the kernel does not tell."""

    __slots__ = ()
    #: One name per kind of core, in the order the kernel lists them ("Cortex-A55",
    #: "Cortex-A76" on a big.LITTLE machine); None for a kind that has no known name.
    model_names: "_Field[tuple[str | None, ...]]" = _Field()
    #: "GenuineIntel", "AuthenticAMD", or the ARM implementer ("ARM", "Ampere").
    vendor: "_Field[str | None]" = _Field()
    sockets: "_Field[int | None]" = _Field()
    #: Physical cores.
    cores: "_Field[int | None]" = _Field()
    #: Logical CPUs.
    threads: "_Field[int | None]" = _Field()
    #: The kernel's split into performance and efficiency cores (x86 hybrids' cpu_core and
    #: cpu_atom, ARM's cpu_capacity); None where it gives none.
    performance_cores: "_Field[int | None]" = _Field()
    efficiency_cores: "_Field[int | None]" = _Field()


class Gpu(_Record):
    """One display or accelerator device on the PCI bus.

    Names are None where the source has none; the ids then still tell the device.
    """

    __slots__ = ()
    #: The PCI slot, "0000:03:00.0".
    slot: "_Field[str]" = _Field()
    #: "vga", "3d", "display", "accelerator" or "npu" (a laptop NPU among accelerators).
    kind: "_Field[str]" = _Field()
    vendor_id: "_Field[int]" = _Field()
    device_id: "_Field[int]" = _Field()
    subsystem_vendor_id: "_Field[int]" = _Field()
    subsystem_device_id: "_Field[int]" = _Field()
    revision: "_Field[int]" = _Field()
    #: The 24-bit PCI class: class, subclass, programming interface (0x030000 for VGA).
    class_code: "_Field[int]" = _Field()
    #: From the PCI ids database, exactly as lspci prints them.
    vendor_name: "_Field[str | None]" = _Field()
    device_name: "_Field[str | None]" = _Field()
    subsystem_name: "_Field[str | None]" = _Field()
    #: What the card is sold as: amdgpu's product_name, libdrm's amdgpu.ids, or NVML's name.
    product_name: "_Field[str | None]" = _Field()
    #: The bound kernel driver.
    driver: "_Field[str | None]" = _Field()
    #: NVIDIA's driver version, when its management library answered for this card.
    driver_version: "_Field[str | None]" = _Field()
    numa_node: "_Field[int | None]" = _Field()
    #: The DRM card node ("card1"); None for a card without one.
    drm_card: "_Field[str | None]" = _Field()
    #: Video memory from amdgpu's mem_info_vram_total or NVML.
    vram_bytes: "_Field[int | None]" = _Field()
    #: Discrete by the classification's own vendor rules.
    is_discrete: "_Field[bool]" = _Field()
    #: The classification found this card (it sees only cards with a DRM node).
    seen_by_classification: "_Field[bool]" = _Field()
    #: The classification chose this card as the best GPU.
    chosen_by_classification: "_Field[bool]" = _Field()


class Inventory(_Record):
    """Every GPU and accelerator and the CPU, from one probe; see `dored.inventory()`."""

    __slots__ = ()
    cpu: "_Field[Cpu]" = _Field()
    #: In slot order, as lspci lists them.
    gpus: "_Field[tuple[Gpu, ...]]" = _Field()


def inventory_from_native(t: "InventoryTuple") -> Inventory:
    """The native tuples as records, unchecked: the probe's values are valid by construction."""
    return Inventory.from_values((Cpu.from_values(t[0]), tuple(Gpu.from_values(g) for g in t[1])))

"""The inventory records: every GPU and accelerator on the PCI bus, and the CPU.

Tuples underneath, each field declared once in its class. The command turns them into JSON and
metrics without importing typing; checkers read the declared types.
"""

from dored._record import Field, Record, cast, new

TYPE_CHECKING = False
if TYPE_CHECKING:
    from dored._shapes import InventoryTuple


class _Record(Record):
    """An inventory record: its JSON shape follows its fields."""

    __slots__ = ()

    def to_dict(self) -> "dict[str, object]":
        """The JSON shape: fields by name, nested records as objects and tuples as lists."""
        return {name: _plain(value) for name, value in zip(self._fields, self)}


def _plain(value: object) -> object:
    if isinstance(value, _Record):
        return value.to_dict()
    if isinstance(value, tuple):
        return [_plain(item) for item in cast("tuple[object, ...]", value)]
    return value


class Cpu(_Record):
    """The CPU as lscpu names it. Counts are None where the kernel does not tell."""

    __slots__ = ()
    model_names: "Field[tuple[str | None, ...]]" = Field(
        'One name per kind of core, in the order the kernel lists them ("Cortex-A55", "Cortex-A76" on a big.LITTLE machine); None for a kind that has no known name.'
    )
    vendor: "Field[str | None]" = Field(
        '"GenuineIntel", "AuthenticAMD", or the ARM implementer ("ARM", "Ampere").'
    )
    sockets: "Field[int | None]" = Field("CPU packages.")
    cores: "Field[int | None]" = Field("Physical cores.")
    threads: "Field[int | None]" = Field("Logical CPUs.")
    # The kernel's split into performance and efficiency cores: x86 hybrids' cpu_core and
    # cpu_atom, ARM's cpu_capacity.
    performance_cores: "Field[int | None]" = Field(
        "Performance cores, where the kernel splits the cores; else None."
    )
    efficiency_cores: "Field[int | None]" = Field(
        "Efficiency cores, where the kernel splits the cores; else None."
    )


class Gpu(_Record):
    """One display or accelerator device on the PCI bus.

    Names are None where the source has none; the ids then still tell the device.
    """

    __slots__ = ()
    slot: "Field[str]" = Field('The PCI slot, "0000:03:00.0".')
    kind: "Field[str]" = Field(
        '"vga", "3d", "display", "accelerator" or "npu" (a laptop NPU among accelerators).'
    )
    vendor_id: "Field[int]" = Field("The PCI vendor id.")
    device_id: "Field[int]" = Field("The PCI device id.")
    subsystem_vendor_id: "Field[int]" = Field("The subsystem's vendor id (the card's maker).")
    subsystem_device_id: "Field[int]" = Field("The subsystem's device id.")
    revision: "Field[int]" = Field("The PCI revision.")
    class_code: "Field[int]" = Field(
        "The 24-bit PCI class: class, subclass, programming interface (0x030000 for VGA)."
    )
    # Names from the PCI ids database, exactly as lspci prints them.
    vendor_name: "Field[str | None]" = Field("The vendor's name, as lspci prints it.")
    device_name: "Field[str | None]" = Field("The device's name, as lspci prints it.")
    subsystem_name: "Field[str | None]" = Field("The subsystem's name, as lspci prints it.")
    product_name: "Field[str | None]" = Field(
        "What the card is sold as: amdgpu's product_name, libdrm's amdgpu.ids, or NVML's name."
    )
    driver: "Field[str | None]" = Field("The bound kernel driver.")
    driver_version: "Field[str | None]" = Field(
        "NVIDIA's driver version, when its management library answered for this card."
    )
    numa_node: "Field[int | None]" = Field("The NUMA node the device is attached to.")
    drm_card: "Field[str | None]" = Field(
        'The DRM card node ("card1"); None for a card without one.'
    )
    vram_bytes: "Field[int | None]" = Field(
        "Video memory from amdgpu's mem_info_vram_total or NVML."
    )
    is_discrete: "Field[bool]" = Field("Discrete by the classification's own vendor rules.")
    seen_by_classification: "Field[bool]" = Field(
        "The classification found this card (it sees only cards with a DRM node)."
    )
    chosen_by_classification: "Field[bool]" = Field(
        "The classification chose this card as the best GPU."
    )


class Inventory(_Record):
    """Every GPU and accelerator and the CPU, from one probe; see `dored.inventory()`."""

    __slots__ = ()
    cpu: "Field[Cpu]" = Field("The CPU.")
    gpus: "Field[tuple[Gpu, ...]]" = Field("In slot order, as lspci lists them.")


def inventory_from_native(t: "InventoryTuple") -> Inventory:
    """The native tuples as records, unchecked: the probe's values are valid by construction."""
    return new(Inventory, (new(Cpu, t[0]), tuple(new(Gpu, g) for g in t[1])))

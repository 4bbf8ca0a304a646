"""Inventory figures: dored.inventory() against dored.probe() here, on the three-vendor fixture
machine and on synthetic machines of 1 to 64 GPUs, the PCI ids pass in GB/s, and `dored --json`
against `lspci -nn -k` as whole processes, with `dored --variants` beside it. Prints figures; nothing passes or fails on speed."""

import argparse
import contextlib
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

import _dored
import dored
import installed
from dored import _native
from dored._records import Inventory, view

MACHINES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "machines")
IDS = next(
    (p for p in ("/usr/share/hwdata/pci.ids", "/usr/share/misc/pci.ids") if os.path.exists(p)),
    None,
)
# (vendor, device, class, driver, has a card node)
KINDS = [
    (0x10DE, 0x2204, 0x030000, "nvidia", True),
    (0x1002, 0x7340, 0x030000, "amdgpu", True),
    (0x8086, 0x46A6, 0x030000, "i915", True),
    (0x10DE, 0x20B0, 0x030200, "nvidia", False),
]


def median_us(func, rounds, batch):
    times = []
    for _ in range(rounds):
        start = time.perf_counter()
        for _ in range(batch):
            func()
        times.append((time.perf_counter() - start) / batch)
    return statistics.median(times) * 1e6


def interleaved(items, rounds, batch):
    """Median microseconds per call of each item, rounds alternating between the items."""
    samples = {name: [] for name, _ in items}
    for r in range(rounds):
        for name, func in items if r % 2 else items[::-1]:
            samples[name].append(median_us(func, 1, batch))
    return {name: statistics.median(values) for name, values in samples.items()}


def write(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as out:
        out.write(text)


def synthetic_machine(root, count):
    """`count` GPUs of the four kinds in turn, each on a bus of its own."""
    os.makedirs(f"{root}/sys/bus/pci/devices")
    os.makedirs(f"{root}/sys/class/drm")
    for i in range(count):
        vendor, device, cls, driver, card = KINDS[i % len(KINDS)]
        slot = f"0000:{i + 1:02x}:00.0"
        rel = f"devices/pci0000:00/{slot}"
        d = f"{root}/sys/{rel}"
        for name, value in (
            ("vendor", f"0x{vendor:04x}"),
            ("device", f"0x{device:04x}"),
            ("subsystem_vendor", f"0x{vendor:04x}"),
            ("subsystem_device", "0x0001"),
            ("revision", "0xa1"),
            ("class", f"0x{cls:06x}"),
            ("numa_node", "-1"),
        ):
            write(f"{d}/{name}", value + "\n")
        if vendor == 0x1002:
            write(f"{d}/mem_info_vram_total", "8589934592\n")
        os.makedirs(f"{root}/sys/bus/pci/drivers/{driver}", exist_ok=True)
        os.symlink(f"../../../bus/pci/drivers/{driver}", f"{d}/driver")
        os.symlink(f"../../../{rel}", f"{root}/sys/bus/pci/devices/{slot}")
        if card:
            os.makedirs(f"{d}/drm/card{i}")
            os.symlink(f"../../../{slot}", f"{d}/drm/card{i}/device")
            os.symlink(f"../../{rel}/drm/card{i}", f"{root}/sys/class/drm/card{i}")
    with open("/proc/cpuinfo") as source:
        write(f"{root}/proc/cpuinfo", source.read())


def in_process(rounds, batch):
    items = [
        ("dored.inventory()", dored.inventory),
        ("dored.probe()", dored.probe),
        ("detect(usable=False)", lambda: dored.detect(usable=False)),
        ("_dored.detect_dored()", _dored.detect_dored),
    ]
    got = interleaved(items, rounds, batch)
    print(f"in process, this machine ({len(dored.inventory().gpus)} GPUs), median per call:")
    for name, us in got.items():
        print(f"  {name:<24} {us:8.1f} us")
    print(
        f"  dored.inventory() {got['dored.inventory()'] / 1000:.3f} ms (goal <= 1 ms), "
        f"{got['dored.inventory()'] / got['dored.probe()']:.2f}x dored.probe()"
    )
    print(
        "  detect(usable=False) / _dored.detect_dored(): "
        f"{got['detect(usable=False)'] / got['_dored.detect_dored()']:.2f} (goal <= 1.1)"
    )


THREE_VENDORS = os.path.join(MACHINES, "three-vendors")
FAKE_NVML = os.path.join(
    os.environ.get("DORED_BUILD", "build"), "tests/fakes/nvml/libnvidia-ml.so.1"
)


@contextlib.contextmanager
def fake_nvml_answers(root):
    """The fake NVIDIA library answers as the machine's seams.json says, for the time of the
    block; the environment is as it was afterwards."""
    with open(os.path.join(root, "seams.json")) as source:
        seams = json.load(source)
    devices = seams["nvml_devices"]
    answers = {
        "FAKE_NVML_TOTALS": ",".join(str(n) for n in seams["nvml_totals"]),
        "FAKE_NVML_BUS_IDS": ",".join(devices["bus_ids"]),
        "FAKE_NVML_NAMES": "|".join(devices["names"]),
        "FAKE_NVML_DRIVER": devices["driver"],
        "FAKE_NVML_CC": ",".join(devices["compute_capabilities"]),
        "FAKE_NVML_CUDA": str(devices["cuda_version"]),
    }
    saved = {key: os.environ.get(key) for key in answers}
    os.environ.update(answers)
    try:
        yield
    finally:
        for key, value in saved.items():
            if value is None:
                os.environ.pop(key, None)
            else:
                os.environ[key] = value


def three_vendors(rounds, batch):
    """dored.inventory() as it runs on the three-vendor fixture machine (an Intel, an NVIDIA and
    an AMD card, amdkfd's topology, the fixtures' name databases), with the fake NVIDIA library
    answering as the machine's seams.json says, and with no library."""
    root, fake = THREE_VENDORS, FAKE_NVML

    def inventory(library):
        native = _native.probe(
            inventory=True,
            root=root,
            pci_ids=os.path.join(MACHINES, "pci.ids"),
            amdgpu_ids=os.path.join(MACHINES, "amdgpu.ids"),
            nvml_library=library,
        )
        return view(Inventory, native[1])

    libraries = {"no NVIDIA library": "libdored-none.so"}
    if os.path.exists(fake):
        libraries["fake NVIDIA library"] = fake
    items = [
        (name, lambda library=library: inventory(library)) for name, library in libraries.items()
    ]
    with fake_nvml_answers(root):
        gpus = inventory(list(libraries.values())[-1]).gpus
        targets = [g.compute_capability or g.gfx_target for g in gpus]
        got = interleaved(items, rounds, max(1, batch // 4))
    print(f"in process, the three-vendor fixture machine (targets {targets}), median per call:")
    for name, us in got.items():
        print(f"  dored.inventory(), {name:<20} {us / 1000:6.3f} ms (goal <= 1 ms)")
    if len(libraries) == 1:
        print(f"  (no fake NVIDIA library at {fake}: build the dev preset for it)")


def synthetic(rounds, batch):
    print(f"synthetic machines, ids file {IDS}, no NVIDIA library; median per call:")
    folder = tempfile.mkdtemp(prefix="dored-inventory-bench-")
    try:
        base = None
        for count in (0, 1, 2, 4, 8, 16, 32, 64):
            root = f"{folder}/{count}"
            synthetic_machine(root, count)

            def call(root=root):
                _native.probe(
                    inventory=True, root=root, pci_ids=IDS, nvml_library="libdored-none.so"
                )

            us = median_us(call, rounds, max(1, batch // 4))
            if count == 0:
                base = us
                print(f"  {count:3d} GPUs {us:9.1f} us (CPU part only)")
            else:
                print(f"  {count:3d} GPUs {us:9.1f} us, {(us - base) / count:7.1f} us per GPU")
    finally:
        shutil.rmtree(folder)


def ids_pass(rounds):
    if IDS is None:
        print("ids pass: no pci.ids installed")
        return
    size = os.path.getsize(IDS)
    folder = tempfile.mkdtemp(prefix="dored-ids-bench-")
    try:
        synthetic_machine(f"{folder}/m", 1)
        empty = f"{folder}/empty.ids"
        write(empty, "")
        with_ids = median_us(
            lambda: _native.probe(
                inventory=True, root=f"{folder}/m", pci_ids=IDS, nvml_library="none"
            ),
            rounds,
            20,
        )
        without = median_us(
            lambda: _native.probe(
                inventory=True, root=f"{folder}/m", pci_ids=empty, nvml_library="none"
            ),
            rounds,
            20,
        )
    finally:
        shutil.rmtree(folder)
    seconds = (with_ids - without) / 1e6
    print(
        f"ids pass over {IDS} ({size / 1e6:.2f} MB): {seconds * 1e6:.0f} us, "
        f"{size / seconds / 1e9:.2f} GB/s (goal >= 1 GB/s)"
    )


def whole_processes(starts):
    launcher, env = installed.command()
    commands = [
        ("dored --json", [launcher, "--json"]),
        ("dored --variants", [launcher, "--variants"]),
        ("python -c pass", [sys.executable, "-c", "pass"]),
    ]
    lspci = shutil.which("lspci")
    if lspci:
        commands.append(("lspci -nn -k", [lspci, "-nn", "-k"]))
    walls = {name: [] for name, _ in commands}
    for _, argv in commands:
        subprocess.run(
            argv, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True
        )
    for r in range(starts):
        for name, argv in commands if r % 2 else commands[::-1]:
            start = time.perf_counter()
            subprocess.run(
                argv, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True
            )
            walls[name].append(time.perf_counter() - start)
    shutil.rmtree(os.path.dirname(launcher))
    print(f"whole processes, {starts} alternating runs each, wall median:")
    for name, values in walls.items():
        print(f"  {name:<16} {statistics.median(values) * 1000:6.1f} ms")
    # Both are one probe; the properties are drawn from the inventory that --json also reads.
    ratio = statistics.median(walls["dored --variants"]) / statistics.median(walls["dored --json"])
    print(f"  dored --variants / dored --json: {ratio:.2f} (goal <= 1)")
    if lspci:
        ratio = statistics.median(walls["dored --json"]) / statistics.median(walls["lspci -nn -k"])
        print(f"  dored --json / lspci -nn -k: {ratio:.2f} (goal <= 1.25)")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=30)
    parser.add_argument("--batch", type=int, default=200)
    parser.add_argument("--starts", type=int, default=40)
    args = parser.parse_args()
    in_process(args.rounds, args.batch)
    three_vendors(args.rounds, args.batch)
    synthetic(args.rounds, args.batch)
    ids_pass(args.rounds)
    whole_processes(args.starts)


if __name__ == "__main__":
    main()

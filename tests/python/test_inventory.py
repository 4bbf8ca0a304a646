"""The inventory on whole fixture machines (tests/machines/<name>/), checked against lspci and
lscpu on the same trees, against each machine's inventory.json, and through the command.

DORED_REWRITE_MACHINES=1 rewrites the inventory.json files after a deliberate change."""

import json
import os
import pickle
import platform
import re
import shutil
import subprocess
import time

import pytest
from conftest import (
    FIXTURE_IDS,
    MACHINES as MACHINES_DIR,
    fake_nvml_dir,
    machine_inventory,
)

MACHINES = sorted(p.name for p in MACHINES_DIR.iterdir() if (p / "inventory.json").exists())
SYSTEM_IDS = next(
    (p for p in ("/usr/share/hwdata/pci.ids", "/usr/share/misc/pci.ids") if os.path.exists(p)),
    None,
)
GIB = 1 << 30


def fake_nvml(name="nvml"):
    return str(fake_nvml_dir(name) / "libnvidia-ml.so.1")


def expected(machine):
    return json.loads((MACHINES_DIR / machine / "inventory.json").read_text())


# A test of the package too: the tests marked `package` run it from every installed wheel,
# under emulation too (tools/emulated.sh).
@pytest.mark.package
@pytest.mark.parametrize("machine", MACHINES)
def test_machine_inventory_is_as_expected(machine, monkeypatch):
    got = machine_inventory(machine, monkeypatch).to_dict()
    path = MACHINES_DIR / machine / "inventory.json"
    if os.environ.get("DORED_REWRITE_MACHINES") == "1":
        whole = expected(machine)
        whole["inventory"] = got
        path.write_text(json.dumps(whole, indent=2, ensure_ascii=False) + "\n")
    # A file that does not say otherwise is of a machine whose bus was listed.
    assert got == {"gpus_listed": True, **expected(machine)["inventory"]}


# lspci's words where the database has no name.
LSPCI_NO_NAME = {"Device", "Vendor", "Unknown vendor", "Unknown device"}


def lspci(machine, ids):
    """lspci's records for the machine's display and accelerator devices, by slot."""
    tool = shutil.which("lspci")
    if tool is None:
        pytest.skip("lspci is not installed (Debian's pciutils package)")
    done = subprocess.run(
        [tool, "-D", "-vmm", "-nn", "-k", "-A", "linux-sysfs",
         "-O", f"sysfs.path={MACHINES_DIR / machine}/sys/bus/pci",
         "-O", "hwdb.disable=1", "-i", str(ids)],
        capture_output=True, text=True, timeout=60, check=True,
    )  # fmt: skip
    records = {}
    for block in done.stdout.strip().split("\n\n"):
        fields = dict(line.split(":\t", 1) for line in block.splitlines())
        if re.search(r"\[(03|12)[0-9a-f]{2}\]$", fields["Class"]):
            records[fields["Slot"]] = fields
    return records


def name_and_id(text):
    name, number = re.fullmatch(r"(.*) \[([0-9a-f]{4})\]", text).groups()
    return (None if name in LSPCI_NO_NAME else name), int(number, 16)


@pytest.mark.parametrize("database", ["fixture", "system"])
@pytest.mark.parametrize("machine", MACHINES)
def test_lspci_agrees_on_every_device(machine, database, monkeypatch):
    ids = FIXTURE_IDS if database == "fixture" else SYSTEM_IDS
    if ids is None:
        pytest.skip("no PCI ids database installed (Debian's pci.ids package)")
    inventory = machine_inventory(machine, monkeypatch, pci_ids=ids)
    if not (MACHINES_DIR / machine / "sys/bus/pci").exists():
        assert inventory.gpus == ()  # lspci refuses a missing tree; there is nothing to list
        return
    records = lspci(machine, ids)
    assert [gpu.slot for gpu in inventory.gpus] == list(records)
    for gpu in inventory.gpus:
        record = records[gpu.slot]
        assert name_and_id(record["Vendor"]) == (gpu.vendor_name, gpu.vendor_id)
        assert name_and_id(record["Device"]) == (gpu.device_name, gpu.device_id)
        assert record["Class"].endswith(f"[{gpu.class_code >> 8:04x}]")
        assert int(record.get("Rev", "0"), 16) == gpu.revision
        assert record.get("Driver") == gpu.driver
        if "SDevice" in record:
            assert name_and_id(record["SDevice"]) == (gpu.subsystem_name, gpu.subsystem_device_id)
            assert name_and_id(record["SVendor"])[1] == gpu.subsystem_vendor_id
        else:
            assert (gpu.subsystem_vendor_id, gpu.subsystem_name) == (0, None)


def lscpu(root=None):
    """lscpu's (key, value) lines for the machine folder `root`, or for this machine."""
    tool = shutil.which("lscpu")
    if tool is None:
        pytest.skip("lscpu is not installed (util-linux)")
    done = subprocess.run(
        [tool] if root is None else [tool, "--sysroot", str(root)],
        capture_output=True, text=True, timeout=60, check=True,
        env={**os.environ, "LC_ALL": "C"},
    )  # fmt: skip
    fields = [line.split(":", 1) for line in done.stdout.splitlines() if ":" in line]
    return [(key.strip(), value.strip()) for key, value in fields]


def lscpu_names(machine):
    fields = lscpu(MACHINES_DIR / machine)
    names = [value for key, value in fields if key == "Model name"]
    vendors = [value for key, value in fields if key == "Vendor ID"]
    return names, vendors


def every_one_lists(lists):
    """The words every list has, in the order of the first."""
    return [word for word in lists[0] if all(word in other for other in lists[1:])] if lists else []


def lscpu_flags():
    """What every one of this machine's lscpu "Flags" lists: lscpu prints a section per kind of
    core (per model name), each with one CPU's flags."""
    return every_one_lists([value.split() for key, value in lscpu() if key == "Flags"])


def lscpu_flags_of_every_cpu(machine, folder):
    """What every CPU of a machine folder lists, each CPU's flags as lscpu reads them from its
    block of cpuinfo alone (in `folder`). On the whole text lscpu's section of a kind of core
    may show another kind's line: ARM's Features come before the part that tells the kinds
    apart, so the first big core's line lands in the little cores' section."""
    (folder / "sys/devices/system/cpu").mkdir(parents=True)
    (folder / "sys/devices/system/cpu/possible").write_text("0\n")
    (folder / "proc").mkdir()
    each = []
    for block in (MACHINES_DIR / machine / "proc/cpuinfo").read_text().split("\n\n"):
        (folder / "proc/cpuinfo").write_text(block + "\n")
        each += [value.split() for key, value in lscpu(folder) if key == "Flags"]
    return every_one_lists(each)


@pytest.mark.parametrize("machine", MACHINES)
def test_lscpu_agrees_on_the_model_names(machine, monkeypatch):
    cpu = machine_inventory(machine, monkeypatch).cpu
    names, vendors = lscpu_names(machine)
    if not names:
        # Debian 12's lscpu names no RISC-V core; inventory.json holds what it should say.
        assert cpu.model_names
        return
    assert [name if name is not None else "-" for name in cpu.model_names] == names
    assert vendors == ([cpu.vendor] if cpu.vendor is not None else [])


# Every machine folder with a cpuinfo, whether or not its inventory is checked whole.
CPUINFO_MACHINES = sorted(p.name for p in MACHINES_DIR.iterdir() if (p / "proc/cpuinfo").exists())


@pytest.mark.parametrize("machine", CPUINFO_MACHINES)
def test_lscpu_lists_the_same_extensions(machine, monkeypatch, tmp_path):
    cpu = machine_inventory(machine, monkeypatch).cpu
    assert list(cpu.extensions) == lscpu_flags_of_every_cpu(machine, tmp_path)


def test_this_machine_lists_what_lscpu_and_the_loader_tell():
    import dored

    cpu = dored.inventory().cpu
    assert list(cpu.extensions) == lscpu_flags()
    loader = "/lib64/ld-linux-x86-64.so.2"
    if platform.machine() != "x86_64" or not os.path.exists(loader):
        assert cpu.x86_64_level is None
        return
    # "  x86-64-v3 (supported, searched)": glibc takes x86-64 itself (v1) for granted.
    done = subprocess.run([loader, "--help"], capture_output=True, text=True, timeout=60)
    supported = re.findall(r"^\s+x86-64-v(\d) \(supported", done.stdout, re.MULTILINE)
    assert cpu.x86_64_level == max(map(int, supported), default=1)
    print(f"x86-64-v{cpu.x86_64_level}, {len(cpu.extensions)} extensions, as ld.so and lscpu")


def test_a_missing_database_keeps_the_numbers(monkeypatch, tmp_path):
    inventory = machine_inventory("three-vendors", monkeypatch, pci_ids=tmp_path / "none")
    named = machine_inventory("three-vendors", monkeypatch)
    names = ("vendor_name", "device_name", "subsystem_name")
    for gpu, full in zip(inventory.gpus, named.gpus):
        assert (gpu.vendor_name, gpu.device_name, gpu.subsystem_name) == (None, None, None)
        # Slot, kind and ids as before; the product name comes from libdrm and NVML, not the
        # database.
        assert gpu.to_dict() == {**full.to_dict(), **dict.fromkeys(names)}


def hostile_ids(path):
    """A damaged database: NUL bytes inside names, an endless line in the middle, carriage
    returns, junk lines, and no line feed at the end."""
    with open(path, "wb") as out:
        out.write(b"# damaged\n\x00\x00\x00\n")
        out.write(b"8086  Intel\x00 Corporation trailing junk\n")
        out.write(b"\t46a6  Alder Lake-P\r Integrated Graphics Controller\n")
        out.write(b"\tzzzz  not an id\n\t\t\n")
        out.write(b"10de  NVIDIA Corporation\n\t2204  ")
        chunk = b"x" * (1 << 20)
        for _ in range(64):  # a 64 MiB line
            out.write(chunk)
        out.write(b"\n\t2204  GA102 [GeForce RTX 3090]\n")
        out.write(b"1002  Advanced Micro Devices, Inc. [AMD/ATI]\n\t7340  Navi 14\xff\xfe")


def test_a_hostile_database_neither_crashes_nor_hangs(monkeypatch, tmp_path):
    path = tmp_path / "pci.ids"
    hostile_ids(path)
    started = time.monotonic()
    gpus = {g.slot: g for g in machine_inventory("three-vendors", monkeypatch, pci_ids=path).gpus}
    took = time.monotonic() - started
    intel, nvidia, amd = gpus["0000:00:02.0"], gpus["0000:01:00.0"], gpus["0000:03:00.0"]
    # Names end at a NUL or a carriage return, as in lspci; the endless line is dropped and the
    # entry after it counts; invalid UTF-8 is replaced.
    assert (intel.vendor_name, intel.device_name) == ("Intel", "Alder Lake-P")
    assert nvidia.device_name == "GA102 [GeForce RTX 3090]"
    assert amd.device_name == "Navi 14\ufffd\ufffd"
    print(f"hostile database of 64 MiB read in {took * 1000:.0f} ms")


def test_nvml_names_join_by_bus_id_with_an_eight_digit_domain(monkeypatch):
    gpus = machine_inventory("nvidia-domain", monkeypatch).gpus
    assert [g.product_name for g in gpus] == ["NVIDIA A100-SXM4-40GB", "NVIDIA A100-SXM4-80GB"]
    assert [g.vram_bytes for g in gpus] == [40 * GIB, 80 * GIB]
    # The classification gave both cards the largest total, so the first card node won.
    assert [g.chosen_by_classification for g in gpus] == [True, False]


def test_an_older_library_answers_through_its_first_names(monkeypatch):
    gpus = machine_inventory("nvidia-domain", monkeypatch, nvml="nvml_old").gpus
    assert [g.product_name for g in gpus] == ["NVIDIA A100-SXM4-40GB", "NVIDIA A100-SXM4-80GB"]
    assert all(g.driver_version == "550.54.14" for g in gpus)


def test_untrusted_library_strings_are_bounded_and_valid(monkeypatch):
    gpus = machine_inventory(
        "nvidia-domain",
        monkeypatch,
        FAKE_NVML_FAIL="unterminated:1",
        FAKE_NVML_DRIVER="550\udcff",  # an invalid byte, through the environment
        FAKE_NVML_NAMES="A\x1b[31mred|B",
    ).gpus
    assert gpus[0].product_name == "A\ufffd[31mred"
    assert gpus[1].product_name == "N" * 96  # a full buffer without its NUL: no further
    assert gpus[0].driver_version == "550\ufffd"


@pytest.mark.parametrize(
    "nvml, env, capabilities, cuda",
    [
        ("nvml", {}, ["8.0", "8.0"], "12.4"),
        # What no device or driver has: unknown, not shown.
        ("nvml", {"FAKE_NVML_CC": "255.255,8.0", "FAKE_NVML_CUDA": "0"}, [None, "8.0"], None),
        ("nvml", {"FAKE_NVML_CC": "9.0,-1.-1", "FAKE_NVML_CUDA": "-12040"}, ["9.0", None], None),
        # Failed queries: the rest of the card stays.
        ("nvml", {"FAKE_NVML_FAIL": "cc:0,cuda"}, [None, "8.0"], None),
        # A library from before the capability query: an unknown symbol, and the older CUDA
        # version query.
        ("nvml_old", {}, [None, None], "12.4"),
    ],
)
def test_nvidia_targets_from_a_misbehaving_library(nvml, env, capabilities, cuda, monkeypatch):
    gpus = machine_inventory("nvidia-domain", monkeypatch, nvml=nvml, **env).gpus
    assert [g.compute_capability for g in gpus] == capabilities
    assert [g.cuda_driver_version for g in gpus] == [cuda, cuda]
    assert [g.product_name for g in gpus] == ["NVIDIA A100-SXM4-40GB", "NVIDIA A100-SXM4-80GB"]
    assert all(g.gfx_target is None for g in gpus)


def test_the_library_is_asked_once_and_only_for_an_nvidia_device(monkeypatch, tmp_path):
    log = tmp_path / "nvml.log"
    # three-vendors has an NVIDIA card without a card node, nvidia-domain two with nodes.
    for machine, sessions in (
        ("three-vendors", 1),
        ("nvidia-domain", 1),
        ("unknown-ids", 0),
        ("riscv", 0),
    ):
        log.write_text("")
        machine_inventory(machine, monkeypatch, FAKE_NVML_LOG=str(log))
        assert log.read_text().splitlines().count("init") == sessions, machine


def test_the_inventory_of_this_machine_is_an_immutable_record():
    import dored

    inventory = dored.inventory()
    assert isinstance(inventory, dored.Inventory)
    assert isinstance(inventory.cpu, dored.Cpu)
    assert all(isinstance(g, dored.Gpu) for g in inventory.gpus)
    assert inventory.cpu.threads == os.cpu_count()
    assert pickle.loads(pickle.dumps(inventory)) == inventory
    assert inventory == dored.inventory()
    with pytest.raises(AttributeError):
        inventory.cpu.vendor = "x"  # type: ignore[misc]
    assert inventory.cpu != inventory.cpu.to_dict()  # equal only to its own kind
    assert json.loads(json.dumps(inventory.to_dict()))["cpu"]["threads"] == inventory.cpu.threads
    assert inventory.gpus_listed is True


def test_the_command_shows_the_three_vendor_machine(monkeypatch):
    from dored._render import describe_inventory

    text = describe_inventory(machine_inventory("three-vendors", monkeypatch).to_dict())
    assert text == (MACHINES_DIR / "three-vendors" / "inventory.txt").read_text().rstrip("\n")


@pytest.mark.parametrize(
    "machine, lines",
    [
        ("core2-desktop", ["ISA: x86-64-v1, 53 extensions"]),
        ("westmere-server", ["ISA: x86-64-v2, 78 extensions"]),
        (
            "server-2s-smt",
            [
                "ISA: x86-64-v4, 135 extensions; vector and matrix: avx avx2 avx512f avx512dq "
                "avx512cd avx512bw",
                "  avx512vl",
            ],
        ),
        (
            "arm-sve-big-little",
            ["ISA: 38 extensions; vector and matrix: asimd asimdhp asimdrdm asimddp asimdfhm"],
        ),
        ("riscv", []),  # the kernel lists no flags: no line
    ],
)
def test_the_isa_line_for_people(machine, lines, monkeypatch):
    from dored._render import describe_inventory, isa_lines

    cpu = machine_inventory(machine, monkeypatch).to_dict()["cpu"]
    assert isa_lines(cpu) == lines
    assert all(len(line) <= 100 for line in lines)
    # Under the CPU line, before the GPUs.
    assert (
        describe_inventory({"cpu": cpu, "gpus": [], "gpus_listed": True}).splitlines()[1:-1]
        == lines
    )


def test_per_device_metrics_pass_promtool(monkeypatch):
    promtool = shutil.which("promtool")
    if promtool is None:
        pytest.skip("promtool is not installed (Debian's prometheus package)")
    from dored._render import inventory_exposition

    three = machine_inventory("three-vendors", monkeypatch).to_dict()
    # Names with every character the format escapes, and a machine with nothing to list.
    odd = {**three["gpus"][0], "vendor_name": 'a "b" \\ c\nd'}
    texts = [
        inventory_exposition(three),
        inventory_exposition({**three, "gpus": [odd]}),
        inventory_exposition(machine_inventory("riscv", monkeypatch).to_dict()),
        inventory_exposition(machine_inventory("arm-sve-big-little", monkeypatch).to_dict()),
    ]
    for text in texts:
        checked = subprocess.run(
            [promtool, "check", "metrics"], input=text, capture_output=True, text=True, timeout=60
        )
        assert checked.returncode == 0, checked.stdout + checked.stderr + text
        assert (checked.stdout + checked.stderr).strip() == "", checked.stdout + checked.stderr
    assert 'dored_gpu_device_memory_bytes{slot="0000:03:00.0"} 8573157376' in texts[0]
    assert 'product_name="NVIDIA GeForce RTX 3090"' in texts[0]
    # The targets are labels of each device's info series, empty where none is known.
    info = {
        line.split('slot="')[1].split('"')[0]: line
        for line in texts[0].splitlines()
        if line.startswith("dored_gpu_device_info{")
    }
    assert (
        'cuda_driver_version="12.4",compute_capability="8.6",gfx_target=""' in info["0000:01:00.0"]
    )
    assert 'compute_capability="",gfx_target="gfx1012"' in info["0000:03:00.0"]
    assert 'cuda_driver_version="",compute_capability="",gfx_target=""' in info["0000:00:02.0"]
    assert 'vendor_name="a \\"b\\" \\\\ c\\nd"' in texts[1]
    # The instruction set: one series, its extensions space-separated; a level on x86-64 only.
    (isa,) = [line for line in texts[0].splitlines() if line.startswith("dored_cpu_isa_info")]
    assert isa.startswith('dored_cpu_isa_info{x86_64_level="3",extensions="fpu vme de pse ')
    assert isa.endswith(' arch_capabilities"} 1')
    assert "dored_cpu_isa_info" not in texts[2]
    assert 'dored_cpu_isa_info{extensions="fp asimd evtstrm ' in texts[3]

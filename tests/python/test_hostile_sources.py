"""Sources that exhaust, never end or never answer, end to end through _dored on the
NVIDIA+Intel fixture machine in a private mount namespace; and a PCI bus that cannot be listed,
devices losing their files and names carrying control characters, through the inventory of the
package's native half."""

import json
import os
import shutil

import pytest

from conftest import (
    FIXTURE_AMDGPU_IDS,
    FIXTURE_IDS,
    MACHINES,
    NO_NVML,
    fake_nvml_dir,
    machine_mounts,
)
from namespace import probe_isolated, run_isolated, run_isolated_argv

MACHINE = MACHINES / "nvidia-intel-workstation" / "sys"
NVIDIA_VENDOR = "/sys/devices/pci0000:00/0000:00:01.0/0000:01:00.0/vendor"


@pytest.mark.parametrize("total", [1 << 63, (1 << 64) - 1])
def test_huge_card_memory_is_a_positive_int(total):
    env = {"LD_LIBRARY_PATH": str(fake_nvml_dir()), "FAKE_NVML_TOTALS": str(total)}
    facts = probe_isolated(machine_mounts("nvidia-intel-workstation"), env=env)["facts"]
    assert facts["vram_bytes"] == total
    assert facts["gpu_kind"] == 3


@pytest.fixture
def fifo(tmp_path):
    path = tmp_path / "fifo"
    os.mkfifo(path)
    return path


@pytest.mark.parametrize("special", ["fifo", "/dev/zero"])
def test_special_file_as_cpuinfo_reads_as_missing(request, special):
    source = request.getfixturevalue("fifo") if special == "fifo" else special
    mounts = [("bind", MACHINE, "/sys"), ("bind", source, "/proc/cpuinfo")]
    facts = probe_isolated(mounts, env=NO_NVML)["facts"]
    assert facts["physical_cores"] == 0
    assert facts["logical_threads"] == os.cpu_count()
    assert facts["gpu_kind"] == 3


@pytest.mark.parametrize("special", ["fifo", "/dev/zero"])
def test_special_file_as_vendor_drops_only_that_card(request, special):
    source = request.getfixturevalue("fifo") if special == "fifo" else special
    mounts = machine_mounts("nvidia-intel-workstation") + [("bind", source, NVIDIA_VENDOR)]
    facts = probe_isolated(mounts, env=NO_NVML)["facts"]
    # Only the Intel card is left.
    assert (facts["gpu_kind"], facts["has_discrete_gpu"]) == (1, False)
    assert (facts["physical_cores"], facts["logical_threads"]) == (8, 16)


def test_full_descriptor_table_raises_instead_of_reading_as_missing():
    code = (
        "import resource, _dored\n"
        "resource.setrlimit(resource.RLIMIT_NOFILE, (64, resource.getrlimit(resource.RLIMIT_NOFILE)[1]))\n"
        "held = []\n"
        "try:\n"
        "    while True: held.append(open('/dev/null'))\n"
        "except OSError:\n"
        "    pass\n"
        "for call in (_dored.detect_hw_facts, _dored.detect_dored, _dored.detect_dored_word):\n"
        "    try:\n"
        "        print('answered', call())\n"
        "    except RuntimeError as e:\n"
        "        print(type(e).__name__, e)\n"
    )
    done = run_isolated(code, machine_mounts("nvidia-intel-workstation"), NO_NVML)
    assert done.returncode == 0, done.stderr
    assert (
        done.stdout.splitlines()
        == ["RuntimeError filesystem error: cannot open: Too many open files [/proc/cpuinfo]"] * 3
    )


def _three_vendors_copy(tmp_path):
    """A copy of the three-vendor machine to damage, its links kept as links."""
    root = tmp_path / "machine"
    for part in ("sys", "proc"):
        shutil.copytree(MACHINES / "three-vendors" / part, root / part, symlinks=True)
    return root


def _inventory(root):
    from dored import _native

    return _native.probe(
        inventory=True,
        root=str(root),
        pci_ids=str(FIXTURE_IDS),
        amdgpu_ids=str(FIXTURE_AMDGPU_IDS),
        nvml_library="/nonexistent/libnvidia-ml.so.1",
    )[1]


def _in_place_of_the_bus(kind, devices):
    shutil.rmtree(devices)
    if kind == "file":
        devices.write_text("")
    elif kind == "fifo":
        os.mkfifo(devices)
    elif kind == "loop":
        devices.symlink_to("devices")
    elif kind == "dangling link":
        devices.symlink_to("nowhere")


@pytest.mark.parametrize(
    ("kind", "listed"),
    [("folder", True), ("missing", True), ("dangling link", True)]
    + [("file", False), ("fifo", False), ("loop", False)],
)
def test_a_bus_that_cannot_be_listed_is_unknown_not_empty(tmp_path, kind, listed):
    root = _three_vendors_copy(tmp_path)
    if kind != "folder":
        _in_place_of_the_bus(kind, root / "sys" / "bus" / "pci" / "devices")
    found = _inventory(root)
    gpus, gpus_listed = found["gpus"], found["gpus_listed"]
    assert gpus_listed is listed
    assert len(gpus) == (3 if kind == "folder" else 0)


def test_the_command_probe_says_the_bus_was_not_listed(tmp_path):
    """The one probe dored, --json, --prometheus and the label modes make: the GPUs of an
    unreadable bus are unknown, and the classification still sees its card nodes."""
    root = _three_vendors_copy(tmp_path)
    _in_place_of_the_bus("file", root / "sys" / "bus" / "pci" / "devices")
    code = (
        "import json\n"
        "from dored import _native\n"
        "report, inventory, _, _ = _native.probe(True, True)\n"
        "print(json.dumps([report['facts'], inventory['gpus'], inventory['gpus_listed']]))\n"
    )
    mounts = [("bind", root / "sys", "/sys"), ("bind", root / "proc" / "cpuinfo", "/proc/cpuinfo")]
    done = run_isolated(code, mounts, NO_NVML)
    assert done.returncode == 0, done.stderr
    facts, gpus, listed = json.loads(done.stdout)
    assert (gpus, listed) == ([], False)
    # The AMD card's node, as on the intact machine.
    assert (facts["gpu_kind"], facts["vram_bytes"]) == (3, 8573157376)


def test_the_command_writes_no_gpu_count_for_a_bus_it_could_not_read(tmp_path):
    """With no card nodes and an unreadable bus, 0 GPUs would be a guess: the label files leave
    the count out, and --json says why."""
    root = _three_vendors_copy(tmp_path)
    shutil.rmtree(root / "sys" / "class" / "drm")
    _in_place_of_the_bus("file", root / "sys" / "bus" / "pci" / "devices")
    mounts = [("bind", root / "sys", "/sys"), ("bind", root / "proc" / "cpuinfo", "/proc/cpuinfo")]
    nfd = run_isolated_argv(["-m", "dored", "--nfd"], mounts, NO_NVML)
    whole = run_isolated_argv(["-m", "dored", "--json"], mounts, NO_NVML)
    assert (nfd.returncode, whole.returncode) == (0, 0), nfd.stderr + whole.stderr
    assert "dored-gpu-kind=none" in nfd.stdout
    assert "dored-gpus=" not in nfd.stdout
    assert json.loads(whole.stdout)["inventory"]["gpus_listed"] is False


@pytest.mark.parametrize("lost", [["vendor"], ["device"], ["vendor", "device", "revision"]])
def test_a_device_that_lost_its_ids_is_left_out(tmp_path, lost):
    root = _three_vendors_copy(tmp_path)
    nvidia = root / "sys" / "devices" / "pci0000:00" / "0000:00:01.0" / "0000:01:00.0"
    for name in lost:
        (nvidia / name).unlink()
    found = _inventory(root)
    gpus, gpus_listed = found["gpus"], found["gpus_listed"]
    assert [gpu["slot"] for gpu in gpus] == ["0000:00:02.0", "0000:03:00.0"]
    assert gpus_listed is True
    assert all(gpu["vendor_id"] != 0 and gpu["device_id"] != 0 for gpu in gpus)


def test_c1_controls_in_a_name_are_replaced(tmp_path):
    root = _three_vendors_copy(tmp_path)
    amd = root / "sys" / "devices" / "pci0000:00" / "0000:00:1c.0" / "0000:03:00.0"
    (amd / "product_name").write_bytes(b"Radeon \xc2\x9b2J RX\xc2\x85\n")
    found = _inventory(root)
    cpu, gpus = found["cpu"], found["gpus"]
    assert gpus[2]["product_name"] == "Radeon \ufffd2J RX\ufffd"
    texts = [t for gpu in gpus for t in gpu.values() if isinstance(t, str)]
    texts += [t for t in (cpu["vendor"], *cpu["model_names"]) if t is not None]

    def control(c):
        return (ord(c) < 0x20 and c != "\t") or 0x7F <= ord(c) <= 0x9F

    assert not [t for t in texts if any(control(c) for c in t)]

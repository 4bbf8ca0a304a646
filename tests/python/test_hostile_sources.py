"""Sources that exhaust, never end or never answer, end to end through _dored on the
NVIDIA+Intel fixture machine in a private mount namespace."""

import os

import pytest

from conftest import MACHINES, NO_NVML, fake_nvml_dir, machine_mounts
from namespace import probe_isolated, run_isolated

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

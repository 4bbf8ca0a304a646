"""GPU discovery and the NVIDIA memory query, end to end through _dored, on fixture machines
mounted over /sys in a private mount namespace."""

import os
import pathlib

import pytest

from conftest import FIXTURES
from namespace import probe_isolated, run_isolated
from rules import expected_dored

MACHINES = sorted(p.name for p in (FIXTURES / "drm").iterdir() if (p / "expected.txt").is_file())
CPUINFO = FIXTURES / "cpuinfo" / "two_packages_x86.txt"
GIB = 1 << 30
NO_NVML = {"LD_LIBRARY_PATH": "/nonexistent"}


def expected_gpu_facts(machine):
    wanted = {}
    for line in (FIXTURES / "drm" / machine / "expected.txt").read_text().splitlines():
        key, _, value = line.partition("=")
        if line.startswith("#") or key == "candidate" or not value:
            continue
        number = int(value, 0)
        wanted[key] = bool(number) if key in ("has_discrete_gpu", "is_intel_arc") else number
    return wanted


def machine_mounts(machine):
    return [
        ("bind", FIXTURES / "drm" / machine / "sys", "/sys"),
        ("bind", CPUINFO, "/proc/cpuinfo"),
    ]


def fake_nvml_dir():
    build = os.environ.get("DORED_BUILD")
    folder = pathlib.Path(build or "", "tests", "fakes", "nvml")
    if not build or not (folder / "libnvidia-ml.so.1").exists():
        pytest.skip("the fake NVML library was not built")
    return folder


@pytest.mark.parametrize("machine", MACHINES)
def test_fixture_machine(machine, dored):
    got = probe_isolated(machine_mounts(machine), env=NO_NVML)
    facts = got["facts"]
    for key, value in expected_gpu_facts(machine).items():
        assert facts[key] == value, key
    assert (facts["physical_cores"], facts["logical_threads"]) == (8, 16)
    assert facts["ram_bytes"] == dored.detect_hw_facts()["ram_bytes"]
    assert tuple(got["dored"]) == expected_dored(facts)
    assert got["word"] == got["dored"][0]


def test_nvidia_memory_comes_from_the_management_library(tmp_path):
    log = tmp_path / "nvml.log"
    env = {
        "LD_LIBRARY_PATH": str(fake_nvml_dir()),
        "FAKE_NVML_TOTALS": f"{8 * GIB},{24 * GIB}",
        "FAKE_NVML_LOG": str(log),
    }
    got = probe_isolated(machine_mounts("nvidia-intel-workstation"), env=env)
    facts = got["facts"]
    assert (facts["gpu_kind"], facts["vram_bytes"], facts["has_discrete_gpu"]) == (
        3,
        24 * GIB,
        True,
    )
    assert tuple(got["dored"]) == expected_dored(facts)
    # Three probes (facts, caste, word), each a whole load-to-unload sequence.
    one_probe = [
        "load",
        "init",
        "count",
        "handle 0",
        "memory 0",
        "handle 1",
        "memory 1",
        "shutdown",
        "unload",
    ]
    assert log.read_text().split("\n")[:-1] == one_probe * 3


def test_nvidia_card_without_the_library_has_unknown_memory():
    facts = probe_isolated(machine_mounts("nvidia-intel-workstation"), env=NO_NVML)["facts"]
    assert (facts["gpu_kind"], facts["vram_bytes"], facts["has_discrete_gpu"]) == (3, 0, True)


def test_unreadable_drm_folder_raises_runtime_error(tmp_path):
    (tmp_path / "sys" / "class").mkdir(parents=True)
    (tmp_path / "sys" / "class" / "drm").write_text("not a folder\n")
    code = (
        "import _dored\n"
        "for call in (_dored.detect_hw_facts, _dored.detect_dored, _dored.detect_dored_word):\n"
        "    try:\n"
        "        call()\n"
        "    except RuntimeError as e:\n"
        "        print(type(e).__name__, e)\n"
    )
    done = run_isolated(code, [("bind", tmp_path / "sys", "/sys")])
    assert done.returncode == 0, done.stderr
    lines = done.stdout.splitlines()
    assert len(lines) == 3
    for line in lines:
        assert line.startswith("RuntimeError filesystem error:")
        assert "Not a directory" in line and "/sys/class/drm" in line

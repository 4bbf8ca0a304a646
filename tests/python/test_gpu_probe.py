"""GPU discovery and the NVIDIA memory query, end to end through _dored, on fixture machines
mounted over /sys in a private mount namespace."""

import json

import pytest

from conftest import DRM_MACHINES, MACHINES, NO_NVML, classified, fake_nvml_dir, machine_mounts
from namespace import probe_isolated, run_isolated

GIB = 1 << 30


def nvml_env(machine):
    """The machine's NVIDIA library, as its seams describe it."""
    totals = json.loads((MACHINES / machine / "seams.json").read_text())["nvml_totals"]
    if totals is None:
        return NO_NVML
    return {"LD_LIBRARY_PATH": str(fake_nvml_dir()), "FAKE_NVML_TOTALS": ",".join(map(str, totals))}


@pytest.mark.parametrize("machine", DRM_MACHINES)
def test_fixture_machine(machine, dored):
    got = probe_isolated(machine_mounts(machine), env=nvml_env(machine))
    facts = got["facts"]
    expected = json.loads((MACHINES / machine / "expected.json").read_text())["facts"]
    # Everything but the RAM comes from the machine folder; the RAM is this machine's.
    assert facts == {**expected, "ram_bytes": dored.detect_hw_facts()["ram_bytes"]}
    assert tuple(got["dored"]) == classified(facts)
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
    assert tuple(got["dored"]) == classified(facts)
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

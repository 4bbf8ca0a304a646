"""Every allocation of a call fails in turn: each call must then raise MemoryError or give the
right answer, never end the process. Runs on fixture machines with the fake management library,
in a process that has made no call yet (cold) and in one that has (warm): the NVIDIA+Intel
machine for every call, and the three-vendor machine, whose PCI bus, name databases and NVIDIA
answers the inventory reads, for the calls the command makes."""

import json
import os
import pathlib

import pytest

from conftest import FIXTURE_IDS, fake_nvml_dir, machine_mounts, nvml_answers
from namespace import run_isolated

GIB = 1 << 30

INJECT = r'''
import ctypes, json, os, sys
injector = ctypes.CDLL(os.environ["DORED_INJECTOR"])
injector.dored_fail_new_arm.argtypes = [ctypes.c_long, ctypes.c_int]
injector.dored_fail_new_disarm.restype = ctypes.c_long
import _dored
from dored import _native

CALLS = {"facts": _dored.detect_hw_facts, "dored": _dored.detect_dored,
         "word": _dored.detect_dored_word,
         # The package's native half: machine probe, usable view and both classifications.
         "package": lambda: _native.probe(True),
         # What the label modes call, and dored.inventory().
         "with_inventory": lambda: _native.probe(True, True),
         "inventory": lambda: _native.probe(inventory=True),
         # What dored, --json and --prometheus call, and dored.available_memory().
         "command": lambda: _native.probe(True, True, True),
         "available": lambda: _native.probe(available=True)}
CALLS = {name: CALLS[name] for name in os.environ["DORED_SWEEP"].split(",")}
LIMIT = 2000  # far more allocations than one call makes


LOG = os.environ["FAKE_NVML_LOG"]


def attempt(name, nth, persistent):
    """(outcome, fired): outcome is the JSON of the answer or the exception's name, or what
    was left unbalanced with the NVIDIA library, whose every initialisation must be shut down
    whatever failed after it."""
    open(LOG, "w").close()
    injector.dored_fail_new_arm(nth, persistent)
    try:
        outcome = json.dumps(CALLS[name]())
    except BaseException as error:
        outcome = type(error).__name__ + ": " + str(error)
    injector.dored_fail_new_disarm()
    with open(LOG) as log:
        calls = log.read().split()
    if calls.count("init") != calls.count("shutdown") or calls.count("load") != calls.count(
        "unload"
    ):
        outcome = "unbalanced: " + " ".join(calls)
    return outcome, bool(injector.dored_fail_new_fired())


def in_child(run):
    """Runs `run` in a forked child, so every attempt starts from this process's state."""
    read_end, write_end = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(read_end)
        try:
            os.write(write_end, json.dumps(run()).encode())
        finally:
            os._exit(0)
    os.close(write_end)
    data = b""
    while chunk := os.read(read_end, 65536):
        data += chunk
    os.close(read_end)
    _, status = os.waitpid(pid, 0)
    if not os.WIFEXITED(status) or not data:
        return ["died: wait status %d" % status, True]
    return json.loads(data)


def sweep(name, persistent, cold, expected):
    """Fails allocation 1, 2, ... until a call makes fewer; returns the bad outcomes."""
    bad = []
    for nth in range(1, LIMIT):
        if cold:
            outcome, fired = in_child(lambda: attempt(name, nth, persistent))
        else:
            outcome, fired = attempt(name, nth, persistent)
        if not fired:
            if outcome != expected:
                bad.append([nth, outcome])
            return nth - 1, bad
        if outcome != expected and not outcome.startswith("MemoryError"):
            bad.append([nth, outcome])
    bad.append([LIMIT, "never finished"])
    return LIMIT, bad


report = {}
# The right answers, from a child, so that this process stays cold.
expected = {name: in_child(lambda: attempt(name, 0, 0))[0] for name in CALLS}
for temperature in ("cold", "warm"):
    if temperature == "warm":
        for call in CALLS.values():
            call()
    for name in CALLS:
        for persistent in (0, 1):
            points, bad = sweep(name, persistent, temperature == "cold", expected[name])
            report[f"{temperature} {name} {'from then on' if persistent else 'once'}"] = {
                "allocations": points, "bad": bad}
print(json.dumps({"expected": expected, "report": report}))
'''


def injector_path():
    build = os.environ.get("DORED_BUILD")
    path = pathlib.Path(build or "", "tests", "fakes", "failing_new", "libdored_failing_new.so")
    if not build or not path.exists():
        pytest.skip("the allocation-failure injector was not built")
    return path


SWEEPS = {
    "nvidia-intel-workstation": (
        "facts,dored,word,package,with_inventory,inventory",
        {"FAKE_NVML_TOTALS": f"{8 * GIB},{24 * GIB}"},
    ),
    "three-vendors": (
        "with_inventory,inventory,command,available",
        {**nvml_answers("three-vendors"), "DORED_PCI_IDS": str(FIXTURE_IDS)},
    ),
}


@pytest.mark.parametrize("machine", sorted(SWEEPS))
def test_every_failed_allocation_raises_memory_error_or_answers(machine, tmp_path):
    injector = injector_path()
    calls, answers = SWEEPS[machine]
    env = {
        "LD_PRELOAD": str(injector),
        "DORED_INJECTOR": str(injector),
        "LD_LIBRARY_PATH": str(fake_nvml_dir()),
        "DORED_SWEEP": calls,
        "FAKE_NVML_LOG": str(tmp_path / "nvml.log"),
        **answers,
    }
    done = run_isolated(INJECT, machine_mounts(machine), env)
    assert done.returncode == 0, done.stderr[-4000:]
    result = json.loads(done.stdout)
    # The fixture machine is what was probed: the card's memory came from the fake library.
    _, inventory, _, _ = json.loads(result["expected"]["with_inventory"])
    gpus, gpus_listed = inventory["gpus"], inventory["gpus_listed"]
    if machine == "nvidia-intel-workstation":
        facts = json.loads(result["expected"]["facts"])
        assert (facts["gpu_kind"], facts["vram_bytes"]) == (3, 24 * GIB)
        assert (gpus, gpus_listed) == ([], True)  # no PCI bus in this machine's tree
    else:
        # Every GPU of the bus, named from the database, the NVIDIA one by its library.
        assert [gpu["slot"] for gpu in gpus] == ["0000:00:02.0", "0000:01:00.0", "0000:03:00.0"]
        assert gpus_listed is True
        assert gpus[1]["vendor_name"] == "NVIDIA Corporation"
        assert gpus[1]["driver_version"] == "550.54.14"
    assert json.loads(result["expected"]["inventory"])[1] == inventory
    if "available" in result["expected"]:
        # The snapshot of the command's probe and of its own call agree, the fixture's figures.
        available = json.loads(result["expected"]["available"])[2]
        assert json.loads(result["expected"]["command"])[2] == available
        # The fixture's MemAvailable, at most this machine's RAM (sysinfo's, which it keeps).
        ram = os.sysconf("SC_PAGE_SIZE") * os.sysconf("SC_PHYS_PAGES")
        assert available["machine_bytes"] == min(25769803776, ram)
        free = [gpu["free_bytes"] for gpu in available["gpus"]]
        assert free == [None, 18 * GIB, 8573157376 - GIB]
    for label, sweep in result["report"].items():
        assert sweep["bad"] == [], label
        # A sweep that failed nothing would prove nothing.
        assert sweep["allocations"] > 10, label

"""Every allocation of a call fails in turn: each call must then raise MemoryError or give the
right answer, never end the process. Runs on the NVIDIA+Intel fixture machine with the fake
management library, in a process that has made no call yet (cold) and in one that has (warm)."""

import json
import os
import pathlib

import pytest

from conftest import fake_nvml_dir, machine_mounts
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
         "package": _native.detect}
LIMIT = 2000  # far more allocations than one call makes


def attempt(name, nth, persistent):
    """(outcome, fired): outcome is the JSON of the answer or the exception's name."""
    injector.dored_fail_new_arm(nth, persistent)
    try:
        outcome = json.dumps(CALLS[name]())
    except BaseException as error:
        outcome = type(error).__name__ + ": " + str(error)
    injector.dored_fail_new_disarm()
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


def test_every_failed_allocation_raises_memory_error_or_answers():
    injector = injector_path()
    env = {
        "LD_PRELOAD": str(injector),
        "DORED_INJECTOR": str(injector),
        "LD_LIBRARY_PATH": str(fake_nvml_dir()),
        "FAKE_NVML_TOTALS": f"{8 * GIB},{24 * GIB}",
    }
    done = run_isolated(INJECT, machine_mounts("nvidia-intel-workstation"), env)
    assert done.returncode == 0, done.stderr[-4000:]
    result = json.loads(done.stdout)
    # The fixture machine is what was probed: the card's memory came from the fake library.
    facts = json.loads(result["expected"]["facts"])
    assert (facts["gpu_kind"], facts["vram_bytes"]) == (3, 24 * GIB)
    for label, sweep in result["report"].items():
        assert sweep["bad"] == [], label
        # A sweep that failed nothing would prove nothing.
        assert sweep["allocations"] > 10, label

"""One probe reads each file once, and only through its root, whose recording then holds
exactly what it read: strace, which sees every file the process opens, holds the probe to
both."""

import json
import os
import re
import shutil
import subprocess
import sys

import pytest

from conftest import MACHINES, NO_NVML, machine_mounts
from namespace import run_isolated_argv

STRACE = shutil.which("strace")
pytestmark = pytest.mark.skipif(STRACE is None, reason="strace is not installed")

# "openat(AT_FDCWD, "/sys/class/drm", O_RDONLY|O_DIRECTORY|...) = 3</sys/class/drm>" with -y:
# the flags, and the file the descriptor names once opened.
OPENED = re.compile(r'open(?:at)?\((?:[^,]*, )?"[^"]*", ([A-Z_|]+)[^)]*\) = \d+<([^>]*)>')


def opened(log):
    """(flags, resolved path) of every successful open in an strace -y log."""
    with open(log) as f:
        return [(m.group(1), m.group(2)) for m in map(OPENED.search, f) if m]


def strace_prefix(log):
    return [STRACE, "-f", "-qq", "-y", "-e", "trace=open,openat", "-o", str(log)]


def twice(opens, under):
    """The files under `under` opened more than once, directories and files alike."""
    seen = {}
    for _, path in opens:
        if any(path == u or path.startswith(u + "/") for u in under):
            seen[path] = seen.get(path, 0) + 1
    return {path: n for path, n in seen.items() if n > 1}


def test_the_command_opens_no_file_of_this_machine_twice(tmp_path):
    """Under `taskset -c 0` the usable view counts its cores from the topology, which the
    inventory reads too: once between them."""
    log = tmp_path / "strace.log"
    env = {**os.environ, "PYTHONPATH": os.pathsep.join(p for p in sys.path if p)}
    done = subprocess.run(
        [*strace_prefix(log), "taskset", "-c", "0", sys.executable, "-m", "dored", "--json"],
        capture_output=True,
        text=True,
        env=env,
        timeout=120,
    )
    assert done.returncode == 0, done.stderr
    opens = opened(log)
    assert any(path == "/proc/cpuinfo" for _, path in opens)
    assert twice(opens, ["/proc", "/sys"]) == {}


def test_the_command_opens_no_file_of_a_machine_folder_twice(tmp_path):
    """The three-vendor machine in place of this one's /sys and cpuinfo: every GPU's ids, the
    DRM walk's and the bus's, read once."""
    log = tmp_path / "strace.log"
    done = run_isolated_argv(
        ["-m", "dored", "--json"],
        machine_mounts("three-vendors"),
        NO_NVML,
        prefix=strace_prefix(log),
    )
    assert done.returncode == 0, done.stderr
    assert json.loads(done.stdout)["inventory"]["gpus"]
    opens = opened(log)
    assert any("/sys/bus/pci/devices" in path for _, path in opens)
    assert twice(opens, ["/proc", "/sys"]) == {}


@pytest.mark.parametrize("machine", ["three-vendors", "v1-hybrid", "arm-big-little"])
def test_the_recording_is_what_the_process_opened(machine, tmp_path):
    """Replayed with a recording, the probe opens under the folder exactly the files and folders
    the recording names: no read goes round the seam. (seams.json and the name databases a
    capture keeps are the replay's own input, not the machine's.)"""
    from dored._native import CAPTURED_AMDGPU_IDS, CAPTURED_PCI_IDS

    folder = os.path.realpath(MACHINES / machine)
    log = tmp_path / "strace.log"
    code = (
        "import json, sys\n"
        "from dored import _native\n"
        "record = _native.probe(True, True, True, root=sys.argv[1], record=True)[3]\n"
        "print(json.dumps({p: sorted(r['counts']) for p, r in record['paths'].items()}))\n"
    )
    env = {**os.environ, "PYTHONPATH": os.pathsep.join(p for p in sys.path if p), **NO_NVML}
    done = subprocess.run(
        [*strace_prefix(log), sys.executable, "-c", code, folder],
        capture_output=True,
        text=True,
        env=env,
        timeout=120,
    )
    assert done.returncode == 0, done.stderr
    recorded = json.loads(done.stdout)
    files, folders = set(), set()
    for flags, path in opened(log):
        inputs = ("/seams.json", CAPTURED_PCI_IDS, CAPTURED_AMDGPU_IDS)
        if not path.startswith(folder + "/") or path[len(folder) :] in inputs:
            continue
        (folders if "O_DIRECTORY" in flags else files).add(path[len(folder) :])
    assert files == {p for p, kinds in recorded.items() if "open" in kinds}
    assert folders == {p for p, kinds in recorded.items() if "list" in kinds}
    assert files, "the probe opened nothing under the folder"

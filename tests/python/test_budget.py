"""The container's whole budget on this machine's own cgroups: a child of the v1 cpu hierarchy
with a quota of one and a half CPUs, and a child of the unified hierarchy whose process also sits
under a small v1 memory limit and reads a file larger than it, so that memory pressure builds.
Only the child processes move; every cgroup made here is emptied and removed on every path.
Skips where the machine refuses (not root, a hierarchy or PSI missing)."""

import contextlib
import json
import math
import os
import subprocess
import sys
import textwrap
import time

import pytest
from test_usable import _own_v1_dir

MIB = 1 << 20


def _env():
    return {**os.environ, "PYTHONPATH": os.pathsep.join(p for p in sys.path if p)}


def _write(path, text):
    with open(path, "w") as f:
        f.write(text)


def _own_unified_dir():
    """This process's folder in the unified (v2) hierarchy, wherever it is mounted showing its
    whole tree (/sys/fs/cgroup, or /sys/fs/cgroup/unified beside v1); None without one."""
    try:
        with open("/proc/self/cgroup") as f:
            path = next((line[3:].rstrip("\n") for line in f if line.startswith("0::")), None)
        with open("/proc/self/mountinfo") as f:
            mounts = [line.split() for line in f]
    except OSError:
        return None
    if path is None:
        return None
    for fields in mounts:
        sep = fields.index("-") if "-" in fields else -1
        if sep > 0 and fields[sep + 1] == "cgroup2" and fields[3] == "/":
            return fields[4] + path.rstrip("/")
    return None


def _empty_and_remove(folder):
    """Moves what is left in `folder` to its parent, then removes it; a process on its way out
    may hold it a moment."""
    parent = os.path.dirname(folder)
    for _ in range(50):
        try:
            with open(os.path.join(folder, "cgroup.procs")) as f:
                for pid in f.read().split():
                    with contextlib.suppress(OSError):
                        _write(os.path.join(parent, "cgroup.procs"), pid)
            os.rmdir(folder)
            return
        except FileNotFoundError:
            return
        except OSError:
            time.sleep(0.1)
    os.rmdir(folder)  # one last time, loudly


@contextlib.contextmanager
def _cgroups(*folders):
    """Makes the folders (parents first); removes them, emptied, on every path. Skips when the
    machine refuses to make them."""
    if os.geteuid() != 0:
        pytest.skip("needs root to create cgroups")
    made = []
    try:
        try:
            for folder in folders:
                os.mkdir(folder)
                made.append(folder)
        except OSError as exc:
            pytest.skip(f"cannot make {folder}: {exc}")
        yield
    finally:
        for folder in reversed(made):
            _empty_and_remove(folder)


# Moves itself into the folders named first, then becomes the command after "--".
MOVE_AND_RUN = 'for d; do [ "$d" = -- ] && break; echo $$ > "$d/cgroup.procs"; shift; done; shift; '
MOVE_AND_RUN += 'exec "$@"'


def _run_in(folders, argv, timeout=120):
    done = subprocess.run(
        ["sh", "-c", MOVE_AND_RUN, "sh", *folders, "--", *argv],
        capture_output=True,
        text=True,
        timeout=timeout,
        env=_env(),
    )
    assert done.returncode == 0, done.stderr
    return done.stdout


API_CODE = """
import json, dored
usable = dored.detect().usable
print(json.dumps({"cpu_quota": usable.cpu_quota, "limits": list(usable.limits),
                  "facts": usable.facts.to_dict()}))
"""


@pytest.mark.parametrize(
    "argv, usable_of",
    [
        ([sys.executable, "-m", "dored", "--json"], lambda got: got["usable"]),
        ([sys.executable, "-c", API_CODE], lambda got: got),
    ],
    ids=["command", "api"],
)
def test_a_cpu_quota_of_one_and_a_half(argv, usable_of):
    """<own cpu cgroup>/dored-quota-<pid> with 150 ms of CPU time every 100 ms, the process in
    its child job (which has no quota of its own): the quota as it is, and the logical CPUs it
    rounds up to, as nproc would."""
    cpu = _own_v1_dir("cpu")
    if cpu is None:
        pytest.skip("no cgroup v1 cpu controller here")
    outer = os.path.join(cpu, f"dored-quota-{os.getpid()}")
    inner = os.path.join(outer, "job")
    outside = json.loads(_run_in([], [sys.executable, "-m", "dored", "--json"]))
    with _cgroups(outer, inner):
        try:
            _write(os.path.join(outer, "cpu.cfs_period_us"), "100000")
            _write(os.path.join(outer, "cpu.cfs_quota_us"), "150000")
        except OSError as exc:
            pytest.skip(f"cannot set a CPU quota: {exc}")
        usable = usable_of(json.loads(_run_in([inner], argv)))
    machine_threads = outside["usable"]["facts"]["logical_threads"]
    print(f"quota {usable['cpu_quota']}, threads {usable['facts']['logical_threads']} of "
          f"{machine_threads}, limits {usable['limits']}")  # fmt: skip
    assert usable["cpu_quota"] == 1.5
    assert usable["facts"]["logical_threads"] == min(math.ceil(1.5), machine_threads)
    # Named only where the rounded quota is below what the process could use anyway.
    assert ("cpu_quota" in usable["limits"]) == (machine_threads > 2)
    if len(os.sched_getaffinity(0)) == 2:
        assert usable["facts"]["logical_threads"] == 2


# Run in the new cgroups: moves itself into both, reads the big file through the page cache
# under the small memory limit, then takes the snapshot between two reads of each file.
PRESSURE_CHILD = textwrap.dedent(
    """
    import json, os, sys
    unified, memory, big = sys.argv[1:4]
    for folder in (unified, memory):
        with open(os.path.join(folder, "cgroup.procs"), "w") as f:
            f.write(str(os.getpid()))
    import time
    import dored

    # Twice at least, and past the kernel's 2 s between updates of the averages, so that the
    # cgroup's are more than zeros.
    start, reads = time.monotonic(), 0
    while reads < 2 or time.monotonic() - start < 2.5:
        with open(big, "rb", buffering=0) as f:
            while f.read(1 << 20):
                pass
        reads += 1

    def files():
        places = {"machine": ("/proc/pressure/", ""), "cgroup": (unified + "/", ".pressure")}
        return {
            scope: {r: open(prefix + r + suffix).read() for r in ("cpu", "memory", "io")}
            for scope, (prefix, suffix) in places.items()
        }

    before = files()
    snapshot = dored.available_memory(pressure=True).to_dict()["pressure"]
    after = files()
    print(json.dumps({"before": before, "snapshot": snapshot, "after": after}))
    """
)


def _figures(text):
    """A pressure file's figures by kind, read by splitting on blanks and '='."""
    found = {}
    for line in text.splitlines():
        kind, *fields = line.split()
        values = dict(field.split("=", 1) for field in fields)
        found[kind] = {
            **{name: float(values[name]) for name in ("avg10", "avg60", "avg300")},
            "total": int(values["total"]),
        }
    return found


def _big_file(folder, size):
    """A file of `size` bytes on a disk (not in memory), none of it left in the page cache."""
    path = folder / "big"
    fs = subprocess.run(["stat", "-f", "-c", "%T", str(folder)], capture_output=True, text=True)
    if fs.stdout.strip() in ("tmpfs", "ramfs"):
        pytest.skip(f"{folder} is in memory: its pages cannot be reclaimed")
    chunk = b"\x00" * MIB
    with open(path, "wb") as f:
        for _ in range(size // MIB):
            f.write(chunk)
        f.flush()
        os.fsync(f.fileno())
        os.posix_fadvise(f.fileno(), 0, 0, os.POSIX_FADV_DONTNEED)
    return path


@pytest.mark.timeout(300)
def test_pressure_of_a_real_cgroup_under_memory_pressure(tmp_path):
    """<unified>/dored-psi-<pid>, its process also in <own memory cgroup>/dored-psi-<pid>
    limited to 64 MiB, reads 256 MiB at least twice: the snapshot's cgroup pressure is that cgroup's own
    files, and its machine pressure /proc/pressure's, each total between the file's read just
    before and just after, each average the file's (one of the two, should the kernel update
    the averages in between)."""
    if not os.path.exists("/proc/pressure/cpu"):
        pytest.skip("this kernel has no pressure stall information")
    unified, memory = _own_unified_dir(), _own_v1_dir("memory")
    if unified is None or memory is None:
        pytest.skip("no unified hierarchy, or no cgroup v1 memory controller, here")
    name = f"dored-psi-{os.getpid()}"
    psi_dir, memory_dir = os.path.join(unified, name), os.path.join(memory, name)
    limit = 64 * MIB
    big = _big_file(tmp_path, 256 * MIB)
    with _cgroups(psi_dir, memory_dir):
        try:
            _write(os.path.join(memory_dir, "memory.limit_in_bytes"), str(limit))
        except OSError as exc:
            pytest.skip(f"cannot set a memory limit: {exc}")
        if not os.path.exists(os.path.join(psi_dir, "memory.pressure")):
            pytest.skip("the unified hierarchy's cgroups have no pressure files here")
        got = json.loads(
            _run_in([], [sys.executable, "-c", PRESSURE_CHILD, psi_dir, memory_dir, str(big)], 240)
        )
        with open(os.path.join(memory_dir, "memory.failcnt")) as f:
            failcnt = int(f.read())

    snapshot = got["snapshot"]
    checked = 0
    for scope in ("machine", "cgroup"):
        for resource in ("cpu", "memory", "io"):
            before = _figures(got["before"][scope][resource])
            after = _figures(got["after"][scope][resource])
            stall = snapshot[scope][resource]
            assert set(before) == set(after)
            for kind in ("some", "full"):
                ours = stall[kind]
                if kind not in before:
                    assert ours == dict.fromkeys(ours), (scope, resource, kind)
                    continue
                where = (scope, resource, kind, before[kind], ours, after[kind])
                assert before[kind]["total"] <= ours["total"] <= after[kind]["total"], where
                for window in ("avg10", "avg60", "avg300"):
                    assert ours[window] in (before[kind][window], after[kind][window]), where
                checked += 1
    cgroup_memory = snapshot["cgroup"]["memory"]["some"]
    print(
        f"memory limit hit {failcnt} times; cgroup memory some {cgroup_memory}, "
        f"machine memory some {snapshot['machine']['memory']['some']}"
    )
    assert checked >= 10
    # The limit was met and the cgroup's tasks stalled on it. (Its total may well pass the
    # machine's: the kernel weighs each CPU's stall by its busy time, and the other CPUs' tasks
    # did not stall.)
    assert failcnt > 0 and cgroup_memory["total"] > 0

"""What this process may use: `python -m dored --json` run inside a real child cgroup with a
memory limit and a CPU quota, and under `taskset -c 0`. Only the command's own process is
moved or narrowed; the test process stays where it is. Skips where the machine refuses."""

import contextlib
import json
import os
import shutil
import subprocess
import sys

import pytest

pytestmark = pytest.mark.package

MIB = 1 << 20
LIMIT_BYTES = 1536 * MIB
LIMIT_NAMES = {"cpu_affinity", "cpu_quota", "memory_limit"}


def _env():
    return {**os.environ, "PYTHONPATH": os.pathsep.join(p for p in sys.path if p)}


def _json_of(argv):
    done = subprocess.run(argv, capture_output=True, text=True, timeout=120, env=_env())
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout)


def _own_v1_dir(controller):
    """This process's folder in the cgroup v1 hierarchy that carries `controller`, when that
    hierarchy is mounted showing its whole tree."""
    try:
        with open("/proc/self/cgroup") as f:
            memberships = [line.rstrip("\n").split(":", 2) for line in f]
        with open("/proc/self/mountinfo") as f:
            mounts = [line.split() for line in f]
    except OSError:
        return None
    path = next((m[2] for m in memberships if len(m) == 3 and controller in m[1].split(",")), None)
    if path is None:
        return None
    for fields in mounts:
        sep = fields.index("-") if "-" in fields else -1
        if sep < 0 or len(fields) < sep + 4 or fields[sep + 1] != "cgroup":
            continue
        if controller in fields[sep + 3].split(",") and fields[3] == "/":
            return fields[4] + path.rstrip("/")
    return None


def _write(path, text):
    with open(path, "w") as f:
        f.write(text)


@contextlib.contextmanager
def _child_cgroups():
    """Makes <own>/dored-py-<pid>/job in the memory and cpu hierarchies, the limits on the
    outer folder; yields (limit in bytes, the inner folders). Removes them on every path."""
    if os.geteuid() != 0:
        pytest.skip("needs root to create cgroups")
    memory, cpu = _own_v1_dir("memory"), _own_v1_dir("cpu")
    if memory is None or cpu is None:
        pytest.skip("no cgroup v1 memory and cpu controllers here")
    name = f"dored-py-{os.getpid()}"
    outers = list(dict.fromkeys([os.path.join(memory, name), os.path.join(cpu, name)]))
    made = []
    try:
        try:
            for outer in outers:
                os.mkdir(outer)
                made.append(outer)
                os.mkdir(os.path.join(outer, "job"))
                made.append(os.path.join(outer, "job"))
            _write(os.path.join(memory, name, "memory.limit_in_bytes"), str(LIMIT_BYTES))
            _write(os.path.join(cpu, name, "cpu.cfs_period_us"), "100000")
            _write(os.path.join(cpu, name, "cpu.cfs_quota_us"), "50000")
            with open(os.path.join(memory, name, "memory.limit_in_bytes")) as f:
                limit = int(f.read())
        except OSError as exc:
            pytest.skip(f"cannot set up a child cgroup: {exc}")
        yield limit, [os.path.join(outer, "job") for outer in outers]
    finally:
        for folder in reversed(made):
            os.rmdir(folder)


def _check_usable_matches_its_class(usable):
    import dored

    report = dored.classify(usable["facts"])
    assert (report.caste.name, report.reason) == (usable["dored"], usable["reason"])
    assert set(usable["limits"]) <= LIMIT_NAMES


def _nproc(*prefix):
    """coreutils' count of the CPUs a command may run on, or None when it cannot run."""
    nproc = shutil.which("nproc")
    if nproc is None:
        return None
    done = subprocess.run([*prefix, nproc], capture_output=True, text=True, timeout=60)
    return int(done.stdout) if done.returncode == 0 else None


def test_outside_any_limit_the_usable_part_is_present():
    got = _json_of([sys.executable, "-m", "dored", "--json"])
    assert got["format"] == 8
    usable = got["usable"]
    assert set(usable) == {"dored", "reason", "facts", "limits", "cpu_quota"}
    assert set(usable["facts"]) == set(got["facts"])
    _check_usable_matches_its_class(usable)
    if "cpu_quota" not in usable["limits"]:
        # Without a quota the count is the affinity mask's, as the standard tools see it.
        assert usable["facts"]["logical_threads"] == len(os.sched_getaffinity(0))
        assert _nproc() in (None, usable["facts"]["logical_threads"])


def test_in_a_child_cgroup_with_memory_limit_and_cpu_quota():
    outside = _json_of([sys.executable, "-m", "dored", "--json"])
    with _child_cgroups() as (limit, inner):
        # The shell moves itself, then becomes the command: nothing else changes cgroup.
        moves = "".join(f'echo $$ > "{folder}/cgroup.procs" && ' for folder in inner)
        got = _json_of(
            ["sh", "-c", moves + 'exec "$@"', "sh", sys.executable, "-m", "dored", "--json"]
        )
    # The machine's own answer does not move with the process.
    assert got["facts"] == outside["facts"]
    assert (got["dored"], got["reason"]) == (outside["dored"], outside["reason"])

    usable, before = got["usable"], outside["usable"]
    assert usable["facts"]["ram_bytes"] == min(before["facts"]["ram_bytes"], limit)
    # Half a CPU of quota rounds up to one.
    assert usable["facts"]["logical_threads"] == 1
    assert usable["facts"]["physical_cores"] <= 1
    lowered = usable["facts"]["ram_bytes"] < outside["facts"]["ram_bytes"]
    expected = {"memory_limit"} if lowered else set()
    if before["facts"]["logical_threads"] > 1:
        expected.add("cpu_quota")
    expected |= set(before["limits"]) & {"cpu_affinity"}
    assert set(usable["limits"]) == expected
    # 1.5 GiB of usable memory is below the RAM gate.
    assert (usable["dored"], usable["reason"]) == ("Mini", "RAM < ~7.5GB")
    _check_usable_matches_its_class(usable)


def test_under_taskset_on_one_cpu():
    taskset = shutil.which("taskset")
    if taskset is None:
        pytest.skip("taskset is not installed")
    outside = _json_of([sys.executable, "-m", "dored", "--json"])
    done = subprocess.run(
        [taskset, "-c", "0", sys.executable, "-m", "dored", "--json"],
        capture_output=True,
        text=True,
        timeout=120,
        env=_env(),
    )
    if done.returncode != 0 and "affinity" in done.stderr:
        pytest.skip(f"taskset refused: {done.stderr.strip()}")
    assert done.returncode == 0, done.stderr
    got = json.loads(done.stdout)
    assert got["facts"] == outside["facts"]

    usable = got["usable"]
    assert usable["facts"]["logical_threads"] == 1
    assert _nproc(taskset, "-c", "0") in (None, 1)
    assert usable["facts"]["physical_cores"] == 1
    assert usable["facts"]["ram_bytes"] == outside["usable"]["facts"]["ram_bytes"]
    assert ("cpu_affinity" in usable["limits"]) == (outside["facts"]["logical_threads"] > 1)
    assert "cpu_quota" not in usable["limits"]
    _check_usable_matches_its_class(usable)

"""The container's whole budget: what memory.high, the quota as it is and the pressure cost the
snapshot, before and after, in one process; that detect() and probe() read no pressure file; and
a held NVIDIA session against the one-shot call. Prints figures; nothing passes or fails on speed.

Before and after are the native probes of two builds loaded side by side in this process (the
earlier build's dored._native under another name), called in alternating rounds, so that the
machine's load falls on both alike; the package's Python around the probe is the same for both
and is left out. --before-native names the earlier build's dored/_native*.so (tools/bench.sh
builds the commit before this change, DORED_BUDGET_BEFORE, into build-bench/).

The modules must be importable (PYTHONPATH); the fake NVIDIA library is the one in $DORED_BUILD."""

import argparse
import importlib.machinery
import importlib.util
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

import dored
from dored import _native
from inventory_bench import FAKE_NVML, THREE_VENDORS, fake_nvml_answers


def load_native(path):
    """The dored._native at `path` under another name, beside this build's."""
    loader = importlib.machinery.ExtensionFileLoader("dored_before._native", path)
    spec = importlib.util.spec_from_file_location("dored_before._native", path, loader=loader)
    module = importlib.util.module_from_spec(spec)
    loader.exec_module(module)
    return module


def per_call_us(func, batch):
    """(wall, this thread's CPU time) in microseconds per call. The probe runs in the calling
    thread, so its CPU time is the probe's work, kernel included, without the time spent
    waiting for a CPU that a shared machine adds to the wall clock."""
    wall, cpu = time.perf_counter(), time.thread_time()
    for _ in range(batch):
        func()
    return (
        (time.perf_counter() - wall) / batch * 1e6,
        (time.thread_time() - cpu) / batch * 1e6,
    )


def rounds_of(items, rounds, batch):
    """CPU microseconds per call of each item in every round, the order rotating each round,
    and the wall clock's medians beside them."""
    samples = {name: [] for name, _ in items}
    walls = {name: [] for name, _ in items}
    for r in range(rounds):
        turn = items[r % len(items) :] + items[: r % len(items)]
        for name, func in turn:
            wall, cpu = per_call_us(func, batch)
            samples[name].append(cpu)
            walls[name].append(wall)
    return samples, {name: statistics.median(values) for name, values in walls.items()}


def quartiles(values):
    q = statistics.quantiles(values, n=4)
    return q[0], statistics.median(values), q[2]


def snapshot_before_after(before_path, rounds, batch):
    items = [
        ("after: snapshot", lambda: _native.probe(available=True)),
        ("after: snapshot + pressure", lambda: _native.probe(available=True, pressure=True)),
        ("after: detect()", lambda: _native.probe(True)),
        ("after: available_memory()", dored.available_memory),
    ]
    # A cgroup v2 path of three levels with the memory controller, where memory.high is read at
    # each: replayed from its folder, as both builds can.
    v2 = os.path.join(os.path.dirname(THREE_VENDORS), "v2-parent-high")
    items.append(("after: v2 folder snapshot", lambda: _native.probe(available=True, root=v2)))
    before = None
    if before_path and os.path.exists(before_path):
        before = load_native(before_path)
        items += [
            ("before: snapshot", lambda: before.probe(available=True)),
            ("before: detect()", lambda: before.probe(True)),
            ("before: v2 folder snapshot", lambda: before.probe(available=True, root=v2)),
        ]
    elif before_path:
        print(f"(no earlier build at {before_path}: before against after skipped)")
    got, walls = rounds_of(items, rounds, batch)
    print(
        f"the snapshot's native probe on this machine, {rounds} rotating rounds of {batch} calls;"
    )
    print("CPU time per call (us), and the wall clock's median:")
    print(f"  {'':<30} {'q1':>8} {'median':>8} {'q3':>8} {'wall':>8}")
    for name, values in got.items():
        q1, median, q3 = quartiles(values)
        print(f"  {name:<30} {q1:8.1f} {median:8.1f} {q3:8.1f} {walls[name]:8.1f}")

    def paired(a, b):
        return quartiles([x - y for x, y in zip(got[a], got[b])])

    rows = [
        ("pressure adds", "after: snapshot + pressure", "after: snapshot"),
        ("the package's Python adds", "after: available_memory()", "after: snapshot"),
    ]
    if before is not None:
        rows = [
            ("snapshot, after - before", "after: snapshot", "before: snapshot"),
            ("detect(), after - before", "after: detect()", "before: detect()"),
            (
                "v2 folder, after - before",
                "after: v2 folder snapshot",
                "before: v2 folder snapshot",
            ),
            *rows,
        ]
    print("  per-round differences of CPU time, us (q1 / median / q3):")
    for label, a, b in rows:
        q1, median, q3 = paired(a, b)
        print(f"    {label:<28} {q1:+7.1f} {median:+7.1f} {q3:+7.1f}")
    if before is not None:
        median = paired("after: snapshot", "before: snapshot")[1]
        print(f"  snapshot without pressure: {median:+.1f} us against before (goal <= +5 us)")
        # What the two do, which the machine's load cannot move.
        for name, module in (("before", before), ("after", _native)):
            for where, root in (("here", None), ("v2 folder", v2)):
                recording = module.probe(available=True, root=root, record=True)[3]
                opened = sum(r["counts"].get("open", 0) for r in recording["paths"].values())
                missing = sum(recording["missing"].values())
                print(f"  {name}, {where}: the snapshot opens {opened} files, "
                      f"asks {missing} that are not there")  # fmt: skip


def pressure_reads():
    """Pressure files opened by each entry, from the probe's own recording and from strace."""
    print("pressure files opened (the probe's recording):")
    asks = {
        "probe()": {},
        "detect()": {"usable": True},
        "inventory()": {"inventory": True},
        "available_memory()": {"available": True},
        "available_memory(pressure=True)": {"available": True, "pressure": True},
    }
    for name, ask in asks.items():
        recording = _native.probe(record=True, **ask)[3]
        opened = [p for p in [*recording["paths"], *recording["missing"]] if "pressure" in p]
        print(f"  {name:<34} {len(opened)}  {' '.join(sorted(opened))}")
    strace = shutil.which("strace")
    if strace is None:
        print("(strace is not installed: the system calls are not checked)")
        return
    print("pressure files opened (strace, a whole process each):")
    codes = {
        "dored.detect(); dored.probe()": "import dored; dored.detect(); dored.probe()",
        "dored.available_memory()": "import dored; dored.available_memory()",
        "dored.available_memory(pressure=True)": (
            "import dored; dored.available_memory(pressure=True)"
        ),
    }
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    with tempfile.TemporaryDirectory() as folder:
        trace = os.path.join(folder, "trace")
        for name, code in codes.items():
            subprocess.run(
                [strace, "-f", "-qq", "-e", "trace=open,openat", "-o", trace, sys.executable]
                + ["-c", code],
                check=True,
                env=env,
                timeout=120,
            )
            with open(trace) as f:
                opened = [line for line in f if "pressure" in line]
            print(f"  {name:<40} {len(opened)} openat")


def session_against_one_shot(rounds, batch):
    root, fake = THREE_VENDORS, FAKE_NVML
    if not os.path.exists(fake):
        print(f"(no fake NVIDIA library at {fake}: build the dev preset for it)")
        return
    held = _native.open_session(nvml_library=fake)
    items = [
        ("one-shot", lambda: _native.probe(available=True, root=root, nvml_library=fake)),
        ("session", lambda: _native.probe(available=True, root=root, session=held)),
    ]
    with fake_nvml_answers(root):
        got, walls = rounds_of(items, rounds, max(1, batch // 4))
        print("the three-vendor fixture machine with the fake library, per snapshot:")
        print(f"  {'':<10} {'q1':>8} {'median':>8} {'q3':>8} {'wall':>8}  (CPU us; wall median)")
        for name, values in got.items():
            q1, median, q3 = quartiles(values)
            print(f"  {name:<10} {q1:8.1f} {median:8.1f} {q3:8.1f} {walls[name]:8.1f}")
        ratio = statistics.median(got["one-shot"]) / statistics.median(got["session"])
        print(f"  one-shot / session (CPU medians): {ratio:.2f}")
        _native.close_session(held)

        calls = 100
        print(f"the fake library's calls over {calls} snapshots each:")
        print(f"  {'':<10} {'load':>6} {'init':>6} {'memory':>6} {'shutdown':>8} {'unload':>6}")
        with tempfile.TemporaryDirectory() as folder:
            for name, func in items:
                log = os.path.join(folder, name)
                os.environ["FAKE_NVML_LOG"] = log
                held = _native.open_session(nvml_library=fake)
                for _ in range(calls):
                    func()
                _native.close_session(held)
                del os.environ["FAKE_NVML_LOG"]
                with open(log) as f:
                    lines = f.read().splitlines()
                counts = [lines.count(c) for c in ("load", "init", "memory 0", "shutdown")]
                counts.append(lines.count("unload"))
                print(f"  {name:<10} {counts[0]:6} {counts[1]:6} {counts[2]:6} {counts[3]:8} "
                      f"{counts[4]:6}")  # fmt: skip


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=40)
    parser.add_argument("--batch", type=int, default=200)
    parser.add_argument("--before-native", help="an earlier build's dored/_native*.so")
    args = parser.parse_args()
    print(f"dored {dored.__version__}; {os.cpu_count()} CPUs; Python {sys.version.split()[0]}")
    snapshot_before_after(args.before_native, args.rounds, args.batch)
    pressure_reads()
    session_against_one_shot(args.rounds, args.batch)


if __name__ == "__main__":
    main()

"""Times _dored and the dored package against the C floor, psutil and os.cpu_count().

On an interpreter where _dored does not load (any CPython but 3.14), the package alone is timed
and set against the C floor.

Every item runs once per round, in an order that rotates from round to round, so that a
burst of load from elsewhere on the machine lands on all of them alike. Each round times a
batch of calls and keeps the per-call figure; the table gives the minimum and the median.

Then, each in processes of their own: how far a ticker thread gets while a probe waits 200 ms
on a slow NVIDIA library (a fake one, on a fixture machine in a private mount namespace),
and the cold start of `dored --json` against a bare `_dored` call.

Usage: bench.py [--rounds N] [--batch N] [--rss-calls N] [--floor-lib PATH] [--starts N]
The modules must be importable (PYTHONPATH); the floor library defaults to the one that
tools/bench.sh builds in build-bench/, the fake NVML library to the one in $DORED_BUILD.
"""

import argparse
import ctypes
import functools
import gc
import os
import platform
import resource
import shlex
import statistics
import subprocess
import sys
import threading
import time

import installed

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
DEFAULT_FLOOR_LIB = os.path.join(REPO, "build-bench", "bench", "libdored_floor.so")


def parse_args():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=30)
    parser.add_argument("--batch", type=int, default=200, help="calls per item per round")
    parser.add_argument("--rss-calls", type=int, default=100_000)
    parser.add_argument("--starts", type=int, default=40, help="cold starts per command")
    parser.add_argument("--ticker", choices=["package", "module"], help=argparse.SUPPRESS)
    parser.add_argument("--floor-lib", default=os.environ.get("DORED_FLOOR_LIB", DEFAULT_FLOOR_LIB))
    return parser.parse_args()


def load_floor(path):
    lib = ctypes.CDLL(path)
    lib.floor_probe.restype = ctypes.c_int
    lib.floor_probe.argtypes = []
    lib.floor_noop.restype = ctypes.c_int
    lib.floor_noop.argtypes = []
    if lib.floor_probe() < 0:
        sys.exit("floor_probe failed: sysinfo is not available")
    return lib


def vm_rss_kib():
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return -1


def time_batch(func, calls):
    perf = time.perf_counter_ns
    start = perf()
    for _ in range(calls):
        func()
    return (perf() - start) / calls / 1000.0


def run_rounds(items, rounds, batch):
    per_call = {name: [] for name, _ in items}
    for _, func in items:  # warm-up: page cache, lazy binding, first-call paths
        time_batch(func, max(1, batch // 10))
    gc_was_enabled = gc.isenabled()
    gc.disable()
    try:
        for r in range(rounds):
            shift = r % len(items)
            order = items[shift:] + items[:shift]
            if r % 2:
                order.reverse()
            for name, func in order:
                per_call[name].append(time_batch(func, batch))
    finally:
        if gc_was_enabled:
            gc.enable()
    return per_call


def cpu_model():
    try:
        with open("/proc/cpuinfo") as cpuinfo:
            for line in cpuinfo:
                if line.startswith("model name"):
                    return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return platform.processor() or "unknown"


TICK_S = 0.001


def ticks_during(work):
    """Ticks a 1 ms ticker thread makes while `work` runs, and while the same time passes
    idle: (during, free-running)."""
    count = 0
    stop = threading.Event()

    def tick():
        nonlocal count
        while not stop.is_set():
            time.sleep(TICK_S)
            count += 1

    def run(body):
        nonlocal count
        count = 0
        stop.clear()
        ticker = threading.Thread(target=tick)
        ticker.start()
        start = time.perf_counter()
        body()
        elapsed = time.perf_counter() - start
        stop.set()
        ticker.join()
        return count, elapsed

    during, elapsed = run(work)
    free, _ = run(lambda: time.sleep(elapsed))
    return during, free, elapsed


def load_module():
    """_dored, or None where it does not load."""
    try:
        import _dored
    except ImportError:
        return None
    return _dored


def ticker_child(which):
    # Runs inside the namespace: one warm-up probe, then the measured one.
    import dored

    work = dored.probe if which == "package" else load_module().detect_dored
    work()
    during, free, elapsed = ticks_during(work)
    print(during, free, f"{elapsed:.4f}")


def ticker_table():
    build = os.environ.get("DORED_BUILD", os.path.join(REPO, "build"))
    fake = os.path.join(build, "tests", "fakes", "nvml")
    machine = os.path.join(REPO, "tests", "machines", "nvidia-intel-workstation", "sys")
    if not os.path.exists(os.path.join(fake, "libnvidia-ml.so.1")):
        print(f"ticker: no fake NVML library in {fake}; skipped")
        return
    env = dict(
        os.environ,
        LD_LIBRARY_PATH=fake,
        FAKE_NVML_TOTALS=str(24 << 30),
        FAKE_NVML_INIT_SLEEP_MS="200",
        PYTHONPATH=os.pathsep.join(p for p in sys.path if p),
    )
    print("ticker thread (1 ms sleeps) during one probe whose NVML init takes 200 ms:")
    probes = [("package", "dored.probe()"), ("module", "_dored.detect_dored()")]
    for which, label in probes if load_module() else probes[:1]:
        command = (
            f"mount --bind {shlex.quote(machine)} /sys && exec {shlex.quote(sys.executable)}"
            f" {shlex.quote(os.path.abspath(__file__))} --ticker {which}"
        )
        done = subprocess.run(
            ["unshare", "-m", "sh", "-c", command],
            capture_output=True,
            text=True,
            env=env,
            timeout=120,
        )
        if done.returncode != 0:
            print(f"  {label}: cannot run in a private mount namespace: {done.stderr.strip()}")
            continue
        during, free, elapsed = done.stdout.split()
        share = 100.0 * int(during) / max(1, int(free))
        goal = " (goal >= 90%)" if which == "package" else ""
        print(
            f"  {label:<24} {int(during):>4} ticks in {float(elapsed) * 1000:.0f} ms, "
            f"free-running {int(free):>4}: {share:.0f}%{goal}"
        )


def timed_run(argv, env):
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    start = time.perf_counter()
    subprocess.run(argv, env=env, stdout=subprocess.DEVNULL, check=True)
    wall = time.perf_counter() - start
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
    return wall, cpu


def cold_start_table(starts, module):
    launcher, env = installed.command()
    commands = [("dored --json", [launcher, "--json"])]
    if module:
        commands.append(
            (
                "python -c _dored",
                [sys.executable, "-c", "import _dored; print(_dored.detect_hw_facts())"],
            )
        )
    figures = {name: ([], []) for name, _ in commands}
    for argv in (c[1] for c in commands):  # warm the page cache and the bytecode caches
        timed_run(argv, env)
    for r in range(starts):
        for name, argv in commands if r % 2 else commands[::-1]:
            wall, cpu = timed_run(argv, env)
            figures[name][0].append(wall)
            figures[name][1].append(cpu)
    print(
        f"cold start on Python {platform.python_version()}, {starts} alternating runs each "
        "(whole process):"
    )
    for name, (walls, cpus) in figures.items():
        print(
            f"  {name:<18} wall median {statistics.median(walls) * 1000:6.1f} ms, "
            f"cpu median {statistics.median(cpus) * 1000:6.1f} ms"
        )
    if not module:
        return
    (a_wall, a_cpu), (b_wall, b_cpu) = figures["dored --json"], figures["python -c _dored"]
    print(
        f"  dored --json / python -c _dored (medians): wall "
        f"{statistics.median(a_wall) / statistics.median(b_wall):.2f}, cpu "
        f"{statistics.median(a_cpu) / statistics.median(b_cpu):.2f} (goal <= 1.2)"
    )


def main():
    args = parse_args()
    if args.ticker:
        ticker_child(args.ticker)
        return
    import dored

    _dored = load_module()
    try:
        import psutil
    except ImportError:
        psutil = None

    floor = load_floor(args.floor_lib)

    def psutil_trio():
        psutil.cpu_count(logical=False)
        psutil.cpu_count()
        psutil.virtual_memory()

    floor_name = "C floor (ctypes)"
    psutil_name = "psutil trio"
    items = [
        (floor_name, floor.floor_probe),
        ("ctypes empty call", floor.floor_noop),
        ("dored.detect()", dored.detect),
        ("dored.detect(usable=False)", functools.partial(dored.detect, usable=False)),
        ("os.cpu_count()", os.cpu_count),
    ]
    if _dored is not None:
        items[2:2] = [
            ("_dored.detect_dored()", _dored.detect_dored),
            ("_dored.detect_hw_facts()", _dored.detect_hw_facts),
        ]
    psutil_row = len(items) - 1
    if psutil is not None:
        items.insert(psutil_row, (psutil_name, psutil_trio))

    per_call = run_rounds(items, args.rounds, args.batch)
    medians = {name: statistics.median(values) for name, values in per_call.items()}
    floor_median = medians[floor_name]
    psutil_median = medians.get(psutil_name)

    print(
        f"Python {platform.python_version()}, "
        f"_dored {_dored.__version__ if _dored else 'not loadable here'}, "
        f"psutil {psutil.__version__ if psutil else 'not available'}; "
        f"{os.cpu_count()} CPUs ({cpu_model()}), kernel {platform.release()}"
    )
    print(f"{args.rounds} rounds, rotating order, {args.batch} calls per item per round")
    print()
    header = f"{'item':<28} {'min us':>9} {'median us':>10} {'x floor':>8} {'x psutil':>9}"
    print(header)
    print("-" * len(header))
    rows = [name for name, _ in items]
    if psutil is None:
        rows.insert(psutil_row, psutil_name)
    for name in rows:
        if name not in per_call:
            print(f"{name:<28} psutil not available")
            continue
        values = per_call[name]
        med = medians[name]
        vs_floor = f"{med / floor_median:.2f}"
        vs_psutil = f"{med / psutil_median:.3f}" if psutil_median else "-"
        print(f"{name:<28} {min(values):>9.2f} {med:>10.2f} {vs_floor:>8} {vs_psutil:>9}")
    print()

    package_median = medians["dored.detect(usable=False)"]
    print(
        f"dored.detect(usable=False) / C floor (medians): {package_median / floor_median:.2f} "
        f"(goal <= 1.3 where _dored does not load)"
    )
    if _dored is not None:
        dored_median = medians["_dored.detect_dored()"]
        print(f"detect_dored / C floor (medians): {dored_median / floor_median:.2f} (goal <= 1.3)")
        print(
            f"dored.detect(usable=False) / _dored.detect_dored() (medians): "
            f"{package_median / dored_median:.2f} (goal <= 1.1)"
        )
        print(
            f"dored.detect() / _dored.detect_dored() (medians): "
            f"{medians['dored.detect()'] / dored_median:.2f} (adds this process's usable view)"
        )
        if psutil_median:
            print(
                f"psutil trio / detect_dored (medians): {psutil_median / dored_median:.1f} "
                "(goal >= 5)"
            )
    rss_calls = [("dored.detect(usable=False)", functools.partial(dored.detect, usable=False))]
    if _dored is not None:
        rss_calls = [
            ("detect_dored()", _dored.detect_dored),
            ("detect_hw_facts()", _dored.detect_hw_facts),
        ]
    for name, func in rss_calls:
        for _ in range(2000):
            func()
        gc.collect()
        before = vm_rss_kib()
        for _ in range(args.rss_calls):
            func()
        gc.collect()
        after = vm_rss_kib()
        print(
            f"VmRSS over {args.rss_calls:,} {name} calls: {before} KiB -> {after} KiB "
            f"({after - before:+d} KiB)"
        )
    print()
    ticker_table()
    print()
    cold_start_table(args.starts, _dored)


if __name__ == "__main__":
    main()

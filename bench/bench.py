"""Times _dored against the C floor, psutil and os.cpu_count() in one process.

Every item runs once per round, in an order that rotates from round to round, so that a
burst of load from elsewhere on the machine lands on all of them alike. Each round times a
batch of calls and keeps the per-call figure; the table gives the minimum and the median.

Usage: bench.py [--rounds N] [--batch N] [--rss-calls N] [--floor-lib PATH]
The module must be importable (PYTHONPATH); the floor library defaults to the one that
tools/bench.sh builds in build-bench/.
"""

import argparse
import ctypes
import gc
import os
import platform
import statistics
import sys
import time

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
DEFAULT_FLOOR_LIB = os.path.join(REPO, "build-bench", "bench", "libdored_floor.so")


def parse_args():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=30)
    parser.add_argument("--batch", type=int, default=200, help="calls per item per round")
    parser.add_argument("--rss-calls", type=int, default=100_000)
    parser.add_argument(
        "--floor-lib", default=os.environ.get("DORED_FLOOR_LIB", DEFAULT_FLOOR_LIB)
    )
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
    for name, func in items:  # warm-up: page cache, lazy binding, first-call paths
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


def main():
    args = parse_args()
    import _dored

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
        ("_dored.detect_dored()", _dored.detect_dored),
        ("_dored.detect_hw_facts()", _dored.detect_hw_facts),
        ("os.cpu_count()", os.cpu_count),
    ]
    if psutil is not None:
        items.insert(4, (psutil_name, psutil_trio))

    per_call = run_rounds(items, args.rounds, args.batch)
    medians = {name: statistics.median(values) for name, values in per_call.items()}
    floor_median = medians[floor_name]
    psutil_median = medians.get(psutil_name)

    print(
        f"Python {platform.python_version()}, _dored {_dored.__version__}, "
        f"psutil {psutil.__version__ if psutil else 'not available'}; "
        f"{os.cpu_count()} CPUs ({cpu_model()}), kernel {platform.release()}"
    )
    print(f"{args.rounds} rounds, rotating order, {args.batch} calls per item per round")
    print()
    header = f"{'item':<26} {'min us':>9} {'median us':>10} {'x floor':>8} {'x psutil':>9}"
    print(header)
    print("-" * len(header))
    rows = [name for name, _ in items]
    if psutil is None:
        rows.insert(4, psutil_name)
    for name in rows:
        if name not in per_call:
            print(f"{name:<26} psutil not available")
            continue
        values = per_call[name]
        med = medians[name]
        vs_floor = f"{med / floor_median:.2f}"
        vs_psutil = f"{med / psutil_median:.3f}" if psutil_median else "-"
        print(f"{name:<26} {min(values):>9.2f} {med:>10.2f} {vs_floor:>8} {vs_psutil:>9}")
    print()

    dored_median = medians["_dored.detect_dored()"]
    print(f"detect_dored / C floor (medians): {dored_median / floor_median:.2f} (goal <= 1.3)")
    if psutil_median:
        print(
            f"psutil trio / detect_dored (medians): {psutil_median / dored_median:.1f} "
            "(goal >= 5)"
        )

    for name, func in (
        ("detect_dored()", _dored.detect_dored),
        ("detect_hw_facts()", _dored.detect_hw_facts),
    ):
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


if __name__ == "__main__":
    main()

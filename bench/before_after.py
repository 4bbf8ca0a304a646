"""Before against after: an earlier commit's modules and package beside the working tree's,
each built the same way and run in processes of its own, in alternating rounds. Prints figures;
nothing passes or fails on speed.

The earlier commit (--before, 177019c by default: the package's native half before it had one
probe function) is taken with git archive into build-before/source and built in
build-before/build; the working tree is built in build-after/. Both are configured alike
(Ninja, Release as the wheel is, this interpreter) and build the modules and the package
only. A folder that already holds that commit's build is built again only where its sources
changed.

Per call, in one child process per side (two _dored modules cannot share a process), the
rounds alternating between the sides item by item, the side that goes first changing each time:
  1. _dored.detect_dored() against the C floor (the bench preset's libdored_floor.so through
     ctypes, in the same child and round), as a ratio (goal <= 1.15);
  2. dored.inventory() on this machine;
  3. the command's one probe: _native.probe(True, True, True), or on a package without it
     _native.detect_with_inventory(True, available=True); and that probe as far as the
     command's wire dicts, which the earlier package made in Python after the call;
  4. dored.detect(usable=False) against _dored.detect_dored() (goal <= 1.1).
Then whole processes, in one loop whose order rotates and turns round each round:
  5. the cold start of `dored --json` (a launcher as pip writes it, bytecode compiled, as an
     installed package starts) against python -c 'import _dored; ...' of the same interpreter
     and side (goal <= 1.2);
  6. the working tree's alone, as the earlier package has neither: `dored --capture NEWDIR`,
     and `dored --root DIR --json` for a capture of this machine made first and for
     tests/machines/three-vendors, each against the live `dored --json`.

Each figure is the median of the rounds with the middle half of them in brackets; a ratio is
the median of the per-round ratios, which pairs figures taken moments apart.

Usage: before_after.py [--before REV] [--rounds N] [--batch N] [--starts N] [--floor-lib PATH]
"""

import argparse
import compileall
import ctypes
import functools
import gc
import json
import os
import platform
import resource
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

import installed

BENCH = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(BENCH)
DEFAULT_BEFORE = "177019c"
DEFAULT_FLOOR_LIB = os.path.join(REPO, "build-bench", "bench", "libdored_floor.so")
THREE_VENDORS = os.path.join(REPO, "tests", "machines", "three-vendors")
MODULE_CODE = "import _dored; print(_dored.detect_hw_facts())"


def parse_args():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--before", default=DEFAULT_BEFORE, help="the earlier commit")
    parser.add_argument("--rounds", type=int, default=60, help="rounds of per-call timing")
    parser.add_argument("--batch", type=int, default=200, help="calls per item per round")
    parser.add_argument("--starts", type=int, default=60, help="whole-process rounds")
    parser.add_argument("--floor-lib", default=os.environ.get("DORED_FLOOR_LIB", DEFAULT_FLOOR_LIB))
    parser.add_argument("--serve", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.rounds < 2 or args.starts < 2:
        parser.error("--rounds and --starts take 2 or more: a spread needs two figures")
    return args


# Building.


def run_build_step(argv):
    # The build's chatter goes to stderr so that stdout holds the figures alone.
    done = subprocess.run(argv, stdout=sys.stderr, stderr=sys.stderr, check=False)
    if done.returncode != 0:
        sys.exit(f"failed ({done.returncode}): {' '.join(argv)}")


def build_modules(source, build):
    """The modules and package of `source` built in `build`; returns the importable folder."""
    if not os.path.exists(os.path.join(build, "CMakeCache.txt")):
        run_build_step(
            [
                "cmake",
                "-S",
                source,
                "-B",
                build,
                "-G",
                "Ninja",
                f"-DPython_EXECUTABLE={sys.executable}",
                "-DCMAKE_BUILD_TYPE=Release",
            ]
        )
    run_build_step(["cmake", "--build", build])
    return os.path.join(build, "python")


def commit_of(rev):
    done = subprocess.run(
        ["git", "-C", REPO, "rev-parse", "--verify", f"{rev}^{{commit}}"],
        capture_output=True,
        text=True,
        check=False,
    )
    if done.returncode != 0:
        sys.exit(f"no commit {rev}: {done.stderr.strip()}")
    return done.stdout.strip()


def before_build(rev):
    """The earlier commit's importable folder. Its source comes from git archive, not a
    worktree: nothing is registered in the repository, so removing build-before/ leaves
    nothing stale behind."""
    folder = os.path.join(REPO, "build-before")
    stamp = os.path.join(folder, "rev")
    commit = commit_of(rev)
    try:
        with open(stamp) as held:
            same = held.read().strip() == commit
    except OSError:
        same = False
    source = os.path.join(folder, "source")
    if not same:
        shutil.rmtree(folder, ignore_errors=True)
        os.makedirs(source)
        archive = subprocess.Popen(["git", "-C", REPO, "archive", commit], stdout=subprocess.PIPE)
        subprocess.run(["tar", "-x", "-C", source], stdin=archive.stdout, check=True)
        if archive.wait() != 0:
            sys.exit(f"git archive {commit} failed")
    python = build_modules(source, os.path.join(folder, "build"))
    # Written last: a build that failed is not taken for that commit's.
    with open(stamp, "w") as out:
        out.write(commit + "\n")
    return python


def floor_library(path):
    if not os.path.exists(path):
        print(f"no C floor at {path}: building the bench preset's", file=sys.stderr)
        os.chdir(REPO)
        run_build_step(["cmake", "--preset", "bench"])
        run_build_step(["cmake", "--build", "--preset", "bench", "--target", "dored_floor"])
    return path


# The per-call child: serves timings of one side's modules over its stdin and stdout.


def time_batch(func, calls):
    perf = time.perf_counter_ns
    gc.disable()
    try:
        start = perf()
        for _ in range(calls):
            func()
        return (perf() - start) / calls / 1000.0
    finally:
        gc.enable()


def serve(floor_lib):
    import _dored
    import dored
    from dored import _native

    floor = ctypes.CDLL(floor_lib)
    floor.floor_probe.restype = ctypes.c_int
    floor.floor_probe.argtypes = []
    if hasattr(_native, "detect_with_inventory"):
        probe_name = "_native.detect_with_inventory(True, available=True)"

        def probe():
            return _native.detect_with_inventory(True, available=True)

        # The command then made the wire dicts in Python; the one probe builds them natively.
        from dored._wire import available_from_native, inventory_from_native, report_from_native

        def wire():
            report, inventory, available = probe()
            return (
                report_from_native(report),
                inventory_from_native(inventory),
                available_from_native(available),
            )

        wire_name = "then the three *_from_native"
    else:
        probe_name = "_native.probe(True, True, True)"

        def probe():
            return _native.probe(True, True, True)

        wire, wire_name = probe, "the same call"

    items = {
        "floor": floor.floor_probe,
        "detect_dored": _dored.detect_dored,
        "inventory": dored.inventory,
        "probe": probe,
        "wire": wire,
        "detect": functools.partial(dored.detect, usable=False),
    }
    hello = {
        "_dored": _dored.__file__,
        "dored": os.path.dirname(dored.__file__),
        "probe": probe_name,
        "wire": wire_name,
        "gpus": len(dored.inventory().gpus),
    }
    print(json.dumps(hello), flush=True)
    for line in sys.stdin:
        name, calls = line.split()
        print(f"{time_batch(items[name], int(calls)):.6f}", flush=True)


class Side:
    """A child process holding one side's modules."""

    def __init__(self, name, label, folder, floor_lib):
        self.name, self.label, self.folder = name, label, folder
        self.child = subprocess.Popen(
            [sys.executable, os.path.abspath(__file__), "--serve", "--floor-lib", floor_lib],
            env=side_env(folder),
            stdin=subprocess.PIPE,
            stdout=subprocess.PIPE,
            text=True,
        )
        self.hello = json.loads(self.child.stdout.readline() or "null")
        if self.hello is None:
            sys.exit(f"{label}: its modules did not load from {folder}")

    def time(self, item, calls):
        self.child.stdin.write(f"{item} {calls}\n")
        self.child.stdin.flush()
        return float(self.child.stdout.readline())

    def close(self):
        self.child.stdin.close()
        self.child.wait()


def side_env(folder):
    """This environment with the side's folder alone on the module path, and bytecode allowed
    (an installed package starts from its bytecode)."""
    env = dict(os.environ, PYTHONPATH=folder)
    env.pop("PYTHONDONTWRITEBYTECODE", None)
    return env


ITEMS = ["floor", "detect_dored", "detect", "inventory", "probe", "wire"]


def per_call_rounds(sides, rounds, batch):
    """{side: {item: [us per call, one per round]}}."""
    for side in sides:  # warm-up: page cache, lazy binding, first-call paths
        for item in ITEMS:
            side.time(item, max(1, batch // 10))
    figures = {side.name: {item: [] for item in ITEMS} for side in sides}
    for r in range(rounds):
        shift = r % len(ITEMS)
        for i, item in enumerate(ITEMS[shift:] + ITEMS[:shift]):
            for side in sides if (r + i) % 2 else sides[::-1]:
                figures[side.name][item].append(side.time(item, batch))
    return figures


# Whole processes.


def timed_run(argv, env):
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    start = time.perf_counter()
    subprocess.run(argv, env=env, stdout=subprocess.DEVNULL, check=True)
    wall = time.perf_counter() - start
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
    return wall * 1000, cpu * 1000


def whole_process_rounds(runs, starts, scratch):
    """{key: ([wall ms], [cpu ms])}, one of each per round. A run's argv may hold "{new}", a
    folder name not yet taken, removed after the run and outside its time."""
    figures = {key: ([], []) for key, _, _ in runs}
    count = 0

    def one(argv, env):
        nonlocal count
        count += 1
        new = os.path.join(scratch, f"new-{count}")
        got = timed_run([a.replace("{new}", new) for a in argv], env)
        shutil.rmtree(new, ignore_errors=True)
        return got

    for _, argv, env in runs:  # the page cache, and a check that each runs
        one(argv, env)
    for r in range(starts):
        shift = r % len(runs)
        order = runs[shift:] + runs[:shift]
        for key, argv, env in order[::-1] if r % 2 else order:
            wall, cpu = one(argv, env)
            figures[key][0].append(wall)
            figures[key][1].append(cpu)
    return figures


# The report.


def spread(values):
    """(median, first quartile, third quartile)."""
    q1, _, q3 = statistics.quantiles(values, n=4)
    return statistics.median(values), q1, q3


def ratios(a, b):
    return [x / y for x, y in zip(a, b)]


def shown(values, digits=1):
    m, q1, q3 = spread(values)
    return f"{m:.{digits}f} [{q1:.{digits}f}, {q3:.{digits}f}]"


def table(title, head, rows):
    """rows: (label, before values, after values, after/before values, goal text, digits),
    each list of values shown as its median [middle half]."""
    print(title)
    header = f"  {'':<30} {head[0]:>24} {head[1]:>24} {head[2]:>20}  goal"
    print(header.rstrip())
    for label, before, after, change, goal, digits in rows:
        cells = [shown(before, digits), shown(after, digits), shown(change, 2)]
        print(f"  {label:<30} {cells[0]:>24} {cells[1]:>24} {cells[2]:>20}  {goal}".rstrip())
    print()


def cpu_model():
    try:
        with open("/proc/cpuinfo") as cpuinfo:
            for line in cpuinfo:
                if line.startswith("model name"):
                    return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return platform.processor() or "unknown"


def load():
    return "{:.2f} {:.2f} {:.2f}".format(*os.getloadavg())


def print_per_call(sides, figures, rounds, batch):
    before, after = (figures[s.name] for s in sides)
    head = (f"before {sides[0].label}", "after", "after/before")
    print(
        f"Per call, us: {rounds} rounds of {batch} calls per item, the sides alternating item "
        "by item;"
    )
    print("median [middle half] of the rounds, after/before the median of per-round ratios.")
    print()

    def row(label, item, goal="", digits=1):
        return (
            label,
            before[item],
            after[item],
            ratios(after[item], before[item]),
            goal,
            digits,
        )

    def ratio_row(label, top, bottom, goal):
        b, a = ratios(before[top], before[bottom]), ratios(after[top], after[bottom])
        return (label, b, a, [x / y for x, y in zip(a, b)], goal, 3)

    table(
        "1. _dored.detect_dored() against the C floor (libdored_floor.so through ctypes)",
        head,
        [
            row("C floor", "floor"),
            row("_dored.detect_dored()", "detect_dored"),
            ratio_row("detect_dored / C floor", "detect_dored", "floor", "<= 1.15"),
        ],
    )
    gpus = sides[1].hello["gpus"]
    table(
        f"2. dored.inventory(), this machine ({gpus} GPUs)",
        head,
        [row("dored.inventory()", "inventory")],
    )
    table(
        f"3. the command's one probe: before {sides[0].hello['probe']},\n"
        f"   after {sides[1].hello['probe']};\n"
        f"   to the wire dicts: before {sides[0].hello['wire']}, after {sides[1].hello['wire']}",
        head,
        [row("one probe", "probe"), row("to the wire dicts", "wire")],
    )
    table(
        "4. dored.detect(usable=False) against _dored.detect_dored() (as in 1)",
        head,
        [
            row("detect(usable=False)", "detect"),
            ratio_row("detect / detect_dored", "detect", "detect_dored", "<= 1.1"),
        ],
    )


def print_whole(figures, before_label, starts):
    print(
        f"Whole processes, ms: {starts} rounds, the order rotating; median [middle half] of "
        "the rounds."
    )
    print()
    head = (f"before {before_label}", "after", "after/before")
    rows = []
    for what, name in (("module", "python -c _dored"), ("json", "dored --json")):
        for n, clock in enumerate(("wall", "cpu")):
            b, a = figures[("before", what)][n], figures[("after", what)][n]
            rows.append((f"{name}, {clock}", b, a, ratios(a, b), "", 1))
    for n, clock in enumerate(("wall", "cpu")):
        b = ratios(figures[("before", "json")][n], figures[("before", "module")][n])
        a = ratios(figures[("after", "json")][n], figures[("after", "module")][n])
        rows.append(
            (f"--json / _dored's, {clock}", b, a, [x / y for x, y in zip(a, b)], "<= 1.2", 3)
        )
    table("5. cold start: dored --json against python -c 'import _dored; ...'", head, rows)

    live = figures[("after", "json")]
    print("6. whole commands, after only (the earlier package has neither)")
    print(f"  {'':<30} {'after, wall':>24} {'x live --json':>20} {'cpu':>24} {'x live --json':>20}")
    for key, name in (
        ("json", "dored --json (live)"),
        ("capture", "dored --capture NEWDIR"),
        ("root-capture", "--root (this capture) --json"),
        ("root-three", "--root three-vendors --json"),
    ):
        cells = []
        for n in (0, 1):
            values = figures[("after", key)][n]
            cells += [shown(values), shown(ratios(values, live[n]), 2)]
        print(f"  {name:<30} {cells[0]:>24} {cells[1]:>20} {cells[2]:>24} {cells[3]:>20}")
    print()


def main():
    args = parse_args()
    if args.serve:
        serve(args.floor_lib)
        return
    floor_lib = floor_library(os.path.abspath(args.floor_lib))
    print(
        f"building {args.before} in build-before/ and the working tree in build-after/",
        file=sys.stderr,
    )
    before_python = before_build(args.before)
    after_python = build_modules(REPO, os.path.join(REPO, "build-after"))
    for folder in (before_python, after_python):
        compileall.compile_dir(os.path.join(folder, "dored"), quiet=1)

    start_load = load()
    sides = [
        Side("before", args.before, before_python, floor_lib),
        Side("after", "working tree", after_python, floor_lib),
    ]
    print(
        f"Python {platform.python_version()}; {os.cpu_count()} CPUs ({cpu_model()}), kernel "
        f"{platform.release()}"
    )
    print(
        f"before: {args.before} ({commit_of(args.before)[:12]}), after: the working tree at "
        f"{commit_of('HEAD')[:12]}; each built Release with this interpreter"
    )
    for side in sides:
        print(f"{side.name}: {os.path.relpath(side.hello['_dored'], REPO)} and its package")
    print(f"C floor: {os.path.relpath(floor_lib, REPO)}")
    try:
        figures = per_call_rounds(sides, args.rounds, args.batch)
    finally:
        for side in sides:
            side.close()
    calls_load = load()
    print_per_call(sides, figures, args.rounds, args.batch)

    launcher, _ = installed.command()
    scratch = tempfile.mkdtemp(prefix="dored-before-after-")
    try:
        before_env, after_env = side_env(before_python), side_env(after_python)
        capture = os.path.join(scratch, "here")
        subprocess.run(
            [launcher, "--capture", capture], env=after_env, stdout=subprocess.DEVNULL, check=True
        )
        runs = [
            (("before", "json"), [launcher, "--json"], before_env),
            (("before", "module"), [sys.executable, "-c", MODULE_CODE], before_env),
            (("after", "json"), [launcher, "--json"], after_env),
            (("after", "module"), [sys.executable, "-c", MODULE_CODE], after_env),
            (("after", "capture"), [launcher, "--capture", "{new}"], after_env),
            (("after", "root-capture"), [launcher, "--root", capture, "--json"], after_env),
            (("after", "root-three"), [launcher, "--root", THREE_VENDORS, "--json"], after_env),
        ]
        whole = whole_process_rounds(runs, args.starts, scratch)
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
    print_whole(whole, args.before, args.starts)
    print(f"load average (1, 5, 15 min): {start_load} at the start, {calls_load} after the calls,")
    print(f"  {load()} at the end")


if __name__ == "__main__":
    main()

"""What each of the package's own copies of standard-library code saves of the command's cold
start, against the standard library doing the same; and the package before against after.

The copies and their replacements:
  json_text       _render's JSON writer          json.dumps (json imported where it writes)
  quick_parse     cli's parser beside argparse   argparse alone
  Record          _records' record class         frozen dataclasses with slots
                                                 (bench/records_dataclasses.py)
  _create_beside  _outputs' temporary file       tempfile.mkstemp

The script copies the package into a temporary folder per variant, the replacement applied to
the one module (a copy absent from this tree is reported, not timed), beside the same native
modules, compiles their bytecode, and runs the command from each in one loop whose order
changes every round, as an installed package starts: a launcher script, bytecode already
written. Each copy is timed on a command line that runs it: --json for the JSON writer and the
parser, --json --facts FILE for the records (the probing paths never load
them; the API's cold start, import dored and one detect(), is printed too), --json --output
FILE for the temporary file. Its figure is the median of the per-round differences between the
variant and the tree as it is, with the middle half of them as the spread: the time the copy
saves. The verdict keeps a copy that saves 1 ms or more of that cold start.

The same loop runs the package of an earlier commit (--before, taken with git archive, with the
same native modules) against the working tree, with `python -c 'import _dored'` for the goal
dored --json <= 1.2x it. Then, in a process of its own per package, per call:
detect(usable=False) against _dored.detect_dored() (goal <= 1.1x), and its Python part alone
(the native answer made a report) with the package's records, with dict(zip())
and with the dataclass records; and the facts' tuple-to-dict step alone.

Usage: stdlib_bench.py [--rounds N] [--before REV] [--calls-rounds N] [--batch N]
_dored and dored._native are taken from $DORED_MODULE_DIR, else $DORED_BUILD/python, else
build/python.
"""

import argparse
import ast
import compileall
import functools
import gc
import glob
import io
import json
import os
import pathlib
import platform
import resource
import shutil
import statistics
import subprocess
import sys
import tarfile
import tempfile
import time

import installed

BENCH = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(BENCH)
SOURCE = os.path.join(REPO, "python", "dored")
RECORDS_STAND_IN = os.path.join(BENCH, "records_dataclasses.py")
SAVES_ENOUGH_MS = 1.0


def parse_args():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=80, help="cold starts per command line")
    parser.add_argument(
        "--before",
        default=None,
        help="a commit whose package is timed against the working tree's, on the same native "
        "modules (so one whose package calls them as the tree's does); none by default",
    )
    parser.add_argument("--calls-rounds", type=int, default=40, help="rounds of per-call timing")
    parser.add_argument("--batch", type=int, default=200, help="calls per item per round")
    parser.add_argument("--per-call", action="store_true", help=argparse.SUPPRESS)
    return parser.parse_args()


# Variants: the package's source with one module changed.


class NotInTree(Exception):
    """The copy a variant replaces is not in this tree."""


def _runtime_statements(body):
    """The statements that run at import, with where each list holds them: the module's, and
    those of its top-level ifs, but not a TYPE_CHECKING block's."""
    for node in body:
        yield node
        if isinstance(node, ast.If):
            checking = isinstance(node.test, ast.Name) and node.test.id == "TYPE_CHECKING"
            yield from _runtime_statements(node.orelse if checking else node.body + node.orelse)


def _names_bound(node):
    """The names a statement defines, or updates in place (NAME.update(...))."""
    if isinstance(node, (ast.FunctionDef, ast.ClassDef)):
        return {node.name}
    if isinstance(node, ast.Assign):
        return {t.id for t in node.targets if isinstance(t, ast.Name)}
    if isinstance(node, ast.AnnAssign) and isinstance(node.target, ast.Name):
        return {node.target.id}
    if (
        isinstance(node, ast.Expr)
        and isinstance(node.value, ast.Call)
        and isinstance(node.value.func, ast.Attribute)
        and isinstance(node.value.func.value, ast.Name)
    ):
        return {node.value.func.value.id}
    return set()


def _first_line(node):
    return min([node.lineno, *(d.lineno for d in getattr(node, "decorator_list", []))])


def replace_statements(source, names, code):
    """`source` without the statements that bind `names` at import, and `code` where the first
    of them was; NotInTree when any of the names is not bound there."""
    doomed = [n for n in _runtime_statements(ast.parse(source).body) if _names_bound(n) & names]
    missing = names - set().union(*map(_names_bound, doomed))
    if missing:
        raise NotInTree(f"no {', '.join(sorted(missing))}")
    doomed.sort(key=_first_line)
    indent = " " * doomed[0].col_offset
    lines = source.splitlines(keepends=True)
    for node in reversed(doomed[1:]):
        del lines[_first_line(node) - 1 : node.end_lineno]
    lines[_first_line(doomed[0]) - 1 : doomed[0].end_lineno] = [
        indent + line if line.strip() else line for line in code.splitlines(keepends=True)
    ]
    return "".join(lines)


def _statements(module, names, code):
    def change(source):
        return {module: replace_statements(source[module], names, code)}

    return change


def _stand_in_records(source):
    if "class Record" not in source["_records.py"]:
        raise NotInTree("no Record class")
    with open(RECORDS_STAND_IN) as stand_in:
        return {"_records.py": stand_in.read()}


JSON_CALL = """\
def json_text(value):
    import json

    return json.dumps(value)
"""
ARGPARSE_ONLY = """\
def parse(argv):
    return full_parse(argv)
"""
MKSTEMP = """\
def _create_beside(folder, name):
    import tempfile

    return tempfile.mkstemp(suffix=".tmp", prefix=f".{name}.", dir=folder)
"""
# (copy, its replacement, the change to the package's source, the command lines that time it)
VARIANTS = [
    (
        "json_text",
        "json.dumps",
        _statements(
            "_render.py", {"_ESCAPES", "_json_char", "_json_string", "json_text"}, JSON_CALL
        ),
        ["json"],
    ),
    (
        "quick_parse",
        "argparse alone",
        _statements(
            "cli.py", {"quick_parse", "_MODES_BY_FLAG", "_OPTIONS_BY_FLAG", "parse"}, ARGPARSE_ONLY
        ),
        ["json"],
    ),
    ("Record", "frozen dataclasses", _stand_in_records, ["facts", "api"]),
    (
        "_create_beside",
        "tempfile.mkstemp",
        _statements("_outputs.py", {"_create_beside"}, MKSTEMP),
        ["output"],
    ),
]


def read_package(folder):
    return {path.name: path.read_text() for path in pathlib.Path(folder).glob("*.py")}


def package_at(rev):
    """The package's modules at a commit, or None where git cannot give them."""
    done = subprocess.run(
        ["git", "-C", REPO, "archive", rev, "python/dored"], capture_output=True, check=False
    )
    if done.returncode != 0:
        return None
    source = {}
    with tarfile.open(fileobj=io.BytesIO(done.stdout)) as archive:
        for member in archive.getmembers():
            if member.isfile() and member.name.endswith(".py"):
                source[os.path.basename(member.name)] = archive.extractfile(member).read().decode()
    return source


def native_modules():
    """(_dored's file, dored._native's file) from $DORED_MODULE_DIR, else the build's."""
    build = os.environ.get("DORED_BUILD") or os.path.join(REPO, "build")
    folder = os.environ.get("DORED_MODULE_DIR") or os.path.join(build, "python")
    found = (
        glob.glob(os.path.join(folder, "_dored.*.so")),
        glob.glob(os.path.join(folder, "dored", "_native.*.so")),
    )
    if not all(found):
        sys.exit(f"no _dored and dored._native in {folder}: build them first")
    return found[0][0], found[1][0]


def lay_out(root, name, source, natives):
    """A folder holding the package made of `source`, the native modules beside it, its
    bytecode written: what goes on PYTHONPATH."""
    folder = os.path.join(root, name)
    package = os.path.join(folder, "dored")
    os.makedirs(package)
    for module, text in source.items():
        with open(os.path.join(package, module), "w") as out:
            out.write(text)
    dored_module, native = natives
    os.symlink(dored_module, os.path.join(folder, os.path.basename(dored_module)))
    os.symlink(native, os.path.join(package, os.path.basename(native)))
    if not compileall.compile_dir(package, quiet=1):
        sys.exit(f"{name}: the package does not compile")
    return folder


# Cold starts.


def cpu_model():
    try:
        with open("/proc/cpuinfo") as cpuinfo:
            for line in cpuinfo:
                if line.startswith("model name"):
                    return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return platform.processor() or "unknown"


API_CODE = "import dored; dored.detect()"
MODULE_CODE = "import _dored; print(_dored.detect_hw_facts())"


def command_line(kind, launcher, files):
    return {
        "json": [launcher, "--json"],
        "facts": [launcher, "--json", "--facts", files["facts"]],
        "output": [launcher, "--json", "--output", files["output"]],
        "api": [sys.executable, "-c", API_CODE],
        "module": [sys.executable, "-c", MODULE_CODE],
    }[kind]


def timed_run(argv, env):
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    start = time.perf_counter()
    subprocess.run(argv, env=env, stdout=subprocess.DEVNULL, check=True)
    wall = time.perf_counter() - start
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    return wall * 1000, (
        (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
    ) * 1000


def cold_starts(runs, rounds):
    """{(package, kind): ([wall ms], [cpu ms])}, one of each per round, in an order that
    rotates and turns round from round to round."""
    figures = {key: ([], []) for key, _, _ in runs}
    for _, argv, env in runs:  # the page cache, and a check that each runs
        timed_run(argv, env)
    for r in range(rounds):
        shift = r % len(runs)
        order = runs[shift:] + runs[:shift]
        for key, argv, env in order[::-1] if r % 2 else order:
            wall, cpu = timed_run(argv, env)
            figures[key][0].append(wall)
            figures[key][1].append(cpu)
    return figures


def paired(variant, base):
    """Median and middle half of the per-round differences variant - base."""
    diffs = [v - b for v, b in zip(variant, base)]
    q1, _, q3 = statistics.quantiles(diffs, n=4)
    return statistics.median(diffs), q1, q3


def answer(launcher, env, folder, facts):
    """What the command says and writes for the facts file, with --output."""
    output = os.path.join(folder, "answer.json")
    done = subprocess.run(
        [launcher, "--json", "--facts", facts, "--output", output],
        env={**env, "PYTHONPATH": folder},
        capture_output=True,
        check=False,
    )
    written = pathlib.Path(output)
    return done.returncode, done.stdout, done.stderr, written.exists() and written.read_bytes()


# Per call, in a process of its own per package.


# What dored.detect(usable=False) adds to the native call: the answer made a report.
PYTHON_PART = "native answer to Report"


def time_batch(func, calls):
    perf = time.perf_counter_ns
    start = perf()
    for _ in range(calls):
        func()
    return (perf() - start) / calls


def per_call(rounds, batch):
    """Run in a child on a package's PYTHONPATH: ns per call of each item, the least and the
    median of the rounds, as JSON. Besides whole calls, the Python part of detect(usable=False)
    alone: the native answer to a report, the copies' way and the replacements'."""
    import _dored
    import dored
    from dored import _native, _records

    native = _native.probe(False)[0]
    # (name, function, unused): the native half builds the wire dicts itself.
    items = [
        ("_dored.detect_dored()", _dored.detect_dored, None),
        ("detect(usable=False)", functools.partial(dored.detect, usable=False), None),
        (PYTHON_PART, lambda: _records.view(_records.Report, native), None),
    ]
    records = _records_stand_in()
    if records is not None:
        items.append(
            (PYTHON_PART + ", dataclasses", lambda: records.view(records.Report, native), None)
        )

    def timed(func, facts):
        return time_batch(func, batch)

    for _, func, facts in items:  # warm-up
        timed(func, facts)
    samples = {name: [] for name, _, _ in items}
    gc.disable()
    for r in range(rounds):
        shift = r % len(items)
        order = items[shift:] + items[:shift]
        for name, func, facts in order[::-1] if r % 2 else order:
            samples[name].append(timed(func, facts))
    gc.enable()
    json.dump({name: (min(v), statistics.median(v)) for name, v in samples.items()}, sys.stdout)


def _records_stand_in():
    """The dataclass records beside the package's own, where the package still has its own."""
    import importlib.util

    import dored._records

    if not hasattr(dored._records, "Record"):
        return None
    spec = importlib.util.spec_from_file_location("records_dataclasses", RECORDS_STAND_IN)
    module = importlib.util.module_from_spec(spec)
    sys.modules[spec.name] = module  # where dataclasses looks up the module's names
    spec.loader.exec_module(module)
    return module


def per_call_in(folder, args, env):
    done = subprocess.run(
        [
            sys.executable,
            os.path.abspath(__file__),
            "--per-call",
            "--calls-rounds",
            str(args.calls_rounds),
            "--batch",
            str(args.batch),
        ],
        env={**env, "PYTHONPATH": folder},
        capture_output=True,
        text=True,
        check=True,
    )
    return json.loads(done.stdout)


# The report.


LINES = {
    "json": "--json",
    "facts": "--json --facts FILE",
    "output": "--json --output FILE",
    "api": "import dored, detect()",
}


def print_copies(figures, applied):
    bare = statistics.median(figures[("module", "module")][0])
    print("What each copy saves of the cold start: the replacement's time less the copy's, the")
    print("median of the per-round differences [the middle half of them], and the wall median as")
    print(f"a share of python -c 'import _dored' ({bare:.1f} ms here). Keep at >= 1 ms.")
    header = (
        f"{'copy':<15} {'replacement':<18} {'command line':<22} {'wall ms saved':>21} "
        f"{'share':>6} {'cpu ms saved':>21}  verdict"
    )
    print(header)
    print("-" * len(header))
    for copy, replacement, _, kinds in VARIANTS:
        if applied[copy] is not True:
            print(f"{copy:<15} {replacement:<18} not in this tree ({applied[copy]})")
            continue
        for i, kind in enumerate(kinds):
            wall, cpu = (
                paired(figures[(copy, kind)][n], figures[("after", kind)][n]) for n in (0, 1)
            )
            shown = [f"{m:+6.2f} [{a:+6.2f}, {b:+6.2f}]" for m, a, b in (wall, cpu)]
            # The first command line is the one the copy is judged by.
            verdict = ("keep" if wall[0] >= SAVES_ENOUGH_MS else "replace") if i == 0 else ""
            names = (copy, replacement) if i == 0 else ("", "")
            print(
                f"{names[0]:<15} {names[1]:<18} {LINES[kind]:<22} {shown[0]:>21} "
                f"{wall[0] / bare:>6.0%} {shown[1]:>21}  {verdict}".rstrip()
            )


def print_before_after(figures, before_rev, has_before):
    print("Cold starts, median ms, wall / cpu:")
    packages = [("after", "working tree")] + ([("before", before_rev)] if has_before else [])
    bare = [statistics.median(f) for f in figures[("module", "module")]]
    print(f"  {'python -c import _dored':<36} {bare[0]:6.1f} / {bare[1]:6.1f}")
    for kind, line in LINES.items():
        for package, name in packages:
            wall, cpu = (statistics.median(f) for f in figures[(package, kind)])
            goal = (
                f"   {wall / bare[0]:.2f}x / {cpu / bare[1]:.2f}x _dored's (goal <= 1.2)"
                if kind == "json"
                else ""
            )
            print(f"  {line:<22} {name:<13} {wall:6.1f} / {cpu:6.1f}{goal}")
        if has_before:
            wall = paired(figures[("after", kind)][0], figures[("before", kind)][0])
            print(
                f"  {'':<22} {'after-before':<13} {wall[0]:+6.2f} wall [{wall[1]:+.2f}, "
                f"{wall[2]:+.2f}]"
            )


def print_per_call(results):
    print("Per call, ns, least / median of the rounds (each package in a process of its own);")
    print("the goal detect(usable=False) <= 1.1x detect_dored leaves the Python part 10% of it:")
    for package, figures in results:
        base = figures["_dored.detect_dored()"]
        print(f"  {package}:")
        for name, (least, median) in figures.items():
            if name.startswith("detect"):
                share = f"   {median / base[1]:.3f}x detect_dored"
            elif name.startswith(PYTHON_PART):
                share = f"   {least / base[0]:6.1%} of detect_dored (least)"
            else:
                share = ""
            goal = " (goal <= 1.1)" if name == "detect(usable=False)" else ""
            print(f"    {name:<38} {least:7.0f} / {median:7.0f}{share}{goal}")
        if "facts tuple to dict, display" in figures:
            display, zipped = (
                figures[f"facts tuple to dict, {w}"][0] for w in ("display", "dict(zip())")
            )
            print(
                f"    the displays save {zipped - display:.0f} ns (least) per facts dict; detect() "
                "makes one, or two with the usable view"
            )


def main():
    args = parse_args()
    if args.per_call:
        per_call(args.calls_rounds, args.batch)
        return
    natives = native_modules()
    launcher, env = installed.command()
    root = tempfile.mkdtemp(prefix="dored-stdlib-bench-")
    try:
        current = read_package(SOURCE)
        folders = {"after": lay_out(root, "after", current, natives)}
        applied = {}
        for copy, _, change, _ in VARIANTS:
            try:
                folders[copy] = lay_out(root, copy, {**current, **change(current)}, natives)
                applied[copy] = True
            except NotInTree as why:
                applied[copy] = str(why)
        before = package_at(args.before) if args.before else None
        if before is not None:
            folders["before"] = lay_out(root, "before", before, natives)
            # A package that calls native functions this tree no longer has cannot start here;
            # bench/before_after.py builds that commit's own modules instead.
            tried = subprocess.run(
                [launcher, "--json"],
                env={**env, "PYTHONPATH": folders["before"]},
                capture_output=True,
                check=False,
            )
            if tried.returncode != 0:
                del folders["before"]
                print(
                    f"the package at {args.before} does not run on this tree's native modules: "
                    "before against after skipped (bench/before_after.py builds its own)"
                )
        elif args.before:
            print(f"no package at {args.before}: before against after skipped")
        files = {"facts": os.path.join(root, "facts.json")}
        subprocess.run(
            [launcher, "--json", "--output", files["facts"]],
            env={**env, "PYTHONPATH": folders["after"]},
            check=True,
        )

        def run(package, kind):
            folder = folders.get(package, folders["after"])
            files_here = {**files, "output": os.path.join(folder, "out.json")}
            return (
                (package, kind),
                command_line(kind, launcher, files_here),
                {**env, "PYTHONPATH": folder},
            )

        runs = [
            run(p, k)
            for p in ("after", "before")
            if p in folders
            for k in ("json", "facts", "output", "api")
        ]
        runs += [
            run(copy, kind)
            for copy, _, _, kinds in VARIANTS
            if applied[copy] is True
            for kind in kinds
        ]
        runs.append(run("module", "module"))
        # Each variant must answer byte for byte as the tree does.
        expected = answer(launcher, env, folders["after"], files["facts"])
        for copy, _, _, _ in VARIANTS:
            if applied[copy] is True:
                if answer(launcher, env, folders[copy], files["facts"]) != expected:
                    print(f"{copy}: the replacement answers otherwise than the tree")

        print(
            f"Python {platform.python_version()}; {os.cpu_count()} CPUs ({cpu_model()}), kernel "
            f"{platform.release()}; {args.rounds} rounds of {len(runs)} cold starts, order rotating"
        )
        figures = cold_starts(runs, args.rounds)
        print()
        print_copies(figures, applied)
        print()
        print_before_after(figures, args.before, "before" in folders)
        print()
        results = [("working tree", per_call_in(folders["after"], args, env))]
        if "before" in folders:
            results.append((args.before, per_call_in(folders["before"], args, env)))
        print_per_call(results)
    finally:
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()

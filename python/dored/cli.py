"""The `dored` command: this machine's hardware class and the facts it rests on.

Every mode is one row of MODES (what it probes and how it renders) and every option one row of
OPTIONS; the quick parser, argparse's --help and its checks are made from them. The command
works on the wire form alone and starts lean: each mode imports only what it needs (no enum,
argparse, json or the records on the common paths), since scripts and fact gatherers run it
cold.
"""

import os
import sys

from dored import _render
from dored._outputs import EXIT_FAILURE, EXIT_OK, fail, write_file, write_stdout
from dored._wire import cast

TYPE_CHECKING = False
if TYPE_CHECKING:
    from argparse import ArgumentParser
    from collections.abc import Callable, Sequence
    from typing import NoReturn, TypeVar

    from dored._wire import AvailableDict, InventoryDict, ReportDict

    _T = TypeVar("_T")
    Renderer = Callable[
        [ReportDict, "InventoryDict | None", bool, str, "AvailableDict | None"], str
    ]
    Probed = tuple[ReportDict, "InventoryDict | None", "AvailableDict | None"]


class Mode:
    """One way to answer. `inventory`: the probe reads the inventory too. `usable`: the probe
    reads what this process may use; None for the label modes, where --usable asks for it and
    the labels are then of that view. `available`: the probe reads the memory free now too, and
    the pressure now beside it (`pressure`). `for_people`: the text goes out in the output's
    encoding, else in UTF-8. `from_facts`: the mode can answer for the facts of a --facts file,
    which come without an inventory."""

    __slots__ = (
        "available",
        "flag",
        "for_people",
        "from_facts",
        "help",
        "inventory",
        "pressure",
        "render",
        "usable",
    )

    def __init__(
        self,
        flag: str,
        help: str,
        render: "Renderer",
        *,
        inventory: bool,
        usable: "bool | None",
        available: bool = False,
        for_people: bool = False,
        from_facts: bool = True,
    ) -> None:
        self.flag, self.help, self.render = flag, help, render
        self.inventory, self.usable, self.for_people = inventory, usable, for_people
        self.from_facts = from_facts
        # The memory free now comes with the pressure now wherever a mode shows it.
        self.available = self.pressure = available


MODES = (
    # No flag: the report for people, then the inventory.
    Mode(
        "", "", _render.render_report, inventory=True, usable=True, available=True, for_people=True
    ),
    Mode(
        "--json",
        "print one JSON object: the class, the reason, the raw facts, what this process may "
        "use, the inventory of every GPU and the CPU, and the memory free now with the pressure "
        "on the CPU, memory and I/O",
        _render.render_json,
        inventory=True,
        usable=True,
        available=True,
    ),
    Mode("--word", "print only the class word", _render.render_word, inventory=False, usable=False),
    Mode(
        "--prometheus",
        "print Prometheus text exposition (for node_exporter's textfile collector)",
        _render.render_prometheus,
        inventory=True,
        usable=True,
        available=True,
    ),
    # The label files count the GPUs from the inventory; Slurm's features have no counts.
    Mode(
        "--nfd",
        "print node labels as a node-feature-discovery features.d file (Kubernetes)",
        _render.render_nfd,
        inventory=True,
        usable=None,
    ),
    Mode(
        "--ray-labels",
        "print node labels as a file for ray start --labels-file",
        _render.render_ray,
        inventory=True,
        usable=None,
    ),
    Mode(
        "--variants",
        "print this machine's wheel-variant properties as JSON: each namespace's features and "
        "their values, best first (x86_64, aarch64, nvidia, amd)",
        _render.render_variants,
        inventory=True,
        usable=False,
        # The properties are the inventory's: a facts file has none.
        from_facts=False,
    ),
    Mode(
        "--slurm",
        "print the node's Slurm Features= (for slurm.conf or slurmd -Z --conf)",
        _render.render_slurm,
        inventory=False,
        usable=None,
    ),
)
_LABEL_MODES = ", ".join(m.flag for m in MODES if m.usable is None)


def _seconds(text: str) -> float:
    try:
        seconds = float(text)
    except ValueError:
        seconds = -1.0
    if not 0 < seconds < float("inf"):
        raise ValueError(f"not a number of seconds above 0: {text!r}")
    return seconds


def _dest(flag: str) -> str:
    # argparse's attribute for a flag.
    return flag[2:].replace("-", "_")


class Option:
    """An option beside the mode: a switch when it has no `metavar`, else it takes a value,
    which `convert` checks (raising ValueError)."""

    __slots__ = ("convert", "default", "dest", "flag", "help", "is_mode", "metavar")

    def __init__(
        self,
        flag: str,
        metavar: "str | None",
        help: str,
        convert: "Callable[[str], object]" = str,
        default: object = None,
        *,
        is_mode: bool = False,
    ) -> None:
        self.flag, self.metavar, self.help = flag, metavar, help
        self.convert, self.default = convert, default
        self.dest = _dest(flag)
        # A mode that takes a value: it excludes the other modes as they exclude each other.
        self.is_mode = is_mode


OPTIONS = (
    Option(
        "--usable",
        None,
        "node labels of what this process may use instead of the machine's, for a node "
        "process that runs inside the same limits (a Ray node in a container)",
        default=False,
    ),
    Option(
        "--label-prefix",
        "PREFIX",
        "DNS subdomain before the label names ('' for none; default %(default)s)",
        _render.check_prefix,
        _render.PREFIX,
    ),
    Option(
        "--timeout",
        "SECONDS",
        "give up on the probe after SECONDS (exit status 3); no limit by default",
        _seconds,
    ),
    Option(
        "--output",
        "FILE",
        "write to FILE instead of standard output, atomically: a temporary file in the same "
        "folder, then a rename; FILE must be a regular file if it exists",
    ),
    Option(
        "--capture",
        "DIR",
        "write what one full probe of this machine reads, and its answers, into the new folder "
        "DIR, which --root replays to the same answer (for a bug report); prints one line",
        is_mode=True,
    ),
    Option(
        "--root",
        "DIR",
        "answer for the machine folder DIR (a --capture, or a test machine) instead of this "
        "machine: its files and its seams.json; nothing of this machine is asked",
    ),
    Option(
        "--facts",
        "FILE",
        "classify the facts in a JSON file ('-' for standard input) instead of probing: a "
        "bare facts object or another machine's dored --json",
    ),
)

EXIT_USAGE, EXIT_TIMEOUT = 2, 3
EXIT_STATUSES = (
    (EXIT_OK, ["the answer was printed"]),
    (
        EXIT_FAILURE,
        [
            "this machine could not be probed, or the output could not be written",
            "(a closed standard output, a full disk, an --output that is not a regular file)",
        ],
    ),
    (
        EXIT_USAGE,
        [
            "bad usage, a --facts file that cannot be read or holds no valid facts, a --root",
            "that is no folder or whose seams.json is malformed, or a --capture folder that",
            "is there and not empty (or not a folder), or lies inside --root",
        ],
    ),
    (
        EXIT_TIMEOUT,
        [
            "--timeout ran out: the line on standard error names what did not answer",
            "(the NVIDIA management library); nothing is printed or written",
        ],
    ),
)
EPILOG = (
    "exit status:\n"
    + "".join(f"  {code}  " + "\n     ".join(lines) + "\n" for code, lines in EXIT_STATUSES)
    + "  A reader that closes the pipe early (dored | head -0) ends dored quietly, by SIGPIPE.\n"
)


class Args:
    """A parsed command line: the mode and each option's value by its `dest`."""

    mode: Mode = MODES[0]
    usable: bool = False
    label_prefix: str = _render.PREFIX
    timeout: "float | None" = None
    output: "str | None" = None
    capture: "str | None" = None
    root: "str | None" = None
    facts: "str | None" = None

    def usable_misplaced(self) -> bool:
        return self.usable and (self.mode.usable is not None or self.facts is not None)

    def misplaced(self) -> "str | None":
        """What is wrong with the combination of options, if anything."""
        if self.usable_misplaced():
            return f"--usable needs a probe and one of {_LABEL_MODES}"
        if self.root is not None and self.facts is not None:
            return "--root and --facts: the facts of a file are not a machine's"
        if self.facts is not None and not self.mode.from_facts:
            return f"{self.mode.flag} needs a probe: the facts of a file have no inventory"
        if self.capture is not None:
            with_it = [
                flag
                for flag, given in (
                    (self.mode.flag, bool(self.mode.flag)),
                    ("--facts", self.facts is not None),
                    ("--output", self.output is not None),
                    ("--usable", self.usable),
                )
                if given
            ]
            if with_it:
                return f"--capture is a mode of its own, not with {', '.join(with_it)}"
        return None


_MODES_BY_FLAG = {m.flag: m for m in MODES if m.flag}
_OPTIONS_BY_FLAG = {o.flag: o for o in OPTIONS}


# Saves 100 ms of `dored --json`'s cold start (48 ms of CPU time) against argparse alone, twice
# a bare `python -c 'import _dored'`: argparse brings re, and its parsing shutil, locale and
# _colorize, which brings dataclasses and inspect (bench/stdlib_bench.py, 2026-12-18).
def quick_parse(argv: "Sequence[str]") -> "Args | None":
    """The command line parsed without argparse; None for anything else (help, version,
    abbreviations, mistakes), which argparse then parses, reports or answers."""
    args = Args()
    words = iter(argv)
    for word in words:
        mode = _MODES_BY_FLAG.get(word)
        if mode is not None:
            if mode is not args.mode and args.mode.flag:
                return None  # two modes: argparse says which clash
            args.mode = mode
            continue
        flag, equals, value = word.partition("=")
        option = _OPTIONS_BY_FLAG.get(flag)
        if option is None:
            return None
        if option.metavar is None:
            if equals:
                return None
            setattr(args, option.dest, True)
            continue
        if not equals:
            given = next(words, None)
            # argparse reads "-x" as an option, never as a value ("-" alone is one).
            if given is None or (given.startswith("-") and given != "-"):
                return None
            value = given
        try:
            setattr(args, option.dest, option.convert(value))
        except ValueError:
            return None
    return None if args.misplaced() else args


def _parser() -> "ArgumentParser":
    import argparse

    from dored._native import __version__

    def checked(convert: "Callable[[str], object]") -> "Callable[[str], object]":
        def check(text: str) -> object:
            try:
                return convert(text)
            except ValueError as exc:
                raise argparse.ArgumentTypeError(str(exc)) from None

        return check

    parser = argparse.ArgumentParser(
        prog="dored",
        description="Show this machine's hardware class (Mini < User < Developer < "
        "Workstation < Rig), the reason for it and the facts it rests on.",
        epilog=EPILOG,
        formatter_class=argparse.RawDescriptionHelpFormatter,
    )
    group = parser.add_mutually_exclusive_group()
    for mode in MODES[1:]:
        group.add_argument(mode.flag, action="store_true", help=mode.help)
    # The modes that take a value right after the others: argparse before 3.14 shows a group in
    # the usage line only when its actions were added one after another.
    for option in sorted(OPTIONS, key=lambda o: not o.is_mode):
        place = group if option.is_mode else parser
        if option.metavar is None:
            place.add_argument(option.flag, action="store_true", help=option.help)
        else:
            place.add_argument(
                option.flag,
                metavar=option.metavar,
                type=checked(option.convert),
                default=option.default,
                help=option.help,
            )
    parser.add_argument("--version", action="version", version=__version__)
    return parser


def parse(argv: "Sequence[str]") -> Args:
    """The command line, quickly where it can be; argparse exits for --help, --version and
    usage errors."""
    args = quick_parse(argv)
    return full_parse(argv) if args is None else args


def full_parse(argv: "Sequence[str]") -> Args:
    """The command line parsed by argparse, which exits for --help, --version and mistakes."""
    parser = _parser()
    parsed = parser.parse_args(argv)
    args = Args()
    args.mode = next((m for m in MODES[1:] if getattr(parsed, _dest(m.flag))), MODES[0])
    for option in OPTIONS:
        setattr(args, option.dest, getattr(parsed, option.dest))
    problem = args.misplaced()
    if problem is not None:
        parser.error(problem)
    return args


class _Failure(Exception):
    """(message, exit status) of a failure before anything is written."""


def main(argv: "Sequence[str] | None" = None) -> int:
    """Run the command; returns the exit status."""
    args = parse(sys.argv[1:] if argv is None else argv)
    if args.capture is not None:
        from dored._capture import capture

        return capture(args.capture, args.root, args.timeout)
    if sys.stdout is None and args.output is None:
        return fail("cannot write output: standard output is closed", EXIT_FAILURE)
    mode = args.mode
    inventory: InventoryDict | None = None
    available: AvailableDict | None = None
    try:
        if args.facts is not None:
            # Facts from a file come without the machine's inventory or memory.
            report = _classify_file(args.facts)
        else:
            report, inventory, available = _probe(mode, args)
    except _Failure as failure:
        message, status = cast("tuple[str, int]", failure.args)
        return fail(message, status)
    text = mode.render(report, inventory, args.usable, args.label_prefix, available)
    if args.output is None:
        return write_stdout(text, mode.for_people)
    return write_file(args.output, text)


def _probe(mode: Mode, args: Args) -> "Probed":
    """One probe: the report, with the inventory when the mode shows or counts it and the
    memory free now when it shows that, all read in one native call so that the NVIDIA library
    is opened once."""
    from dored import _native

    # Node labels describe the machine; only --usable needs the process's limits.
    usable = args.usable if mode.usable is None else mode.usable
    root = _root(args.root)
    try:
        report, inventory, available, _ = _bounded(
            args.timeout,
            lambda: _native.probe(
                usable, mode.inventory, mode.available, root, pressure=mode.pressure
            ),
        )
    except ValueError as exc:  # a folder's malformed seams.json
        raise _Failure(f"--root {args.root}: {exc}", EXIT_USAGE) from None
    except (RuntimeError, OSError) as exc:
        raise _Failure(f"cannot probe this machine: {exc}", EXIT_FAILURE) from None
    except MemoryError:
        raise _Failure("cannot probe this machine: out of memory", EXIT_FAILURE) from None
    return report, inventory, available


def _root(path: "str | None") -> "str | None":
    """The machine folder of --root, checked; None for this machine."""
    if path is None:
        return None
    from dored._api import root_folder

    try:
        return root_folder(path)
    except OSError as exc:
        raise _Failure(f"--root {path}: {exc.strerror or exc}", EXIT_USAGE) from None


def _bounded(timeout: "float | None", probe: "Callable[[], _T]") -> "_T":
    """probe()'s answer; with a timeout, the process ends with status 3 once that many seconds
    have passed."""
    if timeout is None:
        return probe()
    from dored._deadline import ProbeTimeout, probe_within

    try:
        return probe_within(timeout, probe)
    except ProbeTimeout as exc:
        _end_stuck(str(exc))


def _end_stuck(message: str) -> "NoReturn":
    # The stuck probe cannot be stopped: end the process around it, without the interpreter
    # shutdown that would run beside a thread still in the library.
    fail(message, EXIT_TIMEOUT)
    os._exit(EXIT_TIMEOUT)


def _classify_file(path: str) -> "ReportDict":
    """The report of the facts in a file: a bare facts object or a whole `dored --json`."""
    import json

    from dored._api import classify
    from dored._records import FactsError, wire_of

    try:
        if path == "-":
            stdin = sys.stdin
            data = b"" if stdin is None else stdin.buffer.read()
        else:
            with open(path, "rb") as file:
                data = file.read()
        text = data.decode("utf-8")
    except (OSError, UnicodeDecodeError) as exc:
        reason = getattr(exc, "strerror", None) or str(exc)
        raise _Failure(f"cannot read facts from {path}: {reason}", EXIT_USAGE) from None
    try:
        found: object = json.loads(text)
    except ValueError as exc:  # json.JSONDecodeError
        raise _Failure(f"{path}: not JSON: {exc}", EXIT_USAGE) from None
    if isinstance(found, dict):
        whole = cast("dict[str, object]", found)
        # Another machine's `dored --json` carries its facts under "facts".
        if "dored" in whole and isinstance(whole.get("facts"), dict):
            found = whole["facts"]
    try:
        # Whatever it is, classify checks it and names what is wrong.
        report = classify(cast("dict[str, object]", found))
    except FactsError as exc:
        raise _Failure(f"{path}: bad facts: {exc}", EXIT_USAGE) from None
    return cast("ReportDict", wire_of(report))

"""The `dored` command: this machine's hardware class and the facts it rests on.

Starts lean: each mode imports only what it needs (no argparse, json or dataclasses on the
common paths), since scripts and fact gatherers run it cold.
"""

import os
import sys

from dored._names import GPU_KINDS, report_dict
from dored._record import cast

TYPE_CHECKING = False
if TYPE_CHECKING:
    from argparse import ArgumentParser
    from collections.abc import Callable, Sequence
    from typing import TypeVar

    from dored._inventory import Inventory
    from dored._shapes import FactsDict, ReportDict

    _T = TypeVar("_T")

# Bumped whenever the JSON output changes shape (3: "inventory").
JSON_FORMAT = 3

GIB = 1 << 30
MODES = ("--json", "--word", "--prometheus", "--nfd", "--ray-labels", "--slurm")
LABEL_MODES = MODES[3:]
# The modes that show the inventory under the class ("" is the report for people).
INVENTORY_MODES = ("", "--json", "--prometheus")
# The label files count the GPUs from it; Slurm's features have no counts.
COUNT_MODES = ("--nfd", "--ray-labels")

EXIT_OK, EXIT_FAILURE, EXIT_USAGE, EXIT_TIMEOUT = 0, 1, 2, 3
EPILOG = """\
exit status:
  0  the answer was printed
  1  this machine could not be probed, or the output could not be written
     (a closed standard output, a full disk)
  2  bad usage, or a --facts file that cannot be read or holds no valid facts
  3  --timeout ran out: the line on standard error names what did not answer
     (the NVIDIA management library); nothing is printed or written
  A reader that closes the pipe early (dored | head -0) ends dored quietly, by SIGPIPE.
"""


def _gib(count: int) -> str:
    return f"{count / GIB:.1f} GiB"


def _count(n: int) -> str:
    # The probe reports 0 for what it could not find, never a real count of zero.
    return str(n) if n else "unknown"


def _rows(facts: "FactsDict") -> list[tuple[str, str]]:
    # The classification counts either signal as a discrete card, so the report does too.
    if facts["has_discrete_gpu"] or facts["gpu_kind"] == 3:
        vram = _gib(facts["vram_bytes"]) if facts["vram_bytes"] else "unknown"
    else:
        vram = "-"
    return [
        ("RAM", _gib(facts["ram_bytes"])),
        (
            "cores / threads",
            f"{_count(facts['physical_cores'])} / {_count(facts['logical_threads'])}",
        ),
        ("GPU", GPU_KINDS[facts["gpu_kind"]][1] if 0 <= facts["gpu_kind"] < 4 else "unknown"),
        ("VRAM", vram),
        ("Intel Arc", "yes" if facts["is_intel_arc"] else "no"),
    ]


def describe(report: "ReportDict") -> str:
    """The report for people: the class and reason, then the facts in human units. A part on
    what this process may use follows only when a limit narrows it."""
    rows = _rows(report["facts"])
    width = max(len(label) for label, _ in rows)
    lines = [f"{report['dored']}: {report['reason']}"]
    lines += [f"  {label:<{width}}  {value}" for label, value in rows]
    usable = report.get("usable")
    if usable is not None and usable["limits"]:
        # The GPU is the machine's either way; only RAM and CPUs narrow.
        lines += [
            "",
            f"limits: {', '.join(usable['limits'])}; this process may use",
            f"{usable['dored']}: {usable['reason']}",
        ]
        lines += [f"  {label:<{width}}  {value}" for label, value in _rows(usable["facts"])[:2]]
    return "\n".join(lines)


def _json_text(value: object) -> str:
    # The same text as json.dumps(value) for the values the reports hold, without importing
    # json (and with it re) on every start.
    if value is True:
        return "true"
    if value is False:
        return "false"
    if value is None:
        return "null"
    if isinstance(value, int):
        return int.__repr__(value)
    if isinstance(value, str):
        return '"' + value.translate(_JSON_ESCAPES) + '"'
    if isinstance(value, dict):
        mapping = cast("dict[object, object]", value)
        return (
            "{"
            + ", ".join(f"{_json_text(str(k))}: {_json_text(v)}" for k, v in mapping.items())
            + "}"
        )
    if isinstance(value, (list, tuple)):
        items = cast("list[object] | tuple[object, ...]", value)
        return "[" + ", ".join(_json_text(v) for v in items) + "]"
    raise TypeError(f"not JSON: {type(value).__name__}")


_JSON_ESCAPES = {c: f"\\u{c:04x}" for c in range(0x20)}
_JSON_ESCAPES.update(
    {
        ord('"'): '\\"',
        ord("\\"): "\\\\",
        ord("\n"): "\\n",
        ord("\r"): "\\r",
        ord("\t"): "\\t",
        ord("\b"): "\\b",
        ord("\f"): "\\f",
    }
)


def as_json(report: "ReportDict", inventory: "Inventory | None" = None) -> str:
    """One JSON object: the format version, the class, the reason, the facts and, from a
    probe, what this process may use and the machine's inventory."""
    whole: dict[str, object] = {"format": JSON_FORMAT, **report}
    if inventory is not None:
        whole["inventory"] = inventory.to_dict()
    return _json_text(whole)


def _parser() -> "ArgumentParser":
    import argparse

    from dored._labels import PREFIX
    from dored._native import __version__

    parser = argparse.ArgumentParser(
        prog="dored",
        description="Show this machine's hardware class (Mini < User < Developer < "
        "Workstation < Rig), the reason for it and the facts it rests on.",
        epilog=EPILOG,
        formatter_class=argparse.RawDescriptionHelpFormatter,
    )
    mode = parser.add_mutually_exclusive_group()
    mode.add_argument(
        "--json",
        action="store_true",
        help="print one JSON object: the class, the reason, the raw facts, "
        "what this process may use and the inventory of every GPU and the CPU",
    )
    mode.add_argument("--word", action="store_true", help="print only the class word")
    mode.add_argument(
        "--prometheus",
        action="store_true",
        help="print Prometheus text exposition (for node_exporter's textfile collector)",
    )
    mode.add_argument(
        "--nfd",
        action="store_true",
        help="print node labels as a node-feature-discovery features.d file (Kubernetes)",
    )
    mode.add_argument(
        "--ray-labels",
        action="store_true",
        help="print node labels as a file for ray start --labels-file",
    )
    mode.add_argument(
        "--slurm",
        action="store_true",
        help="print the node's Slurm Features= (for slurm.conf or slurmd -Z --conf)",
    )
    parser.add_argument(
        "--usable",
        action="store_true",
        help="node labels of what this process may use instead of the machine's, for a "
        "node process that runs inside the same limits (a Ray node in a container)",
    )
    parser.add_argument(
        "--label-prefix",
        metavar="PREFIX",
        type=_label_prefix,
        default=PREFIX,
        help="DNS subdomain before the label names ('' for none; default %(default)s)",
    )
    parser.add_argument(
        "--timeout",
        metavar="SECONDS",
        type=_seconds,
        help="give up on the probe after SECONDS (exit status 3); no limit by default",
    )
    parser.add_argument(
        "--output",
        metavar="FILE",
        help="write to FILE instead of standard output, atomically: a temporary file in "
        "the same folder, then a rename",
    )
    parser.add_argument(
        "--facts",
        metavar="FILE",
        help="classify the facts in a JSON file ('-' for standard input) "
        "instead of probing: a bare facts object or another machine's "
        "dored --json",
    )
    parser.add_argument("--version", action="version", version=__version__)
    return parser


def _label_prefix(text: str) -> str:
    import argparse

    from dored._labels import check_prefix

    try:
        return check_prefix(text)
    except ValueError as exc:
        raise argparse.ArgumentTypeError(str(exc)) from None


def _seconds(text: str) -> float:
    import argparse
    import math

    try:
        seconds = float(text)
    except ValueError:
        seconds = math.nan
    if not 0 < seconds < math.inf:
        raise argparse.ArgumentTypeError(f"not a number of seconds above 0: {text!r}")
    return seconds


def _quick_parse(argv: "Sequence[str]") -> "tuple[str, str | None] | None":
    """(mode, facts file) for the plain command lines; None sends everything else (help,
    version, mistakes) to argparse for its full handling."""
    mode = ""
    facts: str | None = None
    args = list(argv)
    while args:
        arg = args.pop(0)
        if arg in MODES and not mode:
            mode = arg
        elif arg == "--facts" and facts is None and args:
            facts = args.pop(0)
        elif arg.startswith("--facts=") and facts is None:
            facts = arg[len("--facts=") :]
        else:
            return None
    return mode, facts


def _fail(message: str, status: int) -> int:
    text = " ".join(message.split("\n"))
    try:
        print(f"dored: {text}", file=sys.stderr)
    except (OSError, AttributeError):
        pass
    return status


def _classify_file(path: str) -> "ReportDict":
    import json

    from dored._api import classify

    if path == "-":
        text = sys.stdin.read() if sys.stdin is not None else ""
    else:
        with open(path, encoding="utf-8") as file:
            text = file.read()
    data: object = json.loads(text)
    if isinstance(data, dict):
        whole = cast("dict[str, object]", data)
        # Another machine's `dored --json` carries its facts under "facts".
        if "dored" in whole and isinstance(whole.get("facts"), dict):
            data = whole["facts"]
    # Whatever it is, classify checks it and names what is wrong.
    return report_dict(classify(cast("dict[str, object]", data)).native())


def _write(text: str) -> int:
    stdout = sys.stdout
    if stdout is None:
        return _fail("cannot write output: standard output is closed", EXIT_FAILURE)
    try:
        stdout.write(text)
        stdout.flush()
    except BrokenPipeError:
        # The reader has gone, as with `| head -0`: end quietly, the way C tools do.
        import signal

        _silence_stdout()
        signal.signal(signal.SIGPIPE, signal.SIG_DFL)
        os.kill(os.getpid(), signal.SIGPIPE)
        return EXIT_FAILURE  # not reached where SIGPIPE ends the process
    except OSError as exc:
        _silence_stdout()
        reason = exc.strerror or str(exc)
        return _fail(f"cannot write output: {reason}", EXIT_FAILURE)
    return EXIT_OK


def _silence_stdout() -> None:
    # Unwritten output would fail again when the interpreter flushes at exit.
    try:
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, sys.stdout.fileno())
        os.close(devnull)
    except (OSError, ValueError, AttributeError):
        pass


def main(argv: "Sequence[str] | None" = None) -> int:
    """Run the command; returns the exit status."""
    if argv is None:
        argv = sys.argv[1:]
    parsed = _quick_parse(argv)
    usable, prefix, timeout, output = False, None, None, None
    if parsed is None:
        parser = _parser()
        args = parser.parse_args(argv)  # exits for --help, --version and usage errors
        mode = next((m for m in MODES if getattr(args, m[2:].replace("-", "_"))), "")
        parsed = (mode, args.facts)
        usable, prefix, timeout, output = args.usable, args.label_prefix, args.timeout, args.output
        if usable and (mode not in LABEL_MODES or args.facts is not None):
            parser.error("--usable needs a probe and one of --nfd, --ray-labels, --slurm")
    mode, facts_file = parsed
    if sys.stdout is None and output is None:
        return _fail("cannot write output: standard output is closed", EXIT_FAILURE)

    inventory: Inventory | None = None
    if facts_file is not None:
        from dored._model import FactsError

        try:
            report = _classify_file(facts_file)
        except FactsError as exc:
            return _fail(f"{facts_file}: bad facts: {exc}", EXIT_USAGE)
        except (OSError, UnicodeDecodeError) as exc:
            reason = getattr(exc, "strerror", None) or str(exc)
            return _fail(f"cannot read facts from {facts_file}: {reason}", EXIT_USAGE)
        except ValueError as exc:  # json.JSONDecodeError
            return _fail(f"{facts_file}: not JSON: {exc}", EXIT_USAGE)
    else:
        from dored import _native
        from dored._deadline import ProbeTimeout

        # Node labels describe the machine; only --usable needs the process's limits.
        need_usable = mode not in LABEL_MODES or usable
        try:
            if mode in INVENTORY_MODES or mode in COUNT_MODES:
                from dored._inventory import inventory_from_native

                # One probe for both, so the NVIDIA library is opened once.
                native_report, native_inventory = _bounded(
                    timeout, lambda: _native.detect_with_inventory(need_usable)
                )
                inventory = inventory_from_native(native_inventory)
            else:
                native_report = _bounded(timeout, lambda: _native.detect(need_usable))
            report = report_dict(native_report)
        except ProbeTimeout as exc:
            # The stuck probe cannot be stopped: end the process around it, without the
            # interpreter shutdown that would run beside a thread still in the library.
            _fail(str(exc), EXIT_TIMEOUT)
            os._exit(EXIT_TIMEOUT)
        except (RuntimeError, OSError) as exc:
            return _fail(f"cannot probe this machine: {exc}", EXIT_FAILURE)
        except MemoryError:
            return _fail("cannot probe this machine: out of memory", EXIT_FAILURE)

    # Facts from a file come without the machine's inventory.
    if mode == "--word":
        text = report["dored"] + "\n"
    elif mode == "--json":
        text = as_json(report, inventory) + "\n"
    elif mode == "--prometheus":
        from dored._prometheus import exposition, inventory_exposition

        text = exposition(report)
        if inventory is not None:
            text += inventory_exposition(inventory)
    elif mode in LABEL_MODES:
        text = _labels_text(mode, report, usable, prefix, inventory)
    else:
        text = describe(report) + "\n"
        if inventory is not None:
            from dored._inventory_text import describe_inventory

            text += "\n" + describe_inventory(inventory) + "\n"
    if output is None:
        return _write(text)
    from dored._outputs import write_atomically

    try:
        write_atomically(output, text)
    except OSError as exc:
        return _fail(f"cannot write {output}: {exc.strerror or exc}", EXIT_FAILURE)
    return EXIT_OK


def _bounded(timeout: "float | None", probe: "Callable[[], _T]") -> "_T":
    """probe()'s answer; with a timeout, ProbeTimeout once that many seconds have passed."""
    if timeout is None:
        return probe()
    from dored._deadline import probe_within

    return probe_within(timeout, probe)


def _labels_text(
    mode: str,
    report: "ReportDict",
    usable: bool,
    prefix: "str | None",
    inventory: "Inventory | None",
) -> str:
    from dored import _labels

    found = _labels.from_report(report, usable, inventory)
    prefix = _labels.PREFIX if prefix is None else prefix
    if mode == "--nfd":
        view = report.get("usable", report) if usable else report
        return _labels.nfd(found, prefix, view["reason"], "usable" if usable else "machine")
    if mode == "--ray-labels":
        return _labels.ray(found, prefix)
    return _labels.slurm(found)

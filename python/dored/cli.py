"""The `dored` command: this machine's hardware class and the facts it rests on."""

import argparse
import json
import sys

import _dored

GIB = 1 << 30
GPU_KINDS = {0: "none", 1: "integrated", 2: "unified memory", 3: "discrete"}


def _gib(count):
    return f"{count / GIB:.1f} GiB"


def _count(n):
    # The probe reports 0 for what it could not find, never a real count of zero.
    return str(n) if n else "unknown"


def describe(word, reason, facts):
    """The report for people: the class and reason, then the facts in human units."""
    # The classification counts either signal as a discrete card, so the report does too.
    if facts["has_discrete_gpu"] or facts["gpu_kind"] == 3:
        vram = _gib(facts["vram_bytes"]) if facts["vram_bytes"] else "unknown"
    else:
        vram = "-"
    kind = facts["gpu_kind"]
    rows = [
        ("RAM", _gib(facts["ram_bytes"])),
        ("cores / threads",
         f"{_count(facts['physical_cores'])} / {_count(facts['logical_threads'])}"),
        ("GPU", GPU_KINDS.get(kind, f"unknown ({kind})")),
        ("VRAM", vram),
        ("Intel Arc", "yes" if facts["is_intel_arc"] else "no"),
    ]
    width = max(len(label) for label, _ in rows)
    lines = [f"{word}: {reason}"]
    lines += [f"  {label:<{width}}  {value}" for label, value in rows]
    return "\n".join(lines)


def _parser():
    parser = argparse.ArgumentParser(
        prog="dored",
        description="Show this machine's hardware class (Mini < User < Developer < "
                    "Workstation < Rig), the reason for it and the facts it rests on.",
    )
    mode = parser.add_mutually_exclusive_group()
    mode.add_argument("--json", action="store_true",
                      help="print one JSON object: the class, the reason and the raw facts")
    mode.add_argument("--word", action="store_true", help="print only the class word")
    parser.add_argument("--version", action="version", version=_dored.__version__)
    return parser


def main(argv=None):
    args = _parser().parse_args(argv)
    try:
        if args.word:
            out = _dored.detect_dored_word()
        else:
            word, reason = _dored.detect_dored()
            facts = _dored.detect_hw_facts()
            if args.json:
                out = json.dumps({"dored": word, "reason": reason, "facts": facts})
            else:
                out = describe(word, reason, facts)
    except RuntimeError as exc:
        message = " ".join(str(exc).splitlines())
        print(f"dored: cannot probe this machine: {message}", file=sys.stderr)
        return 1
    print(out)
    return 0

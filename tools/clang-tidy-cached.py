#!/usr/bin/env python3
"""clang-tidy, remembered: tools/lint.sh has run-clang-tidy.py call this in its place.

A file is checked again only when something clang-tidy sees has changed: its preprocessed text
(every header it includes), its flags, .clang-tidy, or clang-tidy itself. Only a clean result is
kept, so a finding shows on every run until it is mended. Paths are kept relative to the
checkout, so that a fresh clone finds what an earlier clone checked.
  DORED_CLANG_TIDY        the clang-tidy to run
  DORED_CLANG_TIDY_CACHE  the folder of results (one empty file per clean check)
"""

import hashlib
import json
import os
import pathlib
import re
import shlex
import subprocess
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent
FINDING = re.compile(rb": (warning|error): ")


def compile_command(argv):
    """The compile_commands.json entry of the one file in argv, or None (run-clang-tidy.py's
    own calls, such as -list-checks)."""
    build = next((a.removeprefix("-p=") for a in argv if a.startswith("-p=")), None)
    if build is None:
        return None
    entries = json.loads((pathlib.Path(build) / "compile_commands.json").read_text())
    by_file = {e["file"]: e for e in entries}
    sources = [a for a in argv if a in by_file]
    return by_file[sources[0]] if len(sources) == 1 else None


def preprocessed(entry):
    """The file as the compiler sees it, or None when the preprocessor fails."""
    words = entry.get("arguments") or shlex.split(entry["command"])
    command, drop = [], False
    for word in words:
        if drop:
            drop = False
        elif word == "-o":
            drop = True
        elif word != "-c":
            command.append(word)
    done = subprocess.run(
        [*command, "-E"], cwd=entry["directory"], capture_output=True, check=False
    )
    return done.stdout if done.returncode == 0 else None


def key(tidy, argv, entry, text):
    digest = hashlib.sha256()
    here = str(ROOT).encode()
    version = subprocess.run([tidy, "--version"], capture_output=True, check=True).stdout
    config = (ROOT / ".clang-tidy").read_bytes()
    for part in (version, config, json.dumps(argv).encode(), json.dumps(entry).encode(), text):
        digest.update(part.replace(here, b"@"))
        digest.update(b"\0")
    return digest.hexdigest()


def main(argv):
    tidy = os.environ["DORED_CLANG_TIDY"]
    cache = pathlib.Path(os.environ["DORED_CLANG_TIDY_CACHE"])
    entry = compile_command(argv)
    text = preprocessed(entry) if entry is not None else None
    stamp = cache / key(tidy, argv, entry, text) if text is not None else None
    if stamp is not None and stamp.exists():
        return 0
    done = subprocess.run([tidy, *argv], capture_output=True, check=False)
    sys.stdout.buffer.write(done.stdout)
    sys.stderr.buffer.write(done.stderr)
    clean = done.returncode == 0 and not FINDING.search(done.stdout + done.stderr)
    if stamp is not None and clean:
        cache.mkdir(parents=True, exist_ok=True)
        stamp.touch()
    return done.returncode


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))

"""The dored command, run as `python -m dored` from the source tree: on this machine and on
fixture machines mounted over /sys in a private mount namespace."""

import json
import os
import re
import subprocess
import sys

import pytest

from conftest import FIXTURES, TESTS
from namespace import probe_isolated, run_isolated_argv

from dored.cli import describe

GIB = 1 << 30
CPUINFO = FIXTURES / "cpuinfo" / "two_packages_x86.txt"
NO_NVML = {"LD_LIBRARY_PATH": "/nonexistent"}


def run_cli(*args):
    env = {**os.environ, "PYTHONPATH": os.pathsep.join(p for p in sys.path if p)}
    return subprocess.run([sys.executable, "-m", "dored", *args], capture_output=True, text=True,
                          timeout=120, env=env)


def typed(mapping):
    # JSON true and 1 compare equal in Python; the types must match too.
    return [(key, type(value), value) for key, value in mapping.items()]


def report_rows(text):
    """The report's first line and its fact rows as {label: value}, checking the values
    start in one column."""
    first, *rows = text.splitlines()
    parsed = [re.fullmatch(r"  (\S.*?\S)  +(\S.*)", row) for row in rows]
    assert all(parsed), text
    assert len({m.start(2) for m in parsed}) == 1, f"values not aligned:\n{text}"
    return first, {m[1]: m[2] for m in parsed}


def facts(ram=16 * GIB, cores=4, threads=8, kind=0, vram=0, discrete=False, apple=False,
          arc=False):
    return {"ram_bytes": ram, "physical_cores": cores, "logical_threads": threads,
            "gpu_kind": kind, "vram_bytes": vram, "has_discrete_gpu": discrete,
            "is_apple_silicon": apple, "is_intel_arc": arc}


@pytest.mark.parametrize(
    "given, ram, cores, gpu, vram, arc",
    [
        (facts(), "16.0 GiB", "4 / 8", "none", "-", "no"),
        (facts(ram=25275953152, kind=1, arc=True), "23.5 GiB", "4 / 8", "integrated", "-", "yes"),
        (facts(kind=2, apple=True), "16.0 GiB", "4 / 8", "unified memory", "-", "no"),
        (facts(kind=3, vram=17163091968, discrete=True), "16.0 GiB", "4 / 8", "discrete",
         "16.0 GiB", "no"),
        # An NVIDIA card whose memory could not be read.
        (facts(kind=3, discrete=True), "16.0 GiB", "4 / 8", "discrete", "unknown", "no"),
        # /proc/cpuinfo without core ids (many ARM machines).
        (facts(cores=0, threads=4), "16.0 GiB", "unknown / 4", "none", "-", "no"),
    ],
)
def test_report_units(given, ram, cores, gpu, vram, arc):
    first, rows = report_rows(describe("User", "some reason", given))
    assert first == "User: some reason"
    assert rows == {"RAM": ram, "cores / threads": cores, "GPU": gpu, "VRAM": vram,
                    "Intel Arc": arc}


def test_report_on_this_machine(dored):
    done = run_cli()
    assert (done.returncode, done.stderr) == (0, "")
    first, rows = report_rows(done.stdout)
    assert first == "%s: %s" % dored.detect_dored()
    assert list(rows) == ["RAM", "cores / threads", "GPU", "VRAM", "Intel Arc"]


def test_json_on_this_machine(dored):
    done = run_cli("--json")
    assert (done.returncode, done.stderr) == (0, "")
    assert done.stdout.count("\n") == 1
    got = json.loads(done.stdout)
    assert list(got) == ["dored", "reason", "facts"]
    assert (got["dored"], got["reason"]) == dored.detect_dored()
    assert typed(got["facts"]) == typed(dored.detect_hw_facts())


@pytest.mark.parametrize("args, stdout", [(["--word"], "{word}\n"), (["--version"], "0.1.9\n")])
def test_short_answers(dored, args, stdout):
    done = run_cli(*args)
    assert (done.returncode, done.stderr) == (0, "")
    assert done.stdout == stdout.format(word=dored.detect_dored_word())


def test_help():
    done = run_cli("--help")
    assert (done.returncode, done.stderr) == (0, "")
    assert done.stdout.startswith("usage: dored [-h] [--json | --word] [--version]\n")
    assert "--json" in done.stdout and "--word" in done.stdout


@pytest.mark.parametrize(
    "args, message",
    [
        (["--bogus"], "unrecognized arguments: --bogus"),
        (["extra"], "unrecognized arguments: extra"),
        (["--json", "--word"], "argument --word: not allowed with argument --json"),
    ],
)
def test_usage_errors(args, message):
    done = run_cli(*args)
    assert (done.returncode, done.stdout) == (2, "")
    assert done.stderr.startswith("usage: dored ")
    assert done.stderr.endswith(f"\ndored: error: {message}\n")


@pytest.mark.parametrize(
    "machine, gpu, vram, arc",
    [
        ("amd-desktop", "discrete", "16.0 GiB", "no"),
        ("arc-laptop", "integrated", "-", "yes"),
        ("intel-laptop", "integrated", "-", "no"),
        ("nvidia-intel-workstation", "discrete", "unknown", "no"),
        ("server-no-drm", "none", "-", "no"),
    ],
)
def test_fixture_machine(dored, machine, gpu, vram, arc):
    mounts = [("bind", FIXTURES / "drm" / machine / "sys", "/sys"),
              ("bind", CPUINFO, "/proc/cpuinfo")]
    module = probe_isolated(mounts, env=NO_NVML)
    report = run_isolated_argv(["-m", "dored"], mounts, env=NO_NVML)
    as_json = run_isolated_argv(["-m", "dored", "--json"], mounts, env=NO_NVML)
    assert report.returncode == 0 and as_json.returncode == 0, report.stderr + as_json.stderr

    first, rows = report_rows(report.stdout)
    assert first == "%s: %s" % tuple(module["dored"])
    ram = f"{dored.detect_hw_facts()['ram_bytes'] / GIB:.1f} GiB"
    assert rows == {"RAM": ram, "cores / threads": "8 / 16", "GPU": gpu, "VRAM": vram,
                    "Intel Arc": arc}

    got = json.loads(as_json.stdout)
    assert [got["dored"], got["reason"]] == module["dored"]
    assert typed(got["facts"]) == typed(module["facts"])


@pytest.fixture
def unreadable_drm(tmp_path):
    """A /sys whose DRM class folder is a regular file: every probe raises."""
    (tmp_path / "sys" / "class").mkdir(parents=True)
    (tmp_path / "sys" / "class" / "drm").write_text("not a folder\n")
    return [("bind", tmp_path / "sys", "/sys")]


@pytest.mark.parametrize("args", [[], ["--json"], ["--word"]])
def test_probe_failure_is_one_line(unreadable_drm, args):
    done = run_isolated_argv(["-m", "dored", *args], unreadable_drm)
    assert (done.returncode, done.stdout) == (1, "")
    assert done.stderr.count("\n") == 1 and "Traceback" not in done.stderr
    assert done.stderr.startswith("dored: cannot probe this machine: ")
    assert "/sys/class/drm" in done.stderr


def test_version_needs_no_probe(unreadable_drm):
    done = run_isolated_argv(["-m", "dored", "--version"], unreadable_drm)
    assert (done.returncode, done.stdout, done.stderr) == (0, "0.1.9\n", "")

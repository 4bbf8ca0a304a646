"""The aarch64 wheels on Debian's own arm64 CPython, run by qemu-user (tools/emulated.sh sets up
the interpreters, the emulator and the fakes built for aarch64, then runs these tests alone).

In a fresh venv of each interpreter, pip picks the release's aarch64 wheel offline; it answers
`dored --json` as the x86_64 wheel does on this same machine, and the package's own tests pass
there, each fixture machine's inventory among them. Emulation is slow: each run prints its time.
Every process a test starts is gone when it ends."""

import contextlib
import json
import os
import pathlib
import secrets
import signal
import subprocess
import sys
import time

import pytest

from conftest import TESTS
from distribution import VERSION, clean_env, run

# Each interpreter, and the wheel pip must pick for it.
WHEEL_TAGS = {"3.14": "cp314-cp314", "3.11": "cp310-abi3"}
PLATFORM = "manylinux_2_17_aarch64"
# What one emulated run may take; the test's own limit is a little longer.
RUN_TIMEOUT = 1500

pytestmark = [pytest.mark.emulated, pytest.mark.timeout(RUN_TIMEOUT + 120)]

MARK = "DORED_EMULATED_RUN"


def _carriers(token):
    """The processes whose environment carries this run's mark."""
    wanted = f"{MARK}={token}".encode()
    found = []
    for entry in pathlib.Path("/proc").iterdir():
        if not entry.name.isdigit() or int(entry.name) == os.getpid():
            continue
        try:
            environ = (entry / "environ").read_bytes()
        except OSError:
            continue  # gone meanwhile, or a kernel thread
        if wanted in environ.split(b"\0"):
            found.append(int(entry.name))
    return found


@contextlib.contextmanager
def stopped_afterwards():
    """The environment mark for every process a run starts, children included. Whatever still
    carries it when the run ends (a process that outlived its test, an emulator left by a
    timeout) is killed, and a run that otherwise passed fails."""
    token = secrets.token_hex(8)
    try:
        yield {MARK: token}
    finally:
        left = _carriers(token)
        for pid in left:
            with contextlib.suppress(ProcessLookupError):
                os.kill(pid, signal.SIGKILL)
    assert not left, f"processes outlived the run: {left}"


def emulated_python(version):
    python = os.environ.get(f"DORED_AARCH64_PYTHON_{version.replace('.', '_')}")
    if not python:
        pytest.skip(f"no arm64 CPython {version}: run tools/emulated.sh")
    return python


def show(capsys, text):
    """A line in the run's own output, captured or not: emulated runs report their time."""
    with capsys.disabled():
        print(f"\n  {text}")


@pytest.fixture(scope="module")
def arm64(published, tmp_path_factory):
    """A venv of each arm64 interpreter into which pip, run by that interpreter, put the
    release's wheel it picks and the test runner, offline."""
    wheels = os.environ.get("DORED_TEST_WHEELS")
    if not wheels:
        pytest.skip("no test runner wheels: run tools/emulated.sh")
    venvs = {}
    for version in WHEEL_TAGS:
        base = emulated_python(version)
        folder = tmp_path_factory.mktemp(f"arm64-{version}")
        with stopped_afterwards() as mark:
            env = clean_env(PIP_NO_INDEX="1", **mark)
            run([base, "-m", "venv", "--without-pip", folder], env=env, timeout=RUN_TIMEOUT)
            python = folder / "bin" / "python"
            run(
                [sys.executable, "-m", "pip", "--python", python, "install", "--no-cache-dir",
                 "--find-links", published.sdist.parent, "--find-links", wheels,
                 f"dored=={VERSION}", "pytest", "pytest-timeout"],
                cwd=folder, env=env, timeout=RUN_TIMEOUT,
            )  # fmt: skip
        venvs[version] = python
    return venvs


def installed_tags(python):
    """The tags of the wheel pip installed into the venv of `python`."""
    [wheel] = python.parent.parent.glob("lib/python3.*/site-packages/dored-*.dist-info/WHEEL")
    return [line[5:] for line in wheel.read_text().splitlines() if line.startswith("Tag: ")]


MODULE_CODE = """
import json, _dored
print(json.dumps([_dored.__file__.rsplit("/", 1)[1], _dored.detect_dored(),
                  _dored.detect_hw_facts()]))
"""


@pytest.mark.parametrize("version", WHEEL_TAGS)
def test_the_aarch64_wheel_answers_as_the_x86_64_one(arm64, wheel_venv, version, tmp_path, capsys):
    python = arm64[version]
    assert f"{WHEEL_TAGS[version]}-{PLATFORM}" in installed_tags(python)
    # The same machine, seen by the wheels of two architectures: one answer.
    native = run([wheel_venv.parent / "dored", "--json"], cwd=tmp_path, env=clean_env())
    with stopped_afterwards() as mark:
        started = time.monotonic()
        done = run(
            [python.parent / "dored", "--json"],
            cwd=tmp_path,
            env=clean_env(**mark),
            timeout=RUN_TIMEOUT,
        )
        took = time.monotonic() - started
        emulated, x86 = json.loads(done.stdout), json.loads(native.stdout)
        # The memory free now is each run's own moment: the same fields, the same devices.
        moments = emulated.pop("available"), x86.pop("available")
        assert emulated == x86
        keys = [sorted(m) for m in moments]
        slots = [[gpu["slot"] for gpu in m["gpus"]] for m in moments]
        assert keys[0] == keys[1] and slots[0] == slots[1]
        assert moments[0]["machine_bytes"] is not None
        if version == "3.14":
            # _dored too, built for aarch64 under its own name.
            module = run([python, "-c", MODULE_CODE], env=clean_env(**mark), timeout=RUN_TIMEOUT)
            name, *answers = json.loads(module.stdout)
            assert name == "_dored.cpython-314-aarch64-linux-gnu.so"
            reference = run([wheel_venv, "-c", MODULE_CODE], env=clean_env())
            assert answers == json.loads(reference.stdout)[1:]
    show(capsys, f"arm64 {version}, dored --json in {took:.1f} s: {done.stdout[:120]}...")


@pytest.mark.parametrize("version", WHEEL_TAGS)
def test_the_package_tests_pass_under_emulation(arm64, version, capsys):
    # The fakes the tests load are the aarch64 builds; where _dored does not load, its answers
    # come from the arm64 3.14 venv, so that every process of the run loads the same fakes.
    build = os.environ.get("DORED_AARCH64_BUILD")
    if not build:
        pytest.skip("no fakes built for aarch64: run tools/emulated.sh")
    reference = "" if version == "3.14" else str(arm64["3.14"])
    with stopped_afterwards() as mark:
        started = time.monotonic()
        done = subprocess.run(
            [arm64[version], "-m", "pytest", "-q", "-p", "no:cacheprovider", "-m", "package",
             TESTS / "python"],
            capture_output=True, text=True, timeout=RUN_TIMEOUT, cwd=TESTS.parent,
            env=clean_env(DORED_BUILD=build, DORED_REFERENCE_PYTHON=reference, **mark),
        )  # fmt: skip
        took = time.monotonic() - started
    summary = done.stdout.strip().splitlines()[-1] if done.stdout.strip() else ""
    show(capsys, f"arm64 {version}, the package's tests in {took:.0f} s: {summary}")
    assert done.returncode == 0, done.stdout[-6000:] + done.stderr[-2000:]
    assert " passed" in summary and "failed" not in summary, summary

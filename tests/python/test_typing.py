"""Types that checkers see: the stubs against the module (mypy.stubtest), and mypy and
basedpyright in strict mode, each resolving _dored and dored from the venv the published wheel
went into, over the package, a user's scripts, and scripts with one mistake per marked line."""

import json
import os
import pathlib
import re
import subprocess
import sys

import pytest

from conftest import TESTS
from distribution import REPO, clean_env, site_packages

SCRIPTS = TESTS / "typing"
MARK = "# mistake"


def marked_lines(script):
    return sorted(
        n
        for n, line in enumerate(script.read_text().splitlines(), 1)
        if line.rstrip().endswith(MARK)
    )


def mypy(python, tmp_path, *targets):
    """Error lines per file, and the full output."""
    done = subprocess.run(
        [
            sys.executable,
            "-m",
            "mypy",
            "--config-file",
            REPO / "pyproject.toml",
            "--python-executable",
            python,
            "--cache-dir",
            tmp_path / "mypy-cache",
            "--no-error-summary",
            "--show-error-codes",
            *targets,
        ],
        capture_output=True,
        text=True,
        cwd=REPO,
        env=clean_env(),
        timeout=600,
    )
    assert done.returncode in (0, 1), done.stdout + done.stderr
    errors = {}
    for line in done.stdout.splitlines():
        found = re.match(r"(.+?):(\d+): error: ", line)
        if found:
            errors.setdefault(pathlib.Path(found[1]).name, []).append(int(found[2]))
    return errors, done.stdout


def basedpyright(python, *targets):
    """Error lines per file (warnings and notes ignored), and the full report."""
    binary = pathlib.Path(sys.executable).parent / "basedpyright"
    done = subprocess.run(
        [
            binary,
            "--project",
            REPO / "pyproject.toml",
            "--pythonpath",
            python,
            "--outputjson",
            *targets,
        ],
        capture_output=True,
        text=True,
        cwd=REPO,
        env=clean_env(),
        timeout=600,
    )
    report = json.loads(done.stdout)
    errors = {}
    for d in report["generalDiagnostics"]:
        if d["severity"] == "error":
            errors.setdefault(pathlib.Path(d["file"]).name, []).append(
                d["range"]["start"]["line"] + 1
            )
    text = "\n".join(
        f"{pathlib.Path(d['file']).name}:{d['range']['start']['line'] + 1}: "
        f"{d['severity']}: {d['message']} ({d.get('rule', '')})"
        for d in report["generalDiagnostics"]
    )
    return errors, text


CHECKERS = {
    "mypy": lambda python, tmp_path, *t: mypy(python, tmp_path, *t),
    "basedpyright": lambda python, tmp_path, *t: basedpyright(python, *t),
}


def test_stubs_match_the_module():
    # stubtest imports the module it checks: the build tree's, which holds the stubs beside it.
    module_dir = os.environ.get("DORED_MODULE_DIR")
    if not module_dir:
        pytest.skip("DORED_MODULE_DIR not set: no built module to check the stubs against")
    env = clean_env(PYTHONPATH=module_dir)
    done = subprocess.run(
        [sys.executable, "-m", "mypy.stubtest", "--concise", "_dored", "dored._native"],
        capture_output=True,
        text=True,
        cwd=REPO,
        env=env,
        timeout=600,
    )
    assert done.returncode == 0, done.stdout + done.stderr


def test_stubtest_catches_a_wrong_stub(tmp_path):
    # The check is not vacuous: a stub that drifts from the module fails it.
    module_dir = os.environ.get("DORED_MODULE_DIR")
    if not module_dir:
        pytest.skip("DORED_MODULE_DIR not set: no built module to check the stubs against")
    stubs = tmp_path / "_dored-stubs"
    stubs.mkdir()
    text = (pathlib.Path(module_dir) / "_dored-stubs" / "__init__.pyi").read_text()
    # pybind11 functions carry no signature stubtest can read, so drift shows as names: one
    # function gone from the stub, one that the module does not have.
    assert "def detect_hw_facts() -> HwFacts: ..." in text
    (stubs / "__init__.pyi").write_text(
        text.replace("def detect_hw_facts() -> HwFacts: ...", "def detect_caste() -> str: ...")
    )
    runtime = tmp_path / "runtime"
    runtime.mkdir()
    for module in pathlib.Path(module_dir).glob("_dored.*"):
        (runtime / module.name).symlink_to(module.resolve())
    env = clean_env(PYTHONPATH=os.pathsep.join([str(runtime), str(tmp_path)]))
    done = subprocess.run(
        [sys.executable, "-m", "mypy.stubtest", "--concise", "_dored", "dored._native"],
        capture_output=True,
        text=True,
        cwd=REPO,
        env=env,
        timeout=600,
    )
    assert done.returncode == 1, done.stdout + done.stderr
    flagged = sorted(line.split()[0] for line in done.stdout.splitlines() if line.strip())
    assert flagged == ["_dored.detect_caste", "_dored.detect_hw_facts"], done.stdout


@pytest.mark.parametrize("checker", CHECKERS)
@pytest.mark.parametrize("user", ["native_user.py", "api_user.py"])
def test_user_scripts_and_the_package_are_clean(checker, user, wheel_venv, tmp_path):
    package = pathlib.Path(site_packages(wheel_venv)) / "dored"
    errors, output = CHECKERS[checker](wheel_venv, tmp_path, package, SCRIPTS / user)
    assert errors == {}, output


@pytest.mark.parametrize("checker", CHECKERS)
@pytest.mark.parametrize("mistakes", ["native_mistakes.py", "api_mistakes.py"])
def test_mistakes_are_each_flagged_once(checker, mistakes, wheel_venv, tmp_path):
    script = SCRIPTS / mistakes
    errors, output = CHECKERS[checker](wheel_venv, tmp_path, script)
    assert set(errors) <= {script.name}, output
    assert sorted(errors.get(script.name, [])) == marked_lines(script), output

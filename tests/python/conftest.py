import json
import os
import pathlib
import subprocess
import sys

import pytest

TESTS = pathlib.Path(__file__).resolve().parent.parent
FIXTURES = TESTS / "fixtures"

# The build puts the module in <build>/python; the test command says where the build is.
_module_dir = os.environ.get("DORED_MODULE_DIR")
if _module_dir:
    sys.path.insert(0, _module_dir)

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))


def pytest_configure(config):
    config.addinivalue_line(
        "markers",
        "package: a test of the dored package, run on every tested CPython (tools/matrix.sh); "
        "where _dored does not load, _dored's answers come from DORED_REFERENCE_PYTHON",
    )


def reference_python():
    """(interpreter, extra environment) that imports _dored: this one where it loads, else
    DORED_REFERENCE_PYTHON (a CPython 3.14 that has it) with nothing of this one's path."""
    try:
        import _dored  # noqa: F401
    except ImportError:
        python = os.environ.get("DORED_REFERENCE_PYTHON")
        if not python:
            pytest.skip("_dored does not load here and DORED_REFERENCE_PYTHON is not set")
        return python, {"PYTHONPATH": ""}
    return sys.executable, {"PYTHONPATH": os.pathsep.join(p for p in sys.path if p)}


class _ReferenceModule:
    """_dored's three functions, each answered by _dored in the reference interpreter."""

    def __init__(self, python, env):
        self._python, self._env = python, {**os.environ, **env}

    def _ask(self, function):
        code = f"import json, _dored; print(json.dumps(_dored.{function}()))"
        done = subprocess.run(
            [self._python, "-c", code], capture_output=True, text=True, env=self._env, timeout=120
        )
        assert done.returncode == 0, done.stderr
        return json.loads(done.stdout)

    def detect_dored(self):
        return tuple(self._ask("detect_dored"))

    def detect_dored_word(self):
        return self._ask("detect_dored_word")

    def detect_hw_facts(self):
        return self._ask("detect_hw_facts")


@pytest.fixture(scope="session")
def dored():
    """_dored, or where it does not load, its answers from the reference interpreter."""
    try:
        import _dored
    except ImportError:
        return _ReferenceModule(*reference_python())
    return _dored


# The published wheels are built once per run and shared by the distribution and typing tests.
@pytest.fixture(scope="session")
def published(tmp_path_factory):
    """The published files (two wheels, sdist) as the one documented command makes them;
    tools/test.sh has made them already (DORED_DIST)."""
    from distribution import published_in, release

    made = os.environ.get("DORED_DIST")
    if made:
        return published_in(pathlib.Path(made))
    return release(tmp_path_factory.mktemp("dist"))


@pytest.fixture(scope="session")
def wheel_venv(published, tmp_path_factory):
    from distribution import fresh_venv

    from distribution import VERSION

    # Both wheels on offer, as on the index: pip must take the one for 3.14, with _dored.
    return fresh_venv(
        tmp_path_factory.mktemp("wheel-venv"),
        "--no-deps",
        "--find-links",
        published.cp314.parent,
        f"dored=={VERSION}",
    )


@pytest.fixture(scope="session")
def dored_module(dored):
    """The `dored` fixture, for tests that use the name `dored` for the package itself."""
    return dored

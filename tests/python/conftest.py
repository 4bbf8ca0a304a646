import os
import pathlib
import sys

import pytest

TESTS = pathlib.Path(__file__).resolve().parent.parent
FIXTURES = TESTS / "fixtures"

# The build puts the module in <build>/python; the test command says where the build is.
_module_dir = os.environ.get("DORED_MODULE_DIR")
if _module_dir:
    sys.path.insert(0, _module_dir)

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))


@pytest.fixture(scope="session")
def dored():
    import _dored

    return _dored


# The published wheel is built once per run and shared by the distribution and typing tests.
@pytest.fixture(scope="session")
def published(tmp_path_factory):
    """The published files (wheel, sdist) as the one documented command makes them."""
    from distribution import release

    return release(tmp_path_factory.mktemp("dist"))


@pytest.fixture(scope="session")
def wheel_venv(published, tmp_path_factory):
    from distribution import fresh_venv

    wheel, _ = published
    return fresh_venv(tmp_path_factory.mktemp("wheel-venv"), "--no-deps", wheel)

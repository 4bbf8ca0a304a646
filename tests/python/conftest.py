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

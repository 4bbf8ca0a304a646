import os
import pathlib
import sys

import pytest

TESTS = pathlib.Path(__file__).resolve().parent.parent
FIXTURES = TESTS / "fixtures"
# One folder per test machine: proc/ and sys/ files, seams.json, expected.json.
MACHINES = TESTS / "machines"
CPUINFO = FIXTURES / "cpuinfo" / "two_packages_x86.txt"
# The machines with a GPU folder: their sys tree and cpuinfo can stand in for this machine's.
DRM_MACHINES = sorted(p.name for p in MACHINES.iterdir() if (p / "sys" / "class").is_dir())
NO_NVML = {"LD_LIBRARY_PATH": "/nonexistent"}

# The build puts the module in <build>/python; the test command says where the build is.
_module_dir = os.environ.get("DORED_MODULE_DIR")
if _module_dir:
    sys.path.insert(0, _module_dir)

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))


def build_file(*parts):
    """A path in the build folder the test command names; skips when there is none."""
    build = os.environ.get("DORED_BUILD")
    if not build:
        pytest.skip("DORED_BUILD does not name the build folder")
    return pathlib.Path(build, *parts)


def fake_nvml_dir():
    """The folder of the fake NVIDIA library; skips when it was not built."""
    folder = build_file("tests", "fakes", "nvml")
    if not (folder / "libnvidia-ml.so.1").exists():
        pytest.skip("the fake NVML library was not built")
    return folder


def machine_mounts(machine):
    """Mounts that show a machine folder's sys tree and cpuinfo in place of this machine's."""
    folder = MACHINES / machine
    return [
        ("bind", folder / "sys", "/sys"),
        ("bind", folder / "proc" / "cpuinfo", "/proc/cpuinfo"),
    ]


def classified(facts):
    """(caste word, reason) of the native core's rules for these facts, through the package."""
    import dored

    report = dored.classify(facts)
    return report.caste.name, report.reason


@pytest.fixture(scope="session")
def version():
    """The version, from its one place: pyproject.toml."""
    from distribution import VERSION

    return VERSION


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

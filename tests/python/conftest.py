import json
import os
import pathlib
import subprocess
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


def _emulator():
    """The user-mode emulator this interpreter runs under, or None natively: qemu-user shows
    the kernel its own name for the process (tests/python/test_aarch64.py runs the package's
    tests so)."""
    try:
        with open("/proc/self/comm") as f:
            name = f.read().strip()
    except OSError:
        return None
    return name if name.startswith("qemu-") else None


EMULATOR = _emulator()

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


def fake_nvml_dir(name="nvml"):
    """The folder of a fake NVIDIA library (nvml, nvml_partial, nvml_old); skips when it was
    not built."""
    folder = build_file("tests", "fakes", name)
    if not (folder / "libnvidia-ml.so.1").exists():
        pytest.skip("the fake NVML library was not built")
    return folder


# The small name databases the inventory machines are read with.
FIXTURE_IDS = MACHINES / "pci.ids"
FIXTURE_AMDGPU_IDS = MACHINES / "amdgpu.ids"


def nvml_answers(machine):
    """The fake NVIDIA library's settings for the answers in the machine's seams.json."""
    seams = json.loads((MACHINES / machine / "seams.json").read_text())
    if seams["nvml_totals"] is None:
        return {}
    answers = {"FAKE_NVML_TOTALS": ",".join(str(n) for n in seams["nvml_totals"])}
    devices = seams.get("nvml_devices", {})
    lists = {
        "FAKE_NVML_BUS_IDS": ("bus_ids", ","),
        "FAKE_NVML_NAMES": ("names", "|"),
        "FAKE_NVML_CC": ("compute_capabilities", ","),
        "FAKE_NVML_FREE": ("free", ","),
        "FAKE_NVML_USED": ("used", ","),
    }
    for variable, (key, separator) in lists.items():
        if key in devices:
            answers[variable] = separator.join(str(v) for v in devices[key])
    if "driver" in devices:
        answers["FAKE_NVML_DRIVER"] = devices["driver"]
    if "cuda_version" in devices:
        answers["FAKE_NVML_CUDA"] = str(devices["cuda_version"])
    return answers


def machine_inventory(machine, monkeypatch, pci_ids=FIXTURE_IDS, nvml="nvml", **env):
    """The machine's inventory, with the fake NVML library answering as its seams.json says
    (and `env` adds)."""
    from dored import _native
    from dored._records import Inventory, view

    for key in [k for k in os.environ if k.startswith("FAKE_NVML_")]:
        monkeypatch.delenv(key)
    for key, value in {**nvml_answers(machine), **env}.items():
        monkeypatch.setenv(key, value)
    native = _native.probe(
        inventory=True,
        root=str(MACHINES / machine),
        pci_ids=str(pci_ids),
        amdgpu_ids=str(FIXTURE_AMDGPU_IDS),
        nvml_library=str(fake_nvml_dir(nvml) / "libnvidia-ml.so.1"),
    )
    return view(Inventory, native[1])


def machine_mounts(machine):
    """Mounts that show a machine folder's sys tree and cpuinfo in place of this machine's, and
    its meminfo where it has one (so that the memory free now is the folder's, not a moment's)."""
    folder = MACHINES / machine
    mounts = [
        ("bind", folder / "sys", "/sys"),
        ("bind", folder / "proc" / "cpuinfo", "/proc/cpuinfo"),
    ]
    if (folder / "proc" / "meminfo").exists():
        mounts.append(("bind", folder / "proc" / "meminfo", "/proc/meminfo"))
    return mounts


def classified(facts):
    """(caste word, reason) of the native core's rules for these facts, through the package."""
    import dored

    report = dored.classify(facts)
    return report.caste.name, report.reason


GIB = 1 << 30


def without_moving(exposition):
    """The lines of a Prometheus exposition with the values that move from one run to the next
    (the memory free now, the pressure now) left out."""
    moving = (
        "dored_memory_available_bytes{",
        "dored_gpu_device_memory_free_bytes{",
        "dored_pressure_",
    )
    return [
        line.rsplit(" ", 1)[0] if line.startswith(moving) else line
        for line in exposition.splitlines()
    ]


def run_cli(*args, **kwargs):
    """`python -m dored ARGS` with the modules this run tests."""
    import subprocess

    env = {
        **os.environ,
        "PYTHONPATH": os.pathsep.join(p for p in sys.path if p),
        **kwargs.pop("env", {}),
    }
    return subprocess.run(
        [sys.executable, "-m", "dored", *args],
        capture_output=True,
        text=True,
        timeout=120,
        env=env,
        **kwargs,
    )


def facts(ram=16 * GIB, cores=4, threads=8, kind=0, vram=0, discrete=False, apple=False, arc=False):
    return {
        "ram_bytes": ram,
        "physical_cores": cores,
        "logical_threads": threads,
        "gpu_kind": kind,
        "vram_bytes": vram,
        "has_discrete_gpu": discrete,
        "is_apple_silicon": apple,
        "is_intel_arc": arc,
    }


# A machine other than this one, as a facts file would bring it.
ANOTHER_MACHINE = {
    "ram_bytes": 64 * GIB,
    "physical_cores": 16,
    "logical_threads": 32,
    "gpu_kind": 3,
    "vram_bytes": 24 * GIB,
    "has_discrete_gpu": True,
    "is_apple_silicon": False,
    "is_intel_arc": False,
}


@pytest.fixture(scope="session")
def version():
    """The version, from its one place: pyproject.toml."""
    from distribution import VERSION

    return VERSION


def pytest_configure(config):
    config.addinivalue_line(
        "markers",
        "package: a test of the dored package, run on every tested CPython (tools/matrix.sh); "
        "where _dored does not load, _dored's answers come from DORED_REFERENCE_PYTHON",
    )
    config.addinivalue_line(
        "markers",
        "release: needs the release files (tools/release.sh) or builds the distribution; "
        "given to every test that uses such a fixture",
    )
    config.addinivalue_line(
        "markers",
        "emulated: runs the aarch64 wheels on Debian's arm64 CPython under qemu-user "
        "(tools/emulated.sh sets them up and runs these alone)",
    )


# The fixtures that make or install the distribution (or the image made from it): what
# DORED_QUICK=1 leaves out.
RELEASE_FIXTURES = {"published", "wheel_venv", "built_from_source", "image"}


def pytest_collection_modifyitems(items):
    for item in items:
        if RELEASE_FIXTURES & set(getattr(item, "fixturenames", ())):
            item.add_marker(pytest.mark.release)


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
    """The published files (each machine's wheels, the sdist) as the one documented command
    makes them; tools/test.sh has made them already (DORED_DIST)."""
    from distribution import published_in, release

    made = os.environ.get("DORED_DIST")
    if made:
        return published_in(pathlib.Path(made))
    return release(tmp_path_factory.mktemp("dist"))


@pytest.fixture(scope="session")
def wheel_venv(published, tmp_path_factory):
    from distribution import VERSION, fresh_venv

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

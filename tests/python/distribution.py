"""Building, installing and running the distribution from tests: the published files as
tools/release.sh makes them, fresh venvs of the bare interpreter, offline installs.

The toolchain (tools/setup-python.sh) provides the venv with the tools (this interpreter), a
wheelhouse holding the build requirements (so isolated builds run offline) and a pybind11 3.x."""

import collections
import os
import platform
import subprocess
import sys
import sysconfig
import tomllib

import pytest

from conftest import TESTS

REPO = TESTS.parent
SOURCE = REPO / "python"
BUILD_TIMEOUT = 1800
PYPROJECT = tomllib.loads((REPO / "pyproject.toml").read_text())
VERSION = PYPROJECT["project"]["version"]
EXT_SUFFIX = sysconfig.get_config_var("EXT_SUFFIX")
# The machines the wheels are published for (tools/release.sh), this one among them.
MACHINES = ("x86_64", "aarch64")
MACHINE = platform.machine()
# Each wheel's tag: the package alone for every CPython from 3.10, and with _dored for 3.14.
WHEEL_TAGS = {"abi3": "cp310-abi3", "cp314": "cp314-cp314"}


def manylinux(machine):
    """The policy of the oldest glibc the wheels are built against (tools/toolchains/)."""
    return f"manylinux_2_17_{machine}"


def toolchain(name):
    value = os.environ.get(name)
    if not value:
        pytest.skip(f"{name} not set: run under tools/test.sh (tools/setup-python.sh sets it)")
    return value


def clean_env(**extra):
    """The environment without anything of this project's: no DORED_* variable, nothing that
    would find the module outside an install, and no package index but the wheelhouse."""
    env = {
        k: v
        for k, v in os.environ.items()
        if not k.startswith(("DORED_", "PIP_")) and k not in ("PYTHONPATH", "PYTHONHOME")
    }
    env.update(PIP_DISABLE_PIP_VERSION_CHECK="1", PYTHONNOUSERSITE="1", **extra)
    return env


def offline_env():
    return clean_env(PIP_NO_INDEX="1", PIP_FIND_LINKS=toolchain("DORED_WHEELHOUSE"))


def run(argv, **kwargs):
    done = subprocess.run([str(a) for a in argv], capture_output=True, text=True, **kwargs)
    assert done.returncode == 0, f"{argv}\n{done.stdout}\n{done.stderr}"
    return done


def typed(mapping):
    # JSON true and 1 compare equal in Python; the types must match too.
    return [(key, type(value), value) for key, value in mapping.items()]


# This machine's wheel for every CPython from 3.10 (the package alone) and the one for 3.14
# (with _dored), the source distribution, and every machine's wheels by (kind, machine).
Published = collections.namedtuple("Published", "abi3 cp314 sdist wheels")


def release(out):
    run(["bash", REPO / "tools" / "release.sh", out], cwd=REPO, timeout=BUILD_TIMEOUT)
    return published_in(out)


def published_in(out):
    wheels = {}
    for kind, tag in WHEEL_TAGS.items():
        for machine in MACHINES:
            [wheels[kind, machine]] = out.glob(f"*-{tag}-*_{machine}.whl")
    [sdist] = out.glob("*.tar.gz")
    assert sorted(out.iterdir()) == sorted([*wheels.values(), sdist])
    return Published(wheels["abi3", MACHINE], wheels["cp314", MACHINE], sdist, wheels)


def fresh_venv(folder, *install, base=None):
    """A venv of the bare interpreter (or `base`), with `install` put in by the tools' pip,
    offline."""
    run([base or toolchain("DORED_BASE_PYTHON"), "-m", "venv", "--without-pip", folder])
    python = folder / "bin" / "python"
    if install:
        run(
            [
                sys.executable,
                "-m",
                "pip",
                "--python",
                python,
                "install",
                "--no-cache-dir",
                *install,
            ],
            cwd=folder,
            env=offline_env(),
            timeout=BUILD_TIMEOUT,
        )
    return python


def site_packages(python):
    return run(
        [python, "-c", "import sysconfig; print(sysconfig.get_paths()['platlib'])"], env=clean_env()
    ).stdout.strip()

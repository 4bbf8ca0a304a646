"""The distribution as users get it: the published wheel (zig-built, repaired by auditwheel,
reproducible) installed offline into a fresh venv, the standard build front ends with build
isolation, and the configure step's refusal of a pybind11 it was not written for."""

import email.parser
import json
import os
import pathlib
import re
import subprocess
import sys
import sysconfig
import tarfile
import zipfile

import pytest

from conftest import TESTS
from distribution import (
    BUILD_TIMEOUT,
    EXT_SUFFIX,
    MACHINE,
    MUSL,
    PLATFORMS,
    REPO,
    SOURCE,
    VERSION,
    clean_env,
    fresh_venv,
    machine_of,
    offline_env,
    platform_tags,
    release,
    run,
    site_packages,
    toolchain,
    typed,
    WHEEL_TAGS,
)


def test_release_is_byte_identical(published, tmp_path):
    # tools/test.sh makes the second release beside the image builds (DORED_DIST_AGAIN), in
    # folders of its own, with zig's runtimes shared: every module is compiled again.
    made = os.environ.get("DORED_DIST_AGAIN")
    again_dir = pathlib.Path(made) if made else tmp_path
    if not made:
        release(tmp_path)
    assert again_dir.resolve() != published.sdist.parent.resolve()
    first = sorted(published.sdist.parent.iterdir())
    again = sorted(again_dir.iterdir())
    assert [p.name for p in first] == [p.name for p in again]
    for one, other in zip(first, again):
        assert one.read_bytes() == other.read_bytes(), one.name


def modules(kind, machine):
    """The native modules of a wheel: the package's native half, and in the 3.14 wheel _dored
    under the name CPython 3.14 of that machine looks for, beside its stubs."""
    native = {"dored/_native.abi3.so"}
    if kind == "abi3":
        return native
    return native | {"_dored" + EXT_SUFFIX.replace(MACHINE, machine), "_dored-stubs/__init__.pyi"}


# Every published wheel: each platform's kinds.
EVERY_WHEEL = [(kind, policy) for policy, kinds in PLATFORMS.items() for kind in kinds]


@pytest.mark.parametrize("kind, policy", EVERY_WHEEL)
def test_auditwheel_names_the_platform_tag(published, kind, policy):
    wheel = published.wheels[kind, policy]
    tags = ".".join(platform_tags(policy))
    assert wheel.name == f"dored-{VERSION}-{WHEEL_TAGS[kind]}-{tags}.whl"
    shown = " ".join(run([sys.executable, "-m", "auditwheel", "show", wheel]).stdout.split())
    assert f'consistent with the following platform tag: "{policy}"' in shown, shown
    # Only the C library, nothing grafted: the C++ runtime lives inside the modules.
    names = zipfile.ZipFile(wheel).namelist()
    assert not [n for n in names if ".libs/" in n]


def test_the_musl_wheel_carries_no_c_library(published, tmp_path):
    # zig links the module to a C library it calls plain libc.so. Under that name auditwheel
    # copies the build machine's musl into the wheel; under the name musl systems give their
    # own, it is the system's, as glibc's libc.so.6 is for the manylinux wheels.
    with zipfile.ZipFile(published.wheels["abi3", MUSL]) as archive:
        objects = [n for n in archive.namelist() if ".so" in n.rsplit("/", 1)[-1]]
        assert objects == ["dored/_native.abi3.so"]
        module = tmp_path / "module.so"
        module.write_bytes(archive.read(objects[0]))
    dynamic = run(["readelf", "--dynamic", module]).stdout
    needed = re.findall(r"\(NEEDED\)\s+Shared library: \[(.+)\]", dynamic)
    assert needed == [f"libc.musl-{machine_of(MUSL)}.so.1"], dynamic


def test_twine_check_strict(published):
    files = [*published.wheels.values(), published.sdist]
    done = run([sys.executable, "-m", "twine", "check", "--strict", *files])
    assert done.stdout.count("PASSED") == len(files), done.stdout


@pytest.mark.parametrize("kind, policy", EVERY_WHEEL)
def test_wheel_files(published, kind, policy):
    wheel = published.wheels[kind, policy]
    names = [n for n in zipfile.ZipFile(wheel).namelist() if not n.endswith("/")]
    dist_info = f"dored-{VERSION}.dist-info/"
    package = {f"dored/{p.name}" for p in (SOURCE / "dored").glob("*.py*")}
    assert package >= {"dored/__init__.py", "dored/__main__.py"}
    assert sorted(n for n in names if not n.startswith(dist_info)) == sorted(
        modules(kind, machine_of(policy)) | {"dored/py.typed"} | package
    )
    assert sorted(n for n in names if n.startswith(dist_info)) == [
        dist_info + n
        for n in ("METADATA", "RECORD", "WHEEL", "entry_points.txt", "licenses/LICENSE")
    ]


@pytest.mark.parametrize("kind, policy", EVERY_WHEEL)
def test_wheel_metadata(published, kind, policy):
    wheel = published.wheels[kind, policy]
    tag = WHEEL_TAGS[kind]
    with zipfile.ZipFile(wheel) as archive:
        dist_info = f"dored-{VERSION}.dist-info/"
        metadata = email.parser.Parser().parsestr(archive.read(dist_info + "METADATA").decode())
        tags = email.parser.Parser().parsestr(archive.read(dist_info + "WHEEL").decode())
        license_text = archive.read(dist_info + "licenses/LICENSE").decode()
    assert (metadata["Name"], metadata["Version"]) == ("dored", VERSION)
    assert metadata["Requires-Python"] == ">=3.10"
    assert (metadata["License-Expression"], metadata["License-File"]) == ("BSD-3-Clause", "LICENSE")
    assert license_text.startswith("BSD 3-Clause License")
    assert "The Dored developers" in metadata["Author"]
    assert "hardware" in metadata["Keywords"].split(",")
    classifiers = metadata.get_all("Classifier")
    assert {"Programming Language :: C++", "Typing :: Typed"} <= set(classifiers)
    # Linux alone: the sources refuse to configure anywhere else.
    assert [c for c in classifiers if c.startswith("Operating System ::")] == [
        "Operating System :: POSIX :: Linux"
    ]
    # One classifier per minor version from requires-python on.
    versions = [c.rsplit(" ", 1)[1] for c in classifiers if re.fullmatch(r".* :: 3\.\d+", c)]
    assert versions == [f"3.{minor}" for minor in range(10, 16)]
    # No classifier restates the license, and the module does not claim to run without the GIL.
    assert not [c for c in classifiers if c.startswith("License ::") or "Free Threading" in c]
    assert not [k for k in metadata.keys() if k.startswith("Project-URL") or k == "Home-page"]
    assert sorted(tags.get_all("Tag")) == [f"{tag}-{p}" for p in platform_tags(policy)]
    assert tags["Root-Is-Purelib"] == "false"


def test_source_distribution(published):
    sdist = published.sdist
    with tarfile.open(sdist) as archive:
        members = {m.name.split("/", 1)[1] for m in archive.getmembers() if "/" in m.name}
        info = archive.extractfile(f"dored-{VERSION}/PKG-INFO").read().decode()
    assert {
        "pyproject.toml",
        "LICENSE",
        "CMakeLists.txt",
        "python/CMakeLists.txt",
        "python/module.cpp",
        "python/native_module.cpp",
        "python/_dored-stubs/__init__.pyi",
        "python/dored/__init__.py",
        "python/dored/py.typed",
        "core/detect.cpp",
        "platform/linux/stages/probe.cpp",
    } <= members
    top = {m.split("/", 1)[0] for m in members}
    assert not top & {"tests", "bench", "fuzz", "tools", ".ci", "dist"}
    assert not [t for t in top if t.startswith("build")]
    assert "License-Expression: BSD-3-Clause" in info


@pytest.mark.parametrize("command", [["dored"], ["python", "-m", "dored"]])
def test_installed_command(wheel_venv, dored, tmp_path, command):
    argv = [wheel_venv.parent / command[0], *command[1:]]
    done = run([*argv, "--json"], cwd=tmp_path, env=clean_env(), timeout=120)
    got = json.loads(done.stdout)
    assert (got["dored"], got["reason"]) == dored.detect_dored()
    assert typed(got["facts"]) == typed(dored.detect_hw_facts())
    assert run([*argv, "--version"], cwd=tmp_path, env=clean_env()).stdout == VERSION + "\n"


def test_installed_modules_come_from_the_venv(wheel_venv, tmp_path):
    code = (
        "import json, sysconfig, importlib.metadata, _dored, dored, dored._native\n"
        "print(json.dumps([sysconfig.get_paths()['platlib'], _dored.__file__, dored.__file__,"
        " dored._native.__file__, importlib.metadata.version('dored'), _dored.__version__]))"
    )
    done = run([wheel_venv, "-c", code], cwd=tmp_path, env=clean_env())
    platlib, native, package, private, installed, module_version = json.loads(done.stdout)
    for path in (native, package, private):
        assert path.startswith(platlib + os.sep)
    # One version, written in pyproject.toml only.
    assert installed == module_version == VERSION


def test_module_tests_pass_with_the_published_wheel(wheel_venv):
    # _dored's own tests, importing it from the venv the wheel went into. The package's tests
    # (the command's among them) run from the installed wheels in tools/matrix.sh.
    tests = [
        TESTS / "python" / name for name in ("test_module.py", "test_gpu_probe.py", "test_soak.py")
    ]
    # The build folder only lends its fake NVML libraries.
    env = clean_env(
        DORED_MODULE_DIR=site_packages(wheel_venv), DORED_BUILD=os.environ.get("DORED_BUILD", "")
    )
    done = subprocess.run(
        [sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider", *tests],
        capture_output=True,
        text=True,
        env=env,
        cwd=REPO,
        timeout=BUILD_TIMEOUT,
    )
    assert done.returncode == 0, done.stdout[-6000:] + done.stderr[-2000:]
    assert re.search(r"^\d+ passed", done.stdout.splitlines()[-1]), done.stdout[-2000:]


@pytest.fixture(scope="session")
def built_from_source(tmp_path_factory):
    """The sdist as the `build` front end makes it from the checkout, then the wheel pip builds
    from that sdist alone, isolated, as `pip install dored` does where no wheel fits: the 3.14
    wheel is built once."""
    out = tmp_path_factory.mktemp("build")
    run(
        [sys.executable, "-m", "build", "--sdist", "--outdir", out, REPO],
        cwd=REPO,
        env=offline_env(),
        timeout=BUILD_TIMEOUT,
    )
    [sdist] = out.glob("*.tar.gz")
    run(
        [sys.executable, "-m", "pip", "wheel", "--no-deps", "--no-cache-dir", "-w", out, sdist],
        cwd=out,
        env=offline_env(),
        timeout=BUILD_TIMEOUT,
    )
    return sorted(p.name for p in out.iterdir()), out


def test_sdist_builds_the_wheel_for_this_python(built_from_source):
    names, _ = built_from_source
    platform = sysconfig.get_platform().replace("-", "_").replace(".", "_")
    assert names == [f"dored-{VERSION}-cp314-cp314-{platform}.whl", f"dored-{VERSION}.tar.gz"]


def test_sdist_on_another_python_builds_the_package_alone(built_from_source, tmp_path_factory):
    # Debian's own interpreter: the isolated build finds no _dored to make, tags the wheel for
    # the stable ABI, and the command answers as on 3.14.
    base = "/usr/bin/python3"
    if not os.access(base, os.X_OK):
        pytest.skip(f"no {base}")
    _, out = built_from_source
    python = fresh_venv(
        tmp_path_factory.mktemp("sdist-other-venv"), out / f"dored-{VERSION}.tar.gz", base=base
    )
    code = (
        "import importlib.util, json, sys, dored._native\n"
        "print(json.dumps([sys.version_info[:2], dored._native.__file__,"
        " importlib.util.find_spec('_dored') is None]))"
    )
    version, native, no_module = json.loads(run([python, "-c", code], env=clean_env()).stdout)
    assert version != [3, 14] and native.endswith("_native.abi3.so") and no_module
    wheels = list(pathlib.Path(site_packages(python)).glob("dored-*.dist-info/WHEEL"))
    assert "Tag: cp310-abi3-" in wheels[0].read_text()


def test_wheel_built_from_the_sdist_installs_and_answers(
    built_from_source, dored, tmp_path_factory, tmp_path
):
    # pip's default path, the sdist's wheel built above: nothing set but where the build
    # requirements are.
    names, out = built_from_source
    wheel = out / names[0]
    python = fresh_venv(tmp_path_factory.mktemp("sdist-venv"), wheel)
    done = run([python.parent / "dored", "--json"], cwd=tmp_path, env=clean_env(), timeout=120)
    got = json.loads(done.stdout)
    assert (got["dored"], got["reason"]) == dored.detect_dored()
    assert typed(got["facts"]) == typed(dored.detect_hw_facts())


def test_configure_refuses_pybind11_3(tmp_path):
    next_dir = pathlib.Path(
        toolchain("DORED_PYBIND11_NEXT"), "pybind11", "share", "cmake", "pybind11"
    )
    assert next_dir.is_dir(), next_dir
    done = subprocess.run(
        [
            "cmake",
            "-S",
            REPO,
            "-B",
            tmp_path,
            f"-Dpybind11_DIR={next_dir}",
            f"-DPython_EXECUTABLE={sys.executable}",
        ],
        capture_output=True,
        text=True,
        env=clean_env(),
        timeout=300,
    )
    assert done.returncode != 0
    message = " ".join(done.stderr.split())
    assert re.search(
        r"_dored needs pybind11 2\.13 or a later 2\.x release \(internals version "
        r"5\); found pybind11 3\.\d+\.\d+ in ",
        message,
    ), done.stderr


def test_configure_needs_only_the_interpreter(tmp_path):
    # The documented plain CMake build: nothing set but the interpreter, which has pybind11.
    done = run(
        ["cmake", "-S", REPO, "-B", tmp_path, f"-DPython_EXECUTABLE={sys.executable}"],
        env=clean_env(),
        timeout=300,
    )
    assert re.search(
        rf"_dored: Python 3\.14\.\d+ .* pybind11 2\.13\.\d+, version {VERSION}", done.stdout
    ), done.stdout


@pytest.mark.parametrize("system", ["macos-x86_64", "windows-x86_64"])
def test_the_sdist_refuses_other_systems_before_any_compiler(published, system, tmp_path):
    # zig's clang compiles for these systems (tools/toolchains/); left alone, configuring goes
    # on to the compiler and ends in errors that do not say why.
    with tarfile.open(published.sdist) as archive:
        archive.extractall(tmp_path / "src", filter="data")
    [source] = (tmp_path / "src").iterdir()
    toolchain_file = REPO / "tools" / "toolchains" / f"{system}.cmake"
    done = subprocess.run(
        ["cmake", "-S", source, "-B", tmp_path / "build", f"--toolchain={toolchain_file}",
         f"-DPython_EXECUTABLE={sys.executable}"],
        capture_output=True, text=True, env=clean_env(DORED_PYTHON=sys.executable), timeout=300,
    )  # fmt: skip
    assert done.returncode != 0
    errors = [line.strip() for line in done.stderr.splitlines() if line.strip()]
    assert re.fullmatch(r"CMake Error at CMakeLists\.txt:\d+ \(message\):", errors[0]), errors
    assert errors[1:] == ["Dored reads Linux's /proc and /sys; this platform is not supported"]
    assert "compiler" not in done.stdout, done.stdout

"""The distribution: the stub against the module, the wheel and the source distribution built
offline from this checkout, and the command installed from the wheel into a fresh venv."""

import ast
import email.parser
import importlib.util
import json
import os
import subprocess
import sys
import sysconfig
import tarfile
import zipfile

import pytest

from conftest import TESTS

REPO = TESTS.parent
SOURCE = REPO / "python"
BUILD_TIMEOUT = 1800

needs_build_tools = pytest.mark.skipif(
    not all(importlib.util.find_spec(name) for name in ("pip", "scikit_build_core")),
    reason="pip and scikit_build_core are needed to build the distribution",
)


def clean_env(**extra):
    """The environment without anything that would find the module outside an install."""
    env = {k: v for k, v in os.environ.items()
           if k not in ("PYTHONPATH", "DORED_MODULE_DIR", "PYTHONHOME")}
    env.update(PIP_NO_INDEX="1", PIP_DISABLE_PIP_VERSION_CHECK="1", PYTHONNOUSERSITE="1",
               **extra)
    return env


def run(argv, **kwargs):
    done = subprocess.run([str(a) for a in argv], capture_output=True, text=True, **kwargs)
    assert done.returncode == 0, f"{argv}\n{done.stdout}\n{done.stderr}"
    return done


def typed(mapping):
    # JSON true and 1 compare equal in Python; the types must match too.
    return [(key, type(value), value) for key, value in mapping.items()]


def pybind11_includes():
    """Where the build finds the pybind11 headers when the pybind11 package is not importable
    (as in the offline toolchain): $DORED_PY_INCLUDES, or next to Python.h."""
    if os.environ.get("DORED_PY_INCLUDES") or importlib.util.find_spec("pybind11"):
        return os.environ.get("DORED_PY_INCLUDES", "")
    beside = os.path.dirname(sysconfig.get_paths()["include"])
    if os.path.isfile(os.path.join(beside, "pybind11", "pybind11.h")):
        return beside
    pytest.skip("no pybind11 headers: set DORED_PY_INCLUDES")


def conforms(value, annotation, classes):
    """Whether a value returned by the module matches the stub's annotation."""
    if isinstance(annotation, ast.Name) and annotation.id in classes:
        fields = classes[annotation.id]
        return (type(value) is dict and list(value) == list(fields)
                and all(conforms(value[k], a, classes) for k, a in fields.items()))
    if isinstance(annotation, ast.Name):
        return type(value).__name__ == annotation.id
    if isinstance(annotation, ast.Subscript) and ast.unparse(annotation.value) == "tuple":
        items = annotation.slice.elts
        return (type(value) is tuple and len(value) == len(items)
                and all(conforms(v, a, classes) for v, a in zip(value, items)))
    raise AssertionError(f"the test does not know the annotation {ast.unparse(annotation)}")


def test_stub_matches_the_module(dored):
    tree = ast.parse((SOURCE / "_dored.pyi").read_text())
    functions = {n.name: n for n in tree.body if isinstance(n, ast.FunctionDef)}
    variables = {n.target.id: n.annotation for n in tree.body if isinstance(n, ast.AnnAssign)}
    classes = {
        n.name: {f.target.id: f.annotation for f in n.body if isinstance(f, ast.AnnAssign)}
        for n in tree.body if isinstance(n, ast.ClassDef)
    }
    assert set(functions) == {name for name in vars(dored) if not name.startswith("_")}
    assert set(variables) == {"__version__"}
    assert conforms(dored.__version__, variables["__version__"], classes)
    for name, node in functions.items():
        assert not any(vars(node.args).values()), f"{name} takes no arguments"
        assert conforms(getattr(dored, name)(), node.returns, classes), name


@pytest.fixture(scope="module")
def wheel(tmp_path_factory):
    out = tmp_path_factory.mktemp("wheel")
    argv = [sys.executable, "-m", "pip", "wheel", "--no-build-isolation", "--no-deps",
            "--no-index", "--no-cache-dir", "-w", out, REPO]
    includes = pybind11_includes()
    if includes:
        argv.append(f"-Ccmake.define.DORED_PY_INCLUDES={includes}")
    run(argv, cwd=out, env=clean_env(), timeout=BUILD_TIMEOUT)
    [built] = out.glob("*.whl")
    return built


@pytest.fixture(scope="module")
def venv(wheel, tmp_path_factory):
    # pip comes from the interpreter's own site-packages; the venv gets only the wheel.
    folder = tmp_path_factory.mktemp("venv")
    run([sys.executable, "-m", "venv", "--without-pip", "--system-site-packages", folder])
    python = folder / "bin" / "python"
    run([python, "-m", "pip", "install", "--no-index", "--no-deps", "--no-cache-dir", wheel],
        cwd=folder, env=clean_env(), timeout=300)
    return folder


@needs_build_tools
def test_wheel_files(wheel, dored):
    names = zipfile.ZipFile(wheel).namelist()
    dist_info = f"dored-{dored.__version__}.dist-info/"
    package = {f"dored/{p.name}" for p in (SOURCE / "dored").glob("*.py")}
    assert package >= {"dored/__init__.py", "dored/__main__.py"}
    assert sorted(n for n in names if not n.startswith(dist_info)) == sorted(
        {"_dored" + sysconfig.get_config_var("EXT_SUFFIX"), "_dored.pyi", "dored/py.typed"}
        | package)
    assert sorted(n for n in names if n.startswith(dist_info)) == [
        dist_info + n for n in ("METADATA", "RECORD", "WHEEL", "entry_points.txt")]


@needs_build_tools
def test_wheel_metadata(wheel, dored):
    with zipfile.ZipFile(wheel) as archive:
        dist_info = f"dored-{dored.__version__}.dist-info/"
        metadata = email.parser.Parser().parsestr(archive.read(dist_info + "METADATA").decode())
        tags = email.parser.Parser().parsestr(archive.read(dist_info + "WHEEL").decode())
    assert (metadata["Name"], metadata["Version"]) == ("dored", dored.__version__)
    assert metadata["Requires-Python"] in ("<3.15,>=3.14", ">=3.14,<3.15")
    classifiers = metadata.get_all("Classifier")
    assert {"Operating System :: POSIX :: Linux", "Programming Language :: Python :: 3.14",
            "Programming Language :: C++"} <= set(classifiers)
    # The module does not declare itself safe without the GIL.
    assert not [c for c in classifiers if "Free Threading" in c]
    abi = "cp314t" if sysconfig.get_config_var("Py_GIL_DISABLED") else "cp314"
    platform = sysconfig.get_platform().replace("-", "_").replace(".", "_")
    assert tags.get_all("Tag") == [f"cp314-{abi}-{platform}"]
    assert tags["Root-Is-Purelib"] == "false"


@needs_build_tools
@pytest.mark.parametrize("command", [["bin/dored"], ["bin/python", "-m", "dored"]])
def test_installed_command(venv, dored, tmp_path, command):
    argv = [venv / command[0], *command[1:]]
    done = run([*argv, "--json"], cwd=tmp_path, env=clean_env(), timeout=120)
    got = json.loads(done.stdout)
    assert (got["dored"], got["reason"]) == dored.detect_dored()
    assert typed(got["facts"]) == typed(dored.detect_hw_facts())
    assert run([*argv, "--version"], cwd=tmp_path, env=clean_env()).stdout == (
        dored.__version__ + "\n")


@needs_build_tools
def test_installed_modules_come_from_the_venv(venv, dored, tmp_path):
    code = ("import json, sysconfig, importlib.metadata, _dored, dored\n"
            "print(json.dumps([sysconfig.get_paths()['platlib'], _dored.__file__, dored.__file__,"
            " importlib.metadata.version('dored'), dored.__version__]))")
    done = run([venv / "bin" / "python", "-c", code], cwd=tmp_path, env=clean_env())
    platlib, native, package, installed, reexported = json.loads(done.stdout)
    assert native.startswith(platlib + os.sep) and package.startswith(platlib + os.sep)
    assert installed == reexported == dored.__version__


@needs_build_tools
def test_source_distribution(tmp_path):
    # Run from the checkout, as build front ends do; the fixture trees' symlink loops would
    # make the file walk endless if they were not excluded.
    code = ("import sys; from scikit_build_core.build import build_sdist; "
            "print(build_sdist(sys.argv[1]))")
    done = run([sys.executable, "-c", code, tmp_path], cwd=REPO, env=clean_env(), timeout=120)
    name = done.stdout.split()[-1]
    with tarfile.open(tmp_path / name) as archive:
        members = {m.name.split("/", 1)[1] for m in archive.getmembers() if "/" in m.name}
    assert {"pyproject.toml", "CMakeLists.txt", "python/CMakeLists.txt", "python/module.cpp",
            "python/_dored.pyi", "python/dored/__init__.py", "python/dored/py.typed",
            "core/detect.cpp", "platform/linux/probe.cpp"} <= members
    top = {m.split("/", 1)[0] for m in members}
    assert not top & {"tests", "bench", "fuzz", "tools", ".ci"}
    assert not [t for t in top if t.startswith("build")]

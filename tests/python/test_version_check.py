"""The import-time version rule, driven through the module's init function by a small host
program that reports chosen version strings."""

import os
import pathlib
import shutil
import struct
import subprocess
import sys
import sysconfig

import pytest

from distribution import VERSION

HOST_SOURCE = pathlib.Path(__file__).with_name("version_host.c")


def program_interpreter(path):
    """The dynamic loader an ELF executable asks for, or None."""
    with open(path, "rb") as elf:
        header = elf.read(64)
        if header[:4] != b"\x7fELF" or header[4] != 2:
            return None
        (phoff,) = struct.unpack_from("<Q", header, 0x20)
        phentsize, phnum = struct.unpack_from("<HH", header, 0x36)
        for index in range(phnum):
            elf.seek(phoff + index * phentsize)
            entry = elf.read(phentsize)
            (kind,) = struct.unpack_from("<I", entry, 0)
            if kind == 3:  # PT_INTERP
                (offset,) = struct.unpack_from("<Q", entry, 8)
                (size,) = struct.unpack_from("<Q", entry, 32)
                elf.seek(offset)
                return elf.read(size).rstrip(b"\0").decode()
    return None


def python_library_dir():
    name = sysconfig.get_config_var("LDLIBRARY") or ""
    multiarch = sysconfig.get_config_var("MULTIARCH") or ""
    # A relocated interpreter keeps its build-time LIBDIR in the configuration: look beside
    # its own prefix first.
    candidates = [
        os.path.join(sys.base_prefix, "lib", multiarch),
        os.path.join(sys.base_prefix, "lib"),
        sysconfig.get_config_var("LIBDIR") or "",
    ]
    for folder in candidates:
        if name.endswith(".so") and os.path.exists(os.path.join(folder, name)):
            return folder
    return None


@pytest.fixture(scope="module")
def host(tmp_path_factory):
    compiler = shutil.which("cc") or shutil.which("gcc")
    libdir = python_library_dir()
    if not compiler or not libdir:
        pytest.skip("needs a C compiler and the shared Python library")
    include = sysconfig.get_paths()["include"]
    program = tmp_path_factory.mktemp("host") / "version_host"
    command = [
        compiler,
        "-o",
        str(program),
        str(HOST_SOURCE),
        f"-I{include}",
        f"-I{os.path.dirname(include)}",
        f"-L{libdir}",
        "-lpython" + sysconfig.get_config_var("VERSION"),
        "-ldl",
        "-rdynamic",
        "-Wl,--allow-shlib-undefined",
        "-Wl,--disable-new-dtags",
        f"-Wl,-rpath,{libdir}",
    ]
    loader = program_interpreter(os.path.realpath(sys.executable))
    if loader:
        # Run under the interpreter's own loader and C library, as the interpreter does.
        command += [f"-Wl,--dynamic-linker={loader}", f"-Wl,-rpath,{os.path.dirname(loader)}"]
    built = subprocess.run(command, capture_output=True, text=True)
    if built.returncode != 0:
        pytest.skip(f"the host program does not build here: {built.stderr[-2000:]}")
    return program


@pytest.mark.parametrize(
    "version, accepted",
    [
        ("3.14.0", True),
        ("3.14rc1", True),
        ("3.14", True),
        ("3.14+", True),
        ("3.140", False),
        ("3.141.0", False),
        ("3.13.5", False),
        ("3.1", False),
        ("", False),
    ],
)
def test_version_rule_at_import(dored, host, version, accepted):
    env = dict(os.environ, PYTHONHOME=sys.base_prefix)
    done = subprocess.run(
        [str(host), dored.__file__, version], capture_output=True, text=True, env=env, timeout=60
    )
    assert done.returncode == 0, done.stderr
    if accepted:
        assert done.stdout == f"module {VERSION}\n"
    else:
        assert done.stdout == (
            "ImportError: Python version mismatch: module was compiled for Python 3.14, but the "
            f"interpreter version is incompatible: {version}.\n"
        )

"""What the built shared objects export and reference, read with binutils."""

import os
import pathlib
import shutil
import subprocess

import pytest

NATIVE_INTERFACE = {
    "dored_name(Dored)",
    "classify_dored(HwFacts const&)",
    "detect_hw_facts()",
    "detect_dored()",
    "detect_dored_word[abi:cxx11]()",
    "fill_hw_facts_platform()",
    "PyInit__dored",
}
# Reference-counting entry points that only the free-threaded object layout calls.
FREE_THREADED_REFCOUNT = {"_Py_DecRefShared", "_Py_MergeZeroLocalRefcount"}

pytestmark = pytest.mark.skipif(not shutil.which("nm"), reason="binutils not installed")


def symbols(path, *flags):
    out = subprocess.run(
        ["nm", "-D", *flags, str(path)], capture_output=True, text=True, check=True
    ).stdout
    names = [line.split()[-1] for line in out.splitlines() if line.strip()]
    demangled = subprocess.run(
        ["c++filt"], input="\n".join(names), capture_output=True, text=True, check=True
    ).stdout.splitlines()
    return set(demangled)


def free_threaded_module(pattern="_dored.cpython-314t-*.so"):
    build = os.environ.get("DORED_BUILD")
    if not build:
        pytest.skip("DORED_BUILD not set: no build folder to look in")
    found = sorted(pathlib.Path(build, "python-ft").glob(pattern))
    if not found:
        pytest.skip("the free-threaded variant was not built")
    return found[0]


def test_module_exports_the_native_interface(dored):
    exported = symbols(dored.__file__, "--defined-only")
    assert NATIVE_INTERFACE <= exported
    # Hidden visibility keeps the rest private: no pybind11 or helper symbols leak out.
    assert not [s for s in exported if "pybind11" in s]


def test_module_does_not_link_libpython(dored):
    needed = subprocess.run(
        ["readelf", "-d", dored.__file__], capture_output=True, text=True, check=True
    ).stdout
    assert "libpython" not in needed


def test_regular_module_uses_the_regular_layout(dored):
    assert not FREE_THREADED_REFCOUNT & symbols(dored.__file__, "--undefined-only")


def test_free_threaded_variant_uses_the_free_threaded_layout():
    module = free_threaded_module()
    assert FREE_THREADED_REFCOUNT <= symbols(module, "--undefined-only")
    assert NATIVE_INTERFACE <= symbols(module, "--defined-only")


def test_package_native_half_in_both_layouts():
    import dored._native

    # One stable-ABI module for every CPython from 3.10; for free-threaded 3.14 (no limited
    # API there) a regular module of that layout, from the same source.
    stable = dored._native.__file__
    assert stable.endswith("_native.abi3.so")
    assert not FREE_THREADED_REFCOUNT & symbols(stable, "--undefined-only")
    assert not [s for s in symbols(stable, "--defined-only") if "pybind11" in s]
    free_threaded = free_threaded_module("dored/_native.cpython-314t-*.so")
    assert FREE_THREADED_REFCOUNT <= symbols(free_threaded, "--undefined-only")
    assert "PyInit__native" in symbols(free_threaded, "--defined-only")

import os
import pathlib
import shutil
import subprocess

import pytest

from conftest import CPUINFO, classified
from namespace import probe_isolated

FACT_TYPES = {
    "ram_bytes": int,
    "physical_cores": int,
    "logical_threads": int,
    "gpu_kind": int,
    "vram_bytes": int,
    "has_discrete_gpu": bool,
    "is_apple_silicon": bool,
    "is_intel_arc": bool,
}
WORDS = {"Mini", "User", "Developer", "Workstation", "Rig"}


def test_module_attributes(dored, version):
    assert dored.__doc__ == "Dored hardware classification (native extension)"
    assert dored.__version__ == version
    assert isinstance(dored.__version__, str)
    public = [name for name in vars(dored) if not name.startswith("_")]
    assert public == ["detect_dored_word", "detect_dored", "detect_hw_facts"]


@pytest.mark.parametrize(
    "name, returns, text",
    [
        (
            "detect_dored_word",
            "str",
            "Return the hardware classification as a single string (e.g., 'User', 'Developer').",
        ),
        (
            "detect_dored",
            "tuple",
            "Return a tuple of (dored_name, reason_string) explaining the classification.",
        ),
        (
            "detect_hw_facts",
            "dict",
            "Return a dictionary containing raw hardware facts detected on the system.",
        ),
    ],
)
def test_function_docs(dored, name, returns, text):
    assert getattr(dored, name).__doc__ == f"{name}() -> {returns}\n\n{text}\n"


def test_facts_keys_order_and_types(dored):
    facts = dored.detect_hw_facts()
    assert type(facts) is dict
    assert list(facts) == list(FACT_TYPES)
    for key, kind in FACT_TYPES.items():
        assert type(facts[key]) is kind, key
    assert facts["gpu_kind"] in (0, 1, 3)
    assert facts["is_apple_silicon"] is False
    assert facts["ram_bytes"] > 0
    assert facts["logical_threads"] >= 1
    if not os.path.exists("/sys/class/drm"):
        assert facts["gpu_kind"] == 0 and facts["vram_bytes"] == 0
        assert not facts["has_discrete_gpu"] and not facts["is_intel_arc"]


def test_results_are_fresh_objects(dored):
    first = dored.detect_hw_facts()
    first["ram_bytes"] = -1
    assert dored.detect_hw_facts()["ram_bytes"] > 0
    assert dored.detect_dored() is not dored.detect_dored()


def test_dored_tuple_and_word_agree(dored):
    result = dored.detect_dored()
    assert type(result) is tuple and len(result) == 2
    word, reason = result
    assert type(word) is str and type(reason) is str
    assert word in WORDS
    assert reason and reason.isascii()
    assert dored.detect_dored_word() == word
    assert (word, reason) == classified(dored.detect_hw_facts())


@pytest.mark.parametrize(
    "call",
    [
        lambda d: d.detect_dored_word(1),
        lambda d: d.detect_dored(None),
        lambda d: d.detect_hw_facts(x=1),
        lambda d: d.detect_dored_word(word="x"),
    ],
)
def test_arguments_are_refused(dored, call):
    with pytest.raises(TypeError, match="incompatible function arguments"):
        call(dored)


def test_fixture_cpuinfo_through_python(dored):
    got = probe_isolated([("bind", CPUINFO, "/proc/cpuinfo")])
    facts = got["facts"]
    assert facts["logical_threads"] == 16
    assert facts["physical_cores"] == 8
    assert facts["ram_bytes"] == dored.detect_hw_facts()["ram_bytes"]
    assert tuple(got["dored"]) == classified(facts)
    assert got["word"] == got["dored"][0]


def _other_interpreters():
    found = []
    for name in ("python3.13", "python3.12", "python3.11"):
        path = shutil.which(name)
        if path:
            found.append(path)
    pyenv = pathlib.Path.home() / ".pyenv" / "versions"
    if pyenv.is_dir():
        for version in sorted(pyenv.iterdir()):
            candidate = version / "bin" / "python3"
            if version.name.startswith("3.1") and candidate.exists():
                found.append(str(candidate))
    return found


def test_other_interpreter_is_refused_at_import(dored, tmp_path):
    others = _other_interpreters()
    if not others:
        pytest.skip("no interpreter of another version on this machine")
    # A plain ".so" name lets any CPython version try to load it.
    shutil.copy(dored.__file__, tmp_path / "_dored.so")
    # Older interpreters lack some 3.14 C API functions the module binds; lazy binding lets the
    # import reach the module's own version check instead of failing in the loader.
    code = (
        "import os, sys\n"
        "sys.setdlopenflags(os.RTLD_LAZY)\n"
        "try:\n"
        "    import _dored\n"
        "except ImportError as e:\n"
        "    print(e); print(sys.version)\n"
        "else:\n"
        "    print('imported')\n"
    )
    tried = 0
    for python in others:
        done = subprocess.run(
            [python, "-c", code],
            cwd=tmp_path,
            capture_output=True,
            text=True,
            timeout=60,
            env={"PATH": os.environ.get("PATH", ""), "PYTHONNOUSERSITE": "1"},
        )
        if done.returncode != 0:
            continue
        message, version = done.stdout.splitlines()[0], "\n".join(done.stdout.splitlines()[1:])
        tried += 1
        assert message == (
            "Python version mismatch: module was compiled for Python 3.14, but the interpreter "
            f"version is incompatible: {version}."
        )
    if not tried:
        pytest.skip("no other interpreter could run the check")

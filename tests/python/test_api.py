"""The dored package's API: the records, one probe per detect(), classify() on any facts,
strict input checks, and the probe running without the interpreter lock."""

import json
import os
import shutil
import subprocess
import sys
import pickle
import textwrap

import pytest

import dored
from dored import Caste, Facts, FactsError, GpuKind, Report
from conftest import DRM_MACHINES, fake_nvml_dir, machine_mounts, reference_python
from namespace import probe_isolated, run_isolated

pytestmark = pytest.mark.package

GIB = 1 << 30
U64, I32 = (1 << 64) - 1, (1 << 31) - 1


def typed(mapping):
    # True == 1 in Python; the types must match too.
    return [(key, type(value), value) for key, value in mapping.items()]


def sample(**changes):
    base = {
        "ram_bytes": 32 * GIB,
        "physical_cores": 8,
        "logical_threads": 16,
        "gpu_kind": 3,
        "vram_bytes": 16 * GIB,
        "has_discrete_gpu": True,
        "is_apple_silicon": False,
        "is_intel_arc": False,
    }
    base.update(changes)
    return base


def test_castes_are_ordered_and_named_as_the_module_names_them(dored_module):
    assert list(Caste) == sorted(Caste)
    assert [c.name for c in Caste] == ["Mini", "User", "Developer", "Workstation", "Rig"]
    assert Caste.Mini < Caste.User < Caste.Developer < Caste.Workstation < Caste.Rig
    assert str(Caste.Rig) == "Rig"
    assert Caste[dored_module.detect_dored_word()] is dored.detect().caste
    assert [int(k) for k in GpuKind] == [0, 1, 2, 3]


def test_this_machine_agrees_with_the_module(dored_module):
    report = dored.detect()
    assert (report.caste.name, report.reason) == dored_module.detect_dored()
    assert typed(report.facts.to_dict()) == typed(dored_module.detect_hw_facts())
    assert dored.probe() == report.facts
    assert dored.classify(report.facts) == Report(report.caste, report.reason, report.facts)


def test_star_import_gives_every_name_and_the_modules_answers(dored_module):
    # Where _dored does not load, its three functions come from the package's native half.
    names = {}
    exec("from dored import *", names)
    assert set(dored.__all__) <= set(names)
    assert names["detect_dored"]() == dored_module.detect_dored()
    assert names["detect_dored_word"]() == dored_module.detect_dored_word()
    assert typed(names["detect_hw_facts"]()) == typed(dored_module.detect_hw_facts())


FAILING_CODE = """
import sys
module = __import__(sys.argv[1])
calls = [module.detect_hw_facts, module.detect_dored, module.detect_dored_word]
if sys.argv[1] == "dored":
    calls += [module.probe, module.detect, lambda: module.detect(usable=False)]
for call in calls:
    try:
        call()
    except Exception as e:
        print(type(e).__name__, e)
"""


def test_native_errors_raise_what_the_module_raises(tmp_path):
    # /sys/class/drm a regular file: the DRM scan's filesystem error, in every call.
    (tmp_path / "sys" / "class").mkdir(parents=True)
    (tmp_path / "sys" / "class" / "drm").write_text("not a folder\n")
    mounts = [("bind", tmp_path / "sys", "/sys")]
    got = {}
    for name, python in (("dored", None), ("_dored", reference_python())):
        code = FAILING_CODE.replace("sys.argv[1]", repr(name))
        done = run_isolated(code, mounts, python=python)
        assert done.returncode == 0, done.stderr
        got[name] = set(done.stdout.splitlines())
    [line] = got["_dored"]
    assert line.startswith("RuntimeError filesystem error:") and "/sys/class/drm" in line
    assert got["dored"] == got["_dored"]


def test_facts_round_trip_through_dict_json_and_pickle():
    facts = Facts.from_dict(sample(ram_bytes=U64, vram_bytes=1 << 63))
    assert typed(facts.to_dict()) == typed(sample(ram_bytes=U64, vram_bytes=1 << 63))
    assert Facts.from_dict(json.loads(json.dumps(facts.to_dict()))) == facts
    assert pickle.loads(pickle.dumps(facts)) == facts
    assert facts.gpu_kind is GpuKind.DISCRETE
    assert hash(facts) == hash(Facts(**sample(ram_bytes=U64, vram_bytes=1 << 63)))
    with pytest.raises(AttributeError):
        facts.ram_bytes = 0  # type: ignore[misc]
    bigger = facts.replace(vram_bytes=24 * GIB)
    assert (bigger.vram_bytes, facts.vram_bytes) == (24 * GIB, 1 << 63)


# What tuples allowed and values do not: each raises TypeError.
NOT_TUPLES = {
    "order": lambda r, f: f < f.replace(vram_bytes=0),
    "sort": lambda r, f: sorted([r.facts, f]),
    "len": lambda r, f: len(r),
    "concatenation": lambda r, f: r + (),
    "index": lambda r, f: r[0],
    "slice": lambda r, f: f[:3],
    "unpacking": lambda r, f: tuple(r),
    "json.dumps": lambda r, f: json.dumps(r),
    "json.dumps of facts": lambda r, f: json.dumps({"facts": f}),
}


@pytest.mark.parametrize("operation", NOT_TUPLES.values(), ids=NOT_TUPLES)
def test_records_are_values_not_tuples(operation):
    report = dored.classify(sample())
    with pytest.raises(TypeError):
        operation(report, report.facts)


def test_records_keep_what_values_have():
    report = dored.classify(sample())
    facts = report.facts
    # Equal to their own kind with the same content, hashable, picklable, copied out.
    assert report == dored.classify(Facts.from_dict(sample()))
    assert report != report.to_dict() and facts != tuple(sample().values())
    assert len({report, dored.classify(sample()), dored.classify(sample(vram_bytes=0))}) == 2
    assert pickle.loads(pickle.dumps(report)) == report
    exported = report.to_dict()
    exported["facts"]["ram_bytes"] = 0
    assert report.facts.ram_bytes == 32 * GIB
    for undo in (lambda: setattr(report, "caste", Caste.Rig), lambda: delattr(facts, "ram_bytes")):
        with pytest.raises(AttributeError, match="immutable"):
            undo()
    # replace checks as from_dict does.
    with pytest.raises(FactsError, match="'ram_bytes'"):
        facts.replace(ram_bytes=-1)
    with pytest.raises(FactsError, match="unknown key 'ram'"):
        facts.replace(ram=1)
    # Matched by position in field order, and by keyword.
    match report:
        case Report(Caste.Workstation, reason, Facts(ram, cores, threads, GpuKind.DISCRETE), None):
            assert (ram, cores, threads, reason) == (32 * GIB, 8, 16, report.reason)
        case _:
            pytest.fail(f"no match: {report!r}")
    match report:
        case Report(facts=Facts(vram_bytes=vram, has_discrete_gpu=True)):
            assert vram == 16 * GIB
        case _:
            pytest.fail(f"no match: {report!r}")
    # Ordering stays where it means something: on castes.
    assert Caste.User < report.caste <= Caste.Rig


# Values at the edges of each field's width, flags alone, and kinds that Linux never reports
# must reach the native rules unchanged: each case's answer is the core's, fixed here.
BOUNDARY_CASES = [
    (
        sample(ram_bytes=U64, physical_cores=I32, logical_threads=I32, vram_bytes=1 << 63),
        ("Rig", "discrete GPU VRAM caste"),
    ),
    (sample(ram_bytes=0), ("Mini", "RAM < ~7.5GB")),
    (sample(ram_bytes=15 * GIB // 2 - 1), ("Mini", "RAM < ~7.5GB")),
    (
        sample(gpu_kind=2, has_discrete_gpu=False, is_apple_silicon=True, vram_bytes=0),
        ("Workstation", "unified memory (Apple Silicon) caste by RAM; RAM cap applied"),
    ),
    (
        sample(
            ram_bytes=16 * GIB, gpu_kind=1, has_discrete_gpu=False, vram_bytes=0, is_intel_arc=True
        ),
        (
            "User",
            "integrated GPU caste; Arc-class iGPU with >=16GB RAM => Developer floor; RAM cap applied",
        ),
    ),
    (
        sample(ram_bytes=64 * GIB, gpu_kind=0, physical_cores=0, logical_threads=12),
        ("Workstation", "discrete GPU VRAM caste"),
    ),
    (
        sample(physical_cores=3),
        ("User", "discrete GPU VRAM caste; RAM cap applied; CPU cap applied"),
    ),
    (
        sample(physical_cores=0, logical_threads=0, gpu_kind=0, has_discrete_gpu=False),
        ("User", "no discrete GPU detected; RAM cap applied"),
    ),
]


@pytest.mark.parametrize("given, answer", BOUNDARY_CASES)
def test_values_cross_to_the_native_rules_unchanged(given, answer):
    report = dored.classify(given)
    assert (report.caste.name, report.reason) == answer
    assert report.usable is None and report.facts == Facts.from_dict(given)
    assert typed(report.facts.to_dict()) == typed(given)


@pytest.mark.parametrize(
    "given, key, error",
    [
        ({k: v for k, v in sample().items() if k != "vram_bytes"}, "vram_bytes", "missing"),
        ({**sample(), "gpu": 1}, "gpu", "unknown"),
        (sample(ram_bytes=True), "ram_bytes", "must be an int, not bool"),
        (sample(physical_cores=False), "physical_cores", "must be an int, not bool"),
        (sample(has_discrete_gpu=1), "has_discrete_gpu", "must be a bool"),
        (sample(is_intel_arc=None), "is_intel_arc", "must be a bool"),
        (sample(ram_bytes="34359738368"), "ram_bytes", "must be an int, not str"),
        (sample(vram_bytes=16.0 * GIB), "vram_bytes", "must be an int, not float"),
        (sample(ram_bytes=-1), "ram_bytes", "between 0 and"),
        (sample(logical_threads=-4), "logical_threads", "between 0 and"),
        (sample(ram_bytes=U64 + 1), "ram_bytes", "between 0 and"),
        (sample(physical_cores=I32 + 1), "physical_cores", "between 0 and 2147483647"),
        (sample(gpu_kind=4), "gpu_kind", "between 0 and 3"),
        (sample(gpu_kind=-1), "gpu_kind", "between 0 and 3"),
        (sample(gpu_kind="discrete"), "gpu_kind", "must be an int"),
    ],
)
def test_bad_facts_name_the_key(given, key, error):
    for call in (dored.classify, Facts.from_dict):
        with pytest.raises(FactsError, match=f"'{key}'.*{error}|{error}.*'{key}'"):
            call(given)
    # One exception serves callers that catch either kind.
    assert issubclass(FactsError, ValueError) and issubclass(FactsError, TypeError)


def test_classify_refuses_what_is_not_a_mapping():
    with pytest.raises(FactsError, match="mapping"):
        dored.classify([("ram_bytes", 1)])  # type: ignore[arg-type]


DETECT_CODE = """
import json, dored
report = dored.detect()
print(json.dumps({"dored": [report.caste.name, report.reason], "facts": report.facts.to_dict()}))
"""


@pytest.mark.parametrize("machine", DRM_MACHINES)
def test_one_probe_per_detect_on_fixture_machines(machine, tmp_path):
    env = {"LD_LIBRARY_PATH": str(fake_nvml_dir()), "FAKE_NVML_TOTALS": f"{24 * GIB}"}
    log = tmp_path / "nvml.log"
    done = run_isolated(DETECT_CODE, machine_mounts(machine), {**env, "FAKE_NVML_LOG": str(log)})
    assert done.returncode == 0, done.stderr
    got = json.loads(done.stdout)
    module = probe_isolated(machine_mounts(machine), env)
    assert got["dored"] == module["dored"]
    assert typed(got["facts"]) == typed(module["facts"])
    inits = log.read_text().splitlines().count("init") if log.exists() else 0
    assert inits == (1 if got["facts"]["gpu_kind"] == 3 and machine.startswith("nvidia") else 0)


LOCK_CODE = textwrap.dedent("""
    import os, sys, threading, time, importlib
    probe = {"package": lambda: __import__("dored").probe(),
             "module": lambda: __import__("_dored").detect_hw_facts()}[sys.argv[1]]
    log, flag = os.environ["FAKE_NVML_LOG"], os.environ["FAKE_NVML_INIT_WAIT_FOR"]
    worker = threading.Thread(target=probe)
    worker.start()
    # Once the library's init has begun, answer it from this thread: possible only when the
    # probe let go of the interpreter lock.
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline:
        if os.path.exists(log) and "init" in open(log).read().split():
            open(flag, "w").close()
            break
        time.sleep(0.001)
    worker.join()
""")


@pytest.mark.parametrize("api, outcome", [("package", "init waited"), ("module", "init timed out")])
def test_probe_lets_other_threads_run(api, outcome, tmp_path):
    log, flag = tmp_path / "nvml.log", tmp_path / "go"
    env = {
        "LD_LIBRARY_PATH": str(fake_nvml_dir()),
        "FAKE_NVML_TOTALS": f"{8 * GIB}",
        "FAKE_NVML_LOG": str(log),
        "FAKE_NVML_INIT_WAIT_FOR": str(flag),
        "FAKE_NVML_INIT_WAIT_MS": "1500",
    }
    done = run_isolated(
        LOCK_CODE.replace("sys.argv[1]", repr(api)),
        machine_mounts("nvidia-intel-workstation"),
        env,
        reference_python() if api == "module" else None,
    )
    assert done.returncode == 0, done.stderr
    # _dored holds the lock for the whole probe, as specified; the package does not.
    assert outcome in log.read_text().splitlines()


USABLE_CODE = """
import json, dored
report = dored.detect()
again = dored.classify(report.usable.facts)
print(json.dumps({"report": report.to_dict(),
                  "again": [again.caste.name, again.reason],
                  "round_trip": dored.Report.from_dict(report.to_dict()) == report}))
"""


def test_usable_view_is_classified_by_the_same_rules(dored_module):
    taskset = shutil.which("taskset")
    if taskset is None or len(os.sched_getaffinity(0)) < 2:
        pytest.skip("needs taskset and two CPUs")
    env = {**os.environ, "PYTHONPATH": os.pathsep.join(p for p in sys.path if p)}
    done = subprocess.run(
        [taskset, "-c", "0", sys.executable, "-c", USABLE_CODE],
        capture_output=True,
        text=True,
        env=env,
        timeout=120,
    )
    if done.returncode != 0 and "sched_setaffinity" in done.stderr:
        pytest.skip(f"taskset refused: {done.stderr.strip()}")
    assert done.returncode == 0, done.stderr
    got = json.loads(done.stdout)
    report, usable = got["report"], got["report"]["usable"]
    assert (report["dored"], report["reason"]) == dored_module.detect_dored()
    assert "cpu_affinity" in usable["limits"]
    assert usable["facts"]["logical_threads"] == 1 and usable["facts"]["physical_cores"] <= 1
    assert [usable["dored"], usable["reason"]] == got["again"]
    assert got["round_trip"] is True

"""Every machine folder under tests/machines, through the dored package: the test-only host
module probes the folder with its own seams (RAM, NVML's answers, affinity, statfs) and
answers as the package's native half does; the package must turn that into expected.json."""

import json

import pytest

from conftest import MACHINES, build_file

MACHINE_DIRS = sorted(p for p in MACHINES.iterdir() if (p / "seams.json").is_file())


@pytest.fixture(scope="module")
def host():
    folder = build_file("tests", "python")
    import importlib.util
    import sys

    if str(folder) not in sys.path:
        sys.path.insert(0, str(folder))
    if importlib.util.find_spec("_machine_host") is None:
        pytest.skip("the test-only _machine_host module was not built")
    import _machine_host

    return _machine_host


@pytest.mark.parametrize("machine", MACHINE_DIRS, ids=lambda p: p.name)
def test_machine_answers_as_expected(machine, host):
    from dored._records import Report, view
    from dored._wire import report_from_native

    report = view(Report, report_from_native(host.detect(str(machine))))
    expected = json.loads((machine / "expected.json").read_text())
    del expected["gpu_candidates"]  # the native test's part
    assert report.to_dict() == expected, (
        "after a deliberate change, DORED_REWRITE_MACHINES=1 with the native tests "
        "rewrites the expected files"
    )


@pytest.mark.parametrize("machine", MACHINE_DIRS, ids=lambda p: p.name)
def test_classify_agrees_with_the_probe(machine, host):
    import dored
    from dored._records import Report, view
    from dored._wire import report_from_native

    report = view(Report, report_from_native(host.detect(str(machine))))
    assert report.usable is not None
    for caste, reason, facts in (
        (report.caste, report.reason, report.facts),
        (report.usable.caste, report.usable.reason, report.usable.facts),
    ):
        again = dored.classify(facts.to_dict())
        assert (again.caste, again.reason, again.facts) == (caste, reason, facts)

"""Every machine folder under tests/machines, through the dored package: `root=` replays the
folder (its files, and seams.json for RAM, the NVIDIA library's answers, affinity and statfs),
as `dored --root` does, and the package must answer with its expected.json."""

import json

import pytest

from conftest import MACHINES

MACHINE_DIRS = sorted(p for p in MACHINES.iterdir() if (p / "seams.json").is_file())


@pytest.mark.parametrize("machine", MACHINE_DIRS, ids=lambda p: p.name)
def test_machine_answers_as_expected(machine):
    import dored

    report = dored.detect(root=machine)
    expected = json.loads((machine / "expected.json").read_text())
    del expected["gpu_candidates"]  # the native test's part
    assert report.to_dict() == expected, (
        "after a deliberate change, DORED_REWRITE_MACHINES=1 with the native tests "
        "rewrites the expected files"
    )


@pytest.mark.parametrize("machine", MACHINE_DIRS, ids=lambda p: p.name)
def test_classify_agrees_with_the_probe(machine):
    import dored

    report = dored.detect(root=machine)
    assert report.usable is not None
    for caste, reason, facts in (
        (report.caste, report.reason, report.facts),
        (report.usable.caste, report.usable.reason, report.usable.facts),
    ):
        again = dored.classify(facts.to_dict())
        assert (again.caste, again.reason, again.facts) == (caste, reason, facts)


def test_the_field_lists_are_the_native_tables():
    """Each wire record's names are written once, in the native half's tables: the package's
    shapes, its records and the stubs of both modules follow them, in order."""
    import ast
    import pathlib

    from dored import _native, _records, _wire

    shapes = {
        "facts": _wire.FactsDict,
        "report": _wire.ReportDict,
        "usable": _wire.UsableDict,
        "inventory": _wire.InventoryDict,
        "cpu": _wire.CpuDict,
        "gpu": _wire.GpuDict,
        "available": _wire.AvailableDict,
        "gpu_memory": _wire.GpuMemoryDict,
        "pressure": _wire.PressureDict,
        "pressure_scope": _wire.PressureScopeDict,
        "pressure_stall": _wire.PressureStallDict,
        "pressure_figures": _wire.PressureFiguresDict,
    }
    assert set(_native.FIELDS) == set(shapes)
    for name, shape in shapes.items():
        assert _wire.keys(shape) == _native.FIELDS[name], name
    records = {
        "facts": _records.Facts,
        "report": _records.Report,
        "usable": _records.Usable,
        "inventory": _records.Inventory,
        "cpu": _records.Cpu,
        "gpu": _records.Gpu,
        "available": _records.AvailableMemory,
        "gpu_memory": _records.GpuMemory,
        "pressure": _records.Pressure,
        "pressure_scope": _records.PressureScope,
        "pressure_stall": _records.PressureStall,
        "pressure_figures": _records.PressureFigures,
    }
    for name, record in records.items():
        assert tuple(f.key for f in record._fields) == _native.FIELDS[name], name
    # _dored's stub types its facts dict with the same keys, in order.
    stub = pathlib.Path(__file__).resolve().parents[2] / "python" / "_dored-stubs" / "__init__.pyi"
    tree = ast.parse(stub.read_text())
    (hw_facts,) = [n for n in tree.body if isinstance(n, ast.ClassDef) and n.name == "HwFacts"]
    names = [n.target.id for n in hw_facts.body if isinstance(n, ast.AnnAssign)]  # type: ignore[union-attr]
    assert tuple(names) == _native.FIELDS["facts"]

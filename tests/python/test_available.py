"""The memory free now (`dored.available_memory()`, the command's "available now"): this
machine's figure against `free -b` and psutil read in the same second, a process in a real child
cgroup v1 holding part of its limit, the fixture machines' cgroup v2, amdgpu and NVIDIA answers
(available.json beside each), and the fake NVIDIA library misbehaving.

DORED_REWRITE_MACHINES=1 rewrites the available.json files after a deliberate change."""

import json
import os
import pickle
import shutil
import subprocess
import sys
import textwrap
import time

import pytest
from conftest import MACHINES as MACHINES_DIR, fake_nvml_dir, nvml_answers, run_cli

MIB = 1 << 20
GIB = 1 << 30
MACHINES = sorted(p.name for p in MACHINES_DIR.iterdir() if (p / "available.json").exists())


def holds_pressure(machine):
    """Whether the folder has pressure files, the machine's or a cgroup's."""
    folder = MACHINES_DIR / machine
    return (folder / "proc" / "pressure").is_dir() or any(folder.glob("sys/**/*.pressure"))


def machine_available(machine, monkeypatch, pressure=False, **env):
    """The machine folder's snapshot, with the fake NVIDIA library answering as its seams.json
    says (and `env` adds)."""
    from dored import _native
    from dored._records import AvailableMemory, view

    for key in [k for k in os.environ if k.startswith("FAKE_NVML_")]:
        monkeypatch.delenv(key)
    for key, value in {**nvml_answers(machine), **env}.items():
        monkeypatch.setenv(key, value)
    native = _native.probe(
        available=True,
        root=str(MACHINES_DIR / machine),
        nvml_library=str(fake_nvml_dir() / "libnvidia-ml.so.1"),
        pressure=pressure,
    )[2]
    return view(AvailableMemory, native)


def test_the_fixture_machines_are_there():
    # cgroup v2 with its usage files, v1 on a kernel without MemAvailable, amdgpu, NVIDIA.
    assert {"container-v1", "container-v2", "v2-nested", "amd-desktop", "three-vendors"} <= set(
        MACHINES
    )


@pytest.mark.parametrize("machine", MACHINES)
def test_machine_snapshot_is_as_expected(machine, monkeypatch):
    # As --json and a capture show it: the pressure read.
    got = machine_available(machine, monkeypatch, pressure=True).to_dict()
    path = MACHINES_DIR / machine / "available.json"
    if os.environ.get("DORED_REWRITE_MACHINES") == "1":
        path.write_text(json.dumps(got, indent=2) + "\n")
    assert got == json.loads(path.read_text())


def test_the_fixtures_show_each_rule(monkeypatch):
    # v2: the outer slice is fuller than the tighter scope below it, so its headroom counts.
    nested = machine_available("v2-nested", monkeypatch)
    assert nested.cgroup_headroom_bytes == 8 * GIB - 8053063680 == 512 * MIB
    assert nested.process_bytes == 512 * MIB < nested.machine_bytes
    # A container's own cgroup shown as the mount's root, limit 1 GiB, 768 MiB in use.
    assert machine_available("container-v2", monkeypatch).process_bytes == 256 * MIB
    # No MemAvailable (before Linux 3.14): no figure for the machine nor the process, though
    # the container's headroom is known.
    old = machine_available("container-v1", monkeypatch)
    assert (old.machine_bytes, old.process_bytes, old.cgroup_headroom_bytes) == (
        None,
        None,
        128 * MIB,
    )
    # amdgpu: the total less mem_info_vram_used; NVIDIA: the library's free, joined by slot.
    gpus = {g.slot: g for g in machine_available("three-vendors", monkeypatch).gpus}
    amd, nvidia, intel = gpus["0000:03:00.0"], gpus["0000:01:00.0"], gpus["0000:00:02.0"]
    assert (amd.total_bytes, amd.used_bytes, amd.free_bytes) == (
        8573157376,
        GIB,
        8573157376 - GIB,
    )
    assert (nvidia.total_bytes, nvidia.free_bytes) == (24 * GIB, 18 * GIB)
    assert (intel.total_bytes, intel.used_bytes, intel.free_bytes) == (None, None, None)


# Each budget folder's snapshot worked out from its files (MemAvailable 12 GiB in all):
# (folder, cgroup headroom, process).
BUDGET = [
    # job: memory.high 2 GiB, 1.5 GiB in use.
    ("v2-high-alone", 512 * MIB, 512 * MIB),
    # job: max 4 GiB, high 3 GiB, 1 GiB in use: the tighter, high, less the usage.
    ("v2-high-below-max", 2 * GIB, 2 * GIB),
    # job: max 2 GiB, high 3 GiB, 1.5 GiB in use: max binds.
    ("v2-high-above-max", 512 * MIB, 512 * MIB),
    # app.slice: high 1 GiB with 896 MiB in use, tighter than job's max 4 GiB less 512 MiB.
    ("v2-parent-high", 128 * MIB, 128 * MIB),
    # A limit that says nothing a limit can be: unknown, never the machine's figure.
    ("v2-high-junk", None, None),
    ("v2-max-junk", None, None),
    ("v2-pressure", None, 12 * GIB),
    # v1: 2 GiB less 1 GiB in use; the soft limit is no limit.
    ("hybrid-pressure-junk", GIB, GIB),
]


@pytest.mark.parametrize("machine, headroom, process", BUDGET)
def test_the_budget_folders(machine, headroom, process, monkeypatch):
    got = machine_available(machine, monkeypatch, pressure=True)
    assert (got.machine_bytes, got.cgroup_headroom_bytes, got.process_bytes) == (
        12 * GIB,
        headroom,
        process,
    )
    # Pressure files are read only where the folder has them, and only when asked.
    assert (got.pressure.machine is not None) == holds_pressure(machine)
    assert machine_available(machine, monkeypatch).pressure is None


def _pressure_file(path):
    """A pressure file read another way than the native parser: split on whitespace and '='."""
    figures = {}
    for line in path.read_text().splitlines():
        kind, *fields = line.split()
        values = dict(field.split("=") for field in fields)
        figures[kind] = {
            **{name: float(values[name]) for name in ("avg10", "avg60", "avg300")},
            "total": int(values["total"]),
        }
    return figures


def test_the_pressure_folder_gives_its_files_figures():
    """v2-pressure's files, clean as the kernel writes them: every figure of the snapshot is
    the file's own, the machine's and the process's own cgroup's (not its parent's)."""
    import dored

    folder = MACHINES_DIR / "v2-pressure"
    got = dored.available_memory(root=folder, pressure=True).pressure
    assert isinstance(got, dored.Pressure)
    scopes = {
        "machine": (got.machine, folder / "proc" / "pressure", ""),
        "cgroup": (got.cgroup, folder / "sys/fs/cgroup/app.slice/job", ".pressure"),
    }
    for scope, (found, where, suffix) in scopes.items():
        assert isinstance(found, dored.PressureScope)
        for resource in ("cpu", "memory", "io"):
            stall = getattr(found, resource)
            assert isinstance(stall, dored.PressureStall)
            want = _pressure_file(where / f"{resource}{suffix}")
            assert stall.to_dict() == want, (scope, resource)
    # The figures as --json prints them: the file's text, digit for digit.
    assert got.cgroup.memory.some.avg10 == 97.74 and repr(got.cgroup.memory.some.avg10) == "97.74"
    assert got.cgroup.memory.some.total == 2**64 - 1


def test_the_pressure_series(monkeypatch):
    """The Prometheus series of v2-pressure: seconds from the totals, ratios from the
    averages, each labelled by resource and scope."""
    from dored._render import available_exposition

    text = available_exposition(
        machine_available("v2-pressure", monkeypatch, pressure=True).to_dict()
    )
    lines = set(text.splitlines())
    assert "# TYPE dored_pressure_waiting_seconds_total counter" in lines
    assert "# TYPE dored_pressure_stalled_seconds_total counter" in lines
    assert "# TYPE dored_pressure_ratio gauge" in lines
    for line in (
        'dored_pressure_waiting_seconds_total{resource="cpu",scope="machine"} 123.456789',
        'dored_pressure_stalled_seconds_total{resource="io",scope="machine"} 222.000111',
        'dored_pressure_waiting_seconds_total{resource="cpu",scope="cgroup"} 0.000777',
        'dored_pressure_ratio{resource="memory",scope="machine",stall="some",window="10s"} 0.0012',
        'dored_pressure_ratio{resource="cpu",scope="cgroup",stall="full",window="300s"} 0.0025',
        'dored_pressure_ratio{resource="io",scope="machine",stall="some",window="60s"} 0.0641',
    ):
        assert line in lines, line
    # Three resources in two scopes, six figures each.
    assert sum(line.startswith("dored_pressure_ratio{") for line in lines) == 36
    # No figure from the parent's files.
    assert "55.55" not in text and "0.5555" not in text


@pytest.mark.parametrize(
    "env, total, used, free",
    [
        ({}, 24 * GIB, 6 * GIB, 18 * GIB),
        # Total, free and used all 24 GiB: each within the total, together a contradiction.
        ({"FAKE_NVML_FREE": str(24 * GIB), "FAKE_NVML_USED": str(24 * GIB)}, 24 * GIB, None, None),
        # More free than the card has: no free or used figure, the total stays.
        ({"FAKE_NVML_FREE": str(25 * GIB)}, 24 * GIB, None, None),
        ({"FAKE_NVML_USED": str(24 * GIB + 1)}, 24 * GIB, None, None),
        # An error status (the fake writes a huge total beside it): nothing known.
        ({"FAKE_NVML_FAIL": "memory:0"}, None, None, None),
        ({"FAKE_NVML_FAIL": "init"}, None, None, None),
    ],
)
def test_a_misbehaving_nvidia_library(env, total, used, free, monkeypatch, tmp_path):
    log = tmp_path / "nvml.log"
    available = machine_available("three-vendors", monkeypatch, FAKE_NVML_LOG=str(log), **env)
    nvidia = next(g for g in available.gpus if g.slot == "0000:01:00.0")
    assert (nvidia.total_bytes, nvidia.used_bytes, nvidia.free_bytes) == (total, used, free)
    # The rest of the machine is read as ever.
    assert available.gpus[2].free_bytes == 8573157376 - GIB
    calls = log.read_text().split()
    assert calls.count("init") == 1 and calls.count("load") == calls.count("unload") == 1


def test_the_record_is_an_immutable_value():
    import dored

    available = dored.available_memory()
    assert isinstance(available, dored.AvailableMemory)
    assert all(isinstance(g, dored.GpuMemory) for g in available.gpus)
    assert pickle.loads(pickle.dumps(available)) == available
    assert json.loads(json.dumps(available.to_dict())) == available.to_dict()
    assert list(available.to_dict()) == [
        "machine_bytes",
        "process_bytes",
        "cgroup_headroom_bytes",
        "gpus",
        "pressure",
    ]
    with pytest.raises(AttributeError):
        available.machine_bytes = 0  # type: ignore[misc]
    assert available != available.to_dict()


def _free_available():
    """The available column of `free -b` (procps), which is MemAvailable."""
    done = subprocess.run(
        ["free", "-b"], capture_output=True, text=True, timeout=60, check=True, env={"LC_ALL": "C"}
    )
    header, mem = done.stdout.splitlines()[:2]
    return int(mem.split()[1 + header.split().index("available")])


def test_this_machines_figure_against_free_and_psutil():
    psutil = pytest.importorskip("psutil")
    if shutil.which("free") is None:
        pytest.skip("free is not installed (procps)")
    import dored

    # Interleaved within one second, so the machine's own drift is bounded by the spread of the
    # tools' readings around dored's.
    for _ in range(5):
        started = time.monotonic()
        before = psutil.virtual_memory().available
        ours = dored.available_memory()
        free = _free_available()
        after = psutil.virtual_memory().available
        took = time.monotonic() - started
        if took < 1.0:
            break
    else:
        pytest.skip(f"the readings took {took:.2f} s each time: too busy to compare")
    tools = (before, free, after)
    drift = max(tools) - min(tools)
    print(
        f"available now: dored {ours.machine_bytes}, free -b {free}, psutil {before} / {after} "
        f"(drift {drift} bytes in {took * 1000:.0f} ms); process {ours.process_bytes}, "
        f"cgroup headroom {ours.cgroup_headroom_bytes}"
    )
    assert ours.machine_bytes is not None
    slack = drift + 16 * MIB
    assert min(tools) - slack <= ours.machine_bytes <= max(tools) + slack
    # The process never has more than the machine.
    assert ours.process_bytes is not None and ours.process_bytes <= ours.machine_bytes


def _own_v1_memory_dir():
    from test_usable import _own_v1_dir

    return _own_v1_dir("memory")


# Run in the child cgroup: moves itself there, holds `held` bytes of it, then answers.
CHILD = textwrap.dedent(
    """
    import json, os, sys
    inner, outer, held = sys.argv[1], sys.argv[2], int(sys.argv[3])
    with open(os.path.join(inner, "cgroup.procs"), "w") as f:
        f.write(str(os.getpid()))
    hold = b"\\x01" * held  # written, so every page is charged to the new cgroup
    import dored

    def usage():
        with open(os.path.join(outer, "memory.usage_in_bytes")) as f:
            return int(f.read())

    before = usage()
    available = dored.available_memory()
    after = usage()
    print(json.dumps({"available": available.to_dict(), "usage": [before, after],
                      "usable_ram": dored.detect().usable.facts.ram_bytes, "held": len(hold)}))
    """
)


@pytest.mark.timeout(120)
def test_a_process_in_a_real_child_cgroup_v1():
    """<own cgroup>/dored-avail-<pid> with a 192 MiB limit, and below it job with 1 GiB: the
    process in job holds 64 MiB, so the outer level is the tightest on its way to the root."""
    if os.geteuid() != 0:
        pytest.skip("needs root to create cgroups")
    own = _own_v1_memory_dir()
    if own is None:
        pytest.skip("no cgroup v1 memory controller here")
    outer = os.path.join(own, f"dored-avail-{os.getpid()}")
    inner = os.path.join(outer, "job")
    limit, held = 192 * MIB, 64 * MIB
    made, child = [], None
    try:
        try:
            for folder in (outer, inner):
                os.mkdir(folder)
                made.append(folder)
            for folder, bytes_ in ((outer, limit), (inner, GIB)):
                with open(os.path.join(folder, "memory.limit_in_bytes"), "w") as f:
                    f.write(str(bytes_))
        except OSError as exc:
            pytest.skip(f"cannot set up a child cgroup: {exc}")
        env = {**os.environ, "PYTHONPATH": os.pathsep.join(p for p in sys.path if p)}
        child = subprocess.Popen(
            [sys.executable, "-c", CHILD, inner, outer, str(held)],
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            text=True,
            env=env,
        )
        out, err = child.communicate(timeout=90)
        assert child.returncode == 0, err
    finally:
        if child is not None and child.poll() is None:
            child.kill()
            child.wait()
        for folder in reversed(made):
            os.rmdir(folder)
    got = json.loads(out)
    available, (before, after) = got["available"], got["usage"]
    print(
        f"child cgroup: limit {limit}, usage {before}..{after}, "
        f"headroom {available['cgroup_headroom_bytes']}, process {available['process_bytes']}, "
        f"machine {available['machine_bytes']}"
    )
    assert before >= held  # the child holds its part of the limit
    # The outer level's limit less its usage, read on either side of the call.
    assert limit - after - MIB <= available["cgroup_headroom_bytes"] <= limit - before + MIB
    assert available["process_bytes"] == available["cgroup_headroom_bytes"]
    assert available["process_bytes"] < available["machine_bytes"]
    # The usable view's RAM is the limit itself; what is free now is less.
    assert got["usable_ram"] == limit


def test_the_command_prints_the_snapshot_it_probed(monkeypatch, capsys):
    """The command's one probe carries the snapshot: the report line, --json's "available"
    (format 8) and the Prometheus series, all from the same answer."""
    from dored import _native, cli

    report, machine_inventory, _, _ = _native.probe(True, True)
    gpu = {"slot": "0000:03:00.0", "total_bytes": 8 * GIB, "used_bytes": 2 * GIB}
    snapshot = {
        "machine_bytes": 12 * GIB,
        "process_bytes": 3 * GIB,
        "cgroup_headroom_bytes": 3 * GIB,
        "gpus": [{**gpu, "free_bytes": 6 * GIB}],
        "pressure": None,
    }
    asked = []

    def probe(usable, inventory=False, available=False, root=None, pressure=False):
        asked.append(available)
        return report, machine_inventory, snapshot if available else None, None

    monkeypatch.setattr(_native, "probe", probe)
    outputs = {}
    for mode in ([], ["--json"], ["--prometheus"], ["--nfd"]):
        assert cli.main(mode) == 0
        outputs[tuple(mode)] = capsys.readouterr().out
    assert asked == [True, True, True, False]
    assert (
        "\n\navailable now: RAM 12.0 GiB (this process 3.0 GiB); "
        "VRAM 0000:03:00.0 6.0 GiB of 8.0 GiB free\n\n"
    ) in outputs[()]
    got = json.loads(outputs[("--json",)])
    assert got["format"] == 8
    assert list(got) == ["format", "dored", "reason", "facts", "usable", "inventory", "available"]
    assert got["available"] == {
        "machine_bytes": 12 * GIB,
        "process_bytes": 3 * GIB,
        "cgroup_headroom_bytes": 3 * GIB,
        "gpus": [
            {
                "slot": "0000:03:00.0",
                "total_bytes": 8 * GIB,
                "used_bytes": 2 * GIB,
                "free_bytes": 6 * GIB,
            }
        ],
        "pressure": None,
    }
    prometheus = outputs[("--prometheus",)]
    assert f'dored_memory_available_bytes{{scope="machine"}} {12 * GIB}\n' in prometheus
    assert f'dored_memory_available_bytes{{scope="process"}} {3 * GIB}\n' in prometheus
    assert f'dored_gpu_device_memory_free_bytes{{slot="0000:03:00.0"}} {6 * GIB}\n' in prometheus
    assert "available" not in outputs[("--nfd",)]


def test_the_snapshot_passes_promtool(monkeypatch):
    promtool = shutil.which("promtool")
    if promtool is None:
        pytest.skip("promtool is not installed (Debian's prometheus package)")
    from dored._render import available_exposition

    texts = {
        # Both RAM scopes and two cards' free memory; the Intel GPU tells none.
        "three-vendors": machine_available("three-vendors", monkeypatch).to_dict(),
        # Nothing known at all: no series rather than zeros.
        "container-v1": machine_available("container-v1", monkeypatch).to_dict(),
        # Pressure of both scopes, and pressure with junk and a missing file.
        "v2-pressure": machine_available("v2-pressure", monkeypatch, pressure=True).to_dict(),
        "hybrid-pressure-junk": machine_available(
            "hybrid-pressure-junk", monkeypatch, pressure=True
        ).to_dict(),
    }
    for name, available in texts.items():
        text = available_exposition(available)
        checked = subprocess.run(
            [promtool, "check", "metrics"], input=text, capture_output=True, text=True, timeout=60
        )
        assert checked.returncode == 0, checked.stdout + checked.stderr + text
        assert (checked.stdout + checked.stderr).strip() == "", checked.stdout + checked.stderr
        texts[name] = text
    assert texts["three-vendors"].count("dored_gpu_device_memory_free_bytes{") == 2
    assert 'dored_memory_available_bytes{scope="process"}' in texts["three-vendors"]
    assert texts["container-v1"] == ""


def test_the_command_on_this_machine_shows_available_now():
    done = run_cli()
    assert (done.returncode, done.stderr) == (0, "")
    line = next(line for line in done.stdout.splitlines() if line.startswith("available now:"))
    assert line.startswith("available now: RAM ") and "(this process " in line

"""The dored command, run as `python -m dored` from the build tree: on this machine, on
fixture machines mounted over /sys in a private mount namespace, and with facts from a file."""

import json
import os
import re
import shlex
import shutil
import signal
import subprocess
import sys

import pytest

import dored
from conftest import (
    ANOTHER_MACHINE,
    MACHINES,
    NO_NVML,
    facts,
    fake_nvml_dir,
    machine_mounts,
    run_cli,
    without_moving,
)
from dored import _render, cli
from dored._render import describe
from namespace import probe_isolated, run_isolated_argv

pytestmark = pytest.mark.package

GIB = 1 << 30


def typed(mapping):
    # JSON true and 1 compare equal in Python; the types must match too.
    return [(key, type(value), value) for key, value in mapping.items()]


def report_rows(text):
    """The report's first line and its fact rows as {label: value}, checking the values
    start in one column. A part on what the process may use, after a blank line, is left out."""
    first, *rows = text.split("\n\n", 1)[0].splitlines()
    parsed = [re.fullmatch(r"  (\S.*?\S)  +(\S.*)", row) for row in rows]
    assert all(parsed), text
    assert len({m.start(2) for m in parsed}) == 1, f"values not aligned:\n{text}"
    return first, {m[1]: m[2] for m in parsed}


@pytest.mark.parametrize(
    "given, ram, cores, gpu, vram, arc",
    [
        (facts(), "16.0 GiB", "4 / 8", "none", "-", "no"),
        (facts(ram=25275953152, kind=1, arc=True), "23.5 GiB", "4 / 8", "integrated", "-", "yes"),
        (facts(kind=2, apple=True), "16.0 GiB", "4 / 8", "unified memory", "-", "no"),
        (
            facts(kind=3, vram=17163091968, discrete=True),
            "16.0 GiB",
            "4 / 8",
            "discrete",
            "16.0 GiB",
            "no",
        ),
        # An NVIDIA card whose memory could not be read.
        (facts(kind=3, discrete=True), "16.0 GiB", "4 / 8", "discrete", "unknown", "no"),
        # /proc/cpuinfo without core ids (many ARM machines).
        (facts(cores=0, threads=4), "16.0 GiB", "unknown / 4", "none", "-", "no"),
    ],
)
def test_report_units(given, ram, cores, gpu, vram, arc):
    first, rows = report_rows(describe({"dored": "User", "reason": "some reason", "facts": given}))
    assert first == "User: some reason"
    assert rows == {
        "RAM": ram,
        "cores / threads": cores,
        "GPU": gpu,
        "VRAM": vram,
        "Intel Arc": arc,
    }


def test_report_on_this_machine(dored):
    done = run_cli()
    assert (done.returncode, done.stderr) == (0, "")
    first, rows = report_rows(done.stdout)
    assert first == "%s: %s" % dored.detect_dored()
    assert list(rows) == ["RAM", "cores / threads", "GPU", "VRAM", "Intel Arc"]
    # The inventory follows the classification: the CPU line, then the GPUs.
    import dored as package

    inventory = package.inventory().to_dict()
    assert done.stdout.endswith("\n\n" + _render.describe_inventory(inventory) + "\n")


def test_json_on_this_machine(dored):
    done = run_cli("--json")
    assert (done.returncode, done.stderr) == (0, "")
    assert done.stdout.count("\n") == 1
    got = json.loads(done.stdout)
    assert list(got) == ["format", "dored", "reason", "facts", "usable", "inventory", "available"]
    assert got["format"] == 8
    assert (got["dored"], got["reason"]) == dored.detect_dored()
    assert typed(got["facts"]) == typed(dored.detect_hw_facts())
    import dored as package

    assert got["inventory"] == package.inventory().to_dict()
    assert list(got["inventory"]) == ["cpu", "gpus", "gpus_listed"]
    # Written without the json module, yet the same text it writes.
    assert done.stdout == json.dumps(got) + "\n"


@pytest.mark.parametrize("args, stdout", [(["--word"], "{word}\n"), (["--version"], "{version}\n")])
def test_short_answers(dored, version, args, stdout):
    done = run_cli(*args)
    assert (done.returncode, done.stderr) == (0, "")
    assert done.stdout == stdout.format(word=dored.detect_dored_word(), version=version)


def test_help():
    done = run_cli("--help")
    assert (done.returncode, done.stderr) == (0, "")
    # argparse wraps the usage line differently from one CPython to the next (3.13 changed it).
    usage = " ".join(done.stdout.split("\n\n", 1)[0].split())
    assert usage == (
        "usage: dored [-h] [--json | --word | --prometheus | --nfd | --ray-labels | --variants | "
        "--slurm | --capture DIR] [--usable] [--label-prefix PREFIX] [--timeout SECONDS] "
        "[--output FILE] [--root DIR] [--facts FILE] [--version]"
    )
    assert "--json" in done.stdout and "--word" in done.stdout and "--facts" in done.stdout
    statuses = done.stdout.split("exit status:\n", 1)[1]
    assert [line.split()[0] for line in statuses.splitlines() if line[:3].strip().isdigit()] == [
        "0",
        "1",
        "2",
        "3",
    ]


@pytest.mark.parametrize(
    "args, message",
    [
        (["--bogus"], "unrecognized arguments: --bogus"),
        (["extra"], "unrecognized arguments: extra"),
        (["--json", "--word"], "argument --word: not allowed with argument --json"),
        (["--facts"], "argument --facts: expected one argument"),
    ],
)
def test_usage_errors(args, message):
    done = run_cli(*args)
    assert (done.returncode, done.stdout) == (2, "")
    assert done.stderr.startswith("usage: dored ")
    assert done.stderr.endswith(f"\ndored: error: {message}\n")


@pytest.mark.parametrize(
    "machine, gpu, vram, arc",
    [
        ("amd-desktop", "discrete", "16.0 GiB", "no"),
        ("arc-laptop", "integrated", "-", "yes"),
        ("intel-laptop", "integrated", "-", "no"),
        ("nvidia-intel-workstation", "discrete", "unknown", "no"),
        ("server-no-drm", "none", "-", "no"),
    ],
)
def test_fixture_machine(dored, machine, gpu, vram, arc):
    mounts = machine_mounts(machine)
    module = probe_isolated(mounts, env=NO_NVML)
    report = run_isolated_argv(["-m", "dored"], mounts, env=NO_NVML)
    as_json = run_isolated_argv(["-m", "dored", "--json"], mounts, env=NO_NVML)
    assert report.returncode == 0 and as_json.returncode == 0, report.stderr + as_json.stderr

    first, rows = report_rows(report.stdout)
    assert first == "%s: %s" % tuple(module["dored"])
    ram = f"{dored.detect_hw_facts()['ram_bytes'] / GIB:.1f} GiB"
    assert rows == {
        "RAM": ram,
        "cores / threads": "8 / 16",
        "GPU": gpu,
        "VRAM": vram,
        "Intel Arc": arc,
    }

    got = json.loads(as_json.stdout)
    assert [got["dored"], got["reason"]] == module["dored"]
    assert typed(got["facts"]) == typed(module["facts"])
    # The fixture's cpuinfo lists 16 CPUs; this process may run on fewer.
    allowed = len(os.sched_getaffinity(0))
    if allowed < 16:
        assert got["usable"]["limits"][:1] == ["cpu_affinity"]
        assert got["usable"]["facts"]["logical_threads"] <= allowed
        limits_part = report.stdout.split("\n\n", 1)[1]
        assert limits_part.startswith("limits: cpu_affinity")


@pytest.fixture
def unreadable_drm(tmp_path):
    """A /sys whose DRM class folder is a regular file: every probe raises."""
    (tmp_path / "sys" / "class").mkdir(parents=True)
    (tmp_path / "sys" / "class" / "drm").write_text("not a folder\n")
    return [("bind", tmp_path / "sys", "/sys")]


@pytest.mark.parametrize("args", [[], ["--json"], ["--word"]])
def test_probe_failure_is_one_line(unreadable_drm, args):
    done = run_isolated_argv(["-m", "dored", *args], unreadable_drm)
    assert (done.returncode, done.stdout) == (1, "")
    assert done.stderr.count("\n") == 1 and "Traceback" not in done.stderr
    assert done.stderr.startswith("dored: cannot probe this machine: ")
    assert "/sys/class/drm" in done.stderr


def test_version_needs_no_probe(unreadable_drm, version):
    done = run_isolated_argv(["-m", "dored", "--version"], unreadable_drm)
    assert (done.returncode, done.stdout, done.stderr) == (0, f"{version}\n", "")


def nvml_env(log):
    return {
        "LD_LIBRARY_PATH": str(fake_nvml_dir()),
        "FAKE_NVML_TOTALS": str(24 * GIB),
        "FAKE_NVML_LOG": str(log),
    }


@pytest.mark.parametrize("args", [[], ["--json"], ["--word"], ["--prometheus"]])
def test_every_mode_probes_once(args, tmp_path):
    log = tmp_path / "nvml.log"
    mounts = machine_mounts("nvidia-intel-workstation")
    done = run_isolated_argv(["-m", "dored", *args], mounts, env=nvml_env(log))
    assert (done.returncode, done.stderr) == (0, ""), done.stderr
    assert log.read_text().splitlines().count("init") == 1
    assert "Rig" in done.stdout or "Workstation" in done.stdout or "User" in done.stdout


@pytest.mark.parametrize("shape", ["bare", "whole --json", "stdin"])
def test_facts_from_a_file_are_classified_without_probing(shape, tmp_path):
    log = tmp_path / "nvml.log"
    if shape == "bare":
        text = json.dumps(ANOTHER_MACHINE)
    else:
        text = json.dumps(
            {
                "format": 3,
                "dored": "Rig",
                "reason": "elsewhere",
                "facts": ANOTHER_MACHINE,
                "usable": {"ignored": True},
            }
        )
    source = tmp_path / "facts.json"
    source.write_text(text)
    argv = ["--facts", "-" if shape == "stdin" else str(source)]
    expected = dored.classify(ANOTHER_MACHINE)
    outputs = {}
    for mode in ([], ["--json"], ["--word"]):
        done = run_cli(*argv, *mode, input=text if shape == "stdin" else None, env=nvml_env(log))
        assert (done.returncode, done.stderr) == (0, "")
        outputs[tuple(mode)] = done.stdout
    assert outputs[("--word",)] == "Rig\n" == f"{expected.caste.name}\n"
    got = json.loads(outputs[("--json",)])
    # Facts from elsewhere come without this machine's inventory.
    assert got == {"format": 8, "dored": "Rig", "reason": expected.reason, "facts": ANOTHER_MACHINE}
    assert outputs[()].startswith(f"Rig: {expected.reason}\n")
    assert not log.exists(), "a --facts run must not probe"


@pytest.mark.parametrize(
    "content, message",
    [
        (None, "cannot read facts from"),
        (b"{not json", "not JSON"),
        (b"\xff\xfe", "cannot read facts from"),
        (b"[1, 2]", "bad facts: facts must be a mapping"),
        (json.dumps({**ANOTHER_MACHINE, "ram_bytes": -1}).encode(), "'ram_bytes'"),
        (json.dumps({**ANOTHER_MACHINE, "vram_bytes": 1.5}).encode(), "'vram_bytes'"),
        (
            json.dumps({k: v for k, v in ANOTHER_MACHINE.items() if k != "gpu_kind"}).encode(),
            "missing key 'gpu_kind'",
        ),
    ],
)
def test_bad_facts_file_is_one_line_and_status_2(content, message, tmp_path):
    source = tmp_path / "facts.json"
    if content is not None:
        source.write_bytes(content)
    done = run_cli("--facts", str(source))
    assert (done.returncode, done.stdout) == (2, "")
    assert done.stderr.count("\n") == 1 and "Traceback" not in done.stderr
    assert done.stderr.startswith("dored: ") and message in done.stderr


def test_closed_pipe_ends_quietly():
    env = {**os.environ, "PYTHONPATH": os.pathsep.join(p for p in sys.path if p)}
    # The reader goes away before dored writes, as with `dored | head -0`.
    read_end, write_end = os.pipe()
    os.close(read_end)
    try:
        done = subprocess.run(
            [sys.executable, "-m", "dored", "--json"],
            stdout=write_end,
            stderr=subprocess.PIPE,
            text=True,
            env=env,
            timeout=120,
        )
    finally:
        os.close(write_end)
    assert done.returncode == -signal.SIGPIPE
    assert done.stderr == ""


@pytest.mark.parametrize(
    "redirect, error",
    [(">/dev/full", "No space left on device"), (">&-", "standard output is closed")],
)
def test_unwritable_output_is_one_line_and_status_1(redirect, error):
    env = {**os.environ, "PYTHONPATH": os.pathsep.join(p for p in sys.path if p)}
    command = f"exec {shlex.quote(sys.executable)} -m dored --json {redirect}"
    done = subprocess.run(
        ["sh", "-c", command], capture_output=True, text=True, env=env, timeout=120
    )
    assert done.returncode == 1
    assert done.stderr == f"dored: cannot write output: {error}\n"


def test_prometheus_exposition_passes_promtool(dored_module, tmp_path):
    promtool = shutil.which("promtool")
    if promtool is None:
        pytest.skip("promtool is not installed (Debian's prometheus package)")
    texts = [run_cli("--prometheus").stdout]
    # A reason with every character the format escapes, and a machine with a discrete card.
    source = tmp_path / "facts.json"
    source.write_text(json.dumps(ANOTHER_MACHINE))
    texts.append(run_cli("--facts", str(source), "--prometheus").stdout)
    report = {"dored": "User", "reason": 'odd "reason" \\ with\nnewline', "facts": ANOTHER_MACHINE}
    texts.append(_render.exposition(report))
    for text in texts:
        checked = subprocess.run(
            [promtool, "check", "metrics"], input=text, capture_output=True, text=True, timeout=60
        )
        assert checked.returncode == 0, checked.stdout + checked.stderr + text
        assert (checked.stdout + checked.stderr).strip() == "", checked.stdout + checked.stderr
    machine = dict(
        line.rsplit(" ", 1) for line in texts[0].splitlines() if not line.startswith("#")
    )
    word, reason = dored_module.detect_dored()
    assert machine[f'dored_info{{scope="machine",dored="{word}",reason="{reason}"}}'] == "1"
    assert 'dored_gpu_memory_bytes{scope="machine"} 25769803776' in texts[1]
    assert r'reason="odd \"reason\" \\ with\nnewline"' in texts[2]


def test_ansible_reads_dored_as_a_local_fact(dored_module, tmp_path):
    ansible = shutil.which("ansible")
    if ansible is None:
        pytest.skip("ansible is not installed (Debian's ansible-core package)")
    facts_dir = tmp_path / "facts.d"
    facts_dir.mkdir()
    script = facts_dir / "dored.fact"
    pythonpath = os.pathsep.join(p for p in sys.path if p)
    script.write_text(
        "#!/bin/sh\n"
        f"PYTHONPATH={shlex.quote(pythonpath)} "
        f"exec {shlex.quote(sys.executable)} -m dored --json\n"
    )
    script.chmod(0o755)
    env = {k: v for k, v in os.environ.items() if k not in ("PYTHONPATH", "DORED_MODULE_DIR")}
    env.update(
        ANSIBLE_HOME=str(tmp_path / "ansible"),
        ANSIBLE_LOCAL_TEMP=str(tmp_path / "tmp"),
        ANSIBLE_NOCOLOR="1",
        ANSIBLE_PYTHON_INTERPRETER="auto_silent",
    )
    done = subprocess.run(
        [
            ansible,
            "localhost",
            "-i",
            "localhost,",
            "-c",
            "local",
            "-m",
            "setup",
            "-a",
            f"fact_path={facts_dir} filter=ansible_local",
            "--tree",
            str(tmp_path / "tree"),
        ],
        capture_output=True,
        text=True,
        env=env,
        timeout=300,
    )
    assert done.returncode == 0, done.stdout + done.stderr
    # --tree keeps each host's result as JSON, away from the human output.
    result = json.loads((tmp_path / "tree" / "localhost").read_text())
    got = result["ansible_facts"]["ansible_local"]["dored"]
    assert (got["dored"], got["reason"]) == dored_module.detect_dored()
    assert got["facts"] == dored_module.detect_hw_facts()
    # The fact carries the inventory as `dored --json` prints it.
    assert got["inventory"] == dored.inventory().to_dict()


COLD_PATH_CODE = """
import io, sys
from dored.cli import main
sys.stdout = io.StringIO()
status = main(sys.argv[1:])
sys.stdout = sys.__stdout__
print(status, " ".join(sorted(sys.modules)))
"""


@pytest.mark.parametrize(
    "args",
    [
        [],
        ["--json"],
        ["--word"],
        ["--prometheus"],
        ["--nfd"],
        ["--ray-labels", "--usable"],
        ["--slurm"],
        ["--prometheus", "--timeout", "60", "--output", "OUT"],
    ],
)
def test_probing_path_imports_no_records(args, tmp_path):
    # Scripts and timers run the command cold: its probing paths must not pay for the records,
    # their enums and typing, or the json, argparse and re modules.
    env = {**os.environ, "PYTHONPATH": os.pathsep.join(p for p in sys.path if p)}
    args = [str(tmp_path / "out") if a == "OUT" else a for a in args]
    done = subprocess.run(
        [sys.executable, "-c", COLD_PATH_CODE, *args],
        capture_output=True,
        text=True,
        env=env,
        timeout=120,
    )
    assert done.returncode == 0, done.stderr
    status, *loaded = done.stdout.split()
    assert status == "0"
    heavy = {
        "dored._records",
        "dored._api",
        "enum",
        "typing",
        "json",
        "argparse",
        "dataclasses",
        "re",
        "tempfile",
    }
    if "--output" in args:
        # The file's writer catches SIGTERM to remove its temporary file, and signal's
        # constants are enums.
        heavy.remove("enum")
    assert set(loaded) & heavy == set()


# Strings a name can hold: every character json.dumps escapes, and those it passes as they are.
HOSTILE_NAMES = [
    "".join(map(chr, range(0x20))),  # C0 controls
    "\x7f",  # DEL
    "".join(map(chr, range(0x80, 0xA0))),  # C1 controls
    "\ufffd",  # what invalid UTF-8 becomes
    '"quoted", \\back\\slashed\\ and /slashed/',
    "\U0001f600 \U00010000 \U0010ffff",  # past the Basic Multilingual Plane
    "\ud800 \udfff \udcff",  # lone surrogates, which a str can hold
    "\u00ae x \ufffd \x7f",
    "\u2028\u2029 </script>",
    " ~ printable ASCII stays !",
    "",
]


@pytest.mark.parametrize("name", HOSTILE_NAMES, ids=lambda n: repr(n)[:24])
def test_json_is_json_dumps_for_hostile_names(name):
    value = {
        name: [name, {"vendor_name": name, "device_name": None}],
        "numbers": [0, -1, (1 << 64) - 1, True, False, None, [], {}],
    }
    assert _render.json_text(value) == json.dumps(value)


def test_json_refuses_what_the_wire_form_never_holds():
    # Rather than write something json.dumps would write otherwise, or not at all.
    for value in (object(), {"a": {1, 2}}, [b"bytes"], {1: "key"}):
        with pytest.raises(TypeError):
            _render.json_text(value)
    # Floats (a quota, a pressure average) as json.dumps writes them.
    for value in (1.5, 0.1, 1e-05, 2.0, 123456789.125):
        assert _render.json_text({"a": [value]}) == json.dumps({"a": [value]})


# Names for the three-vendor machine's Intel card, as its PCI ids database spells them: C1
# controls, DEL, a tab, quotes, backslashes, characters past the Basic Multilingual Plane.
HOSTILE_VENDOR = 'Intel\u00ae \u201cCorp\u201d \\ "quoted"\tC1:\x85\x9f DEL:\x7f \U0001f600'
HOSTILE_DEVICE = "Alder Lake \ufffd \u00e9t\u00e9 \U0010fffd"
# The probe cleans the controls (C1 and DEL); the rest arrives as the database spells it.
CLEANED_VENDOR = HOSTILE_VENDOR.translate({c: "\ufffd" for c in (0x7F, 0x85, 0x9F)})


@pytest.fixture
def hostile_ids(tmp_path):
    """A PCI ids database that names the three-vendor machine's Intel card with
    HOSTILE_VENDOR and HOSTILE_DEVICE."""
    path = tmp_path / "pci.ids"
    path.write_bytes(
        f"8086  {HOSTILE_VENDOR}\n\t46a6  {HOSTILE_DEVICE}\n".encode()
        + b"10de  NVIDIA Corporation\n1002  Advanced Micro Devices, Inc. [AMD/ATI]\n"
    )
    return {**NO_NVML, "DORED_PCI_IDS": str(path)}


# The machine's own pressure moves from one run to the next, and the report shows it: the runs
# that compare two outputs read a folder's, which stays put.
STILL_PRESSURE = ("bind", MACHINES / "v2-pressure" / "proc" / "pressure", "/proc/pressure")


def on_three_vendors(args, env):
    """The command on the three-vendor machine; its output as bytes."""
    return run_isolated_argv(
        ["-m", "dored", *args],
        [*machine_mounts("three-vendors"), STILL_PRESSURE],
        env=env,
        text=False,
    )


def test_hostile_names_reach_json_as_json_dumps_writes_them(hostile_ids):
    done = on_three_vendors(["--json"], hostile_ids)
    assert (done.returncode, done.stderr) == (0, b""), done.stderr
    got = json.loads(done.stdout)
    intel = next(g for g in got["inventory"]["gpus"] if g["vendor_id"] == 0x8086)
    assert intel["vendor_name"] == CLEANED_VENDOR
    assert intel["device_name"] == HOSTILE_DEVICE
    assert done.stdout == (json.dumps(got) + "\n").encode("ascii")


@pytest.mark.parametrize("encoding", ["ascii", "latin-1", "cp1252"])
def test_report_for_people_prints_on_any_encoding(hostile_ids, encoding):
    utf8 = on_three_vendors([], {**hostile_ids, "PYTHONIOENCODING": "utf-8"})
    assert (utf8.returncode, utf8.stderr) == (0, b""), utf8.stderr
    text = utf8.stdout.decode()
    assert CLEANED_VENDOR in text
    done = on_three_vendors([], {**hostile_ids, "PYTHONIOENCODING": encoding})
    assert (done.returncode, done.stderr) == (0, b""), done.stderr

    def steady(lines):
        # This machine's pressure now (the mounts leave /proc/pressure) moves between the runs.
        return [line for line in lines if not line.startswith(b"pressure, share")]

    # What the encoding lacks is replaced, the rest written as it is.
    expected = text.encode(encoding, "replace")
    assert steady(done.stdout.splitlines()) == steady(expected.splitlines())


@pytest.mark.parametrize("encoding", ["ascii", "latin-1"])
@pytest.mark.parametrize("mode", ["--prometheus", "--nfd", "--ray-labels", "--slurm"])
def test_machine_formats_write_utf8_whatever_the_locale(hostile_ids, mode, encoding):
    utf8 = on_three_vendors([mode], {**hostile_ids, "PYTHONIOENCODING": "utf-8"})
    done = on_three_vendors([mode], {**hostile_ids, "PYTHONIOENCODING": encoding})
    assert (done.returncode, done.stderr) == (0, b""), done.stderr
    if mode == "--prometheus":  # the pressure now moves between the two runs
        assert without_moving(done.stdout.decode()) == without_moving(utf8.stdout.decode())
    else:
        assert done.stdout == utf8.stdout
    if mode == "--prometheus":
        vendor = _render._label_value(CLEANED_VENDOR)
        assert f'vendor_name="{vendor}"'.encode() in done.stdout


def fake_probe(monkeypatch, gpus, listed):
    """The command's one probe answering this machine's report and CPU, with `gpus` (wire
    dicts) and `listed` for the PCI bus."""
    from dored import _native

    report, machine_inventory, snapshot, _ = _native.probe(True, True, True)
    assert machine_inventory is not None

    def probe(usable, inventory=False, available=False, root=None, pressure=False):
        found = {"cpu": machine_inventory["cpu"], "gpus": list(gpus), "gpus_listed": listed}
        return report, found if inventory else None, snapshot if available else None, None

    monkeypatch.setattr(_native, "probe", probe)


def _native_fields(shape):
    from dored import _native

    return _native.FIELDS[shape]


# A card the bus gave before it could not be read further.
NATIVE_GPU = dict(
    zip(
        _native_fields("gpu"),
        (
            "0000:01:00.0", "vga", 0x10DE, 0x2204, 0x147D, 0x10DE, 0xA1, 0x030000,
            "NVIDIA Corporation", "GA102 [GeForce RTX 3090]", None, None, "nvidia", None,
            None, None, None, None, "card1", None, True, True, False,
        ),
        strict=True,
    )
)  # fmt: skip


@pytest.mark.parametrize(
    "gpus, listed, line",
    [
        ((), True, "GPUs: none on the PCI bus"),
        ((), False, "GPUs: the PCI bus could not be read"),
        ((NATIVE_GPU,), True, "GPUs:"),
        ((NATIVE_GPU,), False, "GPUs: the PCI bus could not be read; these were found:"),
    ],
)
def test_an_unlisted_bus_is_said_and_counts_no_gpus(gpus, listed, line, monkeypatch, capsys):
    fake_probe(monkeypatch, gpus, listed)
    outputs = {}
    for mode in ([], ["--json"], ["--nfd"], ["--ray-labels"]):
        assert cli.main(mode) == 0
        outputs[tuple(mode)] = capsys.readouterr().out
    inventory = outputs[()].split("\n\n")[-1]
    report = inventory[inventory.index("\nGPUs:") + 1 :].splitlines()
    assert report[0] == line
    assert len(report) == (1 if not gpus else 3)
    got = json.loads(outputs[("--json",)])
    assert (got["format"], got["inventory"]["gpus_listed"]) == (8, listed)
    assert len(got["inventory"]["gpus"]) == len(gpus)
    # A count is written only where the bus was read.
    count = str(len(gpus)) if listed else None
    labels, _ = parse_features_d(outputs[("--nfd",)])
    assert labels.get("feature.node.kubernetes.io/dored-gpus") == count
    ray = json.loads(outputs[("--ray-labels",)])
    assert ray.get("feature.node.kubernetes.io/dored-gpus") == count
    assert ray == labels


def parse_features_d(text):
    from test_labels import parse_features_d as parse

    return parse(text)


# Command lines the quick parser takes: argparse must read each the same.
QUICK_LINES = [
    [],
    ["--json"],
    ["--word", "--word"],
    ["--nfd", "--usable", "--label-prefix", "nodes.example.com"],
    ["--ray-labels", "--label-prefix="],
    ["--prometheus", "--output", "dored.prom", "--timeout", "2.5"],
    ["--facts", "-", "--slurm"],
    ["--facts=facts.json", "--json", "--output=-"],
    ["--timeout=1e3", "--slurm", "--usable"],
]
# And those it leaves to argparse, which answers, reports or reads abbreviations.
ARGPARSE_LINES = [
    ["--help"],
    ["-h"],
    ["--version"],
    ["--js"],
    ["--json", "--word"],
    ["--timeout", "-1"],
    ["--timeout", "0"],
    ["--usable"],
    ["--json", "--usable"],
    ["--facts", "-", "--nfd", "--usable"],
    ["--label-prefix", "Bad"],
    ["--output"],
    ["--output", "--json"],
    ["--usable=yes", "--nfd"],
    ["--", "--json"],
    ["extra"],
]


def parsed(args):
    return {"mode": args.mode.flag, **{o.dest: getattr(args, o.dest) for o in cli.OPTIONS}}


@pytest.mark.parametrize("argv", QUICK_LINES, ids=" ".join)
def test_quick_parser_reads_as_argparse_does(argv):
    quick = cli.quick_parse(argv)
    assert quick is not None
    assert parsed(quick) == parsed(cli.full_parse(argv))


@pytest.mark.parametrize("argv", ARGPARSE_LINES, ids=" ".join)
def test_quick_parser_leaves_the_rest_to_argparse(argv):
    assert cli.quick_parse(argv) is None

"""`dored --capture DIR` and `--root DIR`: what one probe read, written as a machine folder that
replays to the same answer, and every fault of the target refused with one line, nothing left
behind."""

import json
import os
import shutil
import stat
import subprocess
import sys

import pytest

from conftest import MACHINES, fake_nvml_dir, machine_mounts, nvml_answers, run_cli
from namespace import run_isolated_argv

MACHINE_DIRS = sorted(p for p in MACHINES.iterdir() if (p / "seams.json").is_file())
OUTPUTS = ["--json", "--nfd", "--prometheus", "--slurm"]
ANSWERS = ["expected.json", "inventory.json", "available.json", "variants.json"]


def answers(root):
    """Each output of the command, replayed from `root`."""
    found = {}
    for mode in OUTPUTS:
        done = run_cli("--root", str(root), mode)
        assert done.returncode == 0, done.stderr
        found[mode] = done.stdout
    return found


def files_read(root):
    """The paths one full probe of `root` opens and lists, the pressure files included."""
    from dored import _native

    recording = _native.probe(True, True, True, str(root), record=True, pressure=True)[3]
    assert recording is not None
    return {(path, kind) for path, r in recording["paths"].items() for kind in r["counts"]}


def capture(*args, target):
    done = run_cli(*args, "--capture", str(target))
    assert done.returncode == 0, done.stderr
    assert done.stdout.startswith("captured ") and done.stdout.endswith(f" files to {target}\n")
    return done


def replayed_answers(root):
    """The answer files' contents a replay of `root` gives, in the capture's shapes."""
    import dored
    import dored.variants
    from dored._capture import expected_answer

    recording = dored._native.probe(True, True, True, str(root), record=True)[3]
    report = dored.detect(root=root).to_dict()
    return {
        "expected.json": expected_answer(report, recording["gpu_candidates"]),  # type: ignore[arg-type]
        "inventory.json": {"inventory": dored.inventory(root=root).to_dict()},
        "available.json": dored.available_memory(root=root, pressure=True).to_dict(),
        "variants.json": dored.variants.supported(root=root),
    }


@pytest.mark.parametrize("machine", MACHINE_DIRS, ids=lambda p: p.name)
def test_a_replay_captured_replays_the_same(machine, tmp_path):
    """Replay the folder, capture the replay, replay the capture, capture and replay again: the
    same answers in every output (the memory free now included: it is read from files), and
    the same files read."""
    first, second = tmp_path / "first", tmp_path / "second"
    capture("--root", str(machine), target=first)
    capture("--root", str(first), target=second)
    want = answers(machine)
    assert answers(first) == want
    assert answers(second) == want
    assert files_read(first) == files_read(machine) == files_read(second)
    # The machine's answer in the shape the tests keep, byte for byte as the native tests
    # write it.
    assert (first / "expected.json").read_text() == (machine / "expected.json").read_text()
    for name in ANSWERS:
        assert (second / name).read_text() == (first / name).read_text(), name


def test_this_machine_captured_replays_its_own_answers(tmp_path):
    folder = tmp_path / "here"
    capture(target=folder)
    got = replayed_answers(folder)
    for name in ANSWERS:
        assert got[name] == json.loads((folder / name).read_text()), name
    # What it holds: files the probe read, never the library, no host name or environment.
    assert {p.name for p in folder.iterdir()} <= {"proc", "sys", "usr", "seams.json", *ANSWERS}
    assert (folder / "proc" / "cpuinfo").is_file()
    assert (folder / "proc" / "self" / "cgroup").is_file()
    assert not (folder / "proc" / "self").is_symlink()
    assert not list(folder.rglob("libnvidia-ml*"))
    hostname = os.uname().nodename.encode()
    for path in folder.rglob("*"):
        if len(hostname) < 6 or stat.S_ISFIFO(path.lstat().st_mode) or not path.is_file():
            continue  # a short name is in any text
        assert hostname not in path.read_bytes(), path


def test_the_nvidia_library_is_replayed_from_seams_json(tmp_path):
    """The three-vendor machine over /sys and cpuinfo, its NVIDIA card answered by the fake
    library: the capture keeps the library's answers, and its replay loads no library."""
    folder = tmp_path / "three"
    env = {"LD_LIBRARY_PATH": str(fake_nvml_dir()), **nvml_answers("three-vendors")}
    done = run_isolated_argv(
        ["-m", "dored", "--capture", str(folder)], machine_mounts("three-vendors"), env
    )
    assert done.returncode == 0, done.stderr
    seams = json.loads((folder / "seams.json").read_text())
    assert seams["nvml_totals"] == [24 << 30]
    assert seams["nvml_devices"]["names"] == ["NVIDIA GeForce RTX 3090"]
    log = tmp_path / "nvml.log"
    replay = run_cli(
        "--root",
        str(folder),
        "--json",
        env={"LD_LIBRARY_PATH": str(fake_nvml_dir()), "FAKE_NVML_LOG": str(log)},
    )
    assert replay.returncode == 0, replay.stderr
    assert not log.exists() or log.read_text() == ""
    gpus = {g["slot"]: g for g in json.loads(replay.stdout)["inventory"]["gpus"]}
    assert gpus["0000:01:00.0"]["driver_version"] == "550.54.14"
    assert gpus["0000:01:00.0"]["vram_bytes"] == 24 << 30
    for name in ANSWERS:
        assert replayed_answers(folder)[name] == json.loads((folder / name).read_text()), name


def test_a_raspberry_pi_serial_is_written_as_zeros(tmp_path):
    machine = tmp_path / "pi"
    shutil.copytree(MACHINES / "arm-unknown-part", machine, symlinks=True)
    cpuinfo = machine / "proc" / "cpuinfo"
    cpuinfo.write_text(
        cpuinfo.read_text() + "\nHardware\t: BCM2835\nSerial\t\t: 10000000c0ffee12\n"
    )
    capture("--root", str(machine), target=tmp_path / "capture")
    written = (tmp_path / "capture" / "proc" / "cpuinfo").read_text()
    assert "Serial\t\t: 0000000000000000\n" in written
    assert "c0ffee" not in written
    assert written.replace("0000000000000000", "10000000c0ffee12") == cpuinfo.read_text()


def left_beside(target):
    """What a capture left in the target's folder besides what was there: a temporary folder."""
    parent = os.path.dirname(os.path.abspath(target))
    return [n for n in os.listdir(parent) if n.startswith(f".{os.path.basename(target)}.")]


def one_line(done, status):
    assert done.returncode == status, done.stderr
    assert done.stdout == ""
    lines = done.stderr.splitlines()
    assert len(lines) == 1 and lines[0].startswith("dored: "), done.stderr


@pytest.mark.parametrize(
    "make, status",
    [
        ("not empty", 2),
        ("symbolic link", 2),
        ("file", 2),
        ("device", 2),
        ("inside the root", 2),
        ("root itself", 2),
    ],
)
def test_a_target_that_cannot_be_a_capture_is_refused(make, status, tmp_path):
    target = tmp_path / "target"
    root = tmp_path / "machine"
    shutil.copytree(MACHINES / "v2-max", root, symlinks=True)
    if make == "not empty":
        target.mkdir()
        (target / "kept").write_text("mine")
    elif make == "symbolic link":
        (tmp_path / "elsewhere").mkdir()
        target.symlink_to("elsewhere")
    elif make == "file":
        target.write_text("mine")
    elif make == "device":
        try:
            os.mknod(target, stat.S_IFCHR | 0o600, os.makedev(1, 3))
        except PermissionError:
            pytest.skip("cannot make a device node here")
    elif make == "inside the root":
        target = root / "sys" / "new"
    elif make == "root itself":
        target = root
    before = sorted(str(p) for p in tmp_path.rglob("*"))
    one_line(run_cli("--root", str(root), "--capture", str(target)), status)
    assert sorted(str(p) for p in tmp_path.rglob("*")) == before
    if make == "not empty":
        assert (target / "kept").read_text() == "mine"


@pytest.mark.parametrize(
    "args, clash",
    [
        (["--json"], "--json"),
        (["--facts", "-"], "--facts"),
        (["--output", "x"], "--output"),
        (["--usable"], "--usable"),
    ],
)
def test_capture_is_a_mode_of_its_own(args, clash, tmp_path):
    done = run_cli("--capture", str(tmp_path / "c"), *args)
    assert done.returncode == 2
    assert clash in done.stderr.splitlines()[-1]
    assert not (tmp_path / "c").exists()


def test_an_empty_folder_is_filled(tmp_path):
    target = tmp_path / "empty"
    target.mkdir()
    capture("--root", str(MACHINES / "v2-max"), target=target)
    assert (target / "seams.json").is_file()
    assert left_beside(target) == []


def namespaced_capture(tmp_path, setup, target):
    """`dored --capture target` of the v2-max folder after `setup` mounts; (process, files left
    in the mount, read from inside the namespace)."""
    folder = tmp_path / "mnt"
    folder.mkdir()
    code = (
        f"import os, subprocess, sys\n"
        f"done = subprocess.run([sys.executable, '-m', 'dored', '--root', {str(MACHINES / 'v2-max')!r},"
        f" '--capture', {str(target)!r}], capture_output=True, text=True)\n"
        f"sys.stderr.write(done.stderr); sys.stdout.write(done.stdout)\n"
        f"print(sorted(os.listdir({str(folder)!r})), file=sys.stderr)\n"
        f"sys.exit(done.returncode)\n"
    )
    return run_isolated_argv(["-c", code], setup(folder))


def test_a_read_only_parent_is_a_write_fault(tmp_path):
    target = tmp_path / "mnt" / "capture"
    done = namespaced_capture(
        tmp_path, lambda folder: [("bind", folder, folder), ("remount-ro", folder)], target
    )
    assert done.returncode == 1, done.stderr
    lines = done.stderr.splitlines()
    assert lines[0].startswith("dored: cannot write") and "Read-only file system" in lines[0]
    assert lines[-1] == "[]"


def test_a_full_disk_leaves_nothing_behind(tmp_path):
    target = tmp_path / "mnt" / "capture"
    done = namespaced_capture(tmp_path, lambda folder: [("tmpfs-size", "24k", folder)], target)
    assert done.returncode == 1, done.stderr
    lines = done.stderr.splitlines()
    assert lines[0].startswith("dored: cannot write") and "No space left" in lines[0]
    assert lines[-1] == "[]"


def test_a_timeout_removes_the_temporary_folder(tmp_path):
    """A library that never answers: status 3 once the time is up, and no folder left."""
    target = tmp_path / "capture"
    env = {
        "LD_LIBRARY_PATH": str(fake_nvml_dir()),
        **nvml_answers("three-vendors"),
        "FAKE_NVML_INIT_SLEEP_MS": "20000",
    }
    done = run_isolated_argv(
        ["-m", "dored", "--capture", str(target), "--timeout", "0.5"],
        machine_mounts("three-vendors"),
        env,
    )
    one_line(done, 3)
    assert "NVIDIA management library" in done.stderr
    assert not target.exists()
    assert left_beside(target) == []


def test_root_faults(tmp_path):
    import dored

    plain = tmp_path / "plain"
    plain.write_text("")
    one_line(run_cli("--root", str(plain), "--json"), 2)
    with pytest.raises(NotADirectoryError):
        dored.detect(root=plain)
    bad = tmp_path / "bad"
    shutil.copytree(MACHINES / "v2-max", bad, symlinks=True)
    (bad / "seams.json").write_text('{"ram_bytes": "lots"}')
    one_line(run_cli("--root", str(bad), "--json"), 2)
    with pytest.raises(ValueError, match="ram_bytes"):
        dored.inventory(root=bad)
    # No seams.json: nothing told. No RAM, affinity unknown, no library.
    (bad / "seams.json").unlink()
    report = dored.detect(root=bad)
    assert report.facts.ram_bytes == 0
    assert report.usable is not None and "cpu_affinity" not in report.usable.limits


@pytest.mark.parametrize(
    "target", ["/sys/devices/pci0000:00", "../../../../../../../sys/devices/pci0000:00"]
)
def test_a_link_out_of_the_root_reads_as_missing(target, tmp_path):
    """A capture from a stranger whose card node points out of it: the card is not there, and
    nothing of this machine is read in its place."""
    import dored

    root = tmp_path / "machine"
    shutil.copytree(MACHINES / "three-vendors", root, symlinks=True)
    # The AMD card, which the classification chooses, now points out of the folder.
    card = root / "sys" / "class" / "drm" / "card1"
    card.unlink()
    card.symlink_to(target)
    assert dored.detect(root=MACHINES / "three-vendors").facts.has_discrete_gpu
    found = dored.detect(root=root)
    assert (found.facts.gpu_kind, found.facts.has_discrete_gpu) == (dored.GpuKind.INTEGRATED, False)
    log = tmp_path / "strace.log"
    strace = shutil.which("strace")
    if strace is None:
        return
    code = f"import dored; dored.detect(root={str(root)!r})"
    subprocess.run(
        [
            strace,
            "-f",
            "-qq",
            "-e",
            "trace=open,openat",
            "-o",
            str(log),
            sys.executable,
            "-c",
            code,
        ],
        env={**os.environ, "PYTHONPATH": os.pathsep.join(p for p in sys.path if p)},
        check=True,
        timeout=120,
    )
    opened = [line for line in log.read_text().splitlines() if '"/sys/' in line]
    assert opened == []

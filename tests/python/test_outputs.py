"""What a fleet agent run from a timer relies on: --output replaces a file in one step, and
--timeout ends a probe stuck in the NVIDIA management library."""

import json
import os
import resource
import signal
import socket
import stat
import subprocess
import sys

import pytest

from conftest import without_moving, EMULATOR, fake_nvml_dir, machine_mounts, run_cli
from dored import _outputs
from namespace import run_isolated_argv

pytestmark = pytest.mark.package

GIB = 1 << 30
MODES = ["--json", "--prometheus", "--nfd", "--ray-labels", "--slurm"]


def leftovers(folder, keep):
    return sorted(p.name for p in folder.iterdir() if p.name not in keep)


@pytest.mark.parametrize("mode", MODES)
def test_output_file_holds_what_stdout_would(mode, tmp_path):
    target = tmp_path / "dored.out"
    target.write_text("old\n")
    target.chmod(0o640)
    done = run_cli(mode, "--output", str(target))
    assert (done.returncode, done.stdout, done.stderr) == (0, "", "")
    printed = run_cli(mode).stdout
    if mode == "--json":  # the usable part may differ between two runs; the shape may not
        assert target.read_text().split('"facts"')[0] == printed.split('"facts"')[0]
    elif mode == "--prometheus":  # so may the memory and pressure now; their series may not
        assert without_moving(target.read_text()) == without_moving(printed)
    else:
        assert target.read_text() == printed
    # A replaced file keeps its mode; nothing is left behind.
    assert stat.S_IMODE(target.stat().st_mode) == 0o640
    assert leftovers(tmp_path, {"dored.out"}) == []


def test_new_file_gets_the_umask_mode_not_mkstemps(tmp_path):
    target = tmp_path / "dored.prom"
    done = run_cli("--prometheus", "--output", str(target), preexec_fn=lambda: os.umask(0o027))
    assert done.returncode == 0, done.stderr
    assert stat.S_IMODE(target.stat().st_mode) == 0o640


def test_rename_is_from_a_dot_file_in_the_same_folder(tmp_path, monkeypatch):
    renames = []
    real = os.replace
    monkeypatch.setattr(os, "replace", lambda a, b: (renames.append((a, b)), real(a, b)))
    (tmp_path / "features.d").mkdir()
    target = tmp_path / "features.d" / "dored"
    _outputs.write_atomically(str(target), "a=1\n")
    [(source, destination)] = renames
    # node-feature-discovery skips dot-files, so it never reads the file half-written.
    assert os.path.dirname(source) == str(target.parent) and destination == str(target)
    assert os.path.basename(source).startswith(".dored.")
    assert target.read_text() == "a=1\n"


def _small_files():
    # Python ignores SIGXFSZ, so a write past the limit fails with EFBIG, as on a full disk.
    resource.setrlimit(resource.RLIMIT_FSIZE, (16, 16))


@pytest.mark.parametrize(
    "where, error, limit",
    [
        ("missing/dored.prom", "No such file or directory", None),
        pytest.param(
            "dored.prom",
            "File too large",
            _small_files,
            marks=pytest.mark.skipif(
                EMULATOR is not None and sys.version_info >= (3, 14),
                reason="under qemu-user, CPython 3.14 reads /proc/self/maps as it starts (its "
                "stack's bounds), which the emulator fakes by writing a file: the limit stops "
                "the emulator itself",
            ),
        ),
    ],
)
def test_failed_write_keeps_the_old_file(where, error, limit, tmp_path):
    (tmp_path / "is-a-folder").mkdir()
    old = tmp_path / "dored.prom"
    old.write_text("# the old file\n")
    target = tmp_path / where
    done = run_cli("--prometheus", "--output", str(target), preexec_fn=limit)
    assert (done.returncode, done.stdout) == (1, "")
    assert done.stderr == f"dored: cannot write {target}: {error}\n"
    assert old.read_text() == "# the old file\n"
    assert leftovers(tmp_path, {"dored.prom", "is-a-folder"}) == []


def what_is_at(path):
    """What a test can tell about a path without opening it: its lstat type, inode and link
    target."""
    st = os.lstat(path)
    target = os.readlink(path) if stat.S_ISLNK(st.st_mode) else None
    return stat.S_IFMT(st.st_mode), st.st_ino, target


def make_target(kind, tmp_path, old):
    """A path of `kind` under tmp_path (never the real /dev), and what must stay open meanwhile."""
    path = tmp_path / kind
    if kind == "fifo":
        os.mkfifo(path)
    elif kind == "socket":
        listening = socket.socket(socket.AF_UNIX)
        listening.bind(str(path))
        return path, listening
    elif kind == "device":
        try:  # a node of /dev/null's numbers
            os.mknod(path, stat.S_IFCHR | 0o666, os.makedev(1, 3))
        except PermissionError as exc:
            pytest.skip(f"cannot make a device node here: {exc}")
    elif kind == "folder":
        path.mkdir()
    elif kind == "link to a file":
        path.symlink_to(old)
    elif kind == "link to a fifo":
        os.mkfifo(tmp_path / "fifo-behind")
        path.symlink_to(tmp_path / "fifo-behind")
    elif kind == "dangling link":
        path.symlink_to(tmp_path / "nowhere")
    return path, None


@pytest.mark.parametrize(
    "kind, what",
    [
        ("fifo", "a FIFO"),
        ("socket", "a socket"),
        ("device", "a character device"),
        ("folder", "a directory"),
        # A link is never followed nor replaced (as /dev/stdout would be, by root).
        ("link to a file", "a symbolic link"),
        ("link to a fifo", "a symbolic link"),
        ("dangling link", "a symbolic link"),
    ],
)
def test_output_refuses_what_is_not_a_regular_file(kind, what, tmp_path):
    old = tmp_path / "dored.prom"
    old.write_text("# the old file\n")
    target, keep = make_target(kind, tmp_path, old)
    try:
        before = what_is_at(target)
        done = run_cli("--prometheus", "--output", str(target))
        assert (done.returncode, done.stdout) == (1, "")
        assert done.stderr == f"dored: cannot write {target}: {what}, not a regular file\n"
        assert what_is_at(target) == before
    finally:
        if keep is not None:
            keep.close()
    assert old.read_text() == "# the old file\n"
    assert leftovers(tmp_path, {"dored.prom", kind, "fifo-behind"}) == []


TERMINATED_CODE = """
import os, signal, sys
from dored import _outputs
# The service manager stops the timer's command while it writes.
os.fsync = lambda fd: os.kill(os.getpid(), signal.SIGTERM)
_outputs.write_atomically(sys.argv[1], "new\\n")
"""


def test_a_terminated_write_leaves_no_temporary_file(tmp_path):
    target = tmp_path / "dored.prom"
    target.write_text("old\n")
    env = {**os.environ, "PYTHONPATH": os.pathsep.join(p for p in sys.path if p)}
    done = subprocess.run(
        [sys.executable, "-c", TERMINATED_CODE, str(target)],
        capture_output=True,
        text=True,
        env=env,
        timeout=120,
    )
    # Ended by the signal, as it would have been, after removing the temporary file.
    assert (done.returncode, done.stderr) == (-signal.SIGTERM, "")
    assert target.read_text() == "old\n"
    assert leftovers(tmp_path, {"dored.prom"}) == []


def stuck_nvml(tmp_path, wait_ms):
    """The fake library on an NVIDIA fixture machine, with an init that waits `wait_ms`
    for a file nobody makes."""
    return {
        "LD_LIBRARY_PATH": str(fake_nvml_dir()),
        "FAKE_NVML_TOTALS": str(24 * GIB),
        "FAKE_NVML_LOG": str(tmp_path / "nvml.log"),
        "FAKE_NVML_INIT_WAIT_FOR": str(tmp_path / "never"),
        "FAKE_NVML_INIT_WAIT_MS": str(wait_ms),
    }


@pytest.mark.parametrize("mode", [[], ["--word"], ["--nfd", "--output", "OUT"]])
def test_timeout_ends_a_probe_stuck_in_the_nvidia_library(mode, tmp_path):
    out = tmp_path / "dored"
    out.write_text("old\n")
    argv = ["-m", "dored", *[str(out) if a == "OUT" else a for a in mode], "--timeout", "0.5"]
    # The library would wait ten minutes; the test's own limit (two) shows dored did not.
    done = run_isolated_argv(
        argv, machine_mounts("nvidia-intel-workstation"), stuck_nvml(tmp_path, 600_000)
    )
    assert (done.returncode, done.stdout) == (3, "")
    assert done.stderr.count("\n") == 1 and "Traceback" not in done.stderr
    assert done.stderr.startswith("dored: no answer within 0.5 s from the NVIDIA management")
    assert "libnvidia-ml.so.1" in done.stderr
    assert (tmp_path / "nvml.log").read_text().splitlines()[-1] == "init"
    assert out.read_text() == "old\n"


def test_timeout_that_does_not_run_out_changes_nothing(tmp_path):
    # A slow library that answers in time: the answer carries its memory.
    env = stuck_nvml(tmp_path, 300)
    done = run_isolated_argv(
        ["-m", "dored", "--ray-labels", "--timeout", "60"],
        machine_mounts("nvidia-intel-workstation"),
        env,
    )
    assert done.returncode == 0, done.stderr
    labels = json.loads(done.stdout)
    assert labels["feature.node.kubernetes.io/dored-gpu-vram-gib"] == "24"
    # This machine's cards have nodes but no PCI bus to count them on: no count, not a short one.
    assert "feature.node.kubernetes.io/dored-gpus" not in labels
    # The bounded probe carries the inventory too, from the same one library session.
    (tmp_path / "nvml.log").write_text("")
    done = run_isolated_argv(
        ["-m", "dored", "--json", "--timeout", "60"],
        machine_mounts("nvidia-intel-workstation"),
        env,
    )
    assert done.returncode == 0, done.stderr
    assert json.loads(done.stdout)["inventory"]["cpu"]["threads"] == 16
    assert (tmp_path / "nvml.log").read_text().splitlines().count("init") == 1

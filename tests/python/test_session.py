"""dored.session(): one loaded, initialised NVIDIA library across snapshots, told by the fake
library's call log ("load" and "unload" are its constructor and destructor, the rest its entry
points). The native tests hold the session to the three-vendors folder, whose one NVIDIA card
the fake library answers for; the package's `dored.session()` runs with that folder mounted over
/sys, as on a machine with the card."""

import json
import os
import sys
import textwrap
import threading

import pytest
from conftest import MACHINES, fake_nvml_dir, machine_mounts, nvml_answers
from namespace import run_isolated

GIB = 1 << 30
MACHINE = MACHINES / "three-vendors"
NVIDIA = "0000:01:00.0"


@pytest.fixture
def log(monkeypatch, tmp_path):
    """The fake library answering as three-vendors' seams.json says, logging to the file
    returned."""
    for key in [k for k in os.environ if k.startswith("FAKE_NVML_")]:
        monkeypatch.delenv(key)
    for key, value in nvml_answers("three-vendors").items():
        monkeypatch.setenv(key, value)
    path = tmp_path / "nvml.log"
    monkeypatch.setenv("FAKE_NVML_LOG", str(path))
    return path


def library():
    return str(fake_nvml_dir() / "libnvidia-ml.so.1")


def calls(path):
    return path.read_text().splitlines() if path.exists() else []


def snapshot(session):
    from dored import _native

    return _native.probe(available=True, root=str(MACHINE), session=session)[2]


def one_shot():
    from dored import _native

    return _native.probe(available=True, root=str(MACHINE), nvml_library=library())[2]


def nvidia(available):
    return next(g for g in available["gpus"] if g["slot"] == NVIDIA)


# One snapshot's calls on three-vendors: the count, then the one card's handle, bus id, memory.
SNAPSHOT = ["count", "handle 0", "pci 0", "memory 0"]


def test_many_snapshots_load_and_initialise_once(log):
    from dored import _native

    alone = one_shot()
    log.write_text("")
    held = _native.open_session(nvml_library=library())
    assert calls(log) == []  # nothing until a snapshot asks
    answers = [snapshot(held) for _ in range(5)]
    assert calls(log) == ["load", "init", *SNAPSHOT * 5]
    # The same answers as the one-shot call, which loads, initialises and shuts down each time.
    assert answers == [alone] * 5
    assert nvidia(alone)["free_bytes"] == 18 * GIB

    _native.close_session(held)
    assert calls(log)[-2:] == ["shutdown", "unload"]
    _native.close_session(held)  # a second close has nothing left to shut down
    assert calls(log).count("shutdown") == 1
    # A snapshot after close opens a new session.
    assert snapshot(held) == alone
    assert calls(log)[-6:] == ["load", "init", *SNAPSHOT]
    del held  # the capsule shuts its session down when it goes
    assert calls(log)[-2:] == ["shutdown", "unload"]


def test_snapshots_from_many_threads_take_turns(log, monkeypatch):
    """Sixteen devices make each snapshot's calls long; four threads at once must still leave
    the log a run of whole snapshots."""
    from dored import _native

    monkeypatch.setenv("FAKE_NVML_TOTALS", ",".join([str(24 * GIB)] * 16))
    held = _native.open_session(nvml_library=library())
    alone = snapshot(held)
    whole = calls(log)[2:]
    assert whole[0] == "count" and len(whole) == 1 + 3 * 16
    log.write_text("")

    answers, errors = [], []

    def poll():
        try:
            for _ in range(10):
                answers.append(snapshot(held))
        except BaseException as exc:  # noqa: BLE001 - reported below, in the test's thread
            errors.append(exc)

    threads = [threading.Thread(target=poll) for _ in range(4)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(timeout=120)
    assert not errors and not any(t.is_alive() for t in threads)
    assert answers == [alone] * 40
    assert calls(log) == whole * 40
    _native.close_session(held)


@pytest.mark.parametrize(
    "token, failed",
    [
        # The card's memory query fails: its snapshot knows nothing of the card.
        ("memory:0", SNAPSHOT),
        # The count fails: no device is asked.
        ("count", ["count"]),
    ],
)
def test_a_failure_mid_session_starts_the_next_snapshot_clean(token, failed, log, monkeypatch):
    from dored import _native

    held = _native.open_session(nvml_library=library())
    good = snapshot(held)
    monkeypatch.setenv("FAKE_NVML_FAIL", token)
    bad = snapshot(held)
    monkeypatch.delenv("FAKE_NVML_FAIL")
    again = snapshot(held)
    _native.close_session(held)

    assert nvidia(good)["free_bytes"] == 18 * GIB
    assert nvidia(bad) == {"slot": NVIDIA, "total_bytes": None, "used_bytes": None,
                           "free_bytes": None}  # fmt: skip
    # The rest of the machine is read as ever, and the next snapshot answers as the first.
    assert [g for g in bad["gpus"] if g["slot"] != NVIDIA] == [
        g for g in good["gpus"] if g["slot"] != NVIDIA
    ]
    assert again == good
    assert calls(log) == [
        "load",
        "init",
        *SNAPSHOT,
        *failed,
        # The failed session is shut down and the library reloaded before the next one.
        "shutdown",
        "unload",
        "load",
        "init",
        *SNAPSHOT,
        "shutdown",
        "unload",
    ]


def test_a_failed_init_is_tried_again_without_a_reload(log, monkeypatch):
    from dored import _native

    held = _native.open_session(nvml_library=library())
    monkeypatch.setenv("FAKE_NVML_FAIL", "init")
    bad = snapshot(held)
    monkeypatch.delenv("FAKE_NVML_FAIL")
    good = snapshot(held)
    _native.close_session(held)
    assert nvidia(bad)["total_bytes"] is None
    assert nvidia(good)["free_bytes"] == 18 * GIB
    assert calls(log) == ["load", "init", "init", *SNAPSHOT, "shutdown", "unload"]


# A parent with a session forks twice: one child snapshots through the inherited session, one
# only closes it. Each child logs to a file of its own.
FORK_CODE = textwrap.dedent(
    """
    import json, os, sys
    from dored import _native
    library, root, child_log = sys.argv[1:4]

    def snapshot():
        return _native.probe(available=True, root=root, session=held)[2]

    held = _native.open_session(nvml_library=library)
    first = snapshot()
    children = {}
    for mode in ("snapshots", "close"):
        read, write = os.pipe()
        pid = os.fork()
        if pid == 0:
            code = 1
            try:
                os.close(read)
                os.environ["FAKE_NVML_LOG"] = f"{child_log}.{mode}"
                answers = [snapshot() for _ in range(2)] if mode == "snapshots" else []
                _native.close_session(held)
                os.write(write, json.dumps(answers).encode())
                code = 0
            finally:
                os._exit(code)
        os.close(write)
        with os.fdopen(read) as got:
            answers = json.loads(got.read() or "null")
        status = os.waitpid(pid, 0)[1]
        children[mode] = {"answers": answers, "status": status}
    after = snapshot()
    _native.close_session(held)
    print(json.dumps({"first": first, "after": after, "children": children}))
    """
)


def test_a_forked_child_opens_its_own_and_never_shuts_the_parents(log, tmp_path):
    import subprocess

    child_log = tmp_path / "child.log"
    env = {**os.environ, "PYTHONPATH": os.pathsep.join(p for p in sys.path if p)}
    done = subprocess.run(
        [sys.executable, "-c", FORK_CODE, library(), str(MACHINE), str(child_log)],
        capture_output=True,
        text=True,
        timeout=120,
        env=env,
    )
    assert done.returncode == 0, done.stderr
    got = json.loads(done.stdout)
    snapshots, closed = got["children"]["snapshots"], got["children"]["close"]
    assert snapshots["status"] == closed["status"] == 0
    # The child's snapshots answer as the parent's, through a session of its own: its own init
    # and its own shutdown (the library is already mapped in the child, so it need not load).
    assert snapshots["answers"] == [got["first"]] * 2 == [got["after"]] * 2
    child = calls(tmp_path / "child.log.snapshots")
    assert [c for c in child if c not in ("load", "unload")] == [
        "init",
        *SNAPSHOT * 2,
        "shutdown",
    ]
    # A child that only closes the inherited session calls nothing of the parent's.
    assert calls(tmp_path / "child.log.close") == []
    # The parent's session was never shut down: its later snapshot needs no new init.
    assert calls(log) == ["load", "init", *SNAPSHOT * 2, "shutdown", "unload"]


# The package's session on a machine with an NVIDIA card: the three-vendors folder over /sys, the
# fake library found by the loader as the real one would be.
PACKAGE_CODE = textwrap.dedent(
    """
    import json, os, sys
    import dored

    session = dored.session()
    held = [session.available_memory().to_dict() for _ in range(3)]
    alone = dored.available_memory().to_dict()
    pid = os.fork()
    if pid == 0:
        os.environ["FAKE_NVML_LOG"] = os.environ["CHILD_LOG"]
        sys.exit(0)  # the child's exit runs the session's finalizer: it must leave it alone
    child = os.waitpid(pid, 0)[1]
    more = session.available_memory().to_dict()
    with session:
        pass
    closed = list(open(os.environ["FAKE_NVML_LOG"]).read().split("\\n"))
    reopened = session.available_memory().to_dict()  # opens anew; shut down at exit
    print(json.dumps({"held": held, "alone": alone, "more": more, "reopened": reopened,
                      "child": child, "closed": closed}))
    """
)


def test_the_package_session_on_a_machine_with_a_card(tmp_path):
    log, child_log = tmp_path / "nvml.log", tmp_path / "child.log"
    env = {
        "LD_LIBRARY_PATH": str(fake_nvml_dir()),
        **nvml_answers("three-vendors"),
        "FAKE_NVML_LOG": str(log),
        "CHILD_LOG": str(child_log),
    }
    done = run_isolated(PACKAGE_CODE, machine_mounts("three-vendors"), env)
    assert done.returncode == 0, done.stderr
    got = json.loads(done.stdout)
    assert got["child"] == 0
    assert got["held"] == [got["alone"]] * 3
    assert got["more"] == got["reopened"] == got["alone"]
    card = next(g for g in got["alone"]["gpus"] if g["slot"] == NVIDIA)
    assert (card["total_bytes"], card["free_bytes"]) == (24 * GIB, 18 * GIB)
    # Three snapshots, one load and init; the one-shot call beside it has its own init and
    # shutdown (the library already loaded); the child's exit calls nothing; the `with` block's
    # end shuts the session down; the program's end shuts the reopened one.
    assert [c for c in got["closed"] if c] == [
        "load",
        "init",
        *SNAPSHOT * 3,
        "init",
        *SNAPSHOT,
        "shutdown",
        *SNAPSHOT,
        "shutdown",
        "unload",
    ]
    assert calls(log)[len(got["closed"]) - 1 :] == [
        "load",
        "init",
        *SNAPSHOT,
        "shutdown",
        "unload",
    ]
    # The child called nothing; its exit only ran the library's destructor, as every exit does.
    assert [c for c in calls(child_log) if c != "unload"] == []

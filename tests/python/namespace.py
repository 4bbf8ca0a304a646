"""Runs Python code in a private mount namespace with fixture trees bound over system paths."""

import functools
import json
import os
import shlex
import subprocess
import sys

import pytest


@functools.cache
def namespaces_refused():
    """Why private mount namespaces cannot be used here, or None when they can."""
    try:
        probe = subprocess.run(
            ["unshare", "-m", "sh", "-c", "mount -t tmpfs none /mnt"],
            capture_output=True,
            text=True,
            timeout=30,
        )
    except (OSError, subprocess.TimeoutExpired) as exc:
        return str(exc)
    if probe.returncode != 0:
        return probe.stderr.strip() or "unshare -m refused"
    return None


def run_isolated(code, mounts=(), env=None, python=None):
    """Runs `code` under this interpreter (or `python`, an (interpreter, environment) pair)
    after the mounts, each ("bind", src, dst), ("tmpfs", dst), ("tmpfs-size", size, dst),
    ("remount-ro", dst) or ("mkdir", dst), have been made in a private mount namespace.
    Returns the completed process; skips the test where namespaces are refused."""
    executable, python_env = python or (sys.executable, {})
    return _run_in_namespace(
        f'exec {shlex.quote(executable)} -c "$DORED_CODE"',
        mounts,
        env,
        {"DORED_CODE": code, **python_env},
    )


def run_isolated_argv(argv, mounts=(), env=None, text=True, prefix=()):
    """Like run_isolated, but runs this interpreter with the arguments `argv`
    (e.g. ["-m", "dored", "--json"]), under the command `prefix` if any (["strace", ...]); with
    text=False, the output stays bytes."""
    command = " ".join(shlex.quote(str(word)) for word in [*prefix, sys.executable, *argv])
    return _run_in_namespace(f"exec {command}", mounts, env, {}, text)


def _run_in_namespace(command, mounts, env, fixed_env, text=True):
    reason = namespaces_refused()
    if reason:
        pytest.skip(f"private mount namespace refused: {reason}")
    steps = []
    for mount in mounts:
        kind, *paths = mount
        quoted = [shlex.quote(str(p)) for p in paths]
        if kind == "bind":
            steps.append(f"mount --bind {quoted[0]} {quoted[1]}")
        elif kind == "tmpfs":
            steps.append(f"mount -t tmpfs none {quoted[0]}")
        elif kind == "tmpfs-size":
            steps.append(f"mount -t tmpfs -o size={quoted[0]} none {quoted[1]}")
        elif kind == "remount-ro":
            steps.append(f"mount -o remount,bind,ro {quoted[0]}")
        elif kind == "mkdir":
            steps.append(f"mkdir -p {quoted[0]}")
        else:
            raise ValueError(kind)
    steps.append(command)
    full_env = dict(os.environ)
    full_env["PYTHONPATH"] = os.pathsep.join(p for p in sys.path if p)
    full_env.update(env or {})
    full_env.update(fixed_env)
    return subprocess.run(
        ["unshare", "-m", "sh", "-ec", " && ".join(steps)],
        capture_output=True,
        text=text,
        env=full_env,
        timeout=120,
    )


PROBE_CODE = """
import json, _dored
print(json.dumps({"facts": _dored.detect_hw_facts(), "dored": list(_dored.detect_dored()),
                  "word": _dored.detect_dored_word()}))
"""


def probe_isolated(mounts=(), env=None):
    """Facts, (caste, reason) and word from _dored in a namespace with the given mounts (in
    the reference interpreter where _dored does not load in this one)."""
    from conftest import reference_python

    done = run_isolated(PROBE_CODE, mounts, env, reference_python())
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout)

"""Helpers for the tests that run real schedulers: free loopback ports, and stopping a daemon
started by the test by its pid alone."""

import os
import signal
import socket
import time


def free_ports(count):
    """Ports that nothing listens on now, on loopback, all different."""
    sockets = [socket.socket() for _ in range(count)]
    try:
        for s in sockets:
            s.bind(("127.0.0.1", 0))
        return [s.getsockname()[1] for s in sockets]
    finally:
        for s in sockets:
            s.close()


def wait_for_port(port, process, seconds):
    """True once something accepts on the port; False if `process` ends first or time runs out."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline and process.poll() is None:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return True
        except OSError:
            time.sleep(0.2)
    return False


def stop(process, group=False, seconds=60):
    """SIGTERM to the process we started, then wait until it is gone, and with `group` its
    whole process group too (a daemon that starts helpers of its own and stops them itself).
    SIGKILL, to the group with `group`, only if that does not happen in time."""
    pid = process.pid
    for sig in (signal.SIGTERM, signal.SIGKILL):
        try:
            if group and sig == signal.SIGKILL:
                os.killpg(pid, sig)
            else:
                os.kill(pid, sig)
        except ProcessLookupError:
            pass
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            process.poll()  # reaps our child, so that /proc/PID goes
            if not _alive(pid, group):
                return sig
            time.sleep(0.1)
    raise AssertionError(f"process {pid} did not end")


def _alive(pid, group):
    if group:
        try:
            os.killpg(pid, 0)
        except ProcessLookupError:
            return False
        return True
    return os.path.exists(f"/proc/{pid}")

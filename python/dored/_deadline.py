"""A probe bounded in time: a driver whose NVIDIA management library never answers must not
hang a fleet agent that a timer starts again and again."""

TYPE_CHECKING = False
if TYPE_CHECKING:
    from collections.abc import Callable
    from typing import TypeVar

    _T = TypeVar("_T")


class ProbeTimeout(Exception):
    """The probe did not finish in time; the message names what did not answer."""


def probe_within(seconds: float, probe: "Callable[[], _T]") -> "_T":
    """probe()'s answer (a native detect() or detect_with_inventory()), or ProbeTimeout after
    `seconds`.

    The probe runs in a daemon thread, without the interpreter lock, so this thread can give
    up on it. A stuck probe cannot be stopped, only left behind: the caller should end the
    process (os._exit) rather than wait for it at exit.
    """
    import threading

    result: list[_T] = []
    failure: list[BaseException] = []

    def run() -> None:
        try:
            result.append(probe())
        except BaseException as exc:  # handed to the waiting thread
            failure.append(exc)

    worker = threading.Thread(target=run, name="dored-probe", daemon=True)
    worker.start()
    worker.join(seconds)
    if worker.is_alive():
        raise ProbeTimeout(f"no answer within {seconds:g} s from {_stuck_in()}")
    if failure:
        raise failure[0]
    return result[0]


def _stuck_in() -> str:
    # The probe loads the NVIDIA library only for its query and unloads it after, so while
    # it is mapped the probe is waiting on it; the files the probe reads never block.
    try:
        with open("/proc/self/maps", encoding="utf-8", errors="replace") as maps:
            for line in maps:
                path = line.split(maxsplit=5)[5:]
                if path and "/libnvidia-ml" in path[0]:
                    return f"the NVIDIA management library ({path[0].strip()})"
    except OSError:
        pass
    return "the probe of this machine"

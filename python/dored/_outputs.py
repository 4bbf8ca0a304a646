"""Where the command's text goes: standard output, or a file that readers never see
half-written. A failure is one line on standard error and a status, never a traceback."""

import os
import stat
import sys

EXIT_OK, EXIT_FAILURE = 0, 1


def fail(message: str, status: int) -> int:
    """One line on standard error; returns `status`."""
    text = " ".join(message.split("\n"))
    try:
        print(f"dored: {text}", file=sys.stderr)
    except (OSError, AttributeError, ValueError):
        pass
    return status


def write_stdout(text: str, for_people: bool) -> int:
    """Writes `text` to standard output; returns the exit status.

    Text for people goes out in the output's own encoding, with what it cannot encode
    replaced. Everything else is for programs, which read UTF-8 whatever the locale.
    """
    stream = sys.stdout
    if stream is None:
        return fail("cannot write output: standard output is closed", EXIT_FAILURE)
    try:
        buffer = getattr(stream, "buffer", None)
        if buffer is None:  # a text stream without bytes beneath (a test's io.StringIO)
            stream.write(text)
            stream.flush()
        else:
            encoding = (stream.encoding or "utf-8") if for_people else "utf-8"
            stream.flush()
            buffer.write(text.encode(encoding, "replace"))
            buffer.flush()
    except BrokenPipeError:
        # The reader has gone, as with `| head -0`: end quietly, the way C tools do.
        import signal

        _silence_stdout()
        signal.signal(signal.SIGPIPE, signal.SIG_DFL)
        os.kill(os.getpid(), signal.SIGPIPE)
        return EXIT_FAILURE  # not reached where SIGPIPE ends the process
    except (OSError, ValueError) as exc:  # ValueError: a closed file object
        _silence_stdout()
        reason = getattr(exc, "strerror", None) or str(exc)
        return fail(f"cannot write output: {reason}", EXIT_FAILURE)
    return EXIT_OK


def _silence_stdout() -> None:
    # Unwritten output would fail again when the interpreter flushes at exit.
    try:
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, sys.stdout.fileno())
        os.close(devnull)
    except (OSError, ValueError, AttributeError):
        pass


def write_file(path: str, text: str) -> int:
    """write_atomically, as the command reports it; returns the exit status."""
    try:
        write_atomically(path, text)
    except OSError as exc:
        return fail(f"cannot write {path}: {exc.strerror or exc}", EXIT_FAILURE)
    return EXIT_OK


# What a path is when it is not a regular file, by its lstat mode.
_NOT_FILES = (
    (stat.S_ISLNK, "a symbolic link"),
    (stat.S_ISDIR, "a directory"),
    (stat.S_ISFIFO, "a FIFO"),
    (stat.S_ISSOCK, "a socket"),
    (stat.S_ISCHR, "a character device"),
    (stat.S_ISBLK, "a block device"),
)


def write_atomically(path: str, text: str) -> None:
    """Replace `path` with `text` (UTF-8) in one step: a collector that reads it at any moment
    sees the old file or the new one. Raises OSError with the old file left as it was.

    Only a regular file is replaced. Anything else at the path (a FIFO, a device, a socket, a
    folder, a symbolic link, such as /dev/stdout) is refused and left alone: a rename would put
    a file in its place, and following a link would let whoever can write the folder point the
    write elsewhere. The temporary file is a dot-file in the same folder (a rename cannot cross
    file systems), which node-feature-discovery and node_exporter's textfile collector both
    skip; it is removed on every failure, and on SIGTERM, SIGHUP or SIGINT meanwhile.
    """
    _refuse_what_is_not_a_file(path)
    folder, name = os.path.split(path)
    with signals_raise():
        fd, temporary = _create_beside(folder or ".", name)
        try:
            with os.fdopen(fd, "w", encoding="utf-8", errors="replace") as file:
                file.write(text)
                file.flush()
                os.fchmod(file.fileno(), _mode(path))
                os.fsync(file.fileno())
            os.replace(temporary, path)
        except BaseException:
            try:
                os.unlink(temporary)
            except OSError:
                pass
            raise


def _create_beside(folder: str, name: str) -> "tuple[int, str]":
    # What tempfile.mkstemp does, without the modules it brings (shutil, random, re): saves
    # 42 ms of `dored --output`'s cold start (20 ms of CPU time) against it
    # (bench/stdlib_bench.py, 2026-12-18).
    for _ in range(100):
        temporary = os.path.join(folder, f".{name}.{os.urandom(6).hex()}.tmp")
        try:
            return os.open(
                temporary, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_CLOEXEC, 0o600
            ), temporary
        except FileExistsError:
            continue
    raise FileExistsError(f"no free temporary name beside {name} in {folder}")


def _refuse_what_is_not_a_file(path: str) -> None:
    try:
        mode = os.lstat(path).st_mode
    except OSError:
        return  # nothing there (or nothing to see): creating it reports what is wrong
    kind = next((what for test, what in _NOT_FILES if test(mode)), None)
    if kind is not None:
        raise OSError(None, f"{kind}, not a regular file")


def _mode(path: str) -> int:
    # The mode the file has, or the one a plain open() would give it: the temporary file's
    # 0600 would hide the file from a collector that runs as another user.
    try:
        return os.stat(path).st_mode & 0o7777
    except OSError:
        umask = os.umask(0o022)
        os.umask(umask)
        return 0o666 & ~umask


class _Signalled(BaseException):
    """A fatal signal arrived while the temporary file existed."""


class signals_raise:
    """While active, SIGTERM, SIGHUP and SIGINT raise _Signalled, so that the temporary file
    is removed; on the way out the process then ends by the same signal, as it would have."""

    def __enter__(self) -> None:
        import signal

        self.caught = 0

        def handler(signum: int, _frame: object) -> None:
            self.caught = signum
            raise _Signalled

        try:
            self.previous = [
                (signum, signal.signal(signum, handler))
                for signum in (signal.SIGTERM, signal.SIGHUP, signal.SIGINT)
            ]
        except ValueError:  # not the main thread, where signals stay as they are
            self.previous = []

    def __exit__(self, kind: object, exc: object, traceback: object) -> None:
        import signal

        for signum, previous in self.previous:
            signal.signal(signum, previous)
        if self.caught:
            signal.signal(self.caught, signal.SIG_DFL)
            os.kill(os.getpid(), self.caught)

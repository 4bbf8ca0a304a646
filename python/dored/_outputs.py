"""Output files that readers never see half-written: a temporary file, then a rename."""

import os


def write_atomically(path: str, text: str) -> None:
    """Replace `path` with `text` in one step: a collector that reads it at any moment sees
    the old file or the new one. Raises OSError with the old file left as it was.

    The temporary file is a dot-file in the same folder (a rename cannot cross file systems),
    which node-feature-discovery and node_exporter's textfile collector both skip.
    """
    import tempfile

    folder, name = os.path.split(path)
    fd, temporary = tempfile.mkstemp(prefix=f".{name}.", suffix=".tmp", dir=folder or ".")
    try:
        with os.fdopen(fd, "w", encoding="utf-8") as file:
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


def _mode(path: str) -> int:
    # The mode the file has, or the one a plain open() would give it: mkstemp's 0600 would
    # hide the file from a collector that runs as another user.
    try:
        return os.stat(path).st_mode & 0o7777
    except OSError:
        umask = os.umask(0o022)
        os.umask(umask)
        return 0o666 & ~umask

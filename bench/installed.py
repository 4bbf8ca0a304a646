"""The `dored` command as an installed package runs it, for the cold-start benchmarks."""

import atexit
import os
import shutil
import sys
import tempfile


def command():
    """(the launcher pip writes for the `dored` console script, the environment to run it in).

    The environment carries this process's module path, and lets bytecode be written: an
    installed package starts from its bytecode (pip compiles it), and a CI setting that keeps
    it from being written would time the compiler instead."""
    folder = tempfile.mkdtemp(prefix="dored-bench-")
    # Every benchmark run would otherwise leave its launcher in the temporary folder.
    atexit.register(shutil.rmtree, folder, ignore_errors=True)
    launcher = os.path.join(folder, "dored")
    with open(launcher, "w") as out:
        out.write(
            f"#!{sys.executable}\nimport sys\nfrom dored.cli import main\n"
            "if __name__ == '__main__':\n    sys.exit(main())\n"
        )
    os.chmod(launcher, 0o755)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    env.pop("PYTHONDONTWRITEBYTECODE", None)
    return launcher, env

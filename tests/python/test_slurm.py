"""A real one-node Slurm cluster (Debian's slurmctld and slurmd, with munge) whose node has the
features `dored --slurm` printed: a job that asks for this machine's class runs, one that asks
for a class above is refused. Everything lives in a private folder with its own munge key and
socket; SLURM_CONF is set for every command, or the clients would look the controller up in
DNS. The daemons are stopped by their pids."""

import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time

import pytest

from engines import free_ports, stop, wait_for_port
from test_cli import run_cli

DAEMONS = ("munged", "mungekey", "slurmctld", "slurmd", "sbatch", "scontrol")


def find(name):
    for folder in ("/usr/sbin", "/usr/bin"):
        if os.access(f"{folder}/{name}", os.X_OK):
            return f"{folder}/{name}"
    return shutil.which(name)


@pytest.fixture
def cluster_folder():
    missing = [name for name in DAEMONS if find(name) is None]
    if missing:
        pytest.skip(f"not installed: {', '.join(missing)} (tools/setup-engines.sh installs them)")
    if os.geteuid() != 0:
        pytest.skip("the one-node cluster runs its daemons as root")
    # munged checks that its key and socket folders are private; short paths for the socket.
    folder = tempfile.mkdtemp(prefix="dored-slurm-")
    yield folder
    shutil.rmtree(folder, ignore_errors=True)


def slurm_conf(folder, features, ports):
    return f"""\
ClusterName=dored
SlurmctldHost=localhost
SlurmctldPort={ports[0]}
SlurmdPort={ports[1]}
AuthType=auth/munge
CredType=cred/munge
AuthInfo=socket={folder}/munge.socket
SlurmUser=root
SlurmdUser=root
StateSaveLocation={folder}/state
SlurmdSpoolDir={folder}/spool
SlurmctldPidFile={folder}/slurmctld.pid
SlurmdPidFile={folder}/slurmd.pid
SlurmctldLogFile={folder}/slurmctld.log
SlurmdLogFile={folder}/slurmd.log
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
JobAcctGatherType=jobacct_gather/none
AccountingStorageType=accounting_storage/none
MpiDefault=none
SchedulerType=sched/builtin
MailProg=/bin/true
ReturnToService=2
NodeName=dored-node NodeHostname={socket.gethostname()} NodeAddr=127.0.0.1 CPUs=1 {features}
PartitionName=all Nodes=dored-node Default=YES MaxTime=INFINITE State=UP
"""


def test_jobs_land_where_the_features_say(cluster_folder, tmp_path):
    started = time.monotonic()
    folder = cluster_folder
    printed = run_cli("--slurm")
    assert printed.returncode == 0, printed.stderr
    features = printed.stdout.strip()
    this_class = features.removeprefix("Features=").split(",")[0]
    castes = ["mini", "user", "developer", "workstation", "rig"]
    rank = castes.index(this_class.removeprefix("dored_"))

    for sub in ("state", "spool"):
        os.mkdir(f"{folder}/{sub}")
    conf = f"{folder}/slurm.conf"
    with open(conf, "w") as file:
        file.write(slurm_conf(folder, features, free_ports(2)))
    env = {**os.environ, "SLURM_CONF": conf}
    key = f"{folder}/munge.key"
    subprocess.run([find("mungekey"), "-c", "-k", key], check=True, env=env, timeout=60)

    daemons = []

    def start(argv, ready):
        log = open(f"{folder}/{os.path.basename(argv[0])}.out", "w")
        daemon = subprocess.Popen(argv, stdout=log, stderr=subprocess.STDOUT, env=env)
        log.close()
        daemons.append(daemon)
        deadline = time.monotonic() + 60
        while not ready() and daemon.poll() is None and time.monotonic() < deadline:
            time.sleep(0.1)
        assert daemon.poll() is None, open(log.name).read()

    def scontrol(*args):
        return subprocess.run(
            [find("scontrol"), *args], capture_output=True, text=True, env=env, timeout=60
        )

    try:
        start(
            [
                find("munged"),
                "--foreground",
                "--force",  # runs as root, in a folder of its own
                f"--key-file={key}",
                f"--socket={folder}/munge.socket",
                f"--pid-file={folder}/munged.pid",
                f"--log-file={folder}/munged.log",
                f"--seed-file={folder}/munged.seed",
            ],
            lambda: os.path.exists(f"{folder}/munge.socket"),
        )
        start([find("slurmctld"), "-D", "-i"], lambda: scontrol("ping").returncode == 0)
        start(
            [find("slurmd"), "-D", "-N", "dored-node"],
            lambda: "State=IDLE" in scontrol("show", "node", "dored-node").stdout,
        )
        shown = scontrol("show", "node", "dored-node").stdout
        available = next(w for w in shown.split() if w.startswith("AvailableFeatures="))
        assert available == "Available" + features

        def sbatch(constraint, *args):
            return subprocess.run(
                [
                    find("sbatch"),
                    f"--constraint={constraint}",
                    f"--chdir={folder}",
                    *args,
                    "--output",
                    f"{folder}/job-%j.out",
                    "--wrap",
                    "echo ran on $SLURMD_NODENAME",
                ],
                capture_output=True,
                text=True,
                env=env,
                timeout=180,
            )

        # This machine's class, and "this class or better", run to completion (--wait).
        for constraint in (this_class, f"dored_ge_{castes[rank]}"):
            done = sbatch(constraint, "--wait")
            assert done.returncode == 0, done.stdout + done.stderr
            job = done.stdout.split()[-1]
            assert open(f"{folder}/job-{job}.out").read() == "ran on dored-node\n"
        # A class above is refused at submission.
        for above in castes[rank + 1 :]:
            for constraint in (f"dored_{above}", f"dored_ge_{above}"):
                done = sbatch(constraint)
                assert done.returncode != 0
                assert "Invalid feature specification" in done.stderr, done.stderr
    finally:
        for daemon in reversed(daemons):
            stop(daemon)
    print(f"\nscontrol show node: {available}", file=sys.stderr)
    print(f"Slurm test: {time.monotonic() - started:.1f} s", file=sys.stderr)

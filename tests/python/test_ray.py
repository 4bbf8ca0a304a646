"""A real Ray head node started the way users start one, with the labels file `dored
--ray-labels` wrote: tasks that select this machine's class run on it, tasks that ask for a
higher class wait. Everything stays on loopback; the node is ended by its pid (never
`ray stop`, which would stop every Ray process on the machine)."""

import json
import os
import pathlib
import secrets
import shutil
import signal
import subprocess
import sys
import tempfile
import textwrap
import time

import dored
import pytest

from conftest import run_cli
from engines import free_ports, stop, wait_for_port

P = "feature.node.kubernetes.io/dored-"

DRIVER = textwrap.dedent("""
    import json, sys, ray

    address, rank, gpus = sys.argv[1], int(sys.argv[2]), sys.argv[3]
    castes = ["Mini", "User", "Developer", "Workstation", "Rig"]
    P = "feature.node.kubernetes.io/dored-"
    ray.init(address=address, log_to_driver=False)

    def on(selector):
        return ray.remote(num_cpus=1, label_selector=selector)(
            lambda: ray.get_runtime_context().get_node_labels())

    def ranks(first):
        return "in(" + ",".join(str(r) for r in range(first, 5)) + ")"

    out = {"nodes": [node["Labels"] for node in ray.nodes()]}
    out["this class"] = ray.get(on({P + "caste": castes[rank]}).remote(), timeout=120)
    out["this rank or better"] = ray.get(on({P + "rank": ranks(rank)}).remote(), timeout=120)
    if gpus:
        out["this many GPUs"] = ray.get(on({P + "gpus": gpus}).remote(), timeout=120)
    out["pending"] = {}
    if rank < 4:
        for name, selector in [("class above", {P + "caste": castes[rank + 1]}),
                               ("ranks above", {P + "rank": ranks(rank + 1)})]:
            ref = on(selector).remote()
            ready, unready = ray.wait([ref], timeout=3)
            out["pending"][name] = len(unready) == 1 and not ready
            ray.cancel(ref)
    print(json.dumps(out))
""")


@pytest.fixture
def ray_python():
    python = os.environ.get("DORED_RAY_PYTHON")
    if not python:
        pytest.skip("DORED_RAY_PYTHON is unset: tools/setup-engines.sh installs Ray")
    return pathlib.Path(python)


def test_tasks_land_where_the_labels_say(ray_python, tmp_path):
    started = time.monotonic()
    labels_file = tmp_path / "labels.json"
    wrote = run_cli("--ray-labels", "--output", str(labels_file))
    assert wrote.returncode == 0, wrote.stderr
    expected = json.loads(labels_file.read_text())
    assert expected == dored.labels()
    rank = int(expected[P + "rank"])

    gcs, *ports = free_ports(14)
    env = {
        **os.environ,
        "RAY_ENABLE_WINDOWS_OR_OSX_CLUSTER": "0",
        "RAY_USAGE_STATS_ENABLED": "0",
        # Ray turns token authentication on by default; the node and the driver share one.
        "RAY_AUTH_TOKEN": secrets.token_hex(32),
    }
    env.pop("PYTHONPATH", None)
    # Ray's socket paths must stay short, so not under pytest's deep tmp_path.
    temp_dir = tempfile.mkdtemp(prefix="dored-ray-")
    log = open(tmp_path / "ray-start.log", "w")
    # Every port is chosen, so that two runs on one machine (or another Ray) do not collide.
    head = subprocess.Popen(
        [
            ray_python.parent / "ray",
            "start",
            "--head",
            "--block",
            "--labels-file",
            labels_file,
            "--node-ip-address",
            "127.0.0.1",
            "--port",
            str(gcs),
            "--disable-usage-stats",
            "--include-dashboard=false",
            "--object-store-memory",
            str(100 * 1000 * 1000),
            "--num-cpus",
            "2",
            "--temp-dir",
            temp_dir,
            "--dashboard-agent-listen-port",
            str(ports[0]),
            "--dashboard-agent-grpc-port",
            str(ports[1]),
            "--metrics-export-port",
            str(ports[2]),
            "--runtime-env-agent-port",
            str(ports[3]),
            "--node-manager-port",
            str(ports[4]),
            "--object-manager-port",
            str(ports[5]),
            "--worker-port-list",
            ",".join(map(str, ports[6:])),
        ],
        stdout=log,
        stderr=subprocess.STDOUT,
        env=env,
        start_new_session=True,
    )
    phases = []
    try:
        assert wait_for_port(gcs, head, 120), (tmp_path / "ray-start.log").read_text()
        phases.append(("node up", time.monotonic()))
        done = subprocess.run(
            [ray_python, "-c", DRIVER, f"127.0.0.1:{gcs}", str(rank), expected.get(P + "gpus", "")],
            capture_output=True,
            text=True,
            env=env,
            timeout=300,
        )
        assert done.returncode == 0, done.stderr[-4000:]
        got = json.loads(done.stdout)
        phases.append(("tasks", time.monotonic()))
    finally:
        stopped_by = stop(head, group=True)
        phases.append(("node gone", time.monotonic()))
        log.close()
        shutil.rmtree(temp_dir, ignore_errors=True)

    # The node stops the processes it started itself, all of them, on the one signal.
    assert stopped_by == signal.SIGTERM
    # Ray adds its own ray.io/ labels; ours arrive as written.
    [node] = got["nodes"]
    ours = {k: v for k, v in node.items() if not k.startswith("ray.io/")}
    assert ours == expected
    cases = ["this class", "this rank or better"]
    cases += ["this many GPUs"] if P + "gpus" in expected else []
    for case in cases:
        assert {k: v for k, v in got[case].items() if k in expected} == expected, case
    if rank < 4:
        assert got["pending"] == {"class above": True, "ranks above": True}
    print(f"\nray.nodes() labels: {json.dumps(node, sort_keys=True)}", file=sys.stderr)
    steps = ", ".join(f"{name} {at - started:.1f} s" for name, at in phases)
    print(f"Ray test: {steps}", file=sys.stderr)

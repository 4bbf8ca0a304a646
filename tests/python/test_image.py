"""The container image of tools/image.sh run for real, and the Kubernetes manifests that run it
(deploy/ and the README's), checked offline.

runc runs the unpacked image as a kubelet runs deploy/'s DaemonSets: the pod spec's command,
read-only root, capabilities, memory and CPU limits and host folders, with /proc and /sys mounted
read-only as in any container; what it answers is compared with this machine's own answer, asked
at run time. skopeo reads the archive, podman loads and runs it (runc, cgroupfs, no network, a
storage of its own). kubernetes-validate, in a venv of its own, checks every manifest strictly
against the oldest and the newest Kubernetes it knows.

Outside CI these tests skip where root or a tool is missing; under CI=true they fail instead."""

import contextlib
import datetime
import itertools
import json
import os
import pathlib
import re
import shutil
import subprocess
import tempfile
import time

import pytest

import dored
from conftest import TESTS, run_cli
from distribution import PYPROJECT, VERSION, typed

REPO = TESTS.parent
DEPLOY = REPO / "deploy"
README = REPO / "README.md"
IMAGE_NAME = f"dored:{VERSION}"
BUILD_TIMEOUT = 900
# How soon a DaemonSet's pod must be gone after TERM; PID 1 that ignores it waits out the grace
# period (30 s by default) and its sleep (an hour).
STOP_SECONDS = 2


def need(ok, reason):
    """Skips without `ok`, outside CI; under CI=true a missing piece fails the test."""
    if ok:
        return
    if os.environ.get("CI") == "true":
        pytest.fail(f"{reason} (CI=true: the image tests must run)")
    pytest.skip(reason)


def need_tools(*names):
    need(os.geteuid() == 0, "needs root: runc, mounts and cgroups")
    for name in names:
        need(shutil.which(name), f"{name} is not installed (tools/common.sh installs it)")


def run(argv, timeout=120, **kwargs):
    done = subprocess.run(
        [str(a) for a in argv], capture_output=True, text=True, timeout=timeout, **kwargs
    )
    assert done.returncode == 0, f"{argv}\n{done.stdout}\n{done.stderr}"
    return done


@contextlib.contextmanager
def scratch(prefix):
    """A temporary folder, removed afterwards (the image and its root filesystem are large)."""
    folder = pathlib.Path(tempfile.mkdtemp(prefix=prefix))
    try:
        yield folder
    finally:
        shutil.rmtree(folder, ignore_errors=True)


# ------------------------------------------------------------------ the manifests

# Runs in the kubernetes-validate venv: reads [{"name", "text"}] (YAML texts), writes every
# document with its errors against the oldest and the newest Kubernetes. A document without a
# kind is a fragment of a pod (`spec: {affinity: ...}`) and is checked inside a Pod.
VALIDATE = r"""
import json, sys
import yaml
from kubernetes_validate import utils

versions = utils.all_versions()
checked = [versions[0], versions[-1]]
documents = []
for source in json.load(sys.stdin):
    for document in yaml.safe_load_all(source["text"]):
        if document is None:
            continue
        resource = document
        if "kind" not in document:
            # Anything beside the spec stays at the Pod's top, where it is an error.
            spec = {"containers": [{"name": "fragment", "image": "fragment"}],
                    **document.get("spec", {})}
            resource = {"apiVersion": "v1", "kind": "Pod", "metadata": {"name": "fragment"},
                        **document, "spec": spec}
        errors = {}
        for version in checked:
            try:
                utils.validate(resource, version, strict=True)
            except utils.ValidationError as e:
                errors[version] = "%s: %s" % (".".join(map(str, e.path)), e.message)
            except (utils.SchemaNotFoundError, utils.InvalidSchemaError) as e:
                errors[version] = e.message
        documents.append({"source": source["name"], "document": document,
                          "kind": resource["kind"], "errors": errors})
json.dump({"versions": checked, "documents": documents}, sys.stdout)
"""


@pytest.fixture(scope="session")
def kube_validate():
    """Validates YAML texts: {name: text} -> the VALIDATE script's answer."""
    need(os.environ.get("DORED_PYTHON"), "DORED_PYTHON not set: run under tools/test.sh")
    venv = run(
        ["bash", "-c", 'source "$1/tools/common.sh" && tool_venv kubernetes-validate', "-", REPO],
        timeout=600,
    ).stdout.strip()

    def validate(texts):
        sources = [{"name": name, "text": text} for name, text in texts.items()]
        done = run([f"{venv}/bin/python", "-c", VALIDATE], input=json.dumps(sources))
        return json.loads(done.stdout)

    return validate


def readme_yaml():
    """The README's YAML blocks, each named by its first line's number."""
    text = README.read_text()
    return {
        f"README.md:{text.count(chr(10), 0, m.start()) + 1}": m.group(1)
        for m in re.finditer(r"^```yaml\n(.*?)^```", text, re.M | re.S)
    }


@pytest.fixture(scope="session")
def manifests(kube_validate):
    texts = {f"deploy/{p.name}": p.read_text() for p in sorted(DEPLOY.glob("*.yaml"))}
    return kube_validate({**texts, **readme_yaml()})


def daemonset(manifests, name):
    """The DaemonSet of deploy/NAME: (its one container, its volumes by name)."""
    [document] = [
        d["document"]
        for d in manifests["documents"]
        if d["source"] == f"deploy/{name}" and d["kind"] == "DaemonSet"
    ]
    pod = document["spec"]["template"]["spec"]
    [container] = pod["containers"]
    return container, {v["name"]: v for v in pod["volumes"]}


def test_every_manifest_validates_strictly(manifests):
    documents = manifests["documents"]
    failures = [(d["source"], d["kind"], d["errors"]) for d in documents if d["errors"]]
    assert failures == [], manifests["versions"]
    kinds = {(d["source"], d["kind"]) for d in documents}
    for name in ("node-feature-discovery.yaml", "prometheus-textfile.yaml"):
        assert {(f"deploy/{name}", "Namespace"), (f"deploy/{name}", "DaemonSet")} <= kinds
    # The README's pod affinity, inside a Pod.
    assert any(source.startswith("README.md:") and kind == "Pod" for source, kind in kinds)


def test_the_validator_refuses_what_an_api_server_would(kube_validate):
    """A misspelt field and an unknown kind are errors, not warnings (as on the command line)."""
    daemonset = (DEPLOY / "node-feature-discovery.yaml").read_text()
    misspelt = daemonset.replace("imagePullPolicy:", "imagePullPolcy:")
    unknown_kind = daemonset.replace("kind: DaemonSet", "kind: DeamonSet")
    answer = kube_validate({"misspelt": misspelt, "unknown kind": unknown_kind})
    errors = {d["source"]: d["errors"] for d in answer["documents"] if d["kind"] != "Namespace"}
    assert set(errors) == {"misspelt", "unknown kind"}
    for source, by_version in errors.items():
        assert sorted(by_version) == sorted(answer["versions"]), source
    assert all("imagePullPolcy" in message for message in errors["misspelt"].values())


def test_manifests_run_this_version_and_the_readme_points_at_them(manifests):
    images = [
        container["image"]
        for d in manifests["documents"]
        if d["source"].startswith("deploy/") and d["kind"] == "DaemonSet"
        for container in d["document"]["spec"]["template"]["spec"]["containers"]
    ]
    assert images and set(images) == {IMAGE_NAME}
    readme = README.read_text()
    for path in DEPLOY.glob("*.yaml"):
        assert f"deploy/{path.name}" in readme
    assert "bash tools/image.sh" in readme and "registry.example.com" not in readme
    # The load and publish commands name this version's archive.
    archive = f"build/image/dored-{VERSION}.oci.tar"
    for command in ("podman load -i", "ctr -n k8s.io images import", "kind load image-archive"):
        assert f"{command} {archive}" in readme, command
    assert f"skopeo copy oci-archive:{archive} docker://REGISTRY/{IMAGE_NAME}" in readme


# ------------------------------------------------------------------ the image


@pytest.fixture(scope="session")
def image():
    """The OCI archive: tools/test.sh's (DORED_IMAGE), else one built here from DORED_DIST."""
    need_tools("runc", "umoci", "mmdebstrap")
    made = os.environ.get("DORED_IMAGE")
    if made:
        yield pathlib.Path(made)
        return
    with scratch("dored-image-") as out:
        yield build_image(out)


def build_image(out):
    wheels = os.environ.get("DORED_DIST")
    need(wheels, "DORED_DIST does not name the release files (tools/test.sh sets it)")
    done = run(
        ["bash", REPO / "tools" / "image.sh", "--wheels", wheels, "--out", out],
        timeout=BUILD_TIMEOUT,
    )
    return pathlib.Path(done.stdout.splitlines()[-1])


@pytest.fixture(scope="session")
def unpacked(image):
    """The image unpacked by umoci: (its root filesystem, the runtime config umoci derives from
    the image's own: entrypoint, environment, /proc, /sys and cgroup mounts)."""
    with scratch("dored-bundle-") as folder:
        layout = folder / "layout"
        layout.mkdir()
        run(["tar", "-xf", image, "-C", layout])
        run(["umoci", "unpack", "--image", f"{layout}:{IMAGE_NAME}", folder / "bundle"])
        yield (
            folder / "bundle" / "rootfs",
            json.loads((folder / "bundle" / "config.json").read_text()),
        )


def quantity(text, units={"Ki": 1 << 10, "Mi": 1 << 20, "Gi": 1 << 30, "m": 1}):  # noqa: B006
    number, unit = re.fullmatch(r"(\d+)([A-Za-z]*)", text).groups()
    return int(number) * units[unit] if unit else int(number)


def pod_config(base, rootfs, container, volumes, host_folders, args=None):
    """The runtime config a kubelet would give this container of a pod: `base` (umoci's, from
    the image) with the container's command, security context, limits and volumes; hostPath
    volumes in `host_folders` are bound from there instead of from the host's path."""
    config = json.loads(json.dumps(base))
    process = config["process"]
    process["terminal"] = False
    process["args"] = args or container["command"] + container.get("args", [])
    process["env"] += [f"{e['name']}={e['value']}" for e in container.get("env", [])]
    security = container.get("securityContext", {})
    process["user"] = {"uid": security.get("runAsUser", 0), "gid": 0}
    kept = set(process["capabilities"]["bounding"])
    drop = {f"CAP_{c}" for c in security.get("capabilities", {}).get("drop", [])}
    kept = set() if "CAP_ALL" in drop else kept - drop
    kept |= {f"CAP_{c}" for c in security.get("capabilities", {}).get("add", [])}
    process["capabilities"] = {key: sorted(kept) for key in process["capabilities"]}
    process["noNewPrivileges"] = not security.get("allowPrivilegeEscalation", True)
    config["root"] = {"path": str(rootfs), "readonly": security.get("readOnlyRootFilesystem")}
    # The container's own /proc and the host's /sys, both read-only: dored only reads them.
    for mount in config["mounts"]:
        if mount["destination"] in ("/proc", "/sys") and "ro" not in mount.get("options", []):
            mount["options"] = [*mount.get("options", []), "ro"]
    limits = container.get("resources", {}).get("limits", {})
    resources = config["linux"].setdefault("resources", {})
    if "memory" in limits:
        resources["memory"] = {"limit": quantity(limits["memory"])}
    if "cpu" in limits:
        resources["cpu"] = {"period": 100000, "quota": quantity(limits["cpu"]) * 100}
    for mount in container.get("volumeMounts", []):
        source = host_folders.get(mount["name"]) or volumes[mount["name"]]["hostPath"]["path"]
        config["mounts"].append(
            {
                "destination": mount["mountPath"],
                "type": "bind",
                "source": str(source),
                "options": ["rbind", "ro" if mount.get("readOnly") else "rw"],
            }
        )
    return config


_ids = itertools.count()


@contextlib.contextmanager
def runc_container(config):
    """A runc container id and its bundle for `config`; deleted afterwards, with its cgroup,
    whatever state it is in."""
    cid = f"dored-test-{os.getpid()}-{next(_ids)}"
    config = {**config, "hostname": cid}
    config["linux"] = {**config["linux"], "cgroupsPath": f"/{cid}"}
    with scratch("dored-runc-") as bundle:
        (bundle / "config.json").write_text(json.dumps(config))
        try:
            yield cid, bundle
        finally:
            subprocess.run(["runc", "delete", "--force", cid], capture_output=True, timeout=60)


def runc_run(config):
    """Runs the container to its end; returns its standard output."""
    with runc_container(config) as (cid, bundle):
        return run(["runc", "run", "--bundle", bundle, cid], stdin=subprocess.DEVNULL).stdout


def writable_folders(volumes, folder):
    """A folder here for each hostPath the pod may create and write (type DirectoryOrCreate);
    the others (read-only) are the host's own."""
    made = {}
    for name, volume in volumes.items():
        if volume.get("hostPath", {}).get("type") == "DirectoryOrCreate":
            made[name] = folder / name
            made[name].mkdir()
    return made


@pytest.mark.parametrize(
    "manifest, mode",
    [("node-feature-discovery.yaml", "--nfd"), ("prometheus-textfile.yaml", "--prometheus")],
)
def test_daemonset_writes_the_hosts_answer_and_stops_at_once_on_term(
    manifests, unpacked, manifest, mode, tmp_path
):
    rootfs, base = unpacked
    container, volumes = daemonset(manifests, manifest)
    folders = writable_folders(volumes, tmp_path)
    [out] = folders.values()
    config = pod_config(base, rootfs, container, volumes, folders)
    host = run_cli(mode)
    assert host.returncode == 0, host.stderr
    with runc_container(config) as (cid, bundle):
        with open(tmp_path / "console", "w") as console:
            subprocess.run(
                ["runc", "run", "--detach", "--bundle", bundle, cid],
                stdin=subprocess.DEVNULL,
                stdout=console,
                stderr=console,
                check=True,
                timeout=60,
            )
        deadline = time.monotonic() + 60
        while not (written := [p for p in out.iterdir() if not p.name.startswith(".")]):
            assert time.monotonic() < deadline, (tmp_path / "console").read_text()
            time.sleep(0.05)
        time.sleep(0.2)  # past the loop's rename, into its sleep
        run(["runc", "kill", cid, "TERM"])
        killed = time.monotonic()
        while json.loads(run(["runc", "state", cid]).stdout)["status"] != "stopped":
            assert time.monotonic() - killed < STOP_SECONDS, "PID 1 ignored TERM"
            time.sleep(0.02)
        print(f"{manifest}: stopped {time.monotonic() - killed:.3f} s after TERM")
    [path] = written
    text = path.read_text()
    if mode == "--nfd":
        assert text == host.stdout
    else:
        # The node's series are the host's; the usable ones are the pod's own limits, the
        # memory free now is a moment's, bounded by the pod's limit, and pressure is a moment's
        # counters, the cgroup's from the pod's own cgroup.
        own = (
            'scope="usable"',
            "dored_usable_limited{",
            "dored_memory_available_bytes{",
            "dored_pressure_",
        )

        def machine(text):
            return [line for line in text.splitlines() if not any(u in line for u in own)]

        assert machine(text) == machine(host.stdout)
        limit = quantity(container["resources"]["limits"]["memory"])
        lines = text.splitlines()
        assert f'dored_memory_bytes{{scope="usable"}} {limit}' in lines
        [process] = [line for line in lines if line.startswith(f'{own[2]}scope="process"}}')]
        assert 0 < int(process.split()[-1]) <= limit

        def machine_pressure(text):
            return [
                line.split()[0]
                for line in text.splitlines()
                if line.startswith("dored_pressure_") and 'scope="machine"' in line
            ]

        assert machine_pressure(text) == machine_pressure(host.stdout)
        promtool = shutil.which("promtool")
        need(promtool, "promtool is not installed (Debian's prometheus)")
        run([promtool, "check", "metrics"], input=text)


def test_json_inside_gives_the_hosts_answer_and_the_pods_limits(manifests, unpacked, tmp_path):
    """dored --json in the node-feature-discovery pod (its limits, read-only root, no
    capabilities, the host's library folder) answers for the machine as the host does. Only its
    usable view differs, as it must: it is the pod's own, the host's facts under the pod's
    memory limit (a cgroup memory controller) and CPU quota, classified by the same rules; this
    test process has neither limit."""
    rootfs, base = unpacked
    container, volumes = daemonset(manifests, "node-feature-discovery.yaml")
    folders = writable_folders(volumes, tmp_path)
    config = pod_config(base, rootfs, container, volumes, folders, args=["dored", "--json"])
    got = json.loads(runc_run(config))
    host = run_cli("--json")
    assert host.returncode == 0, host.stderr
    want = json.loads(host.stdout)
    assert list(got) == list(want)
    for key in ("format", "dored", "reason", "inventory"):
        assert got[key] == want[key], key
    assert typed(got["facts"]) == typed(want["facts"])

    limits = container["resources"]["limits"]
    machine = want["facts"]
    cpus = -(-quantity(limits["cpu"]) // 1000)  # a quota of a part of a CPU leaves a whole one
    threads = min(machine["logical_threads"], cpus)
    pod = {
        **machine,
        "ram_bytes": quantity(limits["memory"]),
        "logical_threads": threads,
        "physical_cores": min(machine["physical_cores"], threads),
    }
    assert pod["ram_bytes"] < machine["ram_bytes"]
    report = dored.classify(pod)
    usable = got["usable"]
    assert (usable["dored"], usable["reason"]) == (report.caste.name, report.reason)
    assert typed(usable["facts"]) == typed(pod)
    quota = ["cpu_quota"] if threads < machine["logical_threads"] else []
    assert usable["limits"] == [*quota, "memory_limit"]


def installed_packages(rootfs):
    status = (rootfs / "var/lib/dpkg/status").read_text()
    found = []
    for paragraph in status.split("\n\n"):
        fields = dict(re.findall(r"^([\w-]+): (.*)$", paragraph, re.M))
        if fields.get("Status") == "install ok installed":
            found.append(f"{fields['Package']} {fields['Version']} {fields['Architecture']}")
    return sorted(found)


def test_image_holds_the_wheel_and_the_name_databases_and_nothing_to_spare(image, unpacked):
    rootfs, base = unpacked
    assert base["process"]["args"] == ["dored", "--nfd"]
    for database in ("usr/share/misc/pci.ids", "usr/share/libdrm/amdgpu.ids"):
        assert (rootfs / database).stat().st_size > 0, database

    # The list beside the archive is what dpkg installed, then the wheel.
    *debian, wheel = (image.parent / f"dored-{VERSION}.packages.txt").read_text().splitlines()
    assert debian == installed_packages(rootfs)
    assert re.fullmatch(rf"dored {VERSION} dored-{VERSION}-cp310-abi3-manylinux\S+\.whl", wheel)
    assert (rootfs / "usr/local/bin/dored").is_file()

    spare = []
    for top, folders, files in os.walk(rootfs):
        here = pathlib.Path(top).relative_to(rootfs)
        for name in folders + files:
            path = here / name
            if re.fullmatch(r"pip3?(\.\d+)?|pip-.*|ensurepip", name):
                spare.append(path)
            elif path.parts[:3] == ("usr", "share", "doc") and name in files:
                if name != "copyright":
                    spare.append(path)
            elif len(path.parts) > 3 and path.parts[:3] in {
                ("usr", "share", p) for p in ("man", "info", "locale")
            }:
                spare.append(path)
    assert spare == [], [str(p) for p in spare]
    for apt in ("etc/apt", "var/lib/apt", "var/cache/apt", "usr/bin/apt"):
        assert not (rootfs / apt).exists(), apt

    # NVIDIA's library is looked for where the DaemonSets mount the host's library folder.
    link = rootfs / "usr/lib/dored/nvml/libnvidia-ml.so.1"
    assert os.readlink(link) == "/host-lib/libnvidia-ml.so.1"
    assert "LD_LIBRARY_PATH=/usr/lib/dored/nvml" in base["process"]["env"]
    size = sum(p.stat().st_size for p in rootfs.rglob("*") if p.is_file() and not p.is_symlink())
    print(f"root filesystem {size / 1e6:.1f} MB, archive {image.stat().st_size / 1e6:.1f} MB")


def expected_labels():
    """The org.opencontainers.image.* labels, from the project's own places."""
    epoch = (
        os.environ.get("SOURCE_DATE_EPOCH")
        or run(["git", "-C", REPO, "log", "-1", "--format=%ct"]).stdout.strip()
    )
    created = datetime.datetime.fromtimestamp(int(epoch), datetime.timezone.utc)
    project = PYPROJECT["project"]
    labels = {
        "title": "dored",
        "description": project["description"],
        "version": VERSION,
        "revision": run(["git", "-C", REPO, "rev-parse", "HEAD"]).stdout.strip(),
        "created": created.strftime("%Y-%m-%dT%H:%M:%SZ"),
        "licenses": project["license"],
    }
    # Until the project names its home, the package URL of this version's source distribution.
    labels["source"] = project.get("urls", {}).get("Source") or f"pkg:generic/dored@{VERSION}"
    return {f"org.opencontainers.image.{k}": v for k, v in labels.items()}


@pytest.mark.timeout(600)
def test_skopeo_reads_and_podman_loads_and_runs_the_archive(image):
    need_tools("skopeo", "podman", "runc")
    host = run_cli("--nfd")
    with scratch("dored-podman-") as folder:
        (folder / "tmp").mkdir()
        reference = f"oci-archive:{image}"
        skopeo = ["skopeo", "--tmpdir", folder / "tmp", "inspect"]
        inspected = json.loads(run([*skopeo, reference]).stdout)
        assert inspected["Labels"] == expected_labels()
        config = json.loads(run([*skopeo, "--config", reference]).stdout)["config"]
        assert (config["Entrypoint"], config["Cmd"]) == (["dored"], ["--nfd"])

        # Storage, state and cgroups of its own, all removed afterwards.
        cgroup = f"dored-test-{os.getpid()}-podman"
        podman = [
            "podman",
            *("--root", folder / "root", "--runroot", folder / "run", "--tmpdir", folder / "state"),
            *("--storage-driver", "vfs", "--events-backend", "file"),
            *("--runtime", "runc", "--cgroup-manager", "cgroupfs"),
        ]
        env = {**os.environ, "TMPDIR": str(folder / "tmp")}
        try:
            loaded = run([*podman, "load", "--input", image], timeout=300, env=env).stdout
            assert f"Loaded image: docker.io/library/{IMAGE_NAME}" in loaded
            # No CAP_SYS_RESOURCE here: podman's default limits would be raised above ours.
            ran = run(
                [
                    *podman,
                    *("run", "--rm", "--pull", "never", "--network", "none"),
                    *("--cgroup-parent", f"/{cgroup}"),
                    *("--ulimit", "nofile=1024:1024", "--ulimit", "nproc=1024:1024"),
                    IMAGE_NAME,
                ],
                timeout=300,
                env=env,
            ).stdout
            assert ran == host.stdout
        finally:
            for command in (["rm", "--all", "--force"], ["rmi", "--all", "--force"]):
                subprocess.run([*podman, *command], capture_output=True, timeout=120, env=env)
            remove_cgroup(cgroup)


def remove_cgroup(name):
    """Removes the cgroup NAME, and those below it, from every hierarchy that has it."""
    top = pathlib.Path("/sys/fs/cgroup")
    for hierarchy in [top, *(p for p in top.iterdir() if p.is_dir())]:
        folder = hierarchy / name
        if folder.is_dir():
            for below in sorted(folder.rglob("*/"), key=lambda p: len(p.parts), reverse=True):
                below.rmdir()
            folder.rmdir()


@contextlib.contextmanager
def second_image():
    """Another build of the image: tools/test.sh's (DORED_IMAGE_AGAIN, made after the first
    in a folder of its own, while the second release compiled), else one built here."""
    made = os.environ.get("DORED_IMAGE_AGAIN")
    if made:
        yield pathlib.Path(made)
        return
    with scratch("dored-image-again-") as out:
        yield build_image(out)


@pytest.mark.timeout(BUILD_TIMEOUT)
def test_two_builds_give_the_same_bytes(image):
    with second_image() as again:
        assert again.name == image.name and again.parent != image.parent
        for name in (image.name, f"dored-{VERSION}.packages.txt"):
            assert (again.parent / name).read_bytes() == (image.parent / name).read_bytes(), name

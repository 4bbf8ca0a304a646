"""Node labels: the one set from dored.labels(), checked against the Kubernetes label rules
and the real kubectl, and rendered as node-feature-discovery, Ray and Slurm inputs by the
command."""

import json
import os
import re
import shutil
import subprocess

import dored
import pytest

from conftest import (
    ANOTHER_MACHINE,
    NO_NVML,
    facts,
    fake_nvml_dir,
    machine_inventory,
    machine_mounts,
    nvml_answers,
    run_cli,
)
from namespace import run_isolated_argv
from dored import _render
from dored._records import view as record_view

pytestmark = pytest.mark.package

GIB = 1 << 30
P = "feature.node.kubernetes.io/dored-"
# The labels an inventory of the same probe adds.
# The labels that only the inventory of the same probe gives.
FROM_INVENTORY = (P + "gpus", P + "x86-64-level", P + "cuda-cc", P + "gfx")

# The Kubernetes rules, written from its documentation: kubectl label --local checks values
# but not keys, so keys are checked here.
_NAME = re.compile(r"[A-Za-z0-9]([-A-Za-z0-9_.]{0,61}[A-Za-z0-9])?")
_DNS_LABEL = r"[a-z0-9]([-a-z0-9]*[a-z0-9])?"


def kubernetes_key_error(key):
    prefix, _, name = key.rpartition("/")
    if "/" in key and (
        not prefix
        or len(prefix) > 253
        or not re.fullmatch(rf"{_DNS_LABEL}(\.{_DNS_LABEL})*", prefix)
    ):
        return f"prefix {prefix!r}"
    if not _NAME.fullmatch(name):
        return f"name {name!r}"
    return None


def kubernetes_value_error(value):
    return None if value == "" or _NAME.fullmatch(value) else f"value {value!r}"


def assert_kubernetes_labels(labels):
    errors = [kubernetes_key_error(k) or kubernetes_value_error(v) for k, v in labels.items()]
    assert not any(errors), errors


@pytest.mark.parametrize(
    "given, expected",
    [
        # This machine's kind: no GPU; RAM rounds down to whole GiB.
        (
            facts(ram=25275953152, cores=2, threads=2),
            {"ram-gib": "23", "cores": "2", "threads": "2", "gpu-kind": "none"},
        ),
        (
            facts(ram=64 * GIB, cores=16, threads=32, kind=3, vram=24 * GIB, discrete=True),
            {
                "ram-gib": "64",
                "cores": "16",
                "threads": "32",
                "gpu-kind": "discrete",
                "gpu-vram-gib": "24",
            },
        ),
        # A card just short of 12 GiB is an 11 for Gt and Lt.
        (
            facts(ram=32 * GIB, kind=3, vram=12 * GIB - 1, discrete=True),
            {
                "ram-gib": "32",
                "cores": "4",
                "threads": "8",
                "gpu-kind": "discrete",
                "gpu-vram-gib": "11",
            },
        ),
        # What the probe did not find has no label, rather than a 0 that Lt would match.
        (
            facts(cores=0, threads=4, kind=3, vram=0, discrete=True),
            {"ram-gib": "16", "threads": "4", "gpu-kind": "discrete"},
        ),
        (
            facts(ram=GIB - 1, kind=1, arc=True),
            {"ram-gib": "0", "cores": "4", "threads": "8", "gpu-kind": "integrated"},
        ),
        (
            facts(kind=2, apple=True),
            {"ram-gib": "16", "cores": "4", "threads": "8", "gpu-kind": "unified"},
        ),
    ],
)
def test_labels_of_facts(given, expected):
    report = dored.classify(given)
    got = dored.labels(report)
    # The class and its rank are the native rules' answer, not worked out again.
    assert got == {
        P + "caste": report.caste.name,
        P + "rank": str(int(report.caste)),
        **{P + name: value for name, value in expected.items()},
    }
    assert_kubernetes_labels(got)
    assert dored.labels(report, prefix="") == {k.split("/")[1]: v for k, v in got.items()}
    assert dored.labels(report, prefix="nodes.example.com") == {
        k.replace("feature.node.kubernetes.io", "nodes.example.com"): v for k, v in got.items()
    }


def test_every_rank_and_its_slurm_features():
    for rank, word in enumerate(dored.Caste):
        report = {"dored": word.name, "reason": "", "facts": facts(ram=64 * GIB)}
        found = _render.label_pairs(report)
        assert dict(found)["dored-caste"] == word.name and dict(found)["dored-rank"] == str(rank)
        below = [f"dored_ge_{w.name.lower()}" for w in dored.Caste if w <= word]
        assert _render.slurm(found) == f"Features=dored_{word.name.lower()},{','.join(below)}\n"


@pytest.mark.parametrize(
    "prefix",
    [
        "Example.com",
        "example.com/",
        "-example.com",
        "example..com",
        "exa_mple.com",
        "a" * 254,
        "ray.io/x",
    ],
)
def test_bad_prefix_is_refused(prefix):
    with pytest.raises(ValueError, match="not a label prefix"):
        dored.labels(dored.classify(ANOTHER_MACHINE), prefix=prefix)
    done = run_cli("--nfd", f"--label-prefix={prefix}")
    assert done.returncode == 2 and "not a label prefix" in done.stderr


def test_usable_view_needs_a_probe():
    with pytest.raises(ValueError, match="no usable view"):
        dored.labels(dored.classify(ANOTHER_MACHINE), usable=True)
    for args in (["--facts", "-", "--nfd", "--usable"], ["--json", "--usable"]):
        done = run_cli(*args, input=json.dumps(ANOTHER_MACHINE))
        assert (done.returncode, done.stdout) == (2, "")
        assert "--usable needs a probe" in done.stderr


def parse_features_d(text):
    """(labels, features) as node-feature-discovery's local source reads a features.d file:
    trimmed lines, '#' comments, '# +no-label' for the one line after it, key=value split at
    the first '='. Directives it does not know are refused here (it would log an error)."""
    labels, features, no_label = {}, {}, False
    for line in (raw.strip() for raw in text.split("\n")):
        if not line:
            continue
        if line.startswith("#"):
            if line.startswith("# +"):
                assert line == "# +no-label", f"unknown directive: {line}"
                no_label = True
            continue
        key, _, value = line.partition("=")
        features[key] = value if "=" in line else "true"
        if not no_label:
            labels[key] = features[key]
        no_label = False
    return labels, features


def test_command_outputs_are_the_one_set(dored_module):
    machine = dored_module.detect_hw_facts()
    expected = dored.labels()
    word, reason = dored_module.detect_dored()
    assert expected[P + "caste"] == word
    assert_kubernetes_labels(expected)

    nfd = run_cli("--nfd")
    assert (nfd.returncode, nfd.stderr) == (0, "")
    assert len(nfd.stdout.encode()) < 65536  # node-feature-discovery skips larger files
    labels, features = parse_features_d(nfd.stdout)
    assert labels == expected
    # The reason is free text: a feature for NodeFeatureRules, never a label.
    assert features == {**expected, P + "reason": reason}

    ray = run_cli("--ray-labels")
    assert (ray.returncode, ray.stderr) == (0, "")
    assert json.loads(ray.stdout) == expected

    slurm = run_cli("--slurm")
    assert (slurm.returncode, slurm.stderr) == (0, "")
    assert slurm.stdout.startswith(f"Features=dored_{word.lower()},dored_ge_mini")
    assert machine["ram_bytes"] // GIB == int(expected[P + "ram-gib"])


def unlisted(inventory):
    """The inventory as a probe gives it when /sys/bus/pci/devices exists but cannot be
    listed: the devices found some other way may be short."""
    return record_view(dored.Inventory, {**inventory.to_dict(), "gpus_listed": False})


@pytest.mark.parametrize(
    "machine, gpu_kind, count, listed",
    [
        # Intel and AMD with card nodes, an NVIDIA card without: the classification chose AMD.
        ("three-vendors", 3, 3, True),
        ("nvidia-domain", 3, 2, True),
        # A display controller counts; an NPU and an accelerator without a card node do not.
        ("unknown-ids", 0, 1, True),
        # No PCI bus and no card node: a measured 0, written.
        ("riscv", 0, 0, True),
        # A card the classification chose is missing from the bus (an ARM system-on-chip's
        # GPU): the count would be short, so there is none.
        ("riscv", 1, None, True),
        ("unknown-ids", 1, None, True),
        # A bus that could not be listed: neither its count nor a 0 was measured.
        ("three-vendors", 3, None, False),
        ("riscv", 0, None, False),
    ],
)
def test_gpu_count_from_the_inventory(machine, gpu_kind, count, listed, monkeypatch):
    inventory = machine_inventory(machine, monkeypatch)
    if not listed:
        inventory = unlisted(inventory)
    report = dored.classify(facts(kind=gpu_kind, vram=8 * GIB, discrete=gpu_kind == 3))
    got = dored.labels(report, inventory=inventory)
    assert got.get(P + "gpus") == (None if count is None else str(count))
    # The count sits among the labels a report gives without one (beside the chosen card's
    # targets, below).
    assert {k: v for k, v in got.items() if k not in FROM_INVENTORY} == dored.labels(report)
    assert_kubernetes_labels(got)


def with_targets(inventory, chosen, **targets):
    """The inventory with the classification's choice moved to the GPU at index `chosen` (None:
    no choice) and the targets given for each slot."""
    listed = inventory.to_dict()
    for i, gpu in enumerate(listed["gpus"]):
        gpu["chosen_by_classification"] = i == chosen
        gpu.update(targets.get(gpu["slot"], {}))
    return record_view(dored.Inventory, listed)


@pytest.mark.parametrize(
    "machine, gpu_kind, chosen, targets, expected",
    [
        # The AMD card is chosen; the NVIDIA card beside it has no card node.
        ("three-vendors", 3, 2, {}, {"gfx": "gfx1012"}),
        ("amd-desktop", 3, 0, {}, {"gfx": "gfx1030"}),
        # Of two A100s the classification chose the first.
        ("nvidia-domain", 3, 0, {}, {"cuda-cc": "8.0"}),
        # Only the chosen card's targets, whatever the others state.
        (
            "three-vendors",
            3,
            1,
            {"0000:01:00.0": {"compute_capability": "8.9"}},
            {"cuda-cc": "8.9"},
        ),
        ("three-vendors", 1, 0, {"0000:00:02.0": {"gfx_target": None}}, {}),
        # Unknown targets are left out, not written empty.
        ("three-vendors", 3, 2, {"0000:03:00.0": {"gfx_target": None}}, {}),
        (
            "nvidia-domain",
            3,
            0,
            {"0001:65:00.0": {"compute_capability": None, "cuda_driver_version": None}},
            {},
        ),
        # No card chosen, or a report of no GPU: no card to describe.
        ("three-vendors", 3, None, {}, {}),
        ("three-vendors", 0, 2, {}, {}),
    ],
)
def test_target_labels_are_the_chosen_cards(
    machine, gpu_kind, chosen, targets, expected, monkeypatch
):
    inventory = with_targets(machine_inventory(machine, monkeypatch), chosen, **targets)
    report = dored.classify(facts(kind=gpu_kind, vram=8 * GIB, discrete=gpu_kind == 3))
    got = dored.labels(report, inventory=inventory)
    assert {k: v for k, v in got.items() if k in (P + "cuda-cc", P + "gfx")} == {
        P + name: value for name, value in expected.items()
    }
    assert_kubernetes_labels(got)
    # They describe the node's card, so the usable view carries the same.
    probed = {**report.to_dict(), "usable": {**report.to_dict(), "limits": []}}
    usable = _render.label_pairs(probed, True, inventory.to_dict())
    assert [(k, v) for k, v in usable if k in ("dored-cuda-cc", "dored-gfx")] == [
        ("dored-" + name, value) for name, value in expected.items()
    ]


@pytest.mark.parametrize(
    "machine, level",
    [
        ("core2-desktop", "1"),
        ("westmere-server", "2"),
        ("hybrid-x86", "3"),  # its P cores alone would be 4
        ("server-2s-smt", "4"),
        # Not x86-64, or no flags to tell: no label, so that Lt matches no such node either.
        ("arm-sve-big-little", None),
        ("nvidia-domain", None),
    ],
)
def test_x86_64_level_label(machine, level, monkeypatch):
    report = dored.classify(facts())
    got = dored.labels(report, inventory=machine_inventory(machine, monkeypatch))
    assert got.get(P + "x86-64-level") == level
    assert_kubernetes_labels(got)
    # Without the inventory there is no level to tell.
    assert P + "x86-64-level" not in dored.labels(report)


def test_an_accelerator_with_a_card_node_is_a_gpu(monkeypatch):
    # AMD's Instinct cards are processing accelerators that the graphics stack drives.
    listed = machine_inventory("unknown-ids", monkeypatch).to_dict()
    kinds = [gpu["kind"] for gpu in listed["gpus"]]
    assert kinds == ["display", "npu", "accelerator"]
    gpus = [{**g, "drm_card": "card0"} if g["kind"] == "accelerator" else g for g in listed["gpus"]]
    assert _render.gpu_count(listed, 0) == 1
    assert _render.gpu_count({**listed, "gpus": gpus}, 0) == 2


def on_machine(machine, *args, env=None):
    """The command on a fixture machine, its /sys and /proc/cpuinfo mounted over this one's."""
    return run_isolated_argv(["-m", "dored", *args], machine_mounts(machine), env or NO_NVML)


def test_command_labels_count_the_gpus_of_a_three_vendor_machine(tmp_path):
    printed = {}
    for args in (
        ["--nfd"],
        ["--ray-labels"],
        ["--ray-labels", "--usable"],
        ["--ray-labels", "--timeout", "60"],
        ["--slurm"],
        ["--json"],
    ):
        done = on_machine("three-vendors", *args)
        assert (done.returncode, done.stderr) == (0, ""), args
        printed[tuple(args)] = done.stdout
    labels, _ = parse_features_d(printed[("--nfd",)])
    assert labels[P + "gpus"] == "3" and labels[P + "gpu-kind"] == "discrete"
    # The chosen AMD card's target, from amdkfd's topology under the mounted /sys.
    assert labels[P + "gfx"] == "gfx1012" and P + "cuda-cc" not in labels
    assert json.loads(printed[("--ray-labels",)]) == labels
    # The GPUs are the machine's in either view, and a bounded probe counts them too.
    assert json.loads(printed[("--ray-labels", "--timeout", "60")]) == labels
    assert json.loads(printed[("--ray-labels", "--usable")])[P + "gpus"] == "3"
    assert json.loads(printed[("--ray-labels", "--usable")])[P + "gfx"] == "gfx1012"
    # So is what every CPU has: this process may be moved to any of them.
    assert labels[P + "x86-64-level"] == "3"
    assert json.loads(printed[("--ray-labels", "--usable")])[P + "x86-64-level"] == "3"
    # Slurm features cannot compare: only the class goes there.
    assert printed[("--slurm",)] == "Features=dored_user,dored_ge_mini,dored_ge_user\n"
    # That machine's --json, read back elsewhere: facts without an inventory, so no count.
    source = tmp_path / "three-vendors.json"
    source.write_text(printed[("--json",)])
    assert len(json.loads(printed[("--json",)])["inventory"]["gpus"]) == 3
    again = run_cli("--facts", str(source), "--nfd")
    assert again.returncode == 0, again.stderr
    from_file, _ = parse_features_d(again.stdout)
    assert P + "gpus" not in from_file and P + "gfx" not in from_file
    assert from_file == {k: v for k, v in labels.items() if k not in FROM_INVENTORY}


def test_command_labels_ask_the_nvidia_library_once(tmp_path):
    log = tmp_path / "nvml.log"
    env = {
        **nvml_answers("nvidia-domain"),
        "LD_LIBRARY_PATH": str(fake_nvml_dir()),
        "FAKE_NVML_LOG": str(log),
    }
    done = on_machine("nvidia-domain", "--ray-labels", env=env)
    assert done.returncode == 0, done.stderr
    got = json.loads(done.stdout)
    # Two A100s: the count from the bus, the memory of the larger from the library, and the
    # chosen one's compute capability from the same session.
    assert (got[P + "gpus"], got[P + "gpu-vram-gib"]) == ("2", "80")
    assert got[P + "cuda-cc"] == "8.0" and P + "gfx" not in got
    assert log.read_text().splitlines().count("init") == 1


def test_another_machines_labels_from_its_facts(tmp_path):
    source = tmp_path / "facts.json"
    source.write_text(json.dumps(ANOTHER_MACHINE))
    done = run_cli("--facts", str(source), "--ray-labels", "--label-prefix", "")
    assert (done.returncode, done.stderr) == (0, "")
    assert json.loads(done.stdout) == {
        "dored-caste": "Rig",
        "dored-rank": "4",
        "dored-ram-gib": "64",
        "dored-cores": "16",
        "dored-threads": "32",
        "dored-gpu-kind": "discrete",
        "dored-gpu-vram-gib": "24",
    }


def test_usable_switch_labels_what_the_process_may_use():
    if len(os.sched_getaffinity(0)) < 2:
        pytest.skip("needs two CPUs")
    cpu = min(os.sched_getaffinity(0))
    outputs = {}
    for view in ([], ["--usable"]):
        done = run_cli("--ray-labels", *view, preexec_fn=lambda: os.sched_setaffinity(0, {cpu}))
        assert (done.returncode, done.stderr) == (0, ""), done.stderr
        outputs[tuple(view)] = json.loads(done.stdout)
    # The node keeps its threads; the agent, pinned to one CPU, sees its own one.
    assert outputs[()][P + "threads"] == str(len(os.sched_getaffinity(0)))
    assert outputs[("--usable",)][P + "threads"] == "1"
    assert outputs[("--usable",)][P + "gpu-kind"] == outputs[()][P + "gpu-kind"]


def kubectl():
    found = shutil.which("kubectl")
    if found is None:
        pytest.skip("kubectl is not installed (tools/setup-engines.sh installs it)")
    return found


def kubectl_label(labels, tmp_path):
    """kubectl's own answer for putting these labels on a node, offline."""
    node = tmp_path / "node.json"
    node.write_text(json.dumps({"apiVersion": "v1", "kind": "Node", "metadata": {"name": "n"}}))
    # A kubeconfig that does not exist: --local must never need a cluster.
    env = {**os.environ, "KUBECONFIG": str(tmp_path / "no-cluster")}
    return subprocess.run(
        [kubectl(), "label", "--local", "-f", node, "-o", "json"]
        + [f"{k}={v}" for k, v in labels.items()],
        capture_output=True,
        text=True,
        env=env,
        timeout=120,
    )


def test_kubectl_takes_every_label(tmp_path, monkeypatch):
    sets = [parse_features_d(run_cli("--nfd").stdout)[0]]
    sets += [
        dored.labels(dored.classify(f), prefix=prefix)
        for f in (ANOTHER_MACHINE, facts(cores=0, kind=1, arc=True))
        for prefix in ("feature.node.kubernetes.io", "")
    ]
    # The compute targets: a capability and gfx targets with and without a letter.
    discrete = dored.classify(facts(kind=3, vram=8 * GIB, discrete=True))
    for machine, chosen, targets in (
        ("nvidia-domain", 0, {}),
        ("three-vendors", 2, {}),
        ("three-vendors", 2, {"0000:03:00.0": {"gfx_target": "gfx90a"}}),
    ):
        inventory = with_targets(machine_inventory(machine, monkeypatch), chosen, **targets)
        sets.append(dored.labels(discrete, inventory=inventory))
    assert {k for s in sets for k in s} >= {P + "cuda-cc", P + "gfx"}
    for labels in sets:
        done = kubectl_label(labels, tmp_path)
        assert done.returncode == 0, done.stderr
        assert json.loads(done.stdout)["metadata"]["labels"] == labels
        assert_kubernetes_labels(labels)
    # And kubectl does refuse a bad value, so its yes above means something.
    refused = kubectl_label({P + "caste": "-User"}, tmp_path)
    assert refused.returncode != 0 and "invalid label value" in refused.stderr


def test_key_rules_catch_what_kubectl_lets_through():
    for key in ("Bad_Prefix/x", "a/" + "n" * 64, "x/-name", "/name", "a..b/name"):
        assert kubernetes_key_error(key), key
    for key in ("name", "a.b-c/N_a.m-e", "x" * 253 + "/n", "n" * 63):
        assert kubernetes_key_error(key) is None, key
    assert kubernetes_key_error("x" * 254 + "/n") and kubernetes_key_error("n" * 64)

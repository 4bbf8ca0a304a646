"""`dored --variants` and the providers in dored.variants: this machine's answers as
wheel-variant properties, checked against the plugin loader of the proposals, variantlib."""

import json
import os
import pathlib
import re
import subprocess
import sys

import pytest

from conftest import ANOTHER_MACHINE, MACHINES, run_cli

# Where the fixture machines state their properties (beside their other answers).
STATED = sorted(p.parent for p in MACHINES.glob("*/variants.json"))
PLUGINS = {ns: f"dored.variants:{ns}" for ns in ("x86_64", "aarch64", "nvidia", "amd")}


@pytest.mark.parametrize("machine", STATED, ids=lambda p: p.name)
def test_each_fixture_machine_says_what_its_folder_states(machine):
    done = run_cli("--variants", "--root", str(machine))
    assert done.returncode == 0, done.stderr
    assert json.loads(done.stdout) == json.loads((machine / "variants.json").read_text())


def stated(name):
    return json.loads((MACHINES / name / "variants.json").read_text())


def test_the_stated_properties_are_the_machines():
    """What each folder states, as the hardware in it says it should be."""
    three = stated("three-vendors")
    assert three["x86_64"]["level"] == ["v3", "v2", "v1"]
    assert three["nvidia"]["cuda_version_lower_bound"][:3] == ["12.4", "12.3", "12.2"]
    assert three["nvidia"]["sm_arch"][:3] == ["86_real", "80_real", "86_virtual"]
    assert three["amd"] == {"gfx_arch": ["gfx1012"]}
    desktop = stated("amd-desktop")
    assert desktop["x86_64"]["level"] == ["v4", "v3", "v2", "v1"]
    assert desktop["amd"] == {"gfx_arch": ["gfx1030"]}
    assert "nvidia" not in desktop
    # Its cpuinfo lists no flags: nothing of x86-64 is known.
    domain = stated("nvidia-domain")
    assert set(domain) == {"nvidia"}
    assert domain["nvidia"]["sm_arch"][0] == "80_real"
    for arm in ("arm-big-little", "arm-sve-big-little", "arm-unknown-part"):
        assert set(stated(arm)) == {"aarch64"}, arm
        assert stated(arm)["aarch64"]["asimd"] == ["on"]
    assert stated("riscv") == {}


@pytest.mark.parametrize(
    "capability, real, virtual",
    [
        ("8.6", ["86", "80"], ["86", "80", "75", "72", "70", "62", "61", "60", "53", "52"]),
        ("9.0", ["90"], ["90", "89", "88", "87", "86", "80"]),
        ("12.1", ["121", "120"], ["121", "120", "110", "103", "100", "90"]),
        ("3.5", ["35"], ["35"]),
    ],
)
def test_sm_arch_runs_cubins_of_its_major_and_ptx_of_every_lower(capability, real, virtual):
    from dored.variants import sm_archs

    got = sm_archs(capability)
    reals = [v.removesuffix("_real") for v in got if v.endswith("_real")]
    virtuals = [v.removesuffix("_virtual") for v in got if v.endswith("_virtual")]
    assert reals == real
    assert virtuals[: len(virtual)] == virtual
    # Real first, each kind highest first.
    assert got == [f"{r}_real" for r in reals] + [f"{v}_virtual" for v in virtuals]


@pytest.mark.parametrize(
    "driver, first, last, count",
    [
        ("12.4", "12.4", "11.0", 14),
        ("12.7", "12.7", "11.0", 17),  # a driver's version that was no release leads still
        ("11.0", "11.0", "11.0", 1),
        ("13.0", "13.0", "11.0", 19),
    ],
)
def test_cuda_versions_go_down_to_11(driver, first, last, count):
    from dored.variants import cuda_versions

    got = cuda_versions(driver)
    assert (got[0], got[-1], len(got)) == (first, last, count)
    assert "12.7" not in got[1:]


# The driver's version comes from the library: anything but "N.N" or "NN.N" in ASCII digits
# gives no lower bound rather than a wrong one.
@pytest.mark.parametrize(
    "driver",
    [
        None,
        "",
        "10.2",
        "12",
        "12.",
        ".4",
        "12.45",
        "123.4",
        "1.2.3",
        "\uff11\uff12.4",
        "12.4\n",
        " 12.4",
    ],
)
def test_cuda_versions_refuse_what_is_not_a_version(driver):
    from dored.variants import cuda_versions

    assert cuda_versions(driver) == []


def inventory_with(gpus=(), extensions=(), level=None):
    """An inventory dict of one CPU and these GPUs (partial dicts over a plain NVIDIA card)."""
    from dored import _native

    base = dict.fromkeys(_native.FIELDS["gpu"])
    base.update(
        vendor_id=0x10DE, device_id=0x2204, is_discrete=True, kind="vga", slot="0000:01:00.0"
    )
    base.update(seen_by_classification=True, chosen_by_classification=False)
    cpu = dict.fromkeys(_native.FIELDS["cpu"])
    cpu.update(model_names=[], extensions=list(extensions), x86_64_level=level)
    return {"cpu": cpu, "gpus": [{**base, **g} for g in gpus], "gpus_listed": True}


@pytest.mark.parametrize(
    "gpus, nvidia, amd",
    [
        # The lowest capability decides: a wheel must run on every card.
        (
            [
                {"compute_capability": "8.9", "cuda_driver_version": "12.4"},
                {"compute_capability": "7.5", "cuda_driver_version": "12.4", "slot": "0000:02:00.0"},
            ],
            "75_real",
            None,
        ),
        # Out of range or unknown: nothing.
        ([{"compute_capability": "1.0", "cuda_driver_version": "12.4"}], None, None),
        ([{"compute_capability": None, "cuda_driver_version": "12.4"}], None, None),
        ([{"compute_capability": "8.6", "cuda_driver_version": "10.2"}], "86_real", None),
        # AMD: the chosen card's target first, then slot order, each once; unknown ones nothing.
        (
            [
                {"vendor_id": 0x1002, "gfx_target": "gfx1030", "slot": "0000:03:00.0"},
                {"vendor_id": 0x1002, "gfx_target": "gfx90a", "slot": "0000:04:00.0",
                 "chosen_by_classification": True},
                {"vendor_id": 0x1002, "gfx_target": "gfx1030", "slot": "0000:05:00.0"},
                {"vendor_id": 0x1002, "gfx_target": "gfx9999", "slot": "0000:06:00.0"},
                {"vendor_id": 0x1002, "gfx_target": None, "slot": "0000:07:00.0"},
            ],
            None,
            ["gfx90a", "gfx1030"],
        ),
    ],
)  # fmt: skip
def test_gpus_add_what_their_targets_say_and_nothing_unknown(gpus, nvidia, amd):
    from dored.variants import properties

    got = properties(inventory_with(gpus))
    assert got.get("nvidia", {}).get("sm_arch", [None])[0] == nvidia
    if nvidia == "86_real":
        assert "cuda_version_lower_bound" not in got["nvidia"]  # 10.2 is below 11.0
    assert got.get("amd", {}).get("gfx_arch") == amd


def test_a_hostile_flag_word_is_never_a_feature():
    from dored.variants import properties

    words = ["avx2", "AVX512F", "avx.512", "sse4_1\x1b[31m", "av x", "avx512f\u00e9", "x86-64"]
    got = properties(inventory_with(extensions=words, level=3))
    assert set(got["x86_64"]) == {"level", "avx2"}
    # A level out of range says nothing of the level.
    assert "level" not in properties(inventory_with(extensions=["avx2"], level=7)).get("x86_64", {})


def test_variants_costs_one_probe_and_refuses_usable_and_facts(tmp_path):
    done = run_cli("--variants", "--usable")
    assert done.returncode == 2 and "--usable" in done.stderr
    # The properties are an inventory's, which a facts file does not have: a usage error, not a
    # traceback.
    facts = tmp_path / "facts.json"
    facts.write_text(json.dumps(ANOTHER_MACHINE))
    done = run_cli("--variants", "--facts", str(facts))
    assert done.returncode == 2, done.stderr
    assert "--variants needs a probe" in done.stderr and "Traceback" not in done.stderr
    out = tmp_path / "variants.json"
    written = run_cli("--variants", "--output", str(out), "--timeout", "30")
    assert written.returncode == 0, written.stderr
    assert json.loads(out.read_text()) == json.loads(run_cli("--variants").stdout)


def ld_so_level():
    """The highest x86-64 level glibc's loader lists as supported here, or None."""
    for loader in ("/lib64/ld-linux-x86-64.so.2", "/lib/x86_64-linux-gnu/ld-linux-x86-64.so.2"):
        if os.path.exists(loader):
            done = subprocess.run([loader, "--help"], capture_output=True, text=True, check=False)
            levels = re.findall(r"x86-64-v(\d) \(supported", done.stdout)
            return f"v{max(levels)}" if levels else None
    return None


@pytest.fixture(scope="module")
def variantlib_venv(tmp_path_factory):
    """A fresh venv holding variantlib, installed offline from the test runner's wheels, with
    this run's dored importable beside it."""
    wheels = os.environ.get("DORED_TEST_WHEELS")
    if not wheels:
        pytest.skip("DORED_TEST_WHEELS names no wheels (tools/test.sh sets it)")
    venv = tmp_path_factory.mktemp("variantlib") / "venv"
    subprocess.run([sys.executable, "-m", "venv", str(venv)], check=True, timeout=120)
    python = venv / "bin" / "python"
    subprocess.run(
        [python, "-m", "pip", "install", "-q", "--no-index", "--find-links", wheels,
         "variantlib==0.2.2"],
        check=True, timeout=300,
    )  # fmt: skip
    site = subprocess.run(
        [python, "-c", "import sysconfig; print(sysconfig.get_path('purelib'))"],
        capture_output=True, text=True, check=True,
    ).stdout.strip()  # fmt: skip
    here = [p for p in sys.path if p and pathlib.Path(p, "dored").is_dir()]
    pathlib.Path(site, "dored-under-test.pth").write_text("\n".join(here) + "\n")
    return python


LOADER = """
import json, sys
from variantlib.plugins.loader import DictPluginLoader
from variantlib.models.variant import VariantProperty
plugins = json.loads(sys.argv[1])
with DictPluginLoader(plugins) as loader:
    found = {}
    for method in ("get_supported_configs", "get_all_configs"):
        configs = getattr(loader, method)()
        found[method] = {
            ns: [{"name": c.name, "values": c.values, "multi_value": c.multi_value}
                 for c in cfg.configs]
            for ns, cfg in configs.items()
        }
        for ns, cfg in configs.items():
            for c in cfg.configs:
                for value in c.values:
                    VariantProperty(namespace=ns, feature=c.name, value=value)
print(json.dumps(found))
"""


def test_variantlib_loads_the_providers_and_accepts_every_property(variantlib_venv):
    done = subprocess.run(
        [variantlib_venv, "-c", LOADER, json.dumps(PLUGINS)],
        capture_output=True, text=True, timeout=300, check=False,
    )  # fmt: skip
    assert done.returncode == 0, done.stderr
    found = json.loads(done.stdout)
    import dored.variants

    here = dored.variants.supported()
    supported = {
        ns: {c["name"]: c["values"] for c in configs}
        for ns, configs in found["get_supported_configs"].items()
    }
    assert supported == here
    everything = found["get_all_configs"]
    for ns, features in here.items():
        every = {c["name"]: c["values"] for c in everything[ns]}
        for name, values in features.items():
            assert set(values) <= set(every[name]), (ns, name)
    multi = {(ns, c["name"]): c["multi_value"] for ns, cs in everything.items() for c in cs}
    assert multi[("nvidia", "sm_arch")] and multi[("amd", "gfx_arch")]
    assert not multi[("x86_64", "level")]
    if "x86_64" in here:
        assert here["x86_64"]["level"][0] == ld_so_level()


README_TABLE = """
import json, pathlib, sys, tomllib
from variantlib.plugins.loader import PluginLoader
from variantlib.pyproject_toml import VariantPyProjectToml
info = VariantPyProjectToml(tomllib.loads(sys.argv[1]))
with PluginLoader(info) as loader:
    configs = loader.get_supported_configs()
print(json.dumps({
    "providers": {ns: [p.requires, p.plugin_api] for ns, p in info.providers.items()},
    "priorities": info.namespace_priorities,
    "supported": {ns: {c.name: c.values for c in cfg.configs} for ns, cfg in configs.items()},
}))
"""


def test_the_readme_pyproject_table_points_variantlib_at_the_providers(variantlib_venv):
    """The README's `[variant]` table is what a project ships: variantlib reads it as is, loads
    the providers it names, and they answer as dored.variants does here."""
    readme = (pathlib.Path(__file__).resolve().parents[2] / "README.md").read_text()
    [table] = re.findall(r"^```toml\n(.*?)^```$", readme, re.M | re.S)
    done = subprocess.run(
        [variantlib_venv, "-c", README_TABLE, table],
        capture_output=True, text=True, timeout=300, check=False,
    )  # fmt: skip
    assert done.returncode == 0, done.stderr
    found = json.loads(done.stdout)
    assert set(found["priorities"]) == set(found["providers"]) and found["providers"]
    for namespace, (requires, plugin_api) in found["providers"].items():
        assert requires == ["dored"] and plugin_api == f"dored.variants:{namespace}"
    import dored.variants

    here = dored.variants.supported()
    assert found["supported"] == {ns: here[ns] for ns in found["providers"] if ns in here}

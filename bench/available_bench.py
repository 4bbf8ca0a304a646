"""The memory free now: dored.available_memory() against psutil.virtual_memory() and the
probes here, what the snapshot adds to the command's one probe, and the call on the three-vendor
fixture machine with the fake NVIDIA library. Prints figures; nothing passes or fails on speed.

The modules must be importable (PYTHONPATH); the fake NVML library is the one in $DORED_BUILD."""

import argparse
import json
import os
import statistics
import time

import dored
from dored import _native

MACHINES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "machines")


def interleaved(items, rounds, batch):
    """Median microseconds per call of each item, rounds alternating between the items."""
    samples = {name: [] for name, _ in items}
    for r in range(rounds):
        for name, func in items if r % 2 else items[::-1]:
            start = time.perf_counter()
            for _ in range(batch):
                func()
            samples[name].append((time.perf_counter() - start) / batch * 1e6)
    return {name: statistics.median(values) for name, values in samples.items()}


def in_process(rounds, batch):
    items = [
        ("dored.available_memory()", dored.available_memory),
        ("dored.probe()", dored.probe),
        ("dored.detect()", dored.detect),
        ("command probe", lambda: _native.detect_with_inventory(True)),
        ("command probe + snapshot", lambda: _native.detect_with_inventory(True, available=True)),
    ]
    try:
        import psutil

        items.append(("psutil.virtual_memory()", psutil.virtual_memory))
    except ImportError:
        psutil = None
    got = interleaved(items, rounds, batch)
    print("in process, this machine, median per call:")
    for name, us in got.items():
        print(f"  {name:<26} {us:8.1f} us")
    added = got["command probe + snapshot"] - got["command probe"]
    print(f"  the snapshot adds {added:.1f} us to the command's one probe")
    if psutil is not None:
        ratio = got["dored.available_memory()"] / got["psutil.virtual_memory()"]
        print(f"  dored.available_memory() / psutil.virtual_memory(): {ratio:.2f}")


def three_vendors(rounds, batch):
    """The snapshot of the three-vendor fixture machine (cgroup-free, an AMD card's memory in
    use, an NVIDIA card asked through the fake library)."""
    root = os.path.join(MACHINES, "three-vendors")
    fake = os.path.join(
        os.environ.get("DORED_BUILD", "build"), "tests/fakes/nvml/libnvidia-ml.so.1"
    )
    if not os.path.exists(fake):
        print(f"(no fake NVIDIA library at {fake}: build the dev preset for it)")
        return
    with open(os.path.join(root, "seams.json")) as source:
        seams = json.load(source)
    answers = {
        "FAKE_NVML_TOTALS": ",".join(str(n) for n in seams["nvml_totals"]),
        "FAKE_NVML_BUS_IDS": ",".join(seams["nvml_devices"]["bus_ids"]),
    }
    saved = {key: os.environ.get(key) for key in answers}
    os.environ.update(answers)
    try:
        items = [
            ("available_memory()", lambda: _native.available_memory(root, fake)),
            ("inventory()", lambda: _native.inventory(root, nvml_library=fake)),
        ]
        got = interleaved(items, rounds, max(1, batch // 4))
    finally:
        for key, value in saved.items():
            if value is None:
                os.environ.pop(key, None)
            else:
                os.environ[key] = value
    print("in process, the three-vendor fixture machine with the fake library, median per call:")
    for name, us in got.items():
        print(f"  {name:<20} {us / 1000:6.3f} ms")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=30)
    parser.add_argument("--batch", type=int, default=200)
    args = parser.parse_args()
    in_process(args.rounds, args.batch)
    three_vendors(args.rounds, args.batch)


if __name__ == "__main__":
    main()

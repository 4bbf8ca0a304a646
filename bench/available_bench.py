"""The memory free now: dored.available_memory() against psutil.virtual_memory() and the
probes here, what the snapshot adds to the command's one probe, and the call on the three-vendor
fixture machine with the fake NVIDIA library. Prints figures; nothing passes or fails on speed.

The modules must be importable (PYTHONPATH); the fake NVML library is the one in $DORED_BUILD."""

import argparse
import os

import dored
from dored import _native
from inventory_bench import FAKE_NVML, THREE_VENDORS, fake_nvml_answers, interleaved


def in_process(rounds, batch):
    items = [
        ("dored.available_memory()", dored.available_memory),
        ("dored.probe()", dored.probe),
        ("dored.detect()", dored.detect),
        ("command probe", lambda: _native.probe(True, True)),
        ("command probe + snapshot", lambda: _native.probe(True, True, True)),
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
    root, fake = THREE_VENDORS, FAKE_NVML
    if not os.path.exists(fake):
        print(f"(no fake NVIDIA library at {fake}: build the dev preset for it)")
        return
    items = [
        ("available_memory()", lambda: _native.probe(available=True, root=root, nvml_library=fake)),
        ("inventory()", lambda: _native.probe(inventory=True, root=root, nvml_library=fake)),
    ]
    with fake_nvml_answers(root):
        got = interleaved(items, rounds, max(1, batch // 4))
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

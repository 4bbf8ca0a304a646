"""Prints the medians of a Google Benchmark JSON report as one table, in declaration order.

Usage: native_table.py REPORT.json
Random interleaving shuffles the console output; this puts it back in order.
"""

import json
import sys


def main():
    with open(sys.argv[1]) as report:
        data = json.load(report)
    runs = data["benchmarks"]
    order = []
    medians = {}
    cvs = {}
    for run in runs:
        # Every benchmark runs on wall time, which Google Benchmark appends to each name.
        name = run["run_name"].removesuffix("/real_time")
        run["run_name"] = name
        if name not in order:
            order.append(name)
        if run.get("aggregate_name") == "median":
            medians[name] = run
        elif run.get("aggregate_name") == "cv":
            cvs[name] = run
    order.sort(key=lambda name: runs_index(runs, name))

    header = f"{'benchmark':<34} {'median ns':>12} {'cv':>6} {'GB/s':>7} {'ns/KiB':>8}  note"
    print(header)
    print("-" * len(header))
    for name in order:
        run = medians.get(name)
        if run is None:
            continue
        scale = {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}[run.get("time_unit", "ns")]
        ns = run["real_time"] * scale
        cv = cvs.get(name, {}).get("real_time")
        cv_text = f"{cv * 100:.1f}%" if cv is not None else "-"
        rate = run.get("bytes_per_second")
        rate_text = f"{rate / 1e9:.2f}" if rate else "-"
        per_kib = run.get("ns_per_KiB")
        per_kib_text = f"{per_kib * 1e9:.0f}" if per_kib else "-"
        note = run.get("label", "")
        per_cpu = run.get("ns_per_cpu")
        if per_cpu:
            note = f"{per_cpu * 1e9:.0f} ns per CPU {note}".rstrip()
        line = f"{name:<34} {ns:>12.1f} {cv_text:>6} {rate_text:>7} {per_kib_text:>8}  {note}"
        print(line.rstrip())


def runs_index(runs, name):
    # family_index and per_family_instance_index give declaration order.
    for run in runs:
        if run["run_name"] == name:
            return (run.get("family_index", 0), run.get("per_family_instance_index", 0))
    return (0, 0)


if __name__ == "__main__":
    main()

"""Repeated and concurrent calls: same answers, no growth, nothing left loaded."""

import json
import threading

from namespace import run_isolated
from test_gpu_probe import fake_nvml_dir, machine_mounts

GIB = 1 << 30


def rss_bytes():
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) * 1024
    raise AssertionError("no VmRSS")


def test_threads_get_identical_answers(dored):
    expected = (dored.detect_dored_word(), dored.detect_dored(), dored.detect_hw_facts())
    mismatches = []
    start = threading.Barrier(8)

    def worker():
        start.wait()
        for _ in range(2000):
            got = (dored.detect_dored_word(), dored.detect_dored(), dored.detect_hw_facts())
            if got != expected:
                mismatches.append(got)

    threads = [threading.Thread(target=worker) for _ in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert mismatches == []


def test_repeated_calls_do_not_grow_resident_memory(dored):
    for _ in range(2000):  # let allocator pools settle first
        dored.detect_dored()
    before = rss_bytes()
    for _ in range(100_000):
        dored.detect_dored()
    growth = rss_bytes() - before
    print(f"\nresident memory growth over 100,000 detect_dored() calls: {growth} bytes")
    assert growth < 1 << 20


def test_repeated_nvml_probes_leave_no_mapping(tmp_path):
    folder = fake_nvml_dir()
    code = (
        "import json, _dored\n"
        "def mapped():\n"
        "    return sum('libnvidia-ml' in line for line in open('/proc/self/maps'))\n"
        "first = _dored.detect_hw_facts()\n"
        "for _ in range(10_000):\n"
        "    assert _dored.detect_hw_facts() == first\n"
        "print(json.dumps({'facts': first, 'mapped': mapped()}))\n"
    )
    env = {
        "LD_LIBRARY_PATH": str(folder),
        "FAKE_NVML_TOTALS": str(24 * GIB),
        "FAKE_NVML_LOG": str(tmp_path / "nvml.log"),
    }
    done = run_isolated(code, machine_mounts("nvidia-intel-workstation"), env)
    assert done.returncode == 0, done.stderr
    got = json.loads(done.stdout)
    assert got["facts"]["vram_bytes"] == 24 * GIB
    assert got["mapped"] == 0
    log = (tmp_path / "nvml.log").read_text().split()
    assert log.count("load") == log.count("unload") == 10_001
    assert log.count("init") == log.count("shutdown") == 10_001

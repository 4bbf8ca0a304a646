#pragma once

// A machine folder's seams.json: what a probe asked of the sources that are not files, and what
// they answered. A capture writes it from its recording; a replay reads it back, so that the
// folder answers as the machine did. Every key may be missing, which is a source that did not
// tell: no RAM, no hardware thread count, no affinity, no file system type, no NVIDIA library.
//
//   "ram_bytes": N                     sysinfo's total
//   "hardware_threads": N              the standard library's count
//   "affinity": "0-7" | null           this process's CPUs, a kernel CPU list; null: unknown
//   "fs_types": {"/sys/fs/cgroup": "cgroup2" | "cgroup" | "tmpfs" | N}   statfs, by path
//   "nvml_totals": [N, ...] | null     the NVIDIA library's device totals, by index; null: none
//   "nvml_devices": {"bus_ids": [...], "names": [...], "compute_capabilities": ["8.6", ...],
//                    "free": [N, ...], "used": [N, ...], "driver": "550.54.14",
//                    "cuda_version": 12040}    its other answers, by device index
//   "nvml_count": N                    the device count, where it is not the totals' length
//   "nvml_failed": ["init", "count", "handle:1", "nullhandle:1", "memory:0", "pci:0",
//                   "name:0", "cc:0", "driver", "cuda"]   calls that failed (or gave no handle)
//   "nvml_missing": ["nvmlDeviceGetMemoryInfo", ...]       entry points the library lacks
//
// A device index past "nvml_totals" gives no handle; an answer missing from "nvml_devices" fails
// its call; missing "free" and "used" are 0.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "platform/linux/seam/machine_root.h"
#include "platform/linux/seam/nvml_seam.h"
#include "platform/linux/seam/recording.h"

struct Seams {
    std::optional<std::uint64_t> ram_bytes;
    std::optional<unsigned> hardware_threads;
    std::optional<CpuList> affinity;
    std::map<std::string, long> fs_types;
    NvmlCalls nvml;  // loaded false: no library
};

// The seams of a seams.json text. Throws std::invalid_argument, naming what is wrong, for text
// that is not JSON, a key of the wrong type, or a value no machine can have.
Seams parse_seams(std::string_view text);

// The text of `seams`, laid out as json.dumps(indent=2) lays it out.
std::string seams_json(const Seams& seams);

// The seams a recording noted.
Seams recorded_seams(const Recording& recording);

// Where a capture keeps the lines of the name databases that named its devices.
constexpr const char* kCapturedPciIds = "/usr/share/hwdata/pci.ids";
constexpr const char* kCapturedAmdgpuIds = "/usr/share/libdrm/amdgpu.ids";

// Replays the machine folder `dir`: its files, confined to it, its seams.json (none there:
// nothing told), and the name databases a capture keeps in it (none there: no names). Nothing of
// the running machine is asked, nor read. Throws std::invalid_argument for a malformed
// seams.json.
MachineRoot replay_root(std::string dir);

#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/linux/seam/flags.h"
#include "platform/linux/seam/fs_types.h"
#include "platform/linux/seam/machine_root.h"
#include "platform/linux/sources/pressure.h"

// The tightest cgroup limits on this process's path, from its own cgroup up to the root of the
// mounted hierarchy, over cgroup v1 and v2 alike. Empty optional: no limit found.
struct CgroupLimits {
    // The hard limit: v2 memory.max, v1 memory.limit_in_bytes.
    std::optional<std::uint64_t> memory_bytes;
    // v2 memory.high, where the kernel starts to throttle and reclaim; read only where
    // memory.max is there, as the kernel writes the two together. v1 has none: its soft limit
    // only orders reclaim under the machine's own pressure.
    std::optional<std::uint64_t> memory_high_bytes;
    // A limit file that is there but says nothing a limit can be ("lots", "-1", two lines), or a
    // cgroup path that climbs out of its hierarchy: what binds the memory is unknown.
    bool memory_unreadable = false;
    std::optional<std::int32_t> cpus;  // CPU quota rounded up to whole CPUs, at least 1
    std::optional<double> cpu_quota;   // the same quota as it is: quota / period (1.5)
    // When asked: the least memory left below a limit, over every level that has one (the
    // tighter of the level's limits less its usage, 0 where the usage is above it). A level
    // whose usage cannot be read is bounded by its limit alone.
    std::optional<std::uint64_t> memory_headroom_bytes;
    // When asked: the pressure files of the process's own cgroup on the unified hierarchy; empty
    // without one, or without PSI.
    std::optional<PressureScope> pressure;
};

// What a reading of the limits adds.
enum class CgroupPart : unsigned {
    // The memory headroom: the usage beside each memory limit, v2 "memory.current" and v1
    // "memory.usage_in_bytes", read only at the levels that have a limit.
    Headroom,
    // The pressure files of the process's cgroup on the unified hierarchy.
    Pressure,
};
template <>
struct FlagEnum<CgroupPart> : std::true_type {};
using CgroupAsk = Flags<CgroupPart>;

// From /proc/self/cgroup, the hierarchies where they are usually mounted (asked through the
// root's fs_type) or else where /proc/self/mountinfo says, and the limit files in them.
CgroupLimits read_cgroup_limits(const MachineRoot& root, CgroupAsk ask = {});

// One line of /proc/self/cgroup: "hierarchy-id:controller,list:path".
struct CgroupMembership {
    std::string hierarchy_id;
    std::string controllers;  // "" for the v2 line ("0::/path")
    std::string path;
};

// One cgroup or cgroup2 mount from mountinfo, escapes (\040 ...) resolved.
struct CgroupMount {
    std::string root;  // the cgroup shown at the mount point ("/" unless a container's)
    std::string mount_point;
    bool unified = false;       // cgroup2
    std::string super_options;  // v1: names the controllers, e.g. "rw,cpu,cpuacct"
};

std::vector<CgroupMembership> parse_proc_cgroup(std::string_view text);
std::vector<CgroupMount> parse_cgroup_mounts(std::string_view mountinfo);

// The directories of the process's cgroup and its ancestors, innermost first, up to the mount
// point, each with `mount_root` in front ("" for the machine's own paths); empty when the
// process's cgroup lies outside what the mount shows.
std::vector<std::string> cgroup_path_dirs(const CgroupMount& mount, std::string_view path,
                                          const std::string& mount_root);

// A memory limit file's text: a number of bytes, no limit ("max", v1's "unlimited"), or
// unreadable (anything else).
struct MemoryLimit {
    enum class Kind : std::uint8_t { None, Bytes, Unreadable };
    Kind kind = Kind::None;
    std::uint64_t bytes = 0;
};
MemoryLimit memory_limit_from_max(std::string_view text);             // v2 memory.max, .high
MemoryLimit memory_limit_from_limit_in_bytes(std::string_view text);  // v1

// The quota of cpu.max ("QUOTA PERIOD") and of v1's pair of files as a number of CPUs (1.5);
// empty for none ("max", -1) as for malformed text.
std::optional<double> quota_from_cpu_max(std::string_view text);
std::optional<double> quota_from_cfs(std::string_view quota, std::string_view period);

// File contents to limits; empty optional for "no limit" as for malformed text.
std::optional<std::int32_t> cpus_from_cpu_max(
    std::string_view text);  // v2 "QUOTA PERIOD" | "max ..."
std::optional<std::int32_t> cpus_from_cfs(std::string_view quota, std::string_view period);  // v1
std::optional<std::uint64_t> bytes_from_memory_max(std::string_view text);      // v2 "max" | bytes
std::optional<std::uint64_t> bytes_from_limit_in_bytes(std::string_view text);  // v1

// The headroom below one level's `limit`, given the text of its usage file (empty optional when
// it could not be read): the limit less the usage, 0 for a usage above the limit, the limit
// itself for a missing or malformed usage (the headroom is never more).
std::uint64_t headroom_below(std::uint64_t limit, const std::optional<std::string>& usage_text);

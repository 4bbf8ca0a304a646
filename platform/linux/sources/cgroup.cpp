#include "platform/linux/sources/cgroup.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <limits>

#include "platform/linux/seam/directory.h"
#include "platform/linux/seam/text.h"
#include "platform/linux/seam/text_file.h"

namespace {

// v1 writes "unlimited" as LONG_MAX rounded down to the page size. Rounding down to the largest
// page size Linux supports (256 KiB) covers every architecture; no real limit is that large.
constexpr std::uint64_t kV1Unlimited =
    static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) & ~std::uint64_t{0x3FFFF};

// Calls `each` with every line, the last one also when it has no line feed.
template <typename Each>
void for_each_line(std::string_view text, Each each) {
    while (!text.empty()) {
        const std::size_t eol = text.find('\n');
        each(text.substr(0, eol));
        if (eol == std::string_view::npos) break;
        text.remove_prefix(eol + 1);
    }
}

bool has_token(std::string_view list, std::string_view name) {
    while (true) {
        const std::size_t comma = list.find(',');
        if (list.substr(0, comma) == name) return true;
        if (comma == std::string_view::npos) return false;
        list.remove_prefix(comma + 1);
    }
}

// mountinfo writes space, tab, line feed and backslash in paths as a backslash and 3 octal digits.
std::string unescape_mount_field(std::string_view field) {
    const auto octal = [](char c) { return c >= '0' && c <= '7'; };
    std::string out;
    out.reserve(field.size());
    for (std::size_t i = 0; i < field.size(); ++i) {
        if (field[i] == '\\' && field.size() - i > 3 && octal(field[i + 1]) &&
            octal(field[i + 2]) && octal(field[i + 3])) {
            out.push_back(static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 +
                                            (field[i + 3] - '0')));
            i += 3;
            continue;
        }
        out.push_back(field[i]);
    }
    return out;
}

template <typename T>
void keep_smallest(std::optional<T>& best, const std::optional<T>& found) {
    if (found && (!best || *found < *best)) best = found;
}

std::optional<std::string> read_in(const MachineRoot& root, const std::string& dir,
                                   const char* name) {
    return read_text_file(root, dir + "/" + name);
}

// One level's memory limits: each file's, noted as unreadable where it says nothing a limit can
// be; and when asked the headroom below the tighter of them, from the usage file beside them.
void take_memory_limits(const MachineRoot& root, const std::string& dir, const MemoryLimit& max,
                        const MemoryLimit& high, const char* usage_file, CgroupAsk ask,
                        CgroupLimits& limits) {
    using Kind = MemoryLimit::Kind;
    if (max.kind == Kind::Unreadable || high.kind == Kind::Unreadable) {
        limits.memory_unreadable = true;
    }
    const std::optional<std::uint64_t> hard =
        max.kind == Kind::Bytes ? std::optional<std::uint64_t>(max.bytes) : std::nullopt;
    const std::optional<std::uint64_t> soft =
        high.kind == Kind::Bytes ? std::optional<std::uint64_t>(high.bytes) : std::nullopt;
    keep_smallest(limits.memory_bytes, hard);
    keep_smallest(limits.memory_high_bytes, soft);
    std::optional<std::uint64_t> tighter = hard;
    keep_smallest(tighter, soft);
    if (!tighter || !ask.has(CgroupPart::Headroom)) return;
    keep_smallest(limits.memory_headroom_bytes, std::optional<std::uint64_t>(headroom_below(
                                                    *tighter, read_in(root, dir, usage_file))));
}

MemoryLimit limit_file(const MachineRoot& root, const std::string& dir, const char* name, bool v1) {
    const auto text = read_in(root, dir, name);
    if (!text) return {};  // no such file at this level: no limit here
    return v1 ? memory_limit_from_limit_in_bytes(*text) : memory_limit_from_max(*text);
}

void keep_quota(CgroupLimits& limits, const std::optional<double>& quota) {
    if (!quota || (limits.cpu_quota && *limits.cpu_quota <= *quota)) return;
    limits.cpu_quota = quota;
    // Rounded up, as nproc rounds a quota: a process with 1.5 CPUs runs two threads at once.
    const double whole = std::ceil(*quota);
    limits.cpus = whole >= static_cast<double>(std::numeric_limits<std::int32_t>::max())
                      ? std::numeric_limits<std::int32_t>::max()
                      : std::max(1, static_cast<std::int32_t>(whole));
}

void read_v2_limits(const MachineRoot& root, const std::vector<std::string>& dirs, CgroupAsk ask,
                    CgroupLimits& limits) {
    for (const std::string& dir : dirs) {
        // The memory controller writes memory.high beside memory.max, and neither at the root
        // or where it is not enabled: without the one the other is not asked for.
        if (const auto max = read_in(root, dir, "memory.max")) {
            take_memory_limits(root, dir, memory_limit_from_max(*max),
                               limit_file(root, dir, "memory.high", false), "memory.current", ask,
                               limits);
        }
        if (const auto text = read_in(root, dir, "cpu.max")) {
            keep_quota(limits, quota_from_cpu_max(*text));
        }
    }
}

void read_v1_memory(const MachineRoot& root, const std::vector<std::string>& dirs, CgroupAsk ask,
                    CgroupLimits& limits) {
    for (const std::string& dir : dirs) {
        take_memory_limits(root, dir, limit_file(root, dir, "memory.limit_in_bytes", true), {},
                           "memory.usage_in_bytes", ask, limits);
    }
}

void read_v1_cpu(const MachineRoot& root, const std::vector<std::string>& dirs,
                 CgroupLimits& limits) {
    for (const std::string& dir : dirs) {
        const auto quota = read_in(root, dir, "cpu.cfs_quota_us");
        // Most levels have no quota (-1): the period is only worth reading beside a real one.
        if (!quota || trim(*quota).empty() || trim(*quota).front() == '-') continue;
        if (const auto period = read_in(root, dir, "cpu.cfs_period_us")) {
            keep_quota(limits, quota_from_cfs(*quota, *period));
        }
    }
}

// Whether a cgroup path climbs ("/../x"): a cgroup namespace's view of a cgroup outside it. Its
// folders are not under the mount, so its limits cannot be read.
bool climbs(std::string_view path) {
    const std::string_view climb = "/..";
    for (std::size_t at = path.find(climb); at != std::string_view::npos;
         at = path.find(climb, at + 1)) {
        if (at + climb.size() == path.size() || path[at + climb.size()] == '/') return true;
    }
    return false;
}

// The directories along `path` in the first mount that shows it. The topmost is read too: in
// a cgroup namespace the process sees its container's cgroup as "/", limits and all.
template <typename Accepts>
std::vector<std::string> dirs_in_mounts(const std::vector<CgroupMount>& mounts, Accepts accepts,
                                        std::string_view path, const std::string& mount_root) {
    for (const CgroupMount& mount : mounts) {
        if (!accepts(mount)) continue;
        std::vector<std::string> dirs = cgroup_path_dirs(mount, path, mount_root);
        if (!dirs.empty()) return dirs;
    }
    return {};
}

// mountinfo costs the kernel about as much to write as the whole machine probe, so the places
// where systemd and container runtimes mount the hierarchies are tried first. One is trusted
// only when it is a cgroup filesystem of the right version that holds the process's own cgroup
// (with `marker`, a file of the wanted controller, in it); anything else leaves it to mountinfo.
std::optional<std::vector<std::string>> conventional_dirs(const MachineRoot& root, bool unified,
                                                          const char* controller,
                                                          const char* marker,
                                                          const std::string& path) {
    const std::string v1_place = std::string("/sys/fs/cgroup/") + controller;
    const std::vector<std::string> places =
        unified ? std::vector<std::string>{"/sys/fs/cgroup", "/sys/fs/cgroup/unified"}
                : std::vector<std::string>{v1_place};
    for (const std::string& place : places) {
        const std::optional<long> type = ask_fs_type(root, place);
        if (type != (unified ? kCgroup2Magic : kCgroupMagic)) continue;
        const CgroupMount mount{"/", place, unified, ""};
        std::vector<std::string> dirs = cgroup_path_dirs(mount, path, "");
        if (dirs.empty()) continue;
        const auto own = stat_type(root, dirs.front() + "/" + marker);
        if (own == std::filesystem::file_type::not_found ||
            own == std::filesystem::file_type::none) {
            continue;
        }
        return dirs;
    }
    return std::nullopt;
}

}  // namespace

std::vector<CgroupMembership> parse_proc_cgroup(std::string_view text) {
    std::vector<CgroupMembership> memberships;
    for_each_line(text, [&](std::string_view line) {
        const std::size_t first = line.find(':');
        if (first == std::string_view::npos) return;
        const std::size_t second = line.find(':', first + 1);
        if (second == std::string_view::npos) return;
        // The path is the rest of the line: cgroup names may hold ':' themselves.
        memberships.push_back(
            CgroupMembership{std::string(line.substr(0, first)),
                             std::string(line.substr(first + 1, second - first - 1)),
                             std::string(line.substr(second + 1))});
    });
    return memberships;
}

std::vector<CgroupMount> parse_cgroup_mounts(std::string_view mountinfo) {
    std::vector<CgroupMount> mounts;
    std::vector<std::string_view> fields;
    for_each_line(mountinfo, [&](std::string_view line) {
        fields.clear();
        while (!line.empty()) {
            const std::size_t space = line.find(' ');
            if (space != 0) fields.push_back(line.substr(0, space));
            if (space == std::string_view::npos) break;
            line.remove_prefix(space + 1);
        }
        // id parent dev root mount-point options [optional...] - fstype source super-options
        std::size_t dash = 6;
        while (dash < fields.size() && fields[dash] != "-")
            ++dash;
        if (dash + 2 >= fields.size()) return;  // no fstype and source after the separator
        const std::string_view fstype = fields[dash + 1];
        if (fstype != "cgroup" && fstype != "cgroup2") return;
        mounts.push_back(CgroupMount{
            unescape_mount_field(fields[3]), unescape_mount_field(fields[4]), fstype == "cgroup2",
            dash + 3 < fields.size() ? std::string(fields[dash + 3]) : std::string()});
    });
    return mounts;
}

std::vector<std::string> cgroup_path_dirs(const CgroupMount& mount, std::string_view path,
                                          const std::string& mount_root) {
    if (path.empty() || path.front() != '/') return {};
    std::string_view root = mount.root;
    while (root.size() > 1 && root.back() == '/')
        root.remove_suffix(1);
    std::string_view rel = path;
    if (root != "/") {
        // The mount shows only the subtree at `root` (a container's own cgroup).
        if (rel.substr(0, root.size()) != root) return {};
        rel.remove_prefix(root.size());
        if (!rel.empty() && rel.front() != '/') return {};  // "/a/bc" is not under "/a/b"
    }
    while (!rel.empty() && rel.back() == '/')
        rel.remove_suffix(1);
    // A path that climbs ("/../x", a cgroup namespace seen from outside) is not under the mount.
    if (climbs(rel)) return {};

    const std::string base = mount_root + mount.mount_point;
    std::vector<std::string> dirs;
    while (!rel.empty()) {
        dirs.push_back(base + std::string(rel));
        rel = rel.substr(0, rel.rfind('/'));
    }
    dirs.push_back(base);
    return dirs;
}

std::optional<double> quota_from_cpu_max(std::string_view text) {
    text = trim(text);
    const std::size_t space = text.find(' ');
    if (space == std::string_view::npos) return std::nullopt;
    const auto quota = parse_sysfs_decimal(text.substr(0, space));  // "max" fails here: no limit
    const auto period = parse_sysfs_decimal(text.substr(space + 1));
    if (!quota || !period || *quota == 0 || *period == 0) return std::nullopt;
    return static_cast<double>(*quota) / static_cast<double>(*period);
}

std::optional<double> quota_from_cfs(std::string_view quota_text, std::string_view period_text) {
    const auto quota = parse_sysfs_decimal(quota_text);  // -1 (none) is not a plain number
    const auto period = parse_sysfs_decimal(period_text);
    if (!quota || !period || *quota == 0 || *period == 0) return std::nullopt;
    return static_cast<double>(*quota) / static_cast<double>(*period);
}

std::optional<std::int32_t> cpus_from_cpu_max(std::string_view text) {
    CgroupLimits limits;
    keep_quota(limits, quota_from_cpu_max(text));
    return limits.cpus;
}

std::optional<std::int32_t> cpus_from_cfs(std::string_view quota_text,
                                          std::string_view period_text) {
    CgroupLimits limits;
    keep_quota(limits, quota_from_cfs(quota_text, period_text));
    return limits.cpus;
}

MemoryLimit memory_limit_from_max(std::string_view text) {
    if (trim(text) == "max") return {};
    const auto bytes = parse_sysfs_decimal(text);
    if (!bytes) return {MemoryLimit::Kind::Unreadable, 0};
    return {MemoryLimit::Kind::Bytes, *bytes};
}

MemoryLimit memory_limit_from_limit_in_bytes(std::string_view text) {
    const auto bytes = parse_sysfs_decimal(text);
    if (!bytes) return {MemoryLimit::Kind::Unreadable, 0};
    if (*bytes >= kV1Unlimited) return {};
    return {MemoryLimit::Kind::Bytes, *bytes};
}

std::optional<std::uint64_t> bytes_from_memory_max(std::string_view text) {
    const MemoryLimit limit = memory_limit_from_max(text);
    if (limit.kind != MemoryLimit::Kind::Bytes) return std::nullopt;
    return limit.bytes;
}

std::optional<std::uint64_t> bytes_from_limit_in_bytes(std::string_view text) {
    const MemoryLimit limit = memory_limit_from_limit_in_bytes(text);
    if (limit.kind != MemoryLimit::Kind::Bytes) return std::nullopt;
    return limit.bytes;
}

std::uint64_t headroom_below(std::uint64_t limit, const std::optional<std::string>& usage_text) {
    const auto usage = usage_text ? parse_sysfs_decimal(*usage_text) : std::nullopt;
    if (!usage) return limit;
    return *usage < limit ? limit - *usage : 0;
}

CgroupLimits read_cgroup_limits(const MachineRoot& root, CgroupAsk ask) {
    CgroupLimits limits;
    const auto cgroup_text = read_text_file(root, "/proc/self/cgroup");
    if (!cgroup_text) return limits;
    const std::vector<CgroupMembership> memberships = parse_proc_cgroup(*cgroup_text);
    const auto is_v2 = [](const CgroupMembership& m) {
        return m.hierarchy_id == "0" && m.controllers.empty();
    };
    // Read only when a hierarchy is not where it conventionally is.
    std::optional<std::vector<CgroupMount>> mounts;
    const auto find_dirs = [&](bool unified, const char* controller, const char* marker,
                               const std::string& path) {
        if (auto dirs = conventional_dirs(root, unified, controller, marker, path)) {
            return *dirs;
        }
        if (!mounts) {
            const auto mountinfo = read_text_file(root, "/proc/self/mountinfo");
            mounts = mountinfo ? parse_cgroup_mounts(*mountinfo) : std::vector<CgroupMount>{};
        }
        return dirs_in_mounts(
            *mounts,
            [&](const CgroupMount& m) {
                return unified ? m.unified : !m.unified && has_token(m.super_options, controller);
            },
            path, "");
    };

    for (const CgroupMembership& member : memberships) {
        if (climbs(member.path)) {
            // Never followed out of the mount; what it limits is unknown, not unlimited.
            limits.memory_unreadable = true;
            continue;
        }
        if (is_v2(member)) {
            const std::vector<std::string> dirs = find_dirs(true, "", "cgroup.procs", member.path);
            read_v2_limits(root, dirs, ask, limits);
            if (ask.has(CgroupPart::Pressure) && !dirs.empty()) {
                limits.pressure = read_pressure(root, dirs.front() + "/", ".pressure");
            }
            continue;
        }
        if (has_token(member.controllers, "memory")) {
            read_v1_memory(root, find_dirs(false, "memory", "memory.limit_in_bytes", member.path),
                           ask, limits);
        }
        if (has_token(member.controllers, "cpu")) {
            read_v1_cpu(root, find_dirs(false, "cpu", "cpu.cfs_quota_us", member.path), limits);
        }
    }
    return limits;
}

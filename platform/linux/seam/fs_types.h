#pragma once

#include <optional>
#include <string_view>

// The file system types a probe asks statfs(2) about, by the magic numbers it reports, and the
// names a machine folder's seams.json writes them by.
constexpr long kCgroupMagic = 0x27e0eb;
constexpr long kCgroup2Magic = 0x63677270;
constexpr long kTmpfsMagic = 0x01021994;

struct FsTypeName {
    long magic;
    std::string_view name;
};
inline constexpr FsTypeName kFsTypeNames[] = {
    {kCgroupMagic, "cgroup"},
    {kCgroup2Magic, "cgroup2"},
    {kTmpfsMagic, "tmpfs"},
};

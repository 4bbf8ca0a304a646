#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

// libdrm's table of AMD marketing names, by device id and revision.
constexpr const char* kAmdgpuIdsPath = "/usr/share/libdrm/amdgpu.ids";

// A device id that asks nothing: the query of a device that needs no name from the table.
constexpr std::uint64_t kNoAmdgpuQuery = ~std::uint64_t{0};

// The product name for each (device id, revision), in query order, from one pass over the file
// at `path`; empty where the table has none, the query asks nothing or the file is unreadable.
std::vector<std::string> lookup_amdgpu_names(
    const char* path, const std::vector<std::pair<std::uint64_t, std::uint64_t>>& queries);

#pragma once

// What one probe read, as the root's readers note it when a recording is attached
// (MachineRoot::recording): every path it opened, listed, examined or read a link of, under its
// resolved path (links inside the root followed), what each access found and how many times it
// came; and what the sources that are not files answered. A capture writes it out as a machine
// folder (dored --capture), and the tests hold a probe to reading each file once.

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/linux/seam/machine_root.h"
#include "platform/linux/seam/nvml_seam.h"

enum class Access : std::uint8_t {
    Open,      // opened to be read
    List,      // listed as a folder
    Stat,      // its type asked, links followed
    ReadLink,  // the target of the link it is asked
};
constexpr std::size_t kAccessKinds = 4;

const char* access_name(Access access) noexcept;

// One path of the machine, resolved, and what the accesses to it found.
struct PathRecord {
    std::array<unsigned, kAccessKinds> counts{};
    // Open: whether it opened, whether it was a regular file (only those are read), and the
    // bytes read, as read (a reader that stopped at its cap keeps what it needed to stop there).
    bool opened = false;
    bool regular = false;
    std::string bytes;
    // List: each entry as the kernel gave it (its name, and its type as the listing told it:
    // a link is a symlink, and unknown where the file system does not say), in its order, and
    // the error the listing stopped at (0: it reached the end).
    std::vector<std::pair<std::string, std::filesystem::file_type>> entries;
    int list_error = 0;
    // Stat: what was found, links followed.
    std::filesystem::file_type type = std::filesystem::file_type::none;

    unsigned count(Access access) const noexcept {
        return counts[static_cast<std::size_t>(access)];
    }
};

// A link met on the way to a path, by its own path, with its target as the kernel wrote it.
using LinkRecord = std::map<std::string, std::string>;

struct Recording {
    // Every path that was there, by its resolved path.
    std::map<std::string, PathRecord> paths;
    LinkRecord links;
    // Paths asked for that were not there (or could not be reached), by the path asked, with how
    // many times.
    std::map<std::string, unsigned> missing;
    // Files read outside the root: the name databases, by their paths on this system.
    std::map<std::string, unsigned> outside;

    // What the sources that are not files answered; empty: not asked.
    std::optional<std::uint64_t> ram_bytes;
    std::optional<unsigned> hardware_threads;
    bool affinity_asked = false;
    std::optional<CpuList> affinity;
    std::map<std::string, std::optional<long>> fs_types;
    // The NVIDIA library's calls, when it was asked (or looked for).
    std::optional<NvmlCalls> nvml;
};

// The record of `machine_path` (resolved) in `recording`, made on first use, with one more
// access of `access` counted.
PathRecord& note_access(Recording& recording, const std::string& machine_path, Access access);

#pragma once

#include <dirent.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/linux/seam/machine_root.h"

// The one directory walk of the probes, and the questions they ask of a path that are not
// reading it, all through the root. The walk stands in for
// std::filesystem::directory_iterator, whose increment cannot report a failed allocation (it
// ends the process instead), and raises that iterator's filesystem_error texts where a caller
// wants its errors.

// Where a walk stopped: error 0 when it reached the end; else the errno, and whether it came
// when opening (a failed first read counts as that, as the standard iterator reports it).
struct WalkStop {
    int error = 0;
    bool at_open = false;
};

// Hands each entry of the folder at `absolute` but "." and ".." to `each`, in the order the
// kernel gives them, and stops at the first error, which it returns. Raises std::bad_alloc on
// ENOMEM, and whatever `each` raises.
WalkStop walk_directory(const MachineRoot& root, std::string_view absolute,
                        const std::function<void(const dirent&)>& each);

// The standard iterator's filesystem_error for a walk of `absolute` that stopped at `stop`.
[[noreturn]] void raise_walk_error(const MachineRoot& root, const WalkStop& stop,
                                   std::string_view absolute);

// Running out of descriptors or memory says nothing about a directory: a walk that stopped so
// must raise rather than read as empty or missing.
bool is_exhaustion(int error) noexcept;

// The type of `absolute` after following links, as the throwing std::filesystem::status gives
// it: a missing path or link target is not_found, any other error raises.
std::filesystem::file_type followed_type(const MachineRoot& root, std::string_view absolute);

// The same, but an error other than absence gives file_type::none instead of raising (only
// exhaustion of memory raises).
std::filesystem::file_type stat_type(const MachineRoot& root, std::string_view absolute);

// Whether the entry at `absolute` is a directory once links are followed; uses the type the
// walk gave unless it is unknown or a link. Raises as followed_type.
bool is_directory_entry(const MachineRoot& root, const dirent& entry, std::string_view absolute);

// The target of the link at `absolute` as it is written; empty optional when it is no link or
// cannot be read.
std::optional<std::string> read_link(const MachineRoot& root, std::string_view absolute);

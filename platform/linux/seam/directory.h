#pragma once

#include <dirent.h>

#include <filesystem>
#include <functional>

// The one directory walk of the probes. It stands in for std::filesystem::directory_iterator,
// whose increment cannot report a failed allocation (it ends the process instead), and raises
// that iterator's filesystem_error texts where a caller wants its errors.

// Where a walk stopped: error 0 when it reached the end; else the errno, and whether it came
// when opening (a failed first read counts as that, as the standard iterator reports it).
struct WalkStop {
    int error = 0;
    bool at_open = false;
};

// Hands each entry of `dir` but "." and ".." to `each`, in the order the kernel gives them, and
// stops at the first error, which it returns. Raises std::bad_alloc on ENOMEM, and whatever
// `each` raises.
WalkStop walk_directory(const std::filesystem::path& dir,
                        const std::function<void(const dirent&)>& each);

// The standard iterator's filesystem_error for a walk of `dir` that stopped at `stop`.
[[noreturn]] void raise_walk_error(const WalkStop& stop, const std::filesystem::path& dir);

// Running out of descriptors or memory says nothing about a directory: a walk that stopped so
// must raise rather than read as empty or missing.
bool is_exhaustion(int error) noexcept;

// The type of `path` after following links, as the throwing std::filesystem::status gives it:
// a missing path or link target is not_found, any other error raises.
std::filesystem::file_type followed_type(const std::filesystem::path& path);

// Whether the entry at `path` is a directory once links are followed; uses the type the walk
// gave unless it is unknown or a link. Raises as followed_type.
bool is_directory_entry(const dirent& entry, const std::filesystem::path& path);

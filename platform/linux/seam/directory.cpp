#include "platform/linux/seam/directory.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <system_error>

#include "platform/linux/seam/holder.h"

namespace fs = std::filesystem;

namespace {

[[noreturn]] void raise(const char* what, const fs::path* path, int error) {
    if (error == ENOMEM) throw std::bad_alloc();
    const std::error_code code(error, std::generic_category());
    if (path != nullptr) throw fs::filesystem_error(what, *path, code);
    throw fs::filesystem_error(what, code);
}

// The stream of `dir`, or null with errno set.
DIR* open_directory(const fs::path& dir) {
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return nullptr;
    DIR* stream = ::fdopendir(fd);  // owns the descriptor from here on
    if (stream == nullptr) {
        const int error = errno;
        ::close(fd);
        errno = error;
    }
    return stream;
}

}  // namespace

WalkStop walk_directory(const fs::path& dir, const std::function<void(const dirent&)>& each) {
    const DirectoryHolder stream(open_directory(dir));
    if (stream.get() == nullptr) {
        if (errno == ENOMEM) throw std::bad_alloc();
        return {errno, true};
    }
    for (bool first = true;; first = false) {
        errno = 0;
        // Each call has a stream of its own: readdir is only unsafe on a shared one.
        const dirent* entry = ::readdir(stream.get());  // NOLINT(concurrency-mt-unsafe)
        if (entry == nullptr) {
            if (errno == ENOMEM) throw std::bad_alloc();
            return {errno, errno != 0 && first};
        }
        const char* name = entry->d_name;
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
        each(*entry);
    }
}

void raise_walk_error(const WalkStop& stop, const fs::path& dir) {
    if (stop.at_open) raise("directory iterator cannot open directory", &dir, stop.error);
    raise("directory iterator cannot advance", nullptr, stop.error);
}

bool is_exhaustion(int error) noexcept {
    return error == EMFILE || error == ENFILE || error == ENOMEM;
}

fs::file_type followed_type(const fs::path& path) {
    std::error_code code;
    const fs::file_status status = fs::status(path, code);
    if (status.type() == fs::file_type::none) raise("status", &path, code.value());
    return status.type();
}

bool is_directory_entry(const dirent& entry, const fs::path& path) {
    switch (entry.d_type) {
        case DT_DIR:
            return true;
        case DT_REG:
        case DT_BLK:
        case DT_CHR:
        case DT_FIFO:
        case DT_SOCK:
            return false;
        default:  // DT_LNK, DT_UNKNOWN
            return followed_type(path) == fs::file_type::directory;
    }
}

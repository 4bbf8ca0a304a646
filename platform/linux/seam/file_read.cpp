#include "platform/linux/seam/file_read.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <new>
#include <system_error>

namespace {

// Running out of memory or descriptors says nothing about the file: raise instead of
// reporting it missing.
void raise_for_exhaustion(int error, const char* path) {
    if (error == ENOMEM) throw std::bad_alloc();
    if (error == EMFILE || error == ENFILE) {
        throw std::filesystem::filesystem_error("cannot open", path,
                                                std::error_code(error, std::generic_category()));
    }
}

}  // namespace

int open_regular_file(const char* path) {
    int fd;
    do {
        // Non-blocking, so a FIFO opens (and then is refused below) instead of waiting for a
        // writer; no controlling terminal either.
        fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        raise_for_exhaustion(errno, path);
        return -1;
    }
    DescriptorHolder held(fd);
    struct stat info{};
    if (::fstat(fd, &info) != 0) {
        raise_for_exhaustion(errno, path);
        return -1;
    }
    if (!S_ISREG(info.st_mode)) return -1;
    return held.release();  // the caller owns it now
}

std::size_t read_some(int fd, char* buffer, std::size_t size) {
    for (;;) {
        const ssize_t got = ::read(fd, buffer, size);
        if (got >= 0) return static_cast<std::size_t>(got);
        if (errno == EINTR) continue;
        if (errno == ENOMEM) throw std::bad_alloc();
        return 0;
    }
}

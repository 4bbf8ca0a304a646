#include "platform/linux/seam/file_read.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <new>
#include <system_error>

#include "platform/linux/seam/machine_path.h"
#include "platform/linux/seam/recording.h"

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

int open_regular_file(const char* path, bool* not_regular) {
    if (not_regular != nullptr) *not_regular = false;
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
    if (!S_ISREG(info.st_mode)) {
        if (not_regular != nullptr) *not_regular = true;
        return -1;
    }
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

MachineFile open_machine_file(const MachineRoot& root, std::string_view absolute) {
    MachineFile file;
    const HostPath path = host_path(root, absolute);
    if (path.error != 0) {
        note_missing(root, absolute);
        return file;
    }
    bool not_regular = false;
    file.fd = open_regular_file(path.host.c_str(), root.recording ? &not_regular : nullptr);
    if (root.recording == nullptr) return file;
    if (file.fd < 0 && !not_regular) {
        note_missing(root, path.machine);
        return file;
    }
    PathRecord& record = note_access(*root.recording, path.machine, Access::Open);
    record.opened = true;
    record.regular = !not_regular;
    if (file.fd >= 0) {
        // Read again in one probe, the file is kept as the first read found it.
        if (record.count(Access::Open) == 1) file.record = &record;
    }
    return file;
}

void keep_read(PathRecord& record, std::string_view piece, std::size_t keep) {
    const std::size_t room = keep - std::min(keep, record.bytes.size());
    record.bytes.append(piece.substr(0, std::min(room, piece.size())));
}

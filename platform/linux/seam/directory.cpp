/*
 * Lists folders, tells file types and reads links on a machine seen through a root. Each question
 * first turns the machine's path into a host path, then makes the system call, then notes the
 * outcome if the root carries a recording. Errors travel as errno values, and it is the caller's
 * choice whether to turn them into exceptions through raise_walk_error or followed_type. ENOMEM
 * from a system call made here is the exception: it becomes std::bad_alloc at once.
 */
#include "platform/linux/seam/directory.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <system_error>

#include "platform/linux/seam/holder.h"
#include "platform/linux/seam/machine_path.h"
#include "platform/linux/seam/recording.h"

namespace fs = std::filesystem;

namespace {

// A null path gives the filesystem_error without a path, as for a walk that fails midway. ENOMEM
// never becomes a filesystem_error, whatever text was passed.
[[noreturn]] void raise(const char* what, const fs::path* path, int error) {
    if (error == ENOMEM) throw std::bad_alloc();
    const std::error_code code(error, std::generic_category());
    if (path != nullptr) throw fs::filesystem_error(what, *path, code);
    throw fs::filesystem_error(what, code);
}

// The stream of `dir`, or null with errno set.
DIR* open_directory(const std::string& dir) {
    // O_DIRECTORY makes a path that is no folder fail here with ENOTDIR, and O_CLOEXEC keeps the
    // descriptor out of programs started meanwhile.
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return nullptr;
    DIR* stream = ::fdopendir(fd);  // owns the descriptor from here on
    if (stream == nullptr) {
        // close may overwrite errno, and the caller reads the reason for the null stream from
        // there.
        const int error = errno;
        ::close(fd);
        errno = error;
    }
    return stream;
}

// std::filesystem::status's reading of an error: these two are absence, not failure.
bool is_absence(int error) noexcept {
    return error == ENOENT || error == ENOTDIR;
}

// The type a listing gave an entry, in the standard library's words.
fs::file_type entry_type(unsigned char type) noexcept {
    switch (type) {
        case DT_REG:
            return fs::file_type::regular;
        case DT_DIR:
            return fs::file_type::directory;
        case DT_LNK:
            return fs::file_type::symlink;
        case DT_CHR:
            return fs::file_type::character;
        case DT_BLK:
            return fs::file_type::block;
        case DT_FIFO:
            return fs::file_type::fifo;
        case DT_SOCK:
            return fs::file_type::socket;
        default:
            return fs::file_type::unknown;
    }
}

fs::file_type type_of(mode_t mode) noexcept {
    if (S_ISREG(mode)) return fs::file_type::regular;
    if (S_ISDIR(mode)) return fs::file_type::directory;
    if (S_ISCHR(mode)) return fs::file_type::character;
    if (S_ISBLK(mode)) return fs::file_type::block;
    if (S_ISFIFO(mode)) return fs::file_type::fifo;
    if (S_ISSOCK(mode)) return fs::file_type::socket;
    if (S_ISLNK(mode)) return fs::file_type::symlink;
    return fs::file_type::unknown;
}

// The type at `absolute`, links followed; none with `error` set when it cannot be told.
fs::file_type examine(const MachineRoot& root, std::string_view absolute, int& error) {
    error = 0;
    const HostPath path = host_path(root, absolute);
    struct stat info{};
    if (path.error != 0) {
        error = path.error;
    } else if (::stat(path.host.c_str(), &info) != 0) {
        error = errno;
        if (error == ENOMEM) throw std::bad_alloc();
    }
    // Absence is an answer and is noted as missing. Another error, such as EACCES, yields none
    // with the errno left in the out parameter, and leaves no note in the recording.
    if (error != 0) {
        if (is_absence(error)) note_missing(root, absolute);
        return is_absence(error) ? fs::file_type::not_found : fs::file_type::none;
    }
    const fs::file_type type = type_of(info.st_mode);
    if (root.recording != nullptr)
        note_access(*root.recording, path.machine, Access::Stat).type = type;
    return type;
}

}  // namespace

// The stream belongs to a holder, so it is closed on each way out, also when the callback throws.
// An error is returned and not raised, so a caller that ignores the result takes a partial listing
// for a whole one.
WalkStop walk_directory(const MachineRoot& root, std::string_view absolute,
                        const std::function<void(const dirent&)>& each) {
    const HostPath path = host_path(root, absolute);
    if (path.error != 0) {
        note_missing(root, absolute);
        return {path.error, true};
    }
    const DirectoryHolder stream(open_directory(path.host));
    if (stream.get() == nullptr) {
        if (errno == ENOMEM) throw std::bad_alloc();
        const int error = errno;
        if (root.recording != nullptr) {
            if (is_absence(error)) {
                note_missing(root, absolute);
            } else {
                // The folder exists but would not open, so the errno is kept with its record
                // instead of a note that it is missing.
                note_access(*root.recording, path.machine, Access::List).list_error = error;
            }
        }
        return {error, true};
    }
    PathRecord* record = nullptr;
    if (root.recording != nullptr) {
        record = &note_access(*root.recording, path.machine, Access::List);
        // Listed again in one probe, the folder is kept as the first listing found it.
        if (record->count(Access::List) > 1) record = nullptr;
    }
    for (bool first = true;; first = false) {
        // readdir returns null both at the end and on an error, and leaves errno alone at the end.
        // Without this reset a stale value, perhaps set by the callback, would turn a normal end
        // into a failure.
        errno = 0;
        // Each call has a stream of its own: readdir is only unsafe on a shared one.
        const dirent* entry = ::readdir(stream.get());  // NOLINT(concurrency-mt-unsafe)
        if (entry == nullptr) {
            if (errno == ENOMEM) throw std::bad_alloc();
            if (record != nullptr) record->list_error = errno;
            // With EIO on the very first read this gives {EIO, true}; after any entry, even a
            // skipped ".", it gives {EIO, false}; a normal end gives {0, false}.
            return {errno, errno != 0 && first};
        }
        const char* name = entry->d_name;
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
        // Recorded before the callback runs, so an entry whose callback throws is still in the
        // record.
        if (record != nullptr) record->entries.emplace_back(name, entry_type(entry->d_type));
        each(*entry);
    }
}

void raise_walk_error(const MachineRoot& root, const WalkStop& stop, std::string_view absolute) {
    const fs::path dir(root_path(root, absolute));
    if (stop.at_open) raise("directory iterator cannot open directory", &dir, stop.error);
    raise("directory iterator cannot advance", nullptr, stop.error);
}

bool is_exhaustion(int error) noexcept {
    return error == EMFILE || error == ENFILE || error == ENOMEM;
}

fs::file_type followed_type(const MachineRoot& root, std::string_view absolute) {
    int error = 0;
    const fs::file_type type = examine(root, absolute, error);
    // none comes back only with an error set, so the errno passed on is never 0. A missing path is
    // not_found and is returned like any other type.
    if (type == fs::file_type::none) {
        const fs::path path(root_path(root, absolute));
        raise("status", &path, error);
    }
    return type;
}

fs::file_type stat_type(const MachineRoot& root, std::string_view absolute) {
    int error = 0;
    return examine(root, absolute, error);
}

bool is_directory_entry(const MachineRoot& root, const dirent& entry, std::string_view absolute) {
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
            // A link costs a stat of its target, as does an entry whose file system reports no
            // type. A dangling link gives not_found, hence false.
            return followed_type(root, absolute) == fs::file_type::directory;
    }
}

std::optional<std::string> read_link(const MachineRoot& root, std::string_view absolute) {
    const HostPath path = host_path(root, absolute, false);
    if (path.error != 0) {
        note_missing(root, absolute);
        return std::nullopt;
    }
    char target[PATH_MAX];
    const ssize_t length = ::readlink(path.host.c_str(), target, sizeof target);
    if (length < 0 && errno == ENOMEM) throw std::bad_alloc();
    // readlink cuts a long target without saying so, so a result that fills the buffer may be
    // incomplete and is refused. With PATH_MAX at 4096, a target of 4095 bytes passes and one of
    // 4096 does not.
    if (length <= 0 || static_cast<std::size_t>(length) >= sizeof target) {
        note_missing(root, absolute);
        return std::nullopt;
    }
    // readlink writes no terminating NUL, so the length alone marks where the target ends.
    std::string text(target, static_cast<std::size_t>(length));
    if (root.recording != nullptr) {
        note_access(*root.recording, path.machine, Access::ReadLink);
        root.recording->links[path.machine] = text;
    }
    return text;
}

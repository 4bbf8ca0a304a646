/*
 * Turns a path of the machine into the one to hand the kernel. Where the root resolves links,
 * host_path walks the text part by part: settled parts gather in one list, the unread rest stays
 * in a string, and a link's target is put in front of that rest and read in turn. Elsewhere the
 * root's folder is simply prefixed. A walk that fails returns an error code with the path; only
 * exhaustion throws.
 */
#include "platform/linux/seam/machine_path.h"

#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <new>
#include <utility>
#include <vector>

#include "platform/linux/seam/recording.h"

namespace {

// As many links as the kernel follows in one path before it gives up (ELOOP).
constexpr unsigned kMaxLinks = 40;

std::string join(const std::vector<std::string>& parts) {
    if (parts.empty()) return "/";
    std::string path;
    for (const std::string& part : parts) {
        path += '/';
        path += part;
    }
    return path;
}

// The kernel's magic links to the asking process itself: a recording keeps them as the folders
// they stand for, so that whichever process replays the capture reads them as its own.
bool is_self_link(const std::string& machine) {
    return machine == "/proc/self" || machine == "/proc/thread-self";
}

}  // namespace

bool resolves_links(const MachineRoot& root) noexcept {
    return root.confined || root.recording != nullptr;
}

void note_missing(const MachineRoot& root, std::string_view absolute) {
    if (root.recording != nullptr) ++root.recording->missing[std::string(absolute)];
}

HostPath host_path(const MachineRoot& root, std::string_view absolute, bool follow_last) {
    HostPath out;
    if (!resolves_links(root)) {
        out.host = root_path(root, absolute);
        out.machine = absolute;
        return out;
    }
    const std::string base = root_path(root, "");
    std::vector<std::string> done;
    std::string pending(absolute);
    std::size_t at = 0;
    unsigned links = 0;
    // The name is the settled parts plus the unread rest, so an error still names the whole path:
    // when lstat fails on "b" of "/a/b/c", it is "/a/b" + "/c".
    const auto fail = [&](int error) {
        out.machine = join(done) + (at < pending.size() ? pending.substr(at) : std::string());
        out.host = base + out.machine;
        out.error = error;
        return out;
    };
    for (;;) {
        at = pending.find_first_not_of('/', at);
        if (at == std::string::npos) break;
        std::size_t end = pending.find('/', at);
        if (end == std::string::npos) end = pending.size();
        std::string part = pending.substr(at, end - at);
        at = end;
        if (part == ".") continue;
        if (part == "..") {
            // Above the root: the kernel stays there, but a confined root has nothing above it.
            if (done.empty()) {
                if (root.confined) return fail(ENOENT);
                continue;
            }
            // Links before this point are already replaced, so ".." climbs from the folder a link
            // led to, as in the kernel.
            done.pop_back();
            continue;
        }
        const bool last = pending.find_first_not_of('/', at) == std::string::npos;
        done.push_back(std::move(part));
        // Leaves before lstat: a missing last part then comes back with error 0, and the caller's
        // own call finds it out.
        if (last && !follow_last) break;
        const std::string machine = join(done);
        const std::string host = base + machine;
        struct stat info{};
        if (::lstat(host.c_str(), &info) != 0) {
            if (errno == ENOMEM) throw std::bad_alloc();
            return fail(errno);
        }
        if (S_ISLNK(info.st_mode)) {
            // Kept as a plain folder part; falling through would expand it to one process's
            // number.
            if (!root.confined && is_self_link(machine)) continue;
            if (++links > kMaxLinks) return fail(ELOOP);
            char target[PATH_MAX];
            const ssize_t length = ::readlink(host.c_str(), target, sizeof target);
            if (length < 0 && errno == ENOMEM) throw std::bad_alloc();
            // readlink cuts a long target without saying so, hence a full buffer counts as too
            // long.
            if (length <= 0 || static_cast<std::size_t>(length) >= sizeof target) {
                return fail(length < 0 ? errno : ENAMETOOLONG);
            }
            const std::string text(target, static_cast<std::size_t>(length));
            if (root.recording != nullptr) root.recording->links[machine] = text;
            // A relative target starts from the link's folder: "/a/l/z" with l -> "../b" leaves
            // "a" settled and "../b/z" to read.
            done.pop_back();
            if (text.front() == '/') {
                // Refused even if the same path exists inside the folder.
                if (root.confined) return fail(ENOENT);
                done.clear();
            }
            std::string next = text;
            next.append(pending, at, std::string::npos);
            pending = std::move(next);
            at = 0;
            continue;
        }
        if (!last && !S_ISDIR(info.st_mode)) return fail(ENOTDIR);
    }
    out.machine = join(done);
    out.host = base + out.machine;
    return out;
}

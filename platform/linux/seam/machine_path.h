#pragma once

#include <string>
#include <string_view>

#include "platform/linux/seam/machine_root.h"

// Where a path of the machine ("/sys/class/drm/card0/device") is on this system.
struct HostPath {
    std::string host;     // what to hand the kernel
    std::string machine;  // the machine's name for it, links resolved where the root resolves them
    // 0, or why it cannot be reached, as the kernel would say: ENOENT (missing, or a link that
    // leads out of a confined root), ENOTDIR, ELOOP, EACCES...
    int error = 0;
};

// Whether the root resolves links itself, one part of a path at a time: a confined root, which
// must not be led out of its folder, and a recorded one, which notes every link on the way.
// Elsewhere the kernel resolves them, at no extra cost.
bool resolves_links(const MachineRoot& root) noexcept;

// `absolute` under the root. Where the root resolves links, each part is examined (lstat) and
// every link followed, `follow_last` deciding for the last part, as open and stat (true) or
// readlink (false) would; the links met are noted in the root's recording. Throws
// std::bad_alloc on exhaustion.
HostPath host_path(const MachineRoot& root, std::string_view absolute, bool follow_last = true);

// Notes in the root's recording, if any, that `absolute` was asked for and not found.
void note_missing(const MachineRoot& root, std::string_view absolute);

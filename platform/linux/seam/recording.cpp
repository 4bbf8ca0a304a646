/*
 * Gives an access kind its text name and counts accesses per path, handing back the path's record
 * so that the caller can add what the access found.
 */
#include "platform/linux/seam/recording.h"

const char* access_name(Access access) noexcept {
    switch (access) {
        case Access::Open:
            return "open";
        case Access::List:
            return "list";
        case Access::Stat:
            return "stat";
        case Access::ReadLink:
            return "readlink";
    }
    return "open";
}

PathRecord& note_access(Recording& recording, const std::string& machine_path, Access access) {
    PathRecord& record = recording.paths[machine_path];
    ++record.counts[static_cast<std::size_t>(access)];
    return record;
}

// The texts the usable-facts probe reads from /proc/self/{cgroup,mountinfo}, cgroup limit files
// and CPU lists: any bytes must parse without a fault, and the results keep their promises.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "oracle.h"
#include "platform/linux/sources/affinity.h"
#include "platform/linux/sources/cgroup.h"
#include "platform/linux/sources/cpuinfo.h"

namespace {

// An upper bound on the lines a parser can see: a trailing newline counts one more, so "a\n" gives
// 2.
std::size_t lines_in(std::string_view text) {
    std::size_t lines = text.empty() ? 0 : 1;
    for (char c : text)
        lines += c == '\n';
    return lines;
}

}  // namespace

// The same bytes go to every parser in turn, so one input tests them all.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const std::size_t lines = lines_in(text);

    const auto members = parse_proc_cgroup(text);
    FUZZ_CHECK(members.size() <= lines);
    for (const auto& m : members) {
        // The first two fields end at a colon, so they cannot hold one; the path comes last and is
        // checked only for newlines.
        FUZZ_CHECK(m.hierarchy_id.find(':') == std::string::npos);
        FUZZ_CHECK(m.controllers.find(':') == std::string::npos);
        FUZZ_CHECK(m.path.find('\n') == std::string::npos);
    }

    const auto mounts = parse_cgroup_mounts(text);
    FUZZ_CHECK(mounts.size() <= lines);

    // Every folder lies at or below the mount point, innermost first, one per path level.
    const std::size_t pairs_to_try = 8;
    // At most 8 by 8 pairs are tried, so an input with many lines does not make the work grow with
    // their product.
    for (std::size_t i = 0; i < members.size() && i < pairs_to_try; ++i) {
        for (std::size_t j = 0; j < mounts.size() && j < pairs_to_try; ++j) {
            // The root prefix "R" is passed to cgroup_path_dirs as well, so each result must carry
            // it in front of the mount point.
            const std::string base = "R" + mounts[j].mount_point;
            const auto dirs = cgroup_path_dirs(mounts[j], members[i].path, "R");
            std::size_t slashes = 0;
            for (char c : members[i].path)
                slashes += c == '/';
            // The path "/a/b" has two slashes, so at most three folders: b, a and the mount point
            // itself.
            FUZZ_CHECK(dirs.size() <= slashes + 1);
            for (std::size_t k = 0; k < dirs.size(); ++k) {
                FUZZ_CHECK(dirs[k].compare(0, base.size(), base) == 0);
                if (k > 0) FUZZ_CHECK(dirs[k].size() < dirs[k - 1].size());
                // The search starts after the base because the mount point comes from the input
                // and may itself contain "..".
                FUZZ_CHECK(dirs[k].find("/../", base.size()) == std::string::npos);
            }
            // An empty list is accepted, but a walk that yields folders must end exactly at the
            // mount point.
            if (!dirs.empty()) FUZZ_CHECK(dirs.back() == base);
        }
    }

    if (const auto cpus = parse_cpu_list(text)) {
        for (std::size_t k = 0; k < cpus->size(); ++k) {
            FUZZ_CHECK((*cpus)[k] >= 0 && (*cpus)[k] < (1 << 20));
            // Strictly rising means sorted and without duplicates.
            if (k > 0) FUZZ_CHECK((*cpus)[k] > (*cpus)[k - 1]);
        }
    }

    if (const auto cpus = cpus_from_cpu_max(text)) FUZZ_CHECK(*cpus >= 1);
    // Two texts are needed here, so the input is cut in half; an odd byte goes to the second.
    const std::size_t half = text.size() / 2;
    if (const auto cpus = cpus_from_cfs(text.substr(0, half), text.substr(half))) {
        FUZZ_CHECK(*cpus >= 1);
    }
    if (const auto bytes = bytes_from_limit_in_bytes(text)) {
        FUZZ_CHECK(*bytes < (std::uint64_t{1} << 63));
        // Any text this parser accepts must give the same number from bytes_from_memory_max; the
        // reverse is not required.
        FUZZ_CHECK(bytes_from_memory_max(text) == bytes);
    }

    for (const CpuPlace& place : parse_cpuinfo_text(text, CpuinfoPart::Places).places) {
        // A place is reported only with all three numbers present and non-negative.
        FUZZ_CHECK(place.processor >= 0 && place.physical_id >= 0 && place.core_id >= 0);
    }
    return 0;
}

#include "platform/linux/sources/affinity.h"

#include <sched.h>

#include <cerrno>
#include <climits>
#include <cstddef>

#include "platform/linux/seam/text.h"

namespace {

// The kernel's CONFIG_NR_CPUS tops out at 8,192 today; leave ample room but stay bounded, so a
// hostile list cannot ask for gigabytes.
constexpr std::int32_t kMaxCpuNumber = 1 << 20;

constexpr std::size_t kBitsPerWord = sizeof(unsigned long) * CHAR_BIT;

}  // namespace

std::optional<CpuList> read_affinity_cpus() {
    // glibc's cpu_set_t holds 1,024 CPUs; the kernel answers EINVAL when its mask is larger,
    // so grow until it fits.
    for (std::size_t bits = 1024; bits <= static_cast<std::size_t>(kMaxCpuNumber); bits *= 2) {
        std::vector<unsigned long> mask(bits / kBitsPerWord, 0);
        if (::sched_getaffinity(0, mask.size() * sizeof(unsigned long),
                                reinterpret_cast<cpu_set_t*>(mask.data())) != 0) {
            if (errno == EINVAL) continue;
            return std::nullopt;
        }
        CpuList cpus;
        for (std::size_t word = 0; word < mask.size(); ++word) {
            for (unsigned long bits_left = mask[word]; bits_left != 0; bits_left &= bits_left - 1) {
                const auto bit = static_cast<std::size_t>(__builtin_ctzl(bits_left));
                cpus.push_back(static_cast<std::int32_t>(word * kBitsPerWord + bit));
            }
        }
        return cpus;
    }
    return std::nullopt;
}

std::optional<CpuList> parse_cpu_list(std::string_view text) {
    text = trim(text);
    CpuList cpus;
    if (text.empty()) return cpus;  // the kernel writes an empty line for an empty set
    while (true) {
        const std::size_t comma = text.find(',');
        const std::string_view item = text.substr(0, comma);
        const std::size_t dash = item.find('-');
        const auto first = parse_int(item.substr(0, dash));
        const auto last = dash == std::string_view::npos ? first : parse_int(item.substr(dash + 1));
        if (!first || !last || *first < 0 || *last < *first || *last >= kMaxCpuNumber) {
            return std::nullopt;
        }
        // Ascending ranges only: repeats or disorder mean the text is not the kernel's.
        if (!cpus.empty() && *first <= cpus.back()) return std::nullopt;
        for (std::int32_t cpu = *first; cpu <= *last; ++cpu)
            cpus.push_back(cpu);
        if (comma == std::string_view::npos) break;
        text.remove_prefix(comma + 1);
    }
    return cpus;
}

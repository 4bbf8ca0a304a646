/*
 * Asks the kernel for the calling thread's affinity mask, doubling the buffer until it fits, then
 * turns the set bits into an ascending CPU list.
 */
#include "platform/linux/sources/affinity.h"

#include <sched.h>

#include <cerrno>
#include <climits>
#include <cstddef>

#include "platform/linux/seam/text.h"

namespace {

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
            // Clearing the lowest set bit each round yields CPUs in ascending order: with 64-bit
            // words, 0b1010 in word 1 gives CPUs 65 and 67. Stopping at zero also matters because
            // __builtin_ctzl(0) is undefined.
            for (unsigned long bits_left = mask[word]; bits_left != 0; bits_left &= bits_left - 1) {
                const auto bit = static_cast<std::size_t>(__builtin_ctzl(bits_left));
                cpus.push_back(static_cast<std::int32_t>(word * kBitsPerWord + bit));
            }
        }
        return cpus;
    }
    return std::nullopt;
}

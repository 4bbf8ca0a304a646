/*
 * Takes RAM size from sysinfo(2), which counts totalram in units of mem_unit bytes, so only the
 * product is a size.
 */
#include "platform/linux/sources/sysinfo.h"

#include <sys/sysinfo.h>

std::uint64_t ram_bytes_from(unsigned long totalram, unsigned int mem_unit) noexcept {
    return static_cast<std::uint64_t>(totalram) * static_cast<std::uint64_t>(mem_unit);
}

std::uint64_t read_ram_bytes() noexcept {
    struct sysinfo info{};
    if (::sysinfo(&info) != 0) return 0;
    return ram_bytes_from(info.totalram, info.mem_unit);
}

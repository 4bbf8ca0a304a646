// Any bytes as /proc/meminfo: the figures are exactly those a reference finds by another route
// (the first "MemTotal:" and "MemAvailable:" lines, a value of blanks, decimal digits, at least
// one blank and "kB", its bytes in 128 bits), the machine's figure is never above the total, and
// the cgroup headroom below a limit read from the same bytes is never above that limit.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "oracle.h"
#include "platform/linux/sources/cgroup.h"
#include "platform/linux/sources/meminfo.h"

namespace {

std::optional<std::uint64_t> reference_kib(std::string_view value) {
    value = oracle::trim(value);
    if (value.size() < 2 || value.substr(value.size() - 2) != "kB") return std::nullopt;
    value.remove_suffix(2);
    if (value.empty() || !oracle::is_blank(value.back())) return std::nullopt;
    const auto kib = oracle::parse_sysfs_decimal(value);
    if (!kib) return std::nullopt;
    __extension__ using Wide = unsigned __int128;
    const Wide bytes = static_cast<Wide>(*kib) * 1024;
    if (bytes > ~std::uint64_t{0}) return std::nullopt;
    return static_cast<std::uint64_t>(bytes);
}

// The figure of the first line named `name`, and whether there was one.
std::optional<std::uint64_t> reference(std::string_view text, std::string_view name, bool& found) {
    found = false;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        const std::string_view line = text.substr(start, end - start);
        start = end + 1;
        if (line.size() > name.size() && line.compare(0, name.size(), name) == 0 &&
            line[name.size()] == ':') {
            found = true;
            return reference_kib(line.substr(name.size() + 1));
        }
    }
    return std::nullopt;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const Meminfo meminfo = parse_meminfo(text);
    bool found = false;
    FUZZ_CHECK(meminfo.total_bytes == reference(text, "MemTotal", found));
    FUZZ_CHECK(meminfo.available_bytes == reference(text, "MemAvailable", found));

    const auto machine = machine_available_bytes(meminfo);
    FUZZ_CHECK(machine.has_value() == meminfo.available_bytes.has_value());
    if (machine) {
        FUZZ_CHECK(*machine <= *meminfo.available_bytes);
        if (meminfo.total_bytes) FUZZ_CHECK(*machine <= *meminfo.total_bytes);
    }

    // The first eight bytes as a limit, the rest as the usage file's text.
    if (size >= 8) {
        std::uint64_t limit = 0;
        std::memcpy(&limit, data, sizeof limit);
        const std::string usage(text.substr(8));
        const std::uint64_t headroom = headroom_below(limit, usage);
        FUZZ_CHECK(headroom <= limit);
        if (const auto used = oracle::parse_sysfs_decimal(usage)) {
            FUZZ_CHECK(headroom == (*used < limit ? limit - *used : 0));
        } else {
            FUZZ_CHECK(headroom == limit);
        }
    }
    return 0;
}

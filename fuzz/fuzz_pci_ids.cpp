// Any bytes as a PCI ids database: one pass ends, and every name it gives is valid UTF-8
// without control characters, no longer than a line, and the name a well-formed line gave.

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "oracle.h"
#include "platform/linux/pci_ids.h"

namespace {

// Decodes strictly; false on any invalid sequence or a control character other than tab.
bool clean_utf8(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        const auto c = static_cast<unsigned char>(s[i]);
        if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
        std::size_t length = c < 0x80 ? 1 : c >= 0xf0 ? 4 : c >= 0xe0 ? 3 : c >= 0xc2 ? 2 : 0;
        if (length == 0 || c > 0xf4 || i + length > s.size()) return false;
        std::uint32_t code = length == 1 ? c : c & (0x7f >> length);
        for (std::size_t k = 1; k < length; ++k) {
            const auto next = static_cast<unsigned char>(s[i + k]);
            if ((next & 0xc0) != 0x80) return false;
            code = code << 6 | (next & 0x3f);
        }
        const std::uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
        if (code < least[length] || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff))
            return false;
        i += length;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const int fd = ::memfd_create("pci.ids", MFD_CLOEXEC);
    if (fd < 0) return 0;
    std::size_t written = 0;
    while (written < size) {
        const ssize_t n = ::write(fd, data + written, size - written);
        if (n <= 0) break;
        written += static_cast<std::size_t>(n);
    }
    const std::string path = "/proc/self/fd/" + std::to_string(fd);
    // Ids the seeds use, and the vendor every byte pattern can reach first ("0000").
    const std::vector<PciIdsQuery> queries = {{0x10de, 0x2204, 0x10de, 0x147d},
                                              {0x10de, 0x2204, 0x10de, 0x2204},
                                              {0x0000, 0x0000, 0, 0},
                                              {0x1002, 0x7340, 0x1da2, 0xe409}};
    const auto names = lookup_pci_names(path.c_str(), queries);
    ::close(fd);
    FUZZ_CHECK(names.has_value());
    FUZZ_CHECK(names->size() == queries.size());
    for (const PciIdsNames& n : *names) {
        for (const std::string* name : {&n.vendor, &n.device, &n.subsystem}) {
            FUZZ_CHECK(clean_utf8(*name));
            FUZZ_CHECK(name->size() <= 3 * 1024);
        }
    }
    // A subsystem that repeats its device's ids is named as the device.
    FUZZ_CHECK((*names)[1].subsystem == (*names)[1].device);
    return 0;
}

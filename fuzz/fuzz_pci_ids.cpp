// Any bytes as a PCI ids database: one pass ends, and every name it gives is valid UTF-8
// without control characters (C0, DEL, C1), no longer than a line, and the name a well-formed
// line gave.

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "oracle.h"
#include "platform/linux/sources/pci_ids.h"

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
            FUZZ_CHECK(oracle::clean_utf8(*name));
            FUZZ_CHECK(name->size() <= 3 * 1024);
        }
    }
    // A subsystem that repeats its device's ids is named as the device.
    FUZZ_CHECK((*names)[1].subsystem == (*names)[1].device);
    return 0;
}

#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// The ids of one device to name from the PCI ids database.
struct PciIdsQuery {
    std::uint64_t vendor_id = 0;
    std::uint64_t device_id = 0;
    std::uint64_t subsystem_vendor_id = 0;
    std::uint64_t subsystem_device_id = 0;
};

// Names as lspci prints them; empty where the database has none (lspci then shows the number).
struct PciIdsNames {
    std::string vendor;
    std::string device;
    std::string subsystem;
};

// Where the database is looked for when no file is named: the hwdata package's, then the
// pciutils one.
constexpr const char* kPciIdsPaths[] = {"/usr/share/hwdata/pci.ids", "/usr/share/misc/pci.ids"};

// Names for every query, in query order, from one pass over the file at `path`; empty optional
// when the file is unreadable. Lines past a bounded length are skipped, and a name ends at a
// NUL, so a damaged or hostile file costs one pass and no more memory than a line. Throws
// std::bad_alloc on exhaustion.
std::optional<std::vector<PciIdsNames>> lookup_pci_names(const char* path,
                                                         const std::vector<PciIdsQuery>& queries);

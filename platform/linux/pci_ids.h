#pragma once

#include <cstdint>
#include <string>
#include <vector>

// The ids of one device to name from the PCI ids database.
struct PciIdsQuery {
    std::uint32_t vendor_id = 0;
    std::uint32_t device_id = 0;
    std::uint32_t subsystem_vendor_id = 0;
    std::uint32_t subsystem_device_id = 0;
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

// Names for every query, in query order, from one pass over the file at `path`. An unreadable
// file gives no names. Lines past a bounded length are skipped, and so are NUL bytes' tails, so
// a damaged or hostile file costs at most one pass. Throws std::bad_alloc on exhaustion.
std::vector<PciIdsNames> lookup_pci_names(const char* path,
                                          const std::vector<PciIdsQuery>& queries);

// The first of `paths` that opens as a regular file; empty when none does.
std::string find_pci_ids(const std::vector<std::string>& paths);

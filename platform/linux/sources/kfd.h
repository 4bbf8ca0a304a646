#pragma once

// amdkfd's topology, /sys/class/kfd/kfd/topology/nodes/<n>/properties: one node per CPU NUMA
// node and per AMD GPU (or GPU partition), each a text of "name value" lines in decimal. The
// inventory reads from it what no amdgpu file states: each GPU's compute target.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/linux/seam/machine_root.h"

// A GPU node: where it sits on the PCI bus and its target.
struct KfdNode {
    // The PCI function as parse_pci_slot keys it, from the node's "domain" and "location_id".
    // The kernel ORs a partition's number into the function bits, so of a partitioned GPU's
    // nodes the first partition's names the device's function.
    std::uint64_t slot_key = 0;
    // "gfx_target_version": major, minor and stepping as decimal digit pairs (110003, 90010).
    std::uint64_t gfx_target_version = 0;
};

// The node a properties text describes: empty optional for a node without a GPU
// ("gfx_target_version 0", as every CPU node has) and for one whose "gfx_target_version",
// "location_id" or "domain" line is missing or not a number in range.
std::optional<KfdNode> parse_kfd_properties(std::string_view text) noexcept;

// The GPU nodes under the machine's /sys/class/kfd/kfd/topology/nodes, in node-number order;
// none where that folder is missing or cannot be read. Throws std::filesystem::filesystem_error
// when descriptors run out, std::bad_alloc on exhaustion.
std::vector<KfdNode> read_kfd_nodes(const MachineRoot& root);

// The target's name as the compilers take it: "gfx" and the major in decimal, then the minor and
// the stepping as one hexadecimal digit each (110003: "gfx1103", 90010: "gfx90a"). Empty for a
// major outside 1 to 99 or a minor or stepping past 15, which no digit can name.
std::string gfx_target_name(std::uint64_t gfx_target_version);

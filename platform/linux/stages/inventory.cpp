#include "platform/linux/stages/inventory.h"
#include "platform/linux/stages/gpu_select.h"

#include <cstdlib>
#include <iterator>
#include <optional>
#include <utility>

#include "platform/linux/seam/recording.h"
#include "platform/linux/sources/amdgpu_ids.h"
#include "platform/linux/sources/drm.h"
#include "platform/linux/sources/kfd.h"
#include "platform/linux/sources/nvml.h"
#include "platform/linux/sources/pci_ids.h"

namespace {

// Laptop NPUs sit in class 0x12 beside datacenter accelerators; their drivers and Intel's
// device ids tell them apart.
bool is_npu(const PciGpu& gpu) {
    if (gpu.driver == "intel_vpu" || gpu.driver == "amdxdna") return true;
    if (gpu.vendor_id != kVendorIntel) return false;
    switch (gpu.device_id) {
        case 0x7d1d:  // Meteor Lake
        case 0xad1d:  // Arrow Lake
        case 0x643e:  // Lunar Lake
        case 0xb03e:  // Panther Lake
            return true;
        default:
            return false;
    }
}

GpuEntryKind kind_of(const PciGpu& gpu) {
    if (gpu.class_code >> 16 == 0x12)
        return is_npu(gpu) ? GpuEntryKind::Npu : GpuEntryKind::Accelerator;
    switch (gpu.class_code >> 8) {
        case 0x0300:
            return GpuEntryKind::Vga;
        case 0x0302:
            return GpuEntryKind::ThreeD;
        default:
            return GpuEntryKind::Display;
    }
}

}  // namespace

const char* gpu_entry_kind_name(GpuEntryKind kind) noexcept {
    switch (kind) {
        case GpuEntryKind::Vga:
            return "vga";
        case GpuEntryKind::ThreeD:
            return "3d";
        case GpuEntryKind::Display:
            return "display";
        case GpuEntryKind::Accelerator:
            return "accelerator";
        case GpuEntryKind::Npu:
            return "npu";
    }
    return "display";
}

namespace {

// The PCI ids database to read: the root's, else the one DORED_PCI_IDS names, else the usual
// places; the first that opens is used.
std::vector<std::string> pci_ids_paths(const MachineRoot& root) {
    if (!root.pci_ids_paths.empty()) return root.pci_ids_paths;
    // Read, never written, by this library: nothing races with it here.
    const char* named = std::getenv("DORED_PCI_IDS");  // NOLINT(concurrency-mt-unsafe)
    if (named != nullptr && *named != '\0') return {named};
    return {std::begin(kPciIdsPaths), std::end(kPciIdsPaths)};
}

// The name databases are the system's, not the machine's: read outside the root, and only noted.
void note_outside(const MachineRoot& root, const std::string& path) {
    if (root.recording != nullptr) ++root.recording->outside[path];
}

}  // namespace

Inventory inventory_from(CpuinfoNames names, GpuWalk walk, const MachineRoot& root,
                         CpuTopology& topology) {
    Inventory inventory;
    inventory.cpu = cpu_inventory_from(std::move(names), root, topology);
    inventory.gpus_listed = walk.bus.listed;
    std::vector<PciGpu>& pci = walk.bus.gpus;
    const std::vector<GpuCandidate>& candidates = walk.cards.candidates;
    // The card node the classification chose.
    const std::size_t chosen = candidates.empty() ? candidates.size() : best_gpu_index(candidates);

    std::vector<PciIdsQuery> queries;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> amd_queries;
    bool any_amd = false;
    for (const PciGpu& gpu : pci) {
        queries.push_back(
            {gpu.vendor_id, gpu.device_id, gpu.subsystem_vendor_id, gpu.subsystem_device_id});
        const bool amd = gpu.vendor_id == kVendorAmd && gpu.product_name.empty();
        any_amd = any_amd || amd;
        amd_queries.emplace_back(amd ? gpu.device_id : kNoAmdgpuQuery, gpu.revision);
    }
    std::vector<PciIdsNames> found(pci.size());
    if (!pci.empty()) {
        for (const std::string& path : pci_ids_paths(root)) {
            note_outside(root, path);
            if (auto named = lookup_pci_names(path.c_str(), queries)) {
                found = std::move(*named);
                break;
            }
        }
    }
    std::vector<std::string> amd_names(pci.size());
    if (any_amd) {
        const char* table =
            root.amdgpu_ids_path.empty() ? kAmdgpuIdsPath : root.amdgpu_ids_path.c_str();
        note_outside(root, table);
        amd_names = lookup_amdgpu_names(table, amd_queries);
    }

    for (std::size_t i = 0; i < pci.size(); ++i) {
        GpuEntry entry;
        entry.pci = std::move(pci[i]);
        const PciGpu& gpu = entry.pci;
        entry.kind = kind_of(gpu);
        entry.vendor_name = std::move(found[i].vendor);
        entry.device_name = std::move(found[i].device);
        entry.subsystem_name = std::move(found[i].subsystem);
        entry.seen = gpu.card.has_value();
        entry.chosen = entry.seen && *gpu.card == chosen;
        entry.vram_bytes = gpu.vram_bytes;
        if (!gpu.product_name.empty()) {
            entry.product_name = gpu.product_name;
        } else if (!amd_names[i].empty()) {
            entry.product_name = std::move(amd_names[i]);
        }
        // The library's devices and amdkfd's nodes join by bus address, whatever the width of
        // the domain they write.
        const auto slot = parse_pci_slot(gpu.slot);
        if (gpu.vendor_id == kVendorNvidia && slot) {
            for (const NvmlGpu& reported : walk.nvml.gpus) {
                if (parse_pci_slot(reported.bus_id) != slot) continue;
                if (entry.product_name.empty()) entry.product_name = reported.name;
                if (reported.memory_answered && reported.memory_total != 0) {
                    entry.vram_bytes = reported.memory_total;
                }
                entry.driver_version = walk.nvml.driver_version;
                entry.cuda_driver_version = walk.nvml.cuda_driver_version;
                entry.compute_capability = reported.compute_capability;
                break;
            }
        }
        if (gpu.vendor_id == kVendorAmd && slot) {
            // Nodes are in number order; the first that names this function counts.
            for (const KfdNode& node : walk.kfd) {
                if (node.slot_key != *slot) continue;
                entry.gfx_target = gfx_target_name(node.gfx_target_version);
                break;
            }
        }
        inventory.gpus.push_back(std::move(entry));
    }
    return inventory;
}

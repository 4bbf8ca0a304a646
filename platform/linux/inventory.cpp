/*
 * Builds the machine's GPU list by joining several sources on each PCI device: the bus listing,
 * the DRM card nodes, two name databases and, if an NVIDIA vendor id turns up, the NVML report.
 * The GPU classification is repeated on the card nodes along the way, so an entry can be marked as
 * the chosen one. Database results are matched to devices by index, card nodes by name and NVML
 * devices by slot. Both public readers go through inventory_with_cpu and differ in where the CPU
 * part comes from.
 */
#include "platform/linux/inventory.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <utility>

#include "platform/linux/amdgpu_ids.h"
#include "platform/linux/gpu.h"
#include "platform/linux/nvml.h"
#include "platform/linux/nvml_devices.h"
#include "platform/linux/pci_ids.h"

namespace {

// Laptop NPUs sit in class 0x12 beside datacenter accelerators; their drivers and Intel's
// device ids tell them apart.
bool is_npu(const PciGpu& gpu) {
    // The bound driver decides first; the device ids below still recognise an Intel NPU when
    // neither driver is bound.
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
    // The class code holds base, subclass and interface bytes: 0x030200 gives 0x03 here and 0x0302
    // below, so ThreeD, while 0x038000 falls through to Display.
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

// A card node's name is unique on the machine and is also listed under its PCI device's "drm"
// directory, so the name joins the two without resolving any link.
struct CardNode {
    std::string name;  // "card1"
    GpuCandidate candidate;
};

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

InventorySources linux_inventory_sources() {
    InventorySources sources;
    sources.machine = linux_machine_root();
    // Read, never written, by this library: nothing races with it here.
    const char* named = std::getenv("DORED_PCI_IDS");  // NOLINT(concurrency-mt-unsafe)
    // An empty variable counts as unset and leaves the usual paths in use.
    if (named != nullptr && *named != '\0') {
        sources.pci_ids_paths.emplace_back(named);
    } else {
        for (const char* path : kPciIdsPaths)
            sources.pci_ids_paths.emplace_back(path);
    }
    sources.amdgpu_ids_path = kAmdgpuIdsPath;
    return sources;
}

namespace {

// The inventory's GPUs, beside a CPU already read.
Inventory inventory_with_cpu(const InventorySources& sources, CpuInventory cpu) {
    // The readers below join absolute paths to this: "" on the running machine.
    const std::string root = root_path(sources.machine, "");
    Inventory inventory;
    inventory.cpu = std::move(cpu);
    PciBus bus = read_pci_gpus(root);
    inventory.gpus_listed = bus.listed;
    std::vector<PciGpu> pci = std::move(bus.gpus);

    // The classification's own walk and vendor rules, remembering where each card node leads.
    std::vector<CardNode> cards;
    scan_drm_card_nodes(root_path(sources.machine, "/sys/class/drm"),
                        [&](const std::filesystem::path& node, const GpuCandidate& candidate) {
                            cards.push_back({node.filename().string(), candidate});
                        });

    const auto nvidia = [](std::uint32_t vendor) { return vendor == kVendorNvidia; };
    bool ask_nvml = false;
    for (const PciGpu& gpu : pci)
        ask_nvml = ask_nvml || nvidia(gpu.vendor_id);
    // Card nodes are checked too, since the bus list may be short while /sys/class/drm still shows
    // an NVIDIA card.
    for (const CardNode& card : cards)
        ask_nvml = ask_nvml || card.candidate.vendor_id == kVendorNvidia;
    NvmlReport nvml;
    if (ask_nvml) nvml = read_nvml_devices(sources.machine.nvml_library.c_str());

    // What the classification chose, with the memory it would have learned from the library.
    std::string chosen_card;
    // With no card node, chosen_card stays empty and classification_gpu keeps its defaults.
    if (!cards.empty()) {
        std::vector<GpuCandidate> candidates;
        candidates.reserve(cards.size());
        for (const CardNode& card : cards)
            candidates.push_back(card.candidate);
        // This changes copies that share their indexes with cards: the index found below names the
        // card, while cards keeps the candidates as scanned for is_discrete later. The total must
        // go in before best_gpu_index and select_gpu, or the choice would ignore what NVML
        // reported.
        apply_nvml_total(candidates, nvml_report_max_total(nvml));
        chosen_card = cards[best_gpu_index(candidates)].name;
        select_gpu(candidates, inventory.classification_gpu);
    }

    std::vector<PciIdsQuery> queries;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> amd_queries;
    for (const PciGpu& gpu : pci) {
        queries.push_back(
            {gpu.vendor_id, gpu.device_id, gpu.subsystem_vendor_id, gpu.subsystem_device_id});
        // Every device gets a query so that results line up by index; UINT32_MAX marks one that
        // needs no AMD name. It cannot clash with a real id, since read_pci_gpus rejects ids above
        // 0xffffff.
        amd_queries.emplace_back(
            gpu.vendor_id == kVendorAmd && gpu.product_name.empty() ? gpu.device_id : UINT32_MAX,
            gpu.revision);
    }
    // Sized up front so that names[i] is valid, with empty texts, even if no database opens.
    std::vector<PciIdsNames> names(pci.size());
    if (!pci.empty()) {
        for (const std::string& path : sources.pci_ids_paths) {
            if (auto found = lookup_pci_names(path.c_str(), queries)) {
                names = std::move(*found);
                break;
            }
        }
    }
    std::vector<std::string> amd_names(pci.size());
    const bool any_amd = std::any_of(amd_queries.begin(), amd_queries.end(),
                                     [](const auto& q) { return q.first != UINT32_MAX; });
    if (any_amd) amd_names = lookup_amdgpu_names(sources.amdgpu_ids_path.c_str(), amd_queries);

    for (std::size_t i = 0; i < pci.size(); ++i) {
        GpuEntry entry;
        // pci[i] is moved from here, so the steps below read the device through gpu, which refers
        // into entry and must not be used once entry is moved into the list.
        entry.pci = std::move(pci[i]);
        const PciGpu& gpu = entry.pci;
        entry.kind = kind_of(gpu);
        entry.vendor_name = std::move(names[i].vendor);
        entry.device_name = std::move(names[i].device);
        entry.subsystem_name = std::move(names[i].subsystem);
        const CardNode* seen = nullptr;
        for (const CardNode& card : cards) {
            if (!gpu.drm_card.empty() && card.name == gpu.drm_card) seen = &card;
        }
        entry.seen = seen != nullptr;
        entry.chosen = entry.seen && seen->name == chosen_card;
        // The classification's own candidate where it saw the card, else its rules afresh.
        entry.is_discrete = seen != nullptr ? seen->candidate.is_discrete
                                            : read_gpu_candidate(gpu.path).is_discrete;
        entry.vram_bytes = gpu.vram_bytes;
        // Product names are taken in order: the device's own sysfs text, the amdgpu table, then
        // NVML's name, each only while the earlier ones are empty.
        if (!gpu.product_name.empty()) {
            entry.product_name = gpu.product_name;
        } else if (!amd_names[i].empty()) {
            entry.product_name = std::move(amd_names[i]);
        }
        if (nvidia(gpu.vendor_id)) {
            for (const NvmlGpu& reported : nvml.gpus) {
                if (!same_pci_slot(reported.bus_id, gpu.slot)) continue;
                if (entry.product_name.empty()) entry.product_name = reported.name;
                // A failed query or a zero total keeps the figure from sysfs.
                if (reported.memory_answered && reported.memory_total != 0) {
                    entry.vram_bytes = reported.memory_total;
                }
                entry.driver_version = nvml.driver_version;
                break;
            }
        }
        inventory.gpus.push_back(std::move(entry));
    }
    return inventory;
}

}  // namespace

Inventory read_inventory(const InventorySources& sources) {
    return inventory_with_cpu(sources, read_cpu_inventory(root_path(sources.machine, "")));
}

MachineAndInventory probe_with_inventory(const InventorySources& sources, bool keep_cpu_places) {
    MachineAndInventory both;
    both.machine = read_memory_and_cpu(sources.machine, keep_cpu_places, true);
    // Moving the value out leaves the optional engaged with a moved-from scan, hence the reset
    // after it. A missing scan becomes an empty one.
    CpuNameScan names = std::move(both.machine.cpu_names).value_or(CpuNameScan{});
    both.machine.cpu_names.reset();
    both.inventory = inventory_with_cpu(
        sources, cpu_inventory_from(std::move(names), root_path(sources.machine, "")));
    // Only the four GPU fields are copied, so the memory and CPU facts already read stay as they
    // are.
    const HwFacts& gpu = both.inventory.classification_gpu;
    HwFacts& facts = both.machine.facts;
    facts.gpu_kind = gpu.gpu_kind;
    facts.vram_bytes = gpu.vram_bytes;
    facts.has_discrete_gpu = gpu.has_discrete_gpu;
    facts.is_intel_arc = gpu.is_intel_arc;
    return both;
}

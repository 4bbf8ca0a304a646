// The inventory's PCI reader: what a bus that is missing, unreadable or changing underneath it
// gives. Whole machines are checked against lspci from Python (tests/python/test_inventory.py).

#include "platform/linux/sources/pci.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "platform/linux/sources/drm.h"
#include "platform/linux/stages/probe.h"
#include "platform/linux/stages/running_machine.h"
#include "temp_tree.h"

namespace {

using Attributes = std::vector<std::pair<std::string, std::string>>;

const Attributes kAmdCard = {
    {"class", "0x030000\n"},
    {"vendor", "0x1002\n"},
    {"device", "0x7340\n"},
    {"subsystem_vendor", "0x1da2\n"},
    {"subsystem_device", "0xe409\n"},
    {"revision", "0xc5\n"},
    {"mem_info_vram_total", "8573157376\n"},
};
const Attributes kIntelIgpu = {
    {"class", "0x030000\n"}, {"vendor", "0x8086\n"}, {"device", "0x46a6\n"}};

const std::string kDevices = "sys/bus/pci/devices/";

void add_function(const TempTree& t, const std::string& slot, const Attributes& attributes) {
    t.dir(kDevices + slot);
    for (const auto& [file, bytes] : attributes)
        t.file(kDevices + slot + "/" + file, bytes);
}

unsigned no_threads() {
    return 0;
}

// The machine in `t`, without the NVIDIA library or name databases.
MachineRoot machine_in(const TempTree& t) {
    MachineRoot root = machine_at(t.root().string());
    root.nvml.library = "/nonexistent/libnvidia-ml.so.1";
    root.hardware_threads = no_threads;
    root.amdgpu_ids_path = "/nonexistent/amdgpu.ids";
    return root;
}

Inventory inventory_of(const TempTree& t) {
    return *probe_machine(machine_in(t), ProbeAsk(ProbePart::Inventory)).inventory;
}

std::vector<std::string> slots(const std::vector<PciGpu>& gpus) {
    std::vector<std::string> out;
    for (const PciGpu& gpu : gpus)
        out.push_back(gpu.slot);
    return out;
}

struct BusCase {
    const char* name;
    void (*make)(const TempTree&);
    bool listed;
    std::size_t gpus;
};

// A bus that is not there has no GPUs; one that is there but cannot be listed is unknown.
const BusCase kBusCases[] = {
    {"no_sys_folder", [](const TempTree&) {}, true, 0},
    {"no_devices_folder", [](const TempTree& t) { t.dir("sys/bus/pci"); }, true, 0},
    {"devices_a_dangling_link", [](const TempTree& t) { t.link("sys/bus/pci/devices", "nowhere"); },
     true, 0},
    {"a_folder_on_the_way_a_file", [](const TempTree& t) { t.file("sys/bus/pci", ""); }, true, 0},
    {"empty_bus", [](const TempTree& t) { t.dir(kDevices); }, true, 0},
    {"one_card", [](const TempTree& t) { add_function(t, "0000:03:00.0", kAmdCard); }, true, 1},
    {"devices_a_plain_file", [](const TempTree& t) { t.file("sys/bus/pci/devices", ""); }, false,
     0},
    {"devices_a_fifo",
     [](const TempTree& t) {
         t.dir("sys/bus/pci");
         ::mkfifo(t.path("sys/bus/pci/devices").c_str(), 0600);
     },
     false, 0},
    {"devices_a_link_to_a_file",
     [](const TempTree& t) {
         t.file("sys/bus/pci/elsewhere", "");
         t.link("sys/bus/pci/devices", "elsewhere");
     },
     false, 0},
    {"devices_a_link_loop", [](const TempTree& t) { t.link("sys/bus/pci/devices", "devices"); },
     false, 0},
};

std::ostream& operator<<(std::ostream& os, const BusCase& c) {
    return os << c.name;
}

class PciBusListing : public testing::TestWithParam<BusCase> {};

TEST_P(PciBusListing, MissingIsNoBusAndUnreadableIsUnknown) {
    const BusCase& c = GetParam();
    const TempTree t;
    c.make(t);
    const PciBus bus = read_pci_gpus(machine_in(t));
    EXPECT_EQ(bus.listed, c.listed);
    EXPECT_EQ(bus.gpus.size(), c.gpus);
    const Inventory inventory = inventory_of(t);
    EXPECT_EQ(inventory.gpus_listed, c.listed);
    EXPECT_EQ(inventory.gpus.size(), c.gpus);
    EXPECT_EQ(probe_machine(machine_in(t), ProbeAsk(ProbePart::Usable) | ProbePart::Inventory)
                  .inventory->gpus_listed,
              c.listed);
}

INSTANTIATE_TEST_SUITE_P(Pci, PciBusListing, testing::ValuesIn(kBusCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Drops the named files from a device's attributes and replaces others' contents.
Attributes without(Attributes attributes, const std::vector<std::string>& dropped,
                   const Attributes& replaced = {}) {
    for (const std::string& name : dropped) {
        attributes.erase(
            std::remove_if(attributes.begin(), attributes.end(),
                           [&](const auto& attribute) { return attribute.first == name; }),
            attributes.end());
    }
    for (auto& attribute : attributes) {
        for (const auto& [name, bytes] : replaced) {
            if (attribute.first == name) attribute.second = bytes;
        }
    }
    return attributes;
}

// A device removed while it is read loses its files one by one: whatever is left of its
// identity must not make a device with ids of 0.
TEST(PciBus, DeviceWithoutItsIdentityIsLeftOut) {
    const struct {
        const char* label;
        Attributes card;
        bool kept;
    } cases[] = {
        {"complete", kAmdCard, true},
        {"no vendor", without(kAmdCard, {"vendor"}), false},
        {"no device", without(kAmdCard, {"device"}), false},
        {"no class", without(kAmdCard, {"class"}), false},
        {"only the class left", {{"class", "0x030000\n"}}, false},
        {"vendor unparsable", without(kAmdCard, {}, {{"vendor", "0x10zz\n"}}), false},
        {"device empty", without(kAmdCard, {}, {{"device", ""}}), false},
        {"no subsystem ids", without(kAmdCard, {"subsystem_vendor", "subsystem_device"}), true},
    };
    for (const auto& c : cases) {
        const TempTree t;
        add_function(t, "0000:00:02.0", kIntelIgpu);
        add_function(t, "0000:03:00.0", c.card);
        const PciBus bus = read_pci_gpus(machine_in(t));
        EXPECT_TRUE(bus.listed) << c.label;
        const std::vector<std::string> expected =
            c.kept ? std::vector<std::string>{"0000:00:02.0", "0000:03:00.0"}
                   : std::vector<std::string>{"0000:00:02.0"};
        EXPECT_EQ(slots(bus.gpus), expected) << c.label;
        for (const PciGpu& gpu : bus.gpus) {
            EXPECT_NE(gpu.vendor_id, 0u) << c.label;
            EXPECT_NE(gpu.device_id, 0u) << c.label;
        }
        if (c.kept) {
            const PciGpu& amd = bus.gpus.back();
            EXPECT_EQ(amd.vendor_id, 0x1002u) << c.label;
            EXPECT_EQ(amd.device_id, 0x7340u) << c.label;
            EXPECT_EQ(amd.vram_bytes, 8573157376u) << c.label;
        }
    }
}

// The classification keeps its own rule for the same card: without a device id it is still a
// candidate, of device id 0, though the inventory cannot list it.
TEST(PciBus, CardWithoutDeviceIdStaysTheClassificationsChoice) {
    const TempTree t;
    add_function(t, "0000:00:02.0", without(kIntelIgpu, {"device"}));
    t.link("sys/class/drm/card0/device", "../../../bus/pci/devices/0000:00:02.0");
    const Probe both = probe_machine(machine_in(t), ProbeAsk(ProbePart::Inventory));
    EXPECT_TRUE(both.inventory->gpus.empty());
    EXPECT_TRUE(both.inventory->gpus_listed);
    EXPECT_EQ(both.facts.gpu_kind, GpuKind::Integrated);

    const HwFacts alone = probe_machine(machine_in(t), {}).facts;
    EXPECT_EQ(alone.gpu_kind, GpuKind::Integrated);
    EXPECT_FALSE(alone.is_intel_arc);
    const std::vector<GpuCandidate> candidates =
        scan_drm_gpus(host_root(), t.path("sys/class/drm").string());
    ASSERT_EQ(candidates.size(), 1u);
    EXPECT_EQ(candidates.front().vendor_id, 0x8086u);
    EXPECT_EQ(candidates.front().device_id, 0u);
}

// Only the bus reads as unknown: the DRM class folder keeps the classification's error, in the
// inventory and the combined probe alike.
TEST(PciBus, UnreadableDrmFolderStillRaisesTheClassificationsError) {
    const TempTree t;
    t.file("sys/class/drm", "not a folder\n");
    t.file("sys/bus/pci/devices", "");
    const auto text_of = [](const auto& call) -> std::string {
        try {
            call();
        } catch (const std::filesystem::filesystem_error& e) {
            return e.what();
        }
        return "(no error)";
    };
    const std::string expected =
        text_of([&] { scan_drm_gpus(host_root(), t.path("sys/class/drm").string()); });
    EXPECT_NE(expected, "(no error)");
    EXPECT_EQ(text_of([&] { probe_machine(machine_in(t), ProbeAsk(ProbePart::Inventory)); }),
              expected);
    EXPECT_EQ(text_of([&] {
                  probe_machine(machine_in(t), ProbeAsk(ProbePart::Usable) | ProbePart::Inventory);
              }),
              expected);
}

}  // namespace

namespace {

// An AMD or Intel device with amdgpu's memory file, found with or without a card node: the
// inventory's memory and discrete flag follow the classification's one rule for that file,
// whether the DRM walk read it through the card node or the listing read it itself.
TEST(PciBus, OneRuleForAmdgpusMemoryWithOrWithoutACardNode) {
    const struct {
        const char* vendor;
        const char* memory;  // null: no file
        std::uint64_t vram;
        bool discrete;
    } cases[] = {
        {"0x1002\n", "8573157376\n", 8573157376u, true},
        {"0x1002\n", "0\n", 0, false},
        {"0x1002\n", "8 GiB\n", 0, false},
        {"0x1002\n", nullptr, 0, false},
        {"0x8086\n", "8573157376\n", 0, false},  // only amdgpu's file counts
    };
    for (const auto& c : cases) {
        for (const bool card_node : {false, true}) {
            const std::string label = std::string(c.vendor) + (c.memory ? c.memory : "no file") +
                                      (card_node ? " card node" : " no card node");
            const TempTree t;
            Attributes device = {
                {"class", "0x030000\n"}, {"vendor", c.vendor}, {"device", "0x7340\n"}};
            if (c.memory != nullptr) device.emplace_back("mem_info_vram_total", c.memory);
            add_function(t, "0000:03:00.0", device);
            if (card_node) {
                t.dir(kDevices + "0000:03:00.0/drm/card0");
                t.link("sys/class/drm/card0/device", "../../../bus/pci/devices/0000:03:00.0");
            }
            const Probe probe = probe_machine(machine_in(t), ProbeAsk(ProbePart::Inventory));
            ASSERT_EQ(probe.inventory->gpus.size(), 1u) << label;
            const GpuEntry& gpu = probe.inventory->gpus.front();
            EXPECT_EQ(gpu.seen, card_node) << label;
            EXPECT_EQ(gpu.vram_bytes, c.vram) << label;
            EXPECT_EQ(gpu.pci.is_discrete, c.discrete) << label;
            ASSERT_EQ(probe.gpu_candidates.size(), card_node ? 1u : 0u) << label;
            if (card_node) {
                EXPECT_EQ(probe.gpu_candidates.front().vram_bytes, c.vram) << label;
                EXPECT_EQ(probe.gpu_candidates.front().is_discrete, c.discrete) << label;
                EXPECT_EQ(probe.facts.has_discrete_gpu, c.discrete) << label;
            }
        }
    }
}

// Ids are read as the classification reads a card's, 64 bits wide, so the device it makes a
// candidate of is listed with the same ids rather than left out.
TEST(PciBus, IdsAreAsWideAsTheClassificationReadsThem) {
    const TempTree t;
    add_function(t, "0000:03:00.0",
                 {{"class", "0x030000\n"}, {"vendor", "0x1000010de\n"}, {"device", "0x12204\n"}});
    t.dir(kDevices + "0000:03:00.0/drm/card0");
    t.link("sys/class/drm/card0/device", "../../../bus/pci/devices/0000:03:00.0");
    const Probe probe = probe_machine(machine_in(t), ProbeAsk(ProbePart::Inventory));
    ASSERT_EQ(probe.gpu_candidates.size(), 1u);
    EXPECT_EQ(probe.gpu_candidates.front().vendor_id, 0x1000010deu);  // not NVIDIA's
    ASSERT_EQ(probe.inventory->gpus.size(), 1u);
    const GpuEntry& gpu = probe.inventory->gpus.front();
    EXPECT_EQ(gpu.pci.vendor_id, 0x1000010deu);
    EXPECT_EQ(gpu.pci.device_id, 0x12204u);
    EXPECT_TRUE(gpu.seen);
    EXPECT_TRUE(gpu.chosen);
}

// A device's card node is its lowest-numbered one, by the one test of a card node's name.
TEST(PciBus, TheLowestCardNodeNamesTheDevice) {
    const TempTree t;
    add_function(t, "0000:00:02.0", kIntelIgpu);
    const std::vector<std::string> names = {
        "card10", "card9-DP-1", "card", "renderD128", "card9", "card" + std::string(30, '1'),
        "cardX"};
    for (const std::string& name : names)
        t.dir(kDevices + "0000:00:02.0/drm/" + name);
    const PciBus bus = read_pci_gpus(machine_in(t));
    ASSERT_EQ(bus.gpus.size(), 1u);
    EXPECT_EQ(bus.gpus.front().drm_card, "card9");
    EXPECT_FALSE(bus.gpus.front().card);  // no DRM walk was joined
}

}  // namespace

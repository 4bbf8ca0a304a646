// amdkfd's topology: the target names, the node files as the kernel writes them (amdkfd's
// node_show: one "name value" line per property, in decimal), and their join to the PCI bus.

#include "platform/linux/sources/kfd.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <utility>
#include <vector>

#include "platform/linux/sources/pci.h"
#include "platform/linux/stages/gpu_walk.h"
#include "platform/linux/stages/probe.h"
#include "platform/linux/stages/running_machine.h"
#include "temp_tree.h"

namespace {

TEST(GfxTargetName, MajorInDecimalMinorAndSteppingOneHexDigitEach) {
    const std::pair<std::uint64_t, const char*> cases[] = {
        {110003, "gfx1103"},
        {90010, "gfx90a"},
        {90402, "gfx942"},
        {100102, "gfx1012"},
        {100300, "gfx1030"},
        {90012, "gfx90c"},
        {110501, "gfx1151"},
        {120001, "gfx1201"},
        {70000, "gfx700"},
        {80001, "gfx801"},
        {90015, "gfx90f"},
        {11500, "gfx1f0"},
        // No GPU, and what no digit can name.
        {0, ""},
        {99, ""},
        {90016, ""},
        {91600, ""},
        {1000000, ""},
        {4294967295u, ""},
    };
    for (const auto& [version, name] : cases)
        EXPECT_EQ(gfx_target_name(version), name) << version;
}

// A GPU node of a Radeon RX 5500 XT at 0000:03:00.0, the lines in the kernel's order.
const char* const kGpuNode =
    "cpu_cores_count 0\nsimd_count 44\nmem_banks_count 1\ncaches_count 66\nio_links_count 1\n"
    "p2p_links_count 0\ncpu_core_id_base 0\nsimd_id_base 2147487744\nmax_waves_per_simd 20\n"
    "lds_size_in_kb 64\ngds_size_in_kb 0\nnum_gws 64\nwave_front_size 32\narray_count 4\n"
    "simd_arrays_per_engine 2\ncu_per_simd_array 8\nsimd_per_cu 2\nmax_slots_scratch_cu 32\n"
    "gfx_target_version 100102\nvendor_id 4098\ndevice_id 29504\nlocation_id 768\ndomain 0\n"
    "drm_render_minor 129\nhive_id 0\nnum_sdma_engines 2\nnum_sdma_xgmi_engines 0\n"
    "num_sdma_queues_per_engine 8\nnum_cp_queues 24\nmax_engine_clk_fcompute 1900\n"
    "local_mem_size 0\nfw_version 166\ncapability 671588992\ndebug_prop 1495\n"
    "sdma_fw_version 48\nunique_id 0\nnum_xcc 1\nmax_engine_clk_ccompute 4400\n";

// A CPU node: no target, and a location of 0 that must not name 0000:00:00.0.
const char* const kCpuNode =
    "cpu_cores_count 8\nsimd_count 0\nmem_banks_count 1\ncaches_count 0\nio_links_count 1\n"
    "gfx_target_version 0\nvendor_id 0\ndevice_id 0\nlocation_id 0\ndomain 0\n"
    "drm_render_minor 0\nmax_engine_clk_ccompute 4400\n";

std::string gpu_node(const char* target, const char* location, const char* domain) {
    return std::string("simd_count 60\ngfx_target_version ") + target + "\nlocation_id " +
           location + "\ndomain " + domain + "\ndrm_render_minor 128\n";
}

TEST(KfdProperties, AGpuNodeNamesItsFunctionAndTarget) {
    const auto node = parse_kfd_properties(kGpuNode);
    ASSERT_TRUE(node.has_value());
    EXPECT_EQ(node->gfx_target_version, 100102u);
    EXPECT_EQ(node->slot_key, parse_pci_slot("0000:03:00.0"));
    // (bus << 8) | (device << 3) | function, beside a domain of its own.
    EXPECT_EQ(parse_kfd_properties(gpu_node("90010", "49425", "1"))->slot_key,
              parse_pci_slot("0001:c1:02.1"));
    EXPECT_EQ(parse_kfd_properties(gpu_node("90010", "0", "4294967295"))->slot_key,
              parse_pci_slot("ffffffff:00:00.0"));
}

TEST(KfdProperties, NodesWithoutAGpuOrItsPlaceAreNone) {
    const std::string cases[] = {
        kCpuNode,
        "",
        // Lines an older kernel does not write yet.
        "gfx_target_version 100102\nlocation_id 768\n",
        "location_id 768\ndomain 0\n",
        // Numbers out of range or not decimal.
        gpu_node("100102", "65536", "0"),
        gpu_node("100102", "768", "4294967296"),
        gpu_node("100102", "-768", "0"),
        gpu_node("0x18726", "768", "0"),
        gpu_node("100102", "768", ""),
        gpu_node("18446744073709551616", "768", "0"),
        // Not the kernel's "%s %u": no blank, or another one.
        "gfx_target_version100102\nlocation_id768\ndomain0\n",
        "gfx_target_version\t100102\nlocation_id 768\ndomain 0\n",
    };
    for (const std::string& text : cases)
        EXPECT_FALSE(parse_kfd_properties(text).has_value()) << text;
    // A line the kernel does not end, and Windows line ends, still count.
    EXPECT_TRUE(parse_kfd_properties("domain 0\nlocation_id 768\ngfx_target_version 100102"));
    EXPECT_TRUE(parse_kfd_properties("domain 0\r\nlocation_id 768\r\ngfx_target_version 1\r\n"));
}

const std::string kNodes = "sys/class/kfd/kfd/topology/nodes/";
const std::string kDevices = "sys/bus/pci/devices/";

void add_function(const TempTree& t, const std::string& slot, const char* vendor,
                  const char* device) {
    t.file(kDevices + slot + "/class", "0x030000\n");
    t.file(kDevices + slot + "/vendor", std::string(vendor) + "\n");
    t.file(kDevices + slot + "/device", std::string(device) + "\n");
}

unsigned no_threads() {
    return 0;
}

MachineRoot machine_in(const TempTree& t) {
    MachineRoot root = machine_at(t.root().string());
    root.nvml.library = "/nonexistent/libnvidia-ml.so.1";
    root.hardware_threads = no_threads;
    root.amdgpu_ids_path = "/nonexistent/amdgpu.ids";
    root.pci_ids_paths = {"/nonexistent/pci.ids"};
    return root;
}

// Each GPU's slot and target in slot order, "-" where it has none.
std::vector<std::string> targets(const TempTree& t) {
    std::vector<std::string> out;
    const Probe probe = probe_machine(machine_in(t), ProbeAsk(ProbePart::Inventory));
    for (const GpuEntry& gpu : probe.inventory->gpus)
        out.push_back(gpu.pci.slot + " " + (gpu.gfx_target.empty() ? "-" : gpu.gfx_target));
    return out;
}

// Two AMD cards in two PCI domains and an Intel one; the nodes come in another order than the
// slots, after the CPU node, with the first of a partitioned card's nodes naming its function.
TEST(KfdJoin, EachAmdFunctionGetsItsOwnNodesTarget) {
    const TempTree t;
    add_function(t, "0000:00:02.0", "0x8086", "0x46a6");
    add_function(t, "0000:03:00.0", "0x1002", "0x744c");
    add_function(t, "0001:c1:00.0", "0x1002", "0x74a1");
    add_function(t, "0000:05:00.0", "0x1002", "0x73bf");  // has no node
    t.file(kNodes + "0/properties", kCpuNode);
    t.file(kNodes + "1/properties", gpu_node("90402", "49408", "1"));  // 0001:c1:00.0, part 0
    t.file(kNodes + "2/properties", gpu_node("90403", "49409", "1"));  // its partition 1
    t.file(kNodes + "10/properties", gpu_node("110000", "768", "0"));  // 0000:03:00.0
    t.file(kNodes + "3/properties", gpu_node("110001", "768", "0"));   // a lower number, first
    t.file(kNodes + "4/properties", gpu_node("90010", "16", "0"));     // 0000:00:02.0, Intel's
    t.file(kNodes + "5/properties", gpu_node("100300", "1280", "1"));  // 0001:05:00.0, no card
    t.file(kNodes + "generation_id", "7\n");
    t.dir(kNodes + "x");
    EXPECT_EQ(targets(t), (std::vector<std::string>{"0000:00:02.0 -", "0000:03:00.0 gfx1101",
                                                    "0000:05:00.0 -", "0001:c1:00.0 gfx942"}));
}

// The topology is read only for the inventory and only with an AMD device on the bus.
TEST(KfdJoin, ReadOnlyForAnAmdDeviceOnTheBus) {
    for (const char* vendor : {"0x8086", "0x10de", "0x1002"}) {
        const TempTree t;
        add_function(t, "0000:03:00.0", vendor, "0x1234");
        t.link("sys/class/drm/card0/device", "../../../" + kDevices + "0000:03:00.0");
        t.file(kNodes + "1/properties", gpu_node("110000", "768", "0"));
        const bool amd = std::string(vendor) == "0x1002";
        EXPECT_EQ(walk_gpus(machine_in(t), GpuAsk(GpuPart::Devices)).kfd.size(), amd ? 1u : 0u)
            << vendor;
        EXPECT_TRUE(walk_gpus(machine_in(t), GpuAsk()).kfd.empty()) << vendor;
    }
}

// What a hostile or broken topology gives: no target, or the one it still states; never a hang
// or an error.
TEST(KfdJoin, BrokenTopologiesGiveNoTarget) {
    const struct {
        const char* label;
        void (*make)(const TempTree&);
        const char* target;
    } cases[] = {
        {"no kfd", [](const TempTree&) {}, "-"},
        {"nodes a file", [](const TempTree& t) { t.file(kNodes.substr(0, kNodes.size() - 1), ""); },
         "-"},
        {"nodes a link loop",
         [](const TempTree& t) {
             t.dir("sys/class/kfd/kfd/topology");
             t.link(kNodes.substr(0, kNodes.size() - 1), "nodes");
         },
         "-"},
        {"properties a folder", [](const TempTree& t) { t.dir(kNodes + "1/properties"); }, "-"},
        {"properties a fifo",
         [](const TempTree& t) {
             t.dir(kNodes + "1");
             ::mkfifo(t.path(kNodes + "1/properties").c_str(), 0600);
         },
         "-"},
        {"properties past a megabyte",
         [](const TempTree& t) {
             t.file(kNodes + "1/properties",
                    gpu_node("110000", "768", "0") + std::string(std::size_t{1} << 21, 'x'));
         },
         "-"},
        {"a long junk line before the node's lines",
         [](const TempTree& t) {
             t.file(kNodes + "1/properties",
                    std::string(std::size_t{1} << 19, 'y') + "\n" + gpu_node("110000", "768", "0"));
         },
         "gfx1100"},
        {"a target no digit can name",
         [](const TempTree& t) {
             t.file(kNodes + "1/properties", gpu_node("1100000", "768", "0"));
         },
         "-"},
    };
    for (const auto& c : cases) {
        const TempTree t;
        add_function(t, "0000:03:00.0", "0x1002", "0x744c");
        c.make(t);
        EXPECT_EQ(targets(t), std::vector<std::string>{std::string("0000:03:00.0 ") + c.target})
            << c.label;
    }
}

}  // namespace

// The inventory's parsers and joins. Whole machines, lspci and lscpu are checked from Python
// (tests/python/test_inventory.py).

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "platform/linux/seam/text.h"
#include "platform/linux/sources/amdgpu_ids.h"
#include "platform/linux/sources/arm_parts.h"
#include "platform/linux/sources/cpuinfo.h"
#include "platform/linux/sources/drm.h"
#include "platform/linux/sources/nvml.h"
#include "platform/linux/sources/pci.h"
#include "platform/linux/sources/pci_ids.h"
#include "platform/linux/stages/gpu_select.h"
#include "platform/linux/stages/inventory.h"
#include "platform/linux/stages/probe.h"
#include "platform/linux/stages/running_machine.h"
#include "temp_tree.h"

namespace {

// Binary mode carries "\r\n" and bytes above 0x7f to the parser unchanged. The stream is a
// temporary, so the file is flushed and closed before the path is returned and a parser opens it.
std::string write_file(const TempTree& tree, const std::string& name, const std::string& bytes) {
    const auto path = tree.path(name);
    std::ofstream(path, std::ios::binary) << bytes;
    return path.string();
}

// The number of replacement characters shows how the input was read. Bytes that form no valid
// sequence get one each, so the three bytes of the surrogate give three marks, while a well-formed
// C1 control such as c2 9b is one character and gives one. Tab is the control that stays.
TEST(CleanText, CutsAtNulAndLengthAndReplacesWhatIsNotText) {
    const struct {
        // A std::string and not a char pointer, so a NUL inside survives: "A100\0junk" is passed
        // with its length, 4 + 1 + 4 = 9, and the cut at the NUL is then clean_text's doing.
        std::string in;
        std::size_t max;
        std::string out;
    } cases[] = {
        {"GeForce RTX 3090", 96, "GeForce RTX 3090"},
        {std::string("A100\0junk", 9), 96, "A100"},
        {"abcdef", 3, "abc"},
        {"caf\xc3\xa9", 96, "caf\xc3\xa9"},
        {"caf\xc3", 96, "caf\xef\xbf\xbd"},                            // cut sequence
        {"\xed\xa0\x80", 96, "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // a surrogate
        {"\xc0\xaf", 96, "\xef\xbf\xbd\xef\xbf\xbd"},                  // overlong
        {"a\x1b[31m", 96, "a\xef\xbf\xbd[31m"},                        // terminal escape
        {"a\xc2\x9b[31m", 96, "a\xef\xbf\xbd[31m"},                    // 8-bit CSI, U+009B
        {"\xc2\x80|\xc2\x85|\xc2\x9f", 96,                             // C1's ends and NEL
         "\xef\xbf\xbd|\xef\xbf\xbd|\xef\xbf\xbd"},
        {"\x7f", 96, "\xef\xbf\xbd"},                  // DEL
        {"\xc2\xa0\xc2\xa9", 96, "\xc2\xa0\xc2\xa9"},  // past C1: text
        {"\x9b", 96, "\xef\xbf\xbd"},                  // a lone C1 byte
        {"tab\there", 96, "tab\there"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(clean_text(c.in, c.max), c.out) << c.in;
}

// The one slot parser joins the library's bus ids to sysfs slots and sorts the bus.
TEST(PciSlot, JoinsAnyDomainWidthAndCaseAndSortsAsLspci) {
    // Both texts must parse before they are compared. Two empty optionals compare equal, so
    // without the checks two unreadable slots would count as the same one.
    const auto same = [](const char* a, const char* b) {
        const auto x = parse_pci_slot(a);
        const auto y = parse_pci_slot(b);
        return x && y && *x == *y;
    };
    EXPECT_TRUE(same("00000000:01:00.0", "0000:01:00.0"));
    EXPECT_TRUE(same("00000001:65:00.0", "0001:65:00.0"));
    EXPECT_TRUE(same("0000:AF:00.0", "0000:af:00.0"));
    // The domain takes part in the comparison: 1 and 0 differ although bus, device and function
    // agree. Shortening eight digits to four must not drop its value.
    EXPECT_FALSE(same("00000001:65:00.0", "0000:65:00.0"));
    EXPECT_FALSE(same("00000000:01:00.1", "0000:01:00.0"));
    // Each text breaks one rule: empty, no function, a domain of nine digits, a bus of three,
    // device 0x20 (the highest is 0x1f), function 8 (the highest is 7), a trailing space, an empty
    // bus, and a sign that a lenient number parser would accept.
    for (const char* no_slot :
         {"", "0000:01:00", "000000000:01:00.0" /* nine digits */, "0000:100:00.0", "0000:00:20.0",
          "0000:00:00.8", "0000:00:00.0 ", "0000::00.0", "+000:00:00.0"}) {
        EXPECT_EQ(parse_pci_slot(no_slot), std::nullopt) << no_slot;
    }
    // Domain, bus, device, function, each as a number; a VMD domain has five digits.
    const char* ordered[] = {"0000:00:02.0", "0000:00:1f.7", "0000:01:00.0",
                             "0000:ff:00.0", "0001:00:00.0", "10000:e1:00.0"};
    // Comparing neighbours with a strict less-than is enough to prove the whole order. The list
    // must hold valid slots, since the results are dereferenced unchecked.
    for (std::size_t i = 1; i < std::size(ordered); ++i) {
        EXPECT_LT(*parse_pci_slot(ordered[i - 1]), *parse_pci_slot(ordered[i])) << ordered[i];
    }
}

TEST(PciIds, OnePassNamesAsLspciDoes) {
    TempTree tree;
    // Indentation gives the level: a vendor has no tab, its devices one, their subsystems two.
    // Trailing spaces and the carriage return must not end up in a name, the "C 03" line must end
    // the section of vendor 1234, and the last line must count without a line feed.
    const std::string path = write_file(tree, "pci.ids",
                                        "# comment\n"
                                        "10de  NVIDIA Corporation  \n"
                                        "\t2204  GA102 [GeForce RTX 3090]\n"
                                        "\t\t10de 147d  Founders Edition\r\n"
                                        "\t2204  a second entry does not win\n"
                                        "\t1111  " +
                                            std::string(2000, 'x') +
                                            "\n"
                                            "\t1112  after the long line\n"
                                            "1234  Technical Corp.\n"
                                            "C 03  Display controller\n"
                                            "\t02  3D controller\n"
                                            "abcd  Last vendor without a line feed");
    // Zeros for the subsystem pair are used where just the vendor and device names are looked at.
    const std::vector<PciIdsQuery> queries = {
        {0x10de, 0x2204, 0x10de, 0x147d},
        {0x10de, 0x2204, 0x10de, 0x2204},  // subsystem repeating the device: its name
        {0x10de, 0x1111, 0, 0},            // its line is too long to count
        {0x10de, 0x1112, 0, 0},
        {0x1234, 0x0002, 0, 0},  // "\t02" belongs to a class, not to this vendor
        {0xabcd, 0x0001, 0, 0},
        {0xfffe, 0x0001, 0, 0},
    };
    const auto found = lookup_pci_names(path.c_str(), queries);
    // An assertion that ends the test here, because the next line dereferences the result.
    ASSERT_TRUE(found);
    const auto& names = *found;
    // One entry comes back per query, in the order of the queries, so the indexes below are those
    // of the list above. A query without a match still takes its place, with empty names.
    ASSERT_EQ(names.size(), queries.size());
    EXPECT_EQ(names[0].vendor, "NVIDIA Corporation");
    EXPECT_EQ(names[0].device, "GA102 [GeForce RTX 3090]");
    EXPECT_EQ(names[0].subsystem, "Founders Edition");
    // The file has no subsystem line for 10de 2204. The name comes from the device line, because
    // the query's subsystem pair equals its vendor and device pair.
    EXPECT_EQ(names[1].subsystem, "GA102 [GeForce RTX 3090]");
    EXPECT_EQ(names[2].device, "");
    // The device after the 2000-character line is still found, so skipping an overlong line must
    // end exactly at its line feed and leave the current vendor in force.
    EXPECT_EQ(names[3].device, "after the long line");
    EXPECT_EQ(names[4].vendor, "Technical Corp.");
    EXPECT_EQ(names[4].device, "");
    EXPECT_EQ(names[5].vendor, "Last vendor without a line feed");
    EXPECT_EQ(names[6].vendor, "");
    // A file that can't be read gives no result at all, unlike a readable file without the id,
    // which gives empty names.
    EXPECT_FALSE(lookup_pci_names(tree.path("missing").c_str(), queries));
    // Linux lets a directory be opened for reading and fails at the first read, so a check of the
    // open alone would take this path for an empty file.
    EXPECT_FALSE(lookup_pci_names(tree.dir("a-directory").c_str(), queries));
}

TEST(AmdgpuIds, ByDeviceAndRevision) {
    TempTree tree;
    // The comment, the blank line, the version line and the line without commas must be passed
    // over without ending the search. The ids are written in upper-case hex, and the last line has
    // no line feed.
    const std::string path = write_file(tree, "amdgpu.ids",
                                        "# List of AMDGPU IDs\n\n1.0.0\n"
                                        "7340,\tC5,\tAMD Radeon RX 5500 XT\n"
                                        "7340,\tC7,\tAMD Radeon RX 5500\n"
                                        "broken line\n744C,\tC8,\tAMD Radeon RX 7900 XTX");
    // The queries are not in the file's order (C7 comes before C5), so the answers must follow the
    // queries. Revision 0x00 of the known device 0x7340 has no line and gives an empty name, not
    // that of another revision.
    const auto names = lookup_amdgpu_names(
        path.c_str(), {{0x7340, 0xc7}, {0x7340, 0xc5}, {0x744c, 0xc8}, {0x7340, 0x00}});
    EXPECT_EQ(names, (std::vector<std::string>{"AMD Radeon RX 5500", "AMD Radeon RX 5500 XT",
                                               "AMD Radeon RX 7900 XTX", ""}));
}

TEST(ArmParts, NamesAsLscpuAndNothingForAnUnknownPart) {
    EXPECT_EQ(arm_part_name(0x41, 0xd0c), "Neoverse-N1");
    EXPECT_EQ(arm_part_name(0x41, 0xd05), "Cortex-A55");
    EXPECT_EQ(arm_part_name(0x41, 0xd99), "");
    EXPECT_EQ(arm_part_name(0x51, 0xd0c), "");  // a part number means nothing without its maker
    EXPECT_EQ(arm_implementer_name(0x41), "ARM");
    EXPECT_EQ(arm_implementer_name(0x00), "");
}

// Environment variables that last as long as this object; the fake library takes its answers from
// them. It must outlive the probe or session it is meant for. A variable is removed at the end,
// not set back to an earlier value.
struct Env {
    std::vector<std::string> names;
    void set(const char* name, const char* value) {
        ::setenv(name, value, 1);
        // Remembered for the destructor. A name set twice is listed twice, which does no harm, as
        // unsetting a missing variable is not an error.
        names.emplace_back(name);
    }
    // Runs also when a failed ASSERT leaves the test early, so the next test does not inherit
    // these answers.
    ~Env() {
        for (const auto& name : names)
            ::unsetenv(name.c_str());
    }
};

TEST(NvmlDevices, OneSessionGivesBusIdsNamesMemoryAndDriver) {
    Env env;
    env.set("FAKE_NVML_TOTALS", "8589934592,25769803776");
    env.set("FAKE_NVML_BUS_IDS", "00000000:01:00.0,00000000:02:00.0");
    env.set("FAKE_NVML_NAMES", "NVIDIA A|NVIDIA B");
    env.set("FAKE_NVML_DRIVER", "550.54.14");
    // The form is query:index, counted from zero: the name query fails for the second card alone.
    env.set("FAKE_NVML_FAIL", "name:1");
    const NvmlReport report =
        nvml_session((std::string(DORED_FAKE_NVML_DIR) + "/libnvidia-ml.so.1").c_str(),
                     NvmlAsk(NvmlPart::Devices));
    ASSERT_TRUE(report.answered);
    EXPECT_EQ(report.driver_version, "550.54.14");
    ASSERT_EQ(report.gpus.size(), 2u);
    EXPECT_EQ(report.gpus[0].bus_id, "00000000:01:00.0");
    EXPECT_EQ(report.gpus[0].name, "NVIDIA A");
    EXPECT_EQ(report.gpus[1].name, "");  // its name query failed; the rest still came
    EXPECT_EQ(report.gpus[1].memory_total, 25769803776u);
    // The larger of 8589934592 (8 GiB) and 25769803776 (24 GiB). The failed name of the second
    // card does not take its memory out of the maximum.
    EXPECT_EQ(nvml_max_total(report), 25769803776u);
}

TEST(NvmlDevices, AnOlderLibraryAnswersButTheClassificationCouldNotAsk) {
    Env env;
    env.set("FAKE_NVML_TOTALS", "8589934592");
    env.set("FAKE_NVML_BUS_IDS", "00000001:65:00.0");
    env.set("FAKE_NVML_NAMES", "NVIDIA Old");
    const std::string library = std::string(DORED_FAKE_NVML_OLD_DIR) + "/libnvidia-ml.so.1";
    const NvmlReport report = nvml_session(library.c_str(), NvmlAsk(NvmlPart::Devices));
    ASSERT_TRUE(report.answered);
    ASSERT_EQ(report.gpus.size(), 1u);
    EXPECT_EQ(report.gpus[0].bus_id, "0001:65:00.0");  // the short record's 4-digit domain
    EXPECT_EQ(parse_pci_slot(report.gpus[0].bus_id), parse_pci_slot("0001:65:00.0"));
    EXPECT_EQ(report.gpus[0].name, "NVIDIA Old");
    // The variables offer a total of 8589934592, yet the result is 0. What the larger ask can get
    // from such a library must not change what the classification sees.
    EXPECT_EQ(nvml_max_total(report), 0u);  // no nvmlInit_v2 for the classification
    // Asked for the classification alone, it is not even initialised.
    EXPECT_FALSE(nvml_session(library.c_str(), NvmlAsk()).answered);
}

std::string fake_library() {
    return std::string(DORED_FAKE_NVML_DIR) + "/libnvidia-ml.so.1";
}

// The three-vendor machine (an NVIDIA card without a card node, an AMD and an Intel one) with
// its library answering as seams.json says, but for `fail`: its probe with the inventory.
Probe three_vendors(const char* fail) {
    // Local on purpose: the returned Probe is complete before this is destroyed, so the whole
    // probe sees the variables and the next call starts without them.
    Env env;
    env.set("FAKE_NVML_TOTALS", "25769803776");
    // The library writes the domain with eight digits, sysfs with four. The join must compare
    // parsed slots, as the texts "00000000:01:00.0" and "0000:01:00.0" differ.
    env.set("FAKE_NVML_BUS_IDS", "00000000:01:00.0");
    env.set("FAKE_NVML_NAMES", "NVIDIA GeForce RTX 3090");
    env.set("FAKE_NVML_DRIVER", "550.54.14");
    env.set("FAKE_NVML_CC", "8.6");
    // CUDA packs its version as major * 1000 + minor * 10, so 12040 is expected as "12.4": 12040 /
    // 1000 = 12 and the remaining 40 / 10 = 4.
    env.set("FAKE_NVML_CUDA", "12040");
    env.set("FAKE_NVML_FAIL", fail);
    MachineRoot root = machine_at(std::string(DORED_TEST_DATA) + "/machines/three-vendors");
    root.nvml.library = fake_library();
    root.amdgpu_ids_path = std::string(DORED_TEST_DATA) + "/machines/amdgpu.ids";
    return probe_machine(root, ProbeAsk(ProbePart::Inventory));
}

// What the inventory takes from the library joins by bus id: without it the card keeps what
// sysfs says; without the driver version, or a target, only that is missing. The AMD card's
// target comes from amdkfd whatever the library says.
TEST(NvmlDevices, FailedPciOrDriverQueriesLeaveOnlyTheirPartOut) {
    // "pci:0" empties every column because the bus id is the key of the join: even the driver
    // version, which belongs to the library as a whole, finds no card to go to. Each of the other
    // failures clears one column.
    const struct {
        const char* fail;
        const char* product;
        std::uint64_t vram;
        const char* version;
        const char* capability;
        const char* cuda;
    } cases[] = {
        {"", "NVIDIA GeForce RTX 3090", 25769803776u, "550.54.14", "8.6", "12.4"},
        {"pci:0", "", 0, "", "", ""},
        {"driver", "NVIDIA GeForce RTX 3090", 25769803776u, "", "8.6", "12.4"},
        {"name:0", "", 25769803776u, "550.54.14", "8.6", "12.4"},
        {"memory:0", "NVIDIA GeForce RTX 3090", 0, "550.54.14", "8.6", "12.4"},
        {"cc:0", "NVIDIA GeForce RTX 3090", 25769803776u, "550.54.14", "", "12.4"},
        {"cuda", "NVIDIA GeForce RTX 3090", 25769803776u, "550.54.14", "8.6", ""},
    };
    for (const auto& c : cases) {
        const Probe probe = three_vendors(c.fail);
        // The inventory is there to dereference because three_vendors asks for
        // ProbePart::Inventory. The reference is good for this round of the loop, as long as probe
        // lives.
        const Inventory& inventory = *probe.inventory;
        ASSERT_EQ(inventory.gpus.size(), 3u) << c.fail;
        // Index 0 is the Intel card, 1 the NVIDIA card and 2 the AMD card, and the checks below
        // rely on that order.
        const GpuEntry& nvidia = inventory.gpus[1];
        EXPECT_EQ(nvidia.pci.slot, "0000:01:00.0");
        EXPECT_EQ(nvidia.product_name, c.product) << c.fail;
        EXPECT_EQ(nvidia.vram_bytes, c.vram) << c.fail;
        EXPECT_EQ(nvidia.driver_version, c.version) << c.fail;
        EXPECT_EQ(nvidia.compute_capability, c.capability) << c.fail;
        EXPECT_EQ(nvidia.cuda_driver_version, c.cuda) << c.fail;
        EXPECT_EQ(nvidia.gfx_target, "") << c.fail;
        // Holds in the "pci:0" case too, so whether the card is discrete does not depend on the
        // library's answer.
        EXPECT_TRUE(nvidia.pci.is_discrete) << c.fail;
        // Intel states no target; the AMD card's is amdkfd's.
        EXPECT_EQ(inventory.gpus[0].compute_capability + inventory.gpus[0].gfx_target, "");
        EXPECT_EQ(inventory.gpus[2].gfx_target, "gfx1012") << c.fail;
        EXPECT_EQ(inventory.gpus[2].compute_capability, "") << c.fail;
        // The classification sees only the AMD card's node, whatever the library says.
        EXPECT_EQ(probe.facts.vram_bytes, 8573157376u) << c.fail;
        // The AMD card is chosen although the library may report 24 GiB for the NVIDIA one:
        // without a card node that card is not a candidate.
        EXPECT_TRUE(inventory.gpus[2].chosen) << c.fail;
    }
}

bool has_control(const std::string& text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Where char is signed, a byte such as 0xc2 would be negative, pass the test for less than
        // 0x20 and make ordinary UTF-8 text look like a control.
        const auto c = static_cast<unsigned char>(text[i]);
        if ((c < 0x20 && c != '\t') || c == 0x7f) return true;
        // In UTF-8 the C1 controls are c2 80 to c2 9f, while c2 a0 and above is text, for example
        // c2 a9. The length check comes first, so a c2 at the very end is not read past.
        if (c == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) <= 0x9f)
            return true;
    }
    return false;
}

// Every source of a name carries U+009B (the 8-bit CSI); each name shows a replacement
// character in its place, and no control character at all.
TEST(CleanText, NamesFromEverySourceLoseTheirC1Controls) {
    // "%" stands for U+009B in the texts below.
    const auto csi = [](std::string text) {
        // The search goes on from the place just replaced. The two bytes put there hold no "%", so
        // the loop moves forward and ends.
        for (std::size_t at = text.find('%'); at != std::string::npos; at = text.find('%', at))
            text.replace(at, 1, "\xc2\x9b");
        return text;
    };
    TempTree tree;
    const std::string devices = "sys/bus/pci/devices/";
    const auto add = [&](const std::string& slot, const char* vendor, const char* device,
                         const char* sub_vendor, const char* sub_device) {
        // PCI class 0x03 is a display controller, which is what makes each of these folders a GPU
        // for the inventory.
        tree.file(devices + slot + "/class", "0x030000\n");
        tree.file(devices + slot + "/vendor", vendor);
        tree.file(devices + slot + "/device", device);
        tree.file(devices + slot + "/subsystem_vendor", sub_vendor);
        tree.file(devices + slot + "/subsystem_device", sub_device);
        // Revision c5 together with device 7340 matches the one line of the amdgpu.ids written
        // below.
        tree.file(devices + slot + "/revision", "0xc5\n");
    };
    // Each of the three cards gets its product name from a different source: the library by bus
    // id, amdgpu.ids by device and revision, and the product_name file for 744c, which amdgpu.ids
    // does not list.
    add("0000:01:00.0", "0x10de\n", "0x2204\n", "0x10de\n", "0x147d\n");
    add("0000:03:00.0", "0x1002\n", "0x7340\n", "0x1da2\n", "0xe409\n");
    add("0000:04:00.0", "0x1002\n", "0x744c\n", "0x1da2\n", "0xe409\n");
    tree.file(devices + "0000:04:00.0/product_name", csi("Radeon %2J\n"));
    // The driver's name is the last part of the link's target, so the control character has to sit
    // there to reach the inventory.
    tree.link(devices + "0000:01:00.0/driver", csi("../../drivers/nvidia%1m"));
    tree.file("proc/cpuinfo",
              csi("processor\t: 0\nvendor_id\t: Genuine%Intel\nmodel name\t: Core %31m i9\n\n"));
    const std::string ids = write_file(tree, "pci.ids",
                                       csi("10de  NVIDIA %0m\n"
                                           "\t2204  GA102 %1m\n"
                                           "\t\t10de 147d  Founders %2m\n"
                                           "1002  AMD %3m\n"
                                           "\t7340  Navi 14 %4m\n"
                                           "\t\t1da2 e409  Pulse %5m\n"
                                           "\t744c  Navi 31 %6m\n"
                                           "\t\t1da2 e409  Pulse %7m\n"));
    const std::string amdgpu = write_file(tree, "amdgpu.ids", csi("7340,\tC5,\tRX 5500 %\n"));
    Env env;
    env.set("FAKE_NVML_TOTALS", "25769803776");
    env.set("FAKE_NVML_BUS_IDS", "00000000:01:00.0");
    // The temporary string lives until the end of this statement, and setenv copies the value, so
    // the pointer isn't needed afterwards.
    env.set("FAKE_NVML_NAMES", csi("GeForce %[8m").c_str());
    env.set("FAKE_NVML_DRIVER", csi("550%9m").c_str());

    MachineRoot root = machine_at(tree.root().string());
    root.nvml.library = fake_library();
    root.pci_ids_paths = {ids};
    root.amdgpu_ids_path = amdgpu;
    // Held by value: the Probe is a temporary that is gone after this line, and a reference into
    // it would dangle.
    const Inventory inventory = *probe_machine(root, ProbeAsk(ProbePart::Inventory)).inventory;

    std::vector<std::string> texts = {inventory.cpu.vendor};
    texts.insert(texts.end(), inventory.cpu.model_names.begin(), inventory.cpu.model_names.end());
    ASSERT_EQ(inventory.gpus.size(), 3u);
    for (const GpuEntry& gpu : inventory.gpus) {
        texts.insert(texts.end(),
                     {gpu.vendor_name, gpu.device_name, gpu.subsystem_name, gpu.product_name});
    }
    texts.insert(texts.end(), {inventory.gpus[0].pci.driver, inventory.gpus[0].driver_version});
    // Two CPU texts, four names for each of three cards, then driver and driver version: 2 + 12 +
    // 2 = 16. A second model name would already fail here.
    ASSERT_EQ(texts.size(), 2u + 4 * 3 + 2);
    for (const std::string& text : texts) {
        EXPECT_FALSE(has_control(text)) << text;
        // The absence of controls would also hold for an empty name. Asking for the replacement
        // character proves that the marked text arrived and was cleaned.
        EXPECT_NE(text.find("\xef\xbf\xbd"), std::string::npos) << text;
    }
    EXPECT_EQ(inventory.gpus[0].product_name, "GeForce \xef\xbf\xbd[8m");
}

// A library that can't be loaded is an ordinary result, reported as unanswered with an empty list.
TEST(NvmlDevices, NoLibraryNoAnswer) {
    const NvmlReport report =
        nvml_session("libdored-no-such-library.so.1", NvmlAsk(NvmlPart::Devices));
    EXPECT_FALSE(report.answered);
    EXPECT_TRUE(report.gpus.empty());
}

}  // namespace

namespace {

// Put in place of the real thread count, as four_cpus is for the affinity, so the results do not
// depend on the machine that runs the tests.
unsigned four_threads() {
    return 4;
}

std::optional<CpuList> four_cpus() {
    return CpuList{0, 1, 2, 3};
}

// The classification's stages as they are specified, one after the other: memory, the cpuinfo
// counts with the thread-count guard, the DRM scan, the library's largest total only with an
// NVIDIA candidate, the selection.
HwFacts staged_facts(const MachineRoot& root) {
    HwFacts facts;
    facts.ram_bytes = root.ram_bytes();
    const CpuCounts counts = read_cpuinfo_pass(root, {}).counts;
    facts.physical_cores = counts.physical_cores;
    facts.logical_threads = counts.logical_threads;
    // The guard for a cpuinfo in which no thread was counted: with four_threads in the root, 0
    // becomes 4. The physical core count is left as it was read.
    if (facts.logical_threads < 1) {
        facts.logical_threads = static_cast<std::int32_t>(root.hardware_threads());
    }
    std::vector<GpuCandidate> candidates = scan_drm_gpus(root);
    for (const GpuCandidate& candidate : candidates) {
        // The library is opened at the first NVIDIA candidate and not at all without one. The
        // total is applied to the whole list at once, so the loop ends there and a second NVIDIA
        // card starts no second session.
        if (candidate.vendor_id != kVendorNvidia) continue;
        apply_nvml_total(candidates,
                         nvml_max_total(nvml_session(root.nvml.library.c_str(), NvmlAsk())));
        break;
    }
    // Comes after the library's total has been applied: a total added to the candidates later
    // would no longer reach the facts.
    select_gpu(candidates, facts);
    return facts;
}

// _dored answers from the facts of the bare probe, which follow the specified stages; the
// command (dored, --json, the labels) from those of the probe that also asks the usable view and
// the inventory, with the library's larger ask and the PCI bus. On every machine folder, with
// every fake library and every answer of it, they are the same facts and candidates, and the
// inventory's chosen card is the classification's.
TEST(ProbeAsks, DoredAndTheCommandGiveTheSameFacts) {
    namespace fs = std::filesystem;
    std::vector<fs::path> roots;
    for (const auto& entry : fs::directory_iterator(fs::path(DORED_TEST_DATA) / "machines")) {
        // Plain files such as pci.ids and amdgpu.ids lie beside the machine folders and are not
        // machines.
        if (entry.is_directory()) roots.push_back(entry.path());
    }
    // Keeps the test from passing on a nearly empty data folder, where the loops below would check
    // little or nothing.
    ASSERT_GE(roots.size(), 8u);
    // Pairs of FAKE_NVML_TOTALS and FAKE_NVML_FAIL. An empty second text means that no query
    // fails.
    const char* answers[][2] = {
        {"", ""},
        {"8589934592", ""},
        {"8589934592,25769803776", ""},
        {"8589934592,25769803776", "nullhandle:0"},
        {"8589934592,25769803776", "memory:1"},
        {"8589934592", "init"},
        {"8589934592", "pci:0,name:0,driver"},
    };
    const std::string libraries[] = {
        std::string(DORED_FAKE_NVML_DIR) + "/libnvidia-ml.so.1",
        std::string(DORED_FAKE_NVML_PARTIAL_DIR) + "/libnvidia-ml.so.1",
        std::string(DORED_FAKE_NVML_OLD_DIR) + "/libnvidia-ml.so.1",
        "/nonexistent/libnvidia-ml.so.1"};
    // One tuple lets a single expectation compare the facts and print both sides. A field added to
    // HwFacts is compared here only once it is listed.
    const auto fields = [](const HwFacts& f) {
        return std::make_tuple(f.ram_bytes, f.physical_cores, f.logical_threads,
                               static_cast<int>(f.gpu_kind), f.vram_bytes, f.has_discrete_gpu,
                               f.is_apple_silicon, f.is_intel_arc);
    };
    // The vector keeps the order of the scan, so the two probes must agree on the order of the
    // candidates as well as on their values.
    const auto candidates = [](const Probe& p) {
        std::vector<std::tuple<std::uint64_t, std::uint64_t, bool, bool, std::uint64_t>> out;
        for (const GpuCandidate& c : p.gpu_candidates)
            out.emplace_back(c.vendor_id, c.device_id, c.is_discrete, c.is_arc, c.vram_bytes);
        return out;
    };
    int nvidia_answers = 0;
    for (const fs::path& folder : roots) {
        for (const auto& library : libraries) {
            for (const auto& answer : answers) {
                // Created anew for each combination, so its variables are gone before the next one
                // sets its own.
                Env env;
                env.set("FAKE_NVML_TOTALS", answer[0]);
                env.set("FAKE_NVML_FAIL", answer[1]);
                env.set("FAKE_NVML_BUS_IDS", "00000000:01:00.0,00000000:02:00.0");
                MachineRoot root = machine_at(folder.string());
                root.nvml.library = library;
                root.hardware_threads = four_threads;
                root.affinity = four_cpus;
                root.pci_ids_paths = {std::string(DORED_TEST_DATA) + "/machines/pci.ids"};
                // The empty ask is the bare probe. It and the staged facts, and then the wider
                // asks, share one root and one set of variables, so a difference can only come
                // from the ask.
                const Probe dored = probe_machine(root, {});
                const std::string where =
                    folder.filename().string() + " " + library + " " + answer[0] + " " + answer[1];
                EXPECT_EQ(fields(dored.facts), fields(staged_facts(root))) << where;
                for (const ProbeAsk ask :
                     {ProbeAsk(ProbePart::Usable), ProbeAsk(ProbePart::Inventory),
                      ProbeAsk(ProbePart::Usable) | ProbePart::Inventory}) {
                    const Probe command = probe_machine(root, ask);
                    EXPECT_EQ(fields(command.facts), fields(dored.facts)) << where;
                    EXPECT_EQ(candidates(command), candidates(dored)) << where;
                    // Without ProbePart::Inventory there is no inventory to look into, and the
                    // checks below dereference it.
                    if (!ask.has(ProbePart::Inventory)) continue;
                    // The card the inventory says the classification chose is the one it did.
                    int chosen = 0;
                    for (const GpuEntry& gpu : command.inventory->gpus) {
                        if (!gpu.chosen) continue;
                        ++chosen;
                        EXPECT_EQ(gpu.pci.is_discrete, dored.facts.has_discrete_gpu) << where;
                        if (dored.facts.is_intel_arc) {
                            EXPECT_EQ(gpu.pci.vendor_id, kVendorIntel) << where;
                        }
                    }
                    // With GpuKind::None no card may be marked as chosen, otherwise at most one.
                    EXPECT_LE(chosen, dored.facts.gpu_kind == GpuKind::None ? 0 : 1) << where;
                }
                // Adds 1 when the chosen memory is exactly 24 GiB, the larger total in the
                // answers. Equal facts alone would also result if the library were never reached,
                // so the count must end above zero.
                nvidia_answers += dored.facts.vram_bytes == 25769803776u;
            }
        }
    }
    // The library was asked and answered for the classification, not only left out.
    EXPECT_GT(nvidia_answers, 0);
}

}  // namespace

// The inventory's parsers and joins. Whole machines, lspci and lscpu are checked from Python
// (tests/python/test_inventory.py).

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <tuple>
#include <vector>

#include "platform/linux/amdgpu_ids.h"
#include "platform/linux/arm_parts.h"
#include "platform/linux/inventory.h"
#include "platform/linux/nvml_devices.h"
#include "platform/linux/pci_ids.h"
#include "platform/linux/probe.h"
#include "platform/linux/text.h"
#include "temp_tree.h"

namespace {

// Feeds small handwritten inputs to the inventory's parsers, then checks that separate ways of
// probing one machine agree. The name database tests write a file into a TempTree with this helper
// and pass its path to a lookup, which answers in the order of the queries. The NVML tests steer a
// fake library through environment variables held by an Env, which must be set before the library
// is read. The last test crosses machine folders, libraries and library answers, and compares the
// combined probe with the separate ones under the same variables.
std::string write_file(const TempTree& tree, const std::string& name, const std::string& bytes) {
    const auto path = tree.path(name);
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // a parser opens the file. Binary mode keeps the bytes as given.
    std::ofstream(path, std::ios::binary) << bytes;
    return path.string();
}

// The limit counts bytes. A byte that belongs to no valid UTF-8 sequence becomes its own U+FFFD,
// so the three bytes of a surrogate give three replacements and the two of an overlong form give
// two. Tab is kept although escape is replaced.
TEST(CleanText, CutsAtNulAndLengthAndReplacesWhatIsNotText) {
    const struct {
        // A std::string, so that an input can hold a NUL: "A100", the NUL and "junk" make the 9
        // bytes given explicitly, where a plain literal would end at the NUL.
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
        {"tab\there", 96, "tab\there"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(clean_text(c.in, c.max), c.out) << c.in;
}

TEST(SamePciSlot, JoinsAnyDomainWidthAndCase) {
    // NVML writes the domain with eight digits and sysfs with four; the same number must match in
    // both widths.
    EXPECT_TRUE(same_pci_slot("00000000:01:00.0", "0000:01:00.0"));
    EXPECT_TRUE(same_pci_slot("00000001:65:00.0", "0001:65:00.0"));
    EXPECT_TRUE(same_pci_slot("0000:AF:00.0", "0000:af:00.0"));
    // The domain still counts: bus 65 in domain 1 is another slot than bus 65 in domain 0.
    EXPECT_FALSE(same_pci_slot("00000001:65:00.0", "0000:65:00.0"));
    EXPECT_FALSE(same_pci_slot("00000000:01:00.1", "0000:01:00.0"));
    // Text that is no full slot matches nothing, not even itself. Otherwise two devices without a
    // known address would be joined as one.
    EXPECT_FALSE(same_pci_slot("", ""));
    EXPECT_FALSE(same_pci_slot("0000:01:00", "0000:01:00"));
    EXPECT_FALSE(same_pci_slot("000000000:01:00.0", "0000:01:00.0"));  // nine digits
}

TEST(PciIds, OnePassNamesAsLspciDoes) {
    TempTree tree;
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
    // The answers come back by position, so the indexes below follow this order.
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
    // A file that was read gives a result even where names are empty; having no result at all is
    // kept for a file that could not be read, as the last two checks show.
    ASSERT_TRUE(found);
    const auto& names = *found;
    ASSERT_EQ(names.size(), queries.size());
    // The spaces after the name in the file are dropped, and so is the carriage return after
    // "Founders Edition" below.
    EXPECT_EQ(names[0].vendor, "NVIDIA Corporation");
    EXPECT_EQ(names[0].device, "GA102 [GeForce RTX 3090]");
    EXPECT_EQ(names[0].subsystem, "Founders Edition");
    EXPECT_EQ(names[1].subsystem, "GA102 [GeForce RTX 3090]");
    EXPECT_EQ(names[2].device, "");
    // Skipping the overlong line must end exactly at its line feed, or this next entry would be
    // lost with it.
    EXPECT_EQ(names[3].device, "after the long line");
    EXPECT_EQ(names[4].vendor, "Technical Corp.");
    EXPECT_EQ(names[4].device, "");
    EXPECT_EQ(names[5].vendor, "Last vendor without a line feed");
    EXPECT_EQ(names[6].vendor, "");
    EXPECT_FALSE(lookup_pci_names(tree.path("missing").c_str(), queries));
    // On Linux a folder can be opened for reading and fails only when read, so it is a separate
    // case from a missing file.
    EXPECT_FALSE(lookup_pci_names(tree.dir("a-directory").c_str(), queries));
}

TEST(AmdgpuIds, ByDeviceAndRevision) {
    TempTree tree;
    const std::string path = write_file(tree, "amdgpu.ids",
                                        "# List of AMDGPU IDs\n\n1.0.0\n"
                                        "7340,\tC5,\tAMD Radeon RX 5500 XT\n"
                                        "7340,\tC7,\tAMD Radeon RX 5500\n"
                                        "broken line\n744C,\tC8,\tAMD Radeon RX 7900 XTX");
    // The queries ask for C7 before C5, the reverse of the file, to show that answers follow the
    // queries. Device 7340 is listed but revision 00 is not, which gives an empty name and not
    // that of another revision. The version line and the broken line are passed over.
    const auto names = lookup_amdgpu_names(
        path.c_str(), {{0x7340, 0xc7}, {0x7340, 0xc5}, {0x744c, 0xc8}, {0x7340, 0x00}});
    EXPECT_EQ(names, (std::vector<std::string>{"AMD Radeon RX 5500", "AMD Radeon RX 5500 XT",
                                               "AMD Radeon RX 7900 XTX", ""}));
}

TEST(ArmParts, NamesAsLscpuAndNothingForAnUnknownPart) {
    EXPECT_EQ(arm_part_name(0x41, 0xd0c), "Neoverse-N1");
    EXPECT_EQ(arm_part_name(0x41, 0xd05), "Cortex-A55");
    // A known maker does not help an unknown part: the answer is empty, not a guess.
    EXPECT_EQ(arm_part_name(0x41, 0xd99), "");
    EXPECT_EQ(arm_part_name(0x51, 0xd0c), "");  // a part number means nothing without its maker
    EXPECT_EQ(arm_implementer_name(0x41), "ARM");
    EXPECT_EQ(arm_implementer_name(0x00), "");
}

// Sets variables for one scope and removes them at its end, also when an ASSERT leaves the test
// early, so the next test starts without them. A value that existed before is removed too, not
// restored.
struct Env {
    std::vector<std::string> names;
    void set(const char* name, const char* value) {
        ::setenv(name, value, 1);
        names.emplace_back(name);
    }
    ~Env() {
        for (const auto& name : names)
            ::unsetenv(name.c_str());
    }
};

TEST(NvmlDevices, OneSessionGivesBusIdsNamesMemoryAndDriver) {
    Env env;
    // Bytes for each GPU: 8 GiB and 24 GiB.
    env.set("FAKE_NVML_TOTALS", "8589934592,25769803776");
    env.set("FAKE_NVML_BUS_IDS", "00000000:01:00.0,00000000:02:00.0");
    env.set("FAKE_NVML_NAMES", "NVIDIA A|NVIDIA B");
    env.set("FAKE_NVML_DRIVER", "550.54.14");
    // The index counts from zero, so this fails the name query of the second GPU.
    env.set("FAKE_NVML_FAIL", "name:1");
    const NvmlReport report =
        read_nvml_devices((std::string(DORED_FAKE_NVML_DIR) + "/libnvidia-ml.so.1").c_str());
    ASSERT_TRUE(report.answered);
    EXPECT_EQ(report.driver_version, "550.54.14");
    // An ASSERT, because the lines below index the list.
    ASSERT_EQ(report.gpus.size(), 2u);
    EXPECT_EQ(report.gpus[0].bus_id, "00000000:01:00.0");
    EXPECT_EQ(report.gpus[0].name, "NVIDIA A");
    EXPECT_EQ(report.gpus[1].name, "");  // its name query failed; the rest still came
    EXPECT_EQ(report.gpus[1].memory_total, 25769803776u);
    // The largest single GPU, not the sum, which would be 34359738368.
    EXPECT_EQ(nvml_report_max_total(report), 25769803776u);
}

TEST(NvmlDevices, AnOlderLibraryAnswersButTheClassificationCouldNotAsk) {
    Env env;
    env.set("FAKE_NVML_TOTALS", "8589934592");
    env.set("FAKE_NVML_BUS_IDS", "00000001:65:00.0");
    env.set("FAKE_NVML_NAMES", "NVIDIA Old");
    const NvmlReport report =
        read_nvml_devices((std::string(DORED_FAKE_NVML_OLD_DIR) + "/libnvidia-ml.so.1").c_str());
    ASSERT_TRUE(report.answered);
    ASSERT_EQ(report.gpus.size(), 1u);
    // The variable above holds eight digits, 00000001, and the older record returns four. The join
    // on the next line is what makes the difference harmless.
    EXPECT_EQ(report.gpus[0].bus_id, "0001:65:00.0");  // the short record's 4-digit domain
    EXPECT_TRUE(same_pci_slot(report.gpus[0].bus_id, "0001:65:00.0"));
    EXPECT_EQ(report.gpus[0].name, "NVIDIA Old");
    // The GPU is listed with its name and yet the maximum is 0: being answered for the inventory
    // does not imply a total for the classification.
    EXPECT_EQ(nvml_report_max_total(report), 0u);  // no nvmlInit_v2 for the classification
}

TEST(NvmlDevices, NoLibraryNoAnswer) {
    // A library that cannot be loaded is an ordinary outcome, reported through the flag and an
    // empty list.
    const NvmlReport report = read_nvml_devices("libdored-no-such-library.so.1");
    EXPECT_FALSE(report.answered);
    EXPECT_TRUE(report.gpus.empty());
}

}  // namespace

namespace {

// A fixed count keeps the thread facts independent of the computer that runs the tests.
unsigned four_threads() {
    return 4;
}

// Every GPU machine, under every answer of the library: the facts the one combined probe gives
// are the classification's own.
TEST(ProbeWithInventory, GivesTheClassificationsFacts) {
    namespace fs = std::filesystem;
    std::vector<fs::path> roots;
    for (const auto& entry : fs::directory_iterator(fs::path(DORED_TEST_DATA) / "machines")) {
        if (entry.is_directory()) roots.push_back(entry.path());
    }
    // Without a lower bound, a nearly empty folder would let the loops pass with little compared.
    ASSERT_GE(roots.size(), 8u);
    // Each pair holds the memory totals and the call that is to fail. With three libraries that
    // makes 15 rounds for one machine, so at least 120 in all.
    const char* answers[][2] = {
        {"", ""},
        {"8589934592", ""},
        {"8589934592,25769803776", ""},
        {"8589934592,25769803776", "nullhandle:0"},
        {"8589934592", "init"},
    };
    const std::string libraries[] = {
        std::string(DORED_FAKE_NVML_DIR) + "/libnvidia-ml.so.1",
        std::string(DORED_FAKE_NVML_PARTIAL_DIR) + "/libnvidia-ml.so.1",
        std::string(DORED_FAKE_NVML_OLD_DIR) + "/libnvidia-ml.so.1"};
    for (const fs::path& root : roots) {
        for (const auto& library : libraries) {
            for (const auto& answer : answers) {
                // Made inside the innermost loop, so the variables of one round are gone before
                // the next begins. The three probes below share it and see the same answers.
                Env env;
                env.set("FAKE_NVML_TOTALS", answer[0]);
                env.set("FAKE_NVML_FAIL", answer[1]);
                InventorySources inventory = linux_inventory_sources();
                // Replaces the whole machine description, so the library and the thread count must
                // be set after it or they would be overwritten.
                inventory.machine = machine_at(root.string());
                inventory.machine.nvml_library = library;
                inventory.machine.hardware_threads = four_threads;
                const HwFacts alone = probe_hw_facts(inventory.machine);
                const MachineAndInventory combined = probe_with_inventory(inventory, false);
                const HwFacts& both = combined.machine.facts;
                // One read of cpuinfo serves both: the CPU is named as when read alone.
                const CpuInventory cpu = read_inventory(inventory).cpu;
                // Packing the fields into a tuple compares them in one step. A field added to
                // CpuInventory is not checked until it is listed here; the same holds for HwFacts
                // below.
                const auto named = [](const CpuInventory& c) {
                    return std::make_tuple(c.model_names, c.vendor, c.sockets, c.cores, c.threads,
                                           c.performance_cores, c.efficiency_cores);
                };
                EXPECT_EQ(named(combined.inventory.cpu), named(cpu)) << root;
                const auto fields = [](const HwFacts& f) {
                    return std::make_tuple(f.physical_cores, f.logical_threads,
                                           static_cast<int>(f.gpu_kind), f.vram_bytes,
                                           f.has_discrete_gpu, f.is_apple_silicon, f.is_intel_arc);
                };
                EXPECT_EQ(fields(both), fields(alone))
                    << root << " " << library << " " << answer[0] << " " << answer[1];
            }
        }
    }
}

}  // namespace

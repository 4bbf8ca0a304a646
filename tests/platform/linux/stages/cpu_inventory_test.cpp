// Odd cpuinfo texts through the one pass over the file: the counts of the classification, alone
// and beside the usable view's places and the inventory's names, as the command reads them.

#include "platform/linux/stages/cpu_inventory.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include "platform/linux/sources/cpuinfo.h"
#include "platform/linux/stages/probe.h"
#include "platform/linux/stages/running_machine.h"
#include "temp_tree.h"

namespace {

using namespace std::string_literals;

constexpr unsigned kFallback = 7;
const std::string kReplacement = "\xef\xbf\xbd";

unsigned fallback_threads() {
    return kFallback;
}

struct OddText {
    const char* name;
    std::string text;
    std::int32_t threads;  // the facts': "processor" lines, else the fallback
    std::int32_t cores;    // the facts': distinct (physical id, core id) pairs
    std::string names;     // each followed by ';'
    std::string vendor;
    std::int32_t listed_cpus;  // the inventory's: distinct processor numbers
};

std::ostream& operator<<(std::ostream& os, const OddText& c) {
    return os << c.name;
}

std::string blocks_of_distinct_names(int count) {
    std::string text;
    for (int i = 0; i < count; ++i)
        text += "processor\t: " + std::to_string(i) + "\nmodel name\t: Kind " + std::to_string(i) +
                "\n\n";
    return text;
}

std::string kinds(int count) {
    std::string names;
    for (int i = 0; i < count; ++i)
        names += "Kind " + std::to_string(i) + ";";
    return names;
}

// A model name line that starts a few bytes before the first 64 KiB piece of the file ends.
std::string name_across_a_piece_boundary() {
    std::string text = "processor\t: 0\n";
    while (text.size() < 65536 - 40)
        text += "bogomips\t: 4000.00\n";
    text += std::string(65536 - 6 - text.size() - 1, 'x') + "\n";
    return text + "model name\t: Straddling\n";
}

const std::string kLong(70000, 'f');

const OddText kOddTexts[] = {
    {"two_kinds_of_core",
     "processor\t: 0\nvendor_id\t: GenuineIntel\nphysical id\t: 0\ncore id\t\t: 0\n"
     "model name\t: Big\n\nprocessor\t: 1\nvendor_id\t: GenuineIntel\nphysical id\t: 0\n"
     "core id\t\t: 1\nmodel name\t: Little\n\nprocessor\t: 2\nvendor_id\t: GenuineIntel\n"
     "physical id\t: 0\ncore id\t\t: 2\nmodel name\t: Big\n",
     3, 3, "Big;Little;", "GenuineIntel", 3},
    {"carriage_returns",
     "processor\t: 0\r\nmodel name\t: Core\r\n\r\nprocessor\t: 1\r\nmodel name\t: Core\r\n", 2, 0,
     "Core;", "", 2},
    {"blocks_without_blank_lines", "processor: 0\nmodel name: A\nprocessor: 1\nmodel name: B\n", 2,
     0, "A;B;", "", 2},
    // The counts end a block only at an empty line; the names at any blank one too.
    {"blank_only_line", "processor: 0\nphysical id: 0\n \ncore id: 0\nmodel name: A\n", 1, 1, "A;",
     "", 1},
    {"processor_number_twice", "processor: 0\nmodel name: A\n\nprocessor: 0\nmodel name: A\n", 2, 0,
     "A;", "", 1},
    {"processor_number_unparsable", "processor: x\nmodel name: A\n", 1, 0, "A;", "", 0},
    {"no_line_feed_at_the_end", "processor: 0\nmodel name: Last", 1, 0, "Last;", "", 1},
    {"empty_text", "", static_cast<std::int32_t>(kFallback), 0, "", "", 0},
    {"nul_in_a_name", "processor: 0\nmodel name: Co\0re\n"s, 1, 0, "Co;", "", 1},
    {"control_characters_in_names",
     "processor: 0\nvendor_id: Auth\x1b[0mentic\nmodel name: A\xc2\x9b[31mB\x7f\n", 1, 0,
     "A" + kReplacement + "[31mB" + kReplacement + ";", "Auth" + kReplacement + "[0mentic", 1},
    {"invalid_utf8_name", "processor: 0\nmodel name: caf\xe9\n", 1, 0, "caf" + kReplacement + ";",
     "", 1},
    {"name_past_256_bytes", "processor: 0\nmodel name: " + std::string(300, 'x') + "\n", 1, 0,
     std::string(256, 'x') + ";", "", 1},
    {"line_past_64_kib_dropped", "processor: 0\nflags: " + kLong + "\nmodel name: A\n", 1, 0, "A;",
     "", 1},
    {"name_line_past_64_kib_dropped", "processor: 0\nmodel name: " + kLong + "\n", 1, 0, "", "", 1},
    {"name_across_a_piece_boundary", name_across_a_piece_boundary(), 1, 0, "Straddling;", "", 1},
    {"arm_parts",
     "processor: 0\nCPU implementer: 0x41\nCPU part: 0xd05\n\n"
     "processor: 1\nCPU implementer: 0x41\nCPU part: 0xd0b\n",
     2, 0, "Cortex-A55;Cortex-A76;", "ARM", 2},
    // An unknown part is a kind of core without a name.
    {"arm_part_unknown", "processor: 0\nCPU implementer: 0x41\nCPU part: 0xd99\n", 1, 0, ";", "ARM",
     1},
    {"arm_part_unparsable",
     "processor: 0\nmodel name: ARMv8 Processor rev 0 (v8l)\nCPU implementer: 0x41\n"
     "CPU part: 0xzz\n",
     1, 0, "ARMv8 Processor rev 0 (v8l);", "", 1},
    {"power", "processor: 0\ncpu: POWER9 (raw), altivec supported\n", 1, 0,
     "POWER9 (raw), altivec supported;", "", 1},
    {"riscv", "processor: 0\nuarch: sifive,u74-mc\n", 1, 0, "sifive,u74-mc;", "", 1},
    {"more_kinds_than_any_machine", blocks_of_distinct_names(70), 70, 0,
     kinds(static_cast<int>(kMaxCpuNames)), "", 70},
};

class CpuinfoOddTexts : public testing::TestWithParam<OddText> {};

TEST_P(CpuinfoOddTexts, CountsPlacesAndNamesFromOnePass) {
    const OddText& c = GetParam();
    const TempTree t;
    const std::string path = t.file("proc/cpuinfo", c.text).string();
    MachineRoot root = machine_at(t.root().string());
    root.nvml.library = "/nonexistent/libnvidia-ml.so.1";
    root.hardware_threads = fallback_threads;
    const auto named = [](const CpuInventory& cpu) {
        std::string names;
        for (const std::string& name : cpu.model_names)
            names += name + ";";
        return std::make_tuple(names, cpu.vendor, cpu.threads);
    };
    const auto expected = std::make_tuple(c.names, c.vendor, c.listed_cpus);

    // The classification's probe reads the counts alone; the command's reads everything from the
    // same pass, and its counts do not change.
    const HwFacts alone = probe_machine(root, {}).facts;
    EXPECT_EQ(alone.logical_threads, c.threads) << "counts alone";
    EXPECT_EQ(alone.physical_cores, c.cores) << "counts alone";
    const Probe both = probe_machine(root, ProbeAsk(ProbePart::Usable) | ProbePart::Inventory);
    EXPECT_EQ(named(both.inventory->cpu), expected) << "one pass";
    EXPECT_EQ(both.facts.logical_threads, c.threads) << "one pass";
    EXPECT_EQ(both.facts.physical_cores, c.cores) << "one pass";

    // The pass's places are those of the text read whole.
    const auto places = [](const std::vector<CpuPlace>& list) {
        std::vector<std::tuple<std::int32_t, std::int32_t, std::int32_t>> out;
        for (const CpuPlace& p : list)
            out.emplace_back(p.processor, p.physical_id, p.core_id);
        return out;
    };
    const CpuinfoAsk everything = CpuinfoPart::Places | CpuinfoPart::Names;
    EXPECT_EQ(places(read_cpuinfo_pass(host_root(), everything, path).places),
              places(parse_cpuinfo_text(c.text, CpuinfoPart::Places).places));
}

INSTANTIATE_TEST_SUITE_P(CpuInventory, CpuinfoOddTexts, testing::ValuesIn(kOddTexts),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace

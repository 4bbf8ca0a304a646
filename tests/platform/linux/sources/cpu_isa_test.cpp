// The CPU's instruction set: the extensions every CPU lists, through the one cpuinfo pass, and
// the x86-64 level they reach, on the fixture machines and against glibc's loader here.

#include "platform/linux/sources/cpu_isa.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "platform/linux/sources/cpuinfo.h"
#include "platform/linux/stages/probe.h"
#include "platform/linux/stages/running_machine.h"
#include "temp_tree.h"

namespace {

using namespace std::string_literals;

std::string joined(const std::vector<std::string>& words) {
    std::string out;
    for (const std::string& word : words)
        out += (out.empty() ? "" : " ") + word;
    return out;
}

std::vector<std::string> split(const std::string& text) {
    std::vector<std::string> words;
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t end = std::min(text.find(' ', at), text.size());
        if (end > at) words.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    return words;
}

struct FlagLines {
    const char* name;
    std::vector<std::string> lines;  // each CPU's flags line, in file order
    std::string common;
};

std::ostream& operator<<(std::ostream& os, const FlagLines& c) {
    return os << c.name;
}

// Six kinds of core, each without one word of "a b c d e f g": more kinds than the scan keeps
// lines of, so the last are intersected without being kept.
std::vector<std::string> six_kinds() {
    std::vector<std::string> lines;
    for (const char* missing : {"a", "b", "c", "d", "e", "f"}) {
        std::string line;
        for (const std::string& word : split("a b c d e f g"))
            if (word != missing) line += word + " ";
        lines.push_back(line);
        lines.push_back(line);
    }
    return lines;
}

const FlagLines kFlagLines[] = {
    {"one_cpu", {"fpu vme de"}, "fpu vme de"},
    {"identical_cpus", {"fpu vme de", "fpu vme de", "fpu vme de"}, "fpu vme de"},
    // A hybrid's P cores list a word the E cores do not: every CPU has the rest, in the first
    // line's order whatever the order of the others.
    {"p_cores_then_e_cores", {"a avx512f b c", "a avx512f b c", "c b a", "c b a"}, "a b c"},
    {"e_cores_then_p_cores", {"a b c", "a avx512f b c"}, "a b c"},
    {"kinds_interleaved", {"a b x", "a b y", "a b x", "a b y", "a b x"}, "a b"},
    {"more_kinds_than_lines_kept", six_kinds(), "g"},
    {"a_cpu_without_any", {"a b", ""}, ""},
    {"the_first_without_any", {"", "a b"}, ""},
    {"tabs_and_runs_of_blanks", {"a\tb   c", "c \t b a"}, "a b c"},
    // Not a kernel's flag: control characters, DEL, bytes past ASCII.
    {"unprintable_words_left_out", {"a b\x1b[0m c\xc3\xa9 d\x7f e", "a e"}, "a e"},
};

class CpuFlagLines : public testing::TestWithParam<FlagLines> {};

TEST_P(CpuFlagLines, EveryCpuHasWhatIsKept) {
    const FlagLines& c = GetParam();
    CpuFlagScan scan;
    for (const std::string& line : c.lines)
        scan.line(line);
    EXPECT_EQ(joined(scan.words()), c.common);
    EXPECT_LE(scan.lines.size(), kCpuFlagLinesKept);
}

INSTANTIATE_TEST_SUITE_P(CpuIsa, CpuFlagLines, testing::ValuesIn(kFlagLines),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(CpuIsa, NoFlagsLineListsNothing) {
    EXPECT_TRUE(CpuFlagScan{}.words().empty());
}

TEST(CpuIsa, ManyCpusOfManyKindsCostOnlyTheLinesKept) {
    // A hostile text: twenty thousand CPUs cycling through eight kinds.
    std::vector<std::string> kinds;
    for (int i = 0; i < 8; ++i)
        kinds.push_back("common x" + std::to_string(i) + std::string(1000, ' ') + "tail");
    CpuFlagScan scan;
    for (int cpu = 0; cpu < 20000; ++cpu)
        scan.line(kinds[static_cast<std::size_t>(cpu) % kinds.size()]);
    EXPECT_EQ(joined(scan.words()), "common tail");
    EXPECT_EQ(scan.lines.size(), kCpuFlagLinesKept);
}

struct FlagText {
    const char* name;
    std::string text;
    std::string extensions;
    std::int32_t level;
};

std::ostream& operator<<(std::ostream& os, const FlagText& c) {
    return os << c.name;
}

// A flags line that starts a few bytes before the first 64 KiB piece of the file ends.
std::string flags_across_a_piece_boundary() {
    std::string text = "processor\t: 0\n";
    while (text.size() < 65536 - 40)
        text += "bogomips\t: 4000.00\n";
    return text + "flags\t\t: fpu vme de pse tsc msr\n\nprocessor\t: 1\nflags\t\t: fpu de msr\n";
}

// The flags of every feature up to x86-64-v`level`, in the table's order.
std::string level_flags(std::int32_t level) {
    std::vector<std::string> flags;
    for (const X86Feature& feature : kX86_64Levels) {
        if (feature.level <= level &&
            std::find(flags.begin(), flags.end(), feature.flag) == flags.end())
            flags.emplace_back(feature.flag);
    }
    return joined(flags);
}

// Sixteen x86 CPUs, each block with the flags line `flags(cpu)` gives (none when empty).
template <typename FlagsOf>
std::string x86_cpus(FlagsOf flags) {
    std::string text;
    for (int cpu = 0; cpu < 16; ++cpu) {
        text += "processor\t: " + std::to_string(cpu) +
                "\nvendor_id\t: GenuineIntel\nmodel name\t: Xeon\n";
        const std::string line = flags(cpu);
        if (!line.empty()) text += "flags\t\t: " + line + "\n";
        text += "bogomips\t: 4000.00\n\n";
    }
    return text;
}

// A hostile machine's texts, where some CPUs' flags cannot be read: the others' flags say
// nothing of theirs, so no extension and no level stand for every CPU.
std::string v4_then_cpus_without_flags() {
    return x86_cpus([](int cpu) { return cpu < 8 ? level_flags(4) : std::string(); });
}
std::string first_flags_line_past_the_cap() {
    return x86_cpus([](int cpu) {
        std::string line = level_flags(cpu == 0 ? 4 : 3);
        while (cpu == 0 && line.size() <= std::size_t{70} * 1024)
            line += " pad" + std::to_string(line.size());
        return line;
    });
}

const FlagText kFlagTexts[] = {
    {"x86_blocks",
     "processor\t: 0\nflags\t\t: fpu lm avx2\nvmx flags\t: ept vpid\nbugs\t\t: spectre_v1\n\n"
     "processor\t: 1\nflags\t\t: fpu lm avx2\nvmx flags\t: ept\nbugs\t\t: spectre_v2\n",
     "fpu lm avx2", 0},
    {"every_cpu_v3", x86_cpus([](int) { return level_flags(3); }), level_flags(3), 3},
    {"v4_then_cpus_without_flags", v4_then_cpus_without_flags(), "", 0},
    {"first_flags_line_past_the_cap", first_flags_line_past_the_cap(), "", 0},
    // A long line that is no flags line leaves the flags known.
    {"model_name_past_the_cap",
     "processor: 0\nmodel name: " + std::string(70000, 'm') +
         "\nflags: fpu\n\nprocessor: 1\nflags: fpu\n",
     "fpu", 0},
    // Early arm64 kernels list the Features once, after every processor line: only the
    // last CPU's block holds them, so the others' are unknown.
    {"arm64_one_features_line",
     "Processor\t: AArch64 Processor rev 4 (aarch64)\nprocessor\t: 0\nprocessor\t: 1\n"
     "Features\t: fp asimd evtstrm\nCPU implementer\t: 0x41\n\nHardware\t: Board\n",
     "", 0},
    {"arm64_single_cpu_features_line",
     "Processor\t: AArch64 Processor rev 4 (aarch64)\nprocessor\t: 0\n"
     "Features\t: fp asimd evtstrm\nCPU implementer\t: 0x41\n\nHardware\t: Board\n",
     "fp asimd evtstrm", 0},
    // 32-bit ARM kernels end with a block of the board's, without Features.
    {"arm32_board_block",
     "processor\t: 0\nFeatures\t: half thumb vfp neon\n\nprocessor\t: 1\n"
     "Features\t: half thumb vfp neon\n\nHardware\t: BCM2835\nRevision\t: a02082\n",
     "half thumb vfp neon", 0},
    {"s390_features",
     "vendor_id       : IBM/S390\n# processors    : 2\nfeatures\t: esan3 zarch stfle msa vx\n\n"
     "processor 0: version = 00,  identification = 0A1A2A\n",
     "esan3 zarch stfle msa vx", 0},
    {"mips_ases", "processor\t\t: 0\nASEs implemented\t: mips16 dsp dsp2\n", "mips16 dsp dsp2", 0},
    {"other_keys_are_not_flags",
     "processor: 0\nFlags: upper\nflags2: more\nisa: rv64imafdc\ntype: sun4v\n", "", 0},
    {"no_line_feed_at_the_end", "processor: 0\nflags: fpu\n\nprocessor: 1\nflags: fpu lm", "fpu",
     0},
    {"line_past_64_kib_unknown",
     "processor: 0\nflags: a b\n\nprocessor: 1\nflags: a " + std::string(70000, 'b') + "\n", "", 0},
    {"flags_across_a_piece_boundary", flags_across_a_piece_boundary(), "fpu de msr", 0},
};

class CpuFlagTexts : public testing::TestWithParam<FlagText> {};

TEST_P(CpuFlagTexts, TheInventoryListsWhatEveryCpuLists) {
    const FlagText& c = GetParam();
    for (const std::size_t piece :
         {c.text.size(), std::size_t{65536}, std::size_t{4096}, std::size_t{61}}) {
        const std::vector<std::string> extensions =
            parse_cpuinfo_text(c.text, CpuinfoPart::Names, piece).names.extensions;
        EXPECT_EQ(joined(extensions), c.extensions) << "pieces of " << piece;
        EXPECT_EQ(x86_64_level(extensions), c.level) << "pieces of " << piece;
    }
    const TempTree t;
    const std::string path = t.file("proc/cpuinfo", c.text).string();
    EXPECT_EQ(joined(read_cpuinfo_pass(host_root(), CpuinfoPart::Names, path).names.extensions),
              c.extensions);
    MachineRoot root = machine_at(t.root().string());
    root.nvml.library = "/nonexistent/libnvidia-ml.so.1";
    const CpuInventory cpu = probe_machine(root, ProbeAsk(ProbePart::Inventory)).inventory->cpu;
    EXPECT_EQ(joined(cpu.extensions), c.extensions);
    EXPECT_EQ(cpu.x86_64_level, c.level);
    // The classification's probe does no such work.
    const CpuinfoReading places = read_cpuinfo_pass(host_root(), CpuinfoPart::Places, path);
    EXPECT_TRUE(places.names.extensions.empty() && places.names.processors.empty());
}

INSTANTIATE_TEST_SUITE_P(CpuIsa, CpuFlagTexts, testing::ValuesIn(kFlagTexts),
                         [](const auto& info) { return std::string(info.param.name); });

std::string machine_dir(const std::string& name) {
    return std::string(DORED_TEST_DATA) + "/machines/" + name;
}

CpuInventory machine_cpu(const std::string& name) {
    MachineRoot root = machine_at(machine_dir(name));
    root.nvml.library = "/nonexistent/libnvidia-ml.so.1";
    return probe_machine(root, ProbeAsk(ProbePart::Inventory)).inventory->cpu;
}

TEST(CpuIsa, FixtureMachinesReachTheirLevels) {
    const std::pair<const char*, std::int32_t> machines[] = {
        {"core2-desktop", 1},       // SSSE3, but no SSE4.1, SSE4.2 or POPCNT
        {"westmere-server", 2},     // no AVX, MOVBE or XSAVE
        {"three-vendors", 3},       // Alder Lake
        {"hybrid-x86", 3},          // Alder Lake whose P cores alone list AVX-512
        {"server-2s-smt", 4},       // Skylake-SP
        {"intel-laptop", 4},        // Cascade Lake, as a virtual machine sees it
        {"arm-sve-big-little", 0},  // not x86
        {"riscv", 0},               // no flags at all
        {"cgroupns-v2", 0},         // x86, but its cpuinfo lists no flags
    };
    for (const auto& [name, level] : machines)
        EXPECT_EQ(machine_cpu(name).x86_64_level, level) << name;
}

std::vector<std::string> flags_of_cpu(const std::string& machine, int processor) {
    const std::string text = [&] {
        std::ifstream in(machine_dir(machine) + "/proc/cpuinfo");
        return std::string(std::istreambuf_iterator<char>(in), {});
    }();
    std::size_t at = text.find("processor\t: " + std::to_string(processor) + "\n");
    at = text.find("flags\t\t: ", at) + 9;
    return split(text.substr(at, text.find('\n', at) - at));
}

TEST(CpuIsa, AHybridListsWhatItsEfficiencyCoresHave) {
    // The P cores alone would run x86-64-v4 builds; the E cores cannot.
    const std::vector<std::string> p_core = flags_of_cpu("hybrid-x86", 0);
    const std::vector<std::string> e_core = flags_of_cpu("hybrid-x86", 19);
    EXPECT_EQ(x86_64_level(p_core), 4);
    EXPECT_EQ(x86_64_level(e_core), 3);
    EXPECT_EQ(machine_cpu("hybrid-x86").extensions, e_core);

    const CpuInventory arm = machine_cpu("arm-sve-big-little");
    const auto has = [&](const char* word) {
        return std::find(arm.extensions.begin(), arm.extensions.end(), word) !=
               arm.extensions.end();
    };
    EXPECT_TRUE(has("asimd") && has("i8mm"));
    EXPECT_FALSE(has("sve") || has("sve2") || has("svei8mm"));
}

TEST(CpuIsa, EachFeatureHoldsItsLevelAndThoseAbove) {
    const std::vector<std::string> v4 = flags_of_cpu("server-2s-smt", 0);
    ASSERT_EQ(x86_64_level(v4), 4);
    for (const X86Feature& feature : kX86_64Levels) {
        std::vector<std::string> without;
        for (const std::string& flag : v4)
            if (flag != feature.flag) without.push_back(flag);
        EXPECT_EQ(x86_64_level(without), feature.level - 1) << feature.psabi;
    }
    EXPECT_EQ(x86_64_level({}), 0);
}

// The highest x86-64-vN glibc's loader lists as supported, with `tunables` set (1 when none is:
// the baseline); 0 where the loader is missing.
int loader_level(const std::string& tunables) {
    constexpr const char* kLoader = "/lib64/ld-linux-x86-64.so.2";
    if (!std::filesystem::exists(kLoader)) return 0;
    const std::string command =
        "GLIBC_TUNABLES='" + tunables + "' " + kLoader + " --help 2>/dev/null";
    const std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
    if (!pipe) return 0;
    int level = 1;
    char line[512];
    while (std::fgets(line, sizeof line, pipe.get()) != nullptr) {
        // "  x86-64-v3 (supported, searched)"
        const std::string text = line;
        const std::size_t at = text.find("x86-64-v");
        if (at != std::string::npos && text.find("(supported", at) != std::string::npos) {
            level = std::max(level, text[at + 8] - '0');
        }
    }
    return level;
}

// Each feature of x86-64-v2 and above that glibc can be told to ignore (glibc.cpu.hwcaps=-NAME,
// NAME being the psABI's) lowers glibc's level as leaving its flag out lowers this machine's.
// (glibc takes the baseline for granted: without it there would be no x86-64 glibc to ask.)
TEST(CpuIsa, LeavingOutAFeatureLowersTheLevelAsGlibcDoes) {
    const std::vector<std::string> here =
        read_cpuinfo_pass(host_root(), CpuinfoPart::Names).names.extensions;
    const int glibc = loader_level("");
    if (glibc == 0) GTEST_SKIP() << "no x86-64 glibc loader here";
    ASSERT_EQ(x86_64_level(here), glibc);
    int compared = 0;
    for (const X86Feature& feature : kX86_64Levels) {
        if (feature.level < 2) continue;
        const int masked = loader_level("glibc.cpu.hwcaps=-" + std::string(feature.psabi));
        if (masked == glibc) continue;  // a name glibc does not take, or a level above this one
        std::vector<std::string> without;
        for (const std::string& flag : here)
            if (flag != feature.flag) without.push_back(flag);
        EXPECT_EQ(x86_64_level(without), masked) << feature.psabi;
        ++compared;
    }
    if (compared == 0) GTEST_SKIP() << "glibc ignored every feature it was told to";
    std::printf("compared %d features with glibc's loader\n", compared);
}

}  // namespace

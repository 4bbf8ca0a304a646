#include "platform/linux/sources/cpuinfo.h"

#include <gtest/gtest.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <cstddef>
#include <fstream>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "temp_tree.h"

namespace {

constexpr CpuinfoAsk kEverything = CpuinfoPart::Places | CpuinfoPart::Names;
constexpr std::size_t kWhole = std::string_view::npos;

std::string fixture(const char* name) {
    return std::string(DORED_TEST_DATA) + "/fixtures/cpuinfo/" + name;
}

CpuCounts counts_of(std::string_view text, CpuinfoAsk ask = {}, std::size_t piece = kWhole) {
    return parse_cpuinfo_text(text, ask, piece).counts;
}

std::string block(int processor, int physical, int core) {
    return "processor\t: " + std::to_string(processor) +
           "\nphysical id\t: " + std::to_string(physical) +
           "\ncore id\t\t: " + std::to_string(core) + "\n";
}

TEST(Cpuinfo, TwoPackagesOfFourCoresWithTwoThreads) {
    const CpuCounts c = read_cpuinfo_pass(host_root(), {}, fixture("two_packages_x86.txt")).counts;
    EXPECT_EQ(c.logical_threads, 16);
    EXPECT_EQ(c.physical_cores, 8);
}

TEST(Cpuinfo, ProcessorLinesWithoutIdsCountNoCores) {
    const CpuCounts c = read_cpuinfo_pass(host_root(), {}, fixture("no_ids_arm.txt")).counts;
    EXPECT_EQ(c.logical_threads, 4);
    EXPECT_EQ(c.physical_cores, 0);
}

// No processor line leaves the thread count at 0, for the probe's fallback to decide.
TEST(Cpuinfo, EmptyMissingOrUnreadableCountsNothing) {
    const auto expect_nothing = [](const CpuinfoReading& r, const std::string& label) {
        EXPECT_EQ(r.counts.logical_threads, 0) << label;
        EXPECT_EQ(r.counts.physical_cores, 0) << label;
        EXPECT_TRUE(r.places.empty()) << label;
        EXPECT_TRUE(r.names.processors.empty() && r.names.names.empty()) << label;
        EXPECT_TRUE(r.names.extensions.empty()) << label;
    };
    expect_nothing(parse_cpuinfo_text("", kEverything), "empty text");
    expect_nothing(read_cpuinfo_pass(host_root(), kEverything, "/nonexistent/cpuinfo"),
                   "missing file");
    // A directory opens but cannot be read: it reads as empty.
    expect_nothing(read_cpuinfo_pass(host_root(), kEverything, "/"), "directory");
}

// Resets the peak of this process's resident memory; false where the kernel cannot. Memory the
// allocator keeps after a free is handed back first, or a pass could grow into it unseen.
bool reset_peak_memory() {
#if defined(__GLIBC__)
    ::malloc_trim(0);
#endif
    std::ofstream out("/proc/self/clear_refs");
    out << "5";
    out.flush();
    return static_cast<bool>(out);
}

std::optional<std::size_t> peak_memory_bytes() {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("VmHWM:", 0) == 0) return std::stoul(line.substr(6)) * 1024;
    }
    return std::nullopt;
}

// Texts far larger than anything the pass may keep: the peak of this process's memory while
// reading one stays far below what keeping every pair, or a long line, would take.
TEST(Cpuinfo, MemoryDoesNotGrowWithTheText) {
    const std::string four = block(0, 0, 0) + "\n" + block(1, 0, 1) + "\n" + block(2, 1, 0) + "\n" +
                             block(3, 1, 1) + "\n";
    std::string million_blocks;
    million_blocks.reserve(four.size() * 250000);
    for (int i = 0; i < 250000; ++i)
        million_blocks += four;
    constexpr std::size_t kLong = std::size_t{16} << 20;
    const std::string long_id = "physical id: 3" + std::string(kLong, ' ') + "\ncore id: 4\n";
    const std::string long_key = std::string(kLong, '\t') + "processor: 0\nflags: fpu\n";
    const struct {
        const char* label;
        const std::string& text;
        CpuinfoAsk ask;
        std::size_t piece;
        CpuCounts counts;
    } cases[] = {
        // Places and names grow with the CPUs, so a million of them ask the counts alone.
        {"a million blocks over four cores", million_blocks, {}, kWhole, {4, 1000000}},
        {"16 MiB of blanks after an id, in pieces", long_id, kEverything, 65536, {1, 0}},
        {"16 MiB of blanks before a key, in pieces", long_key, kEverything, 4096, {0, 1}},
    };
    constexpr std::size_t kAllowed = std::size_t{2} << 20;
    for (const auto& c : cases) {
        // A first pass over the same text, so that what a runtime keeps after it (a sanitizer's
        // stacks) is not taken for the pass's own memory.
        counts_of(c.text, c.ask, c.piece);
        if (!reset_peak_memory()) GTEST_SKIP() << "the peak of resident memory cannot be reset";
        const auto before = peak_memory_bytes();
        const CpuCounts counts = counts_of(c.text, c.ask, c.piece);
        const auto after = peak_memory_bytes();
        ASSERT_TRUE(before && after);
        EXPECT_LT(*after - *before, kAllowed) << c.label;
        EXPECT_EQ(counts.physical_cores, c.counts.physical_cores) << c.label;
        EXPECT_EQ(counts.logical_threads, c.counts.logical_threads) << c.label;
    }

    // Many distinct pairs are all kept and counted.
    std::string wide;
    for (int core = 0; core < 5000; ++core)
        wide += block(core, core % 3, core) + "\n";
    EXPECT_EQ(counts_of(wide).physical_cores, 5000);
}

struct BlockCase {
    const char* name;
    std::string text;
    int threads;
    int cores;
};

// Small texts that each isolate one rule of block and key handling.
const BlockCase kBlockCases[] = {
    {"physical_without_core", "processor: 0\nphysical id: 0\n", 1, 0},
    {"core_without_physical", "processor: 0\ncore id: 0\n", 1, 0},
    {"ids_split_by_blank_line", "processor: 0\nphysical id: 0\n\ncore id: 0\n", 1, 0},
    {"same_pair_twice", block(0, 0, 1) + "\n" + block(1, 0, 1), 2, 1},
    {"same_core_two_packages", block(0, 0, 1) + "\n" + block(1, 1, 1), 2, 2},
    {"last_block_without_blank_line", block(0, 0, 0) + "\n" + block(1, 0, 1), 2, 2},
    {"last_line_without_line_feed", "processor: 0\nphysical id: 3\ncore id: 4", 1, 1},
    {"later_value_replaces_earlier",
     "physical id: 0\nphysical id: 1\ncore id: 0\n\n" + block(1, 0, 0), 1, 2},
    {"rejected_values_keep_previous",
     "physical id: 2\nphysical id: x\nphysical id: +1\nphysical id: 1.0\nphysical id: 1 2\n"
     "physical id: 2147483648\ncore id: 0\n\nphysical id: 2\ncore id: 0\n",
     0, 1},
    {"negative_id_gives_no_pair", "physical id: -2147483648\ncore id: 0\n", 0, 0},
    {"padded_key_counts", " \t processor \t : 5\n", 1, 0},
    {"empty_value_counts", "processor:\n", 1, 0},
    {"word_without_colon", "processor\n", 0, 0},
    {"empty_key_ignored", ": processor\n", 0, 0},
    {"key_case_and_spacing_matter", "Processor: 0\nphysical  id: 0\ncore id: 0\n", 0, 0},
    {"colon_stays_in_value", "physical id: 1:2\ncore id: 0\n", 0, 0},
    {"blank_only_line_is_not_a_block_end", "physical id: 0\n \ncore id: 0\n", 0, 1},
    {"carriage_returns_form_one_block",
     "processor: 0\r\nphysical id: 0\r\ncore id: 0\r\n\r\nprocessor: 1\r\nphysical id: 0\r\n"
     "core id: 1\r\n",
     2, 1},
    {"carriage_return_trimmed_from_value", "physical id: 0\ncore id: 3\r\n", 0, 1},
    // The names' blocks end at a second processor line; the counts' do not.
    {"processor_lines_without_blank_lines",
     "processor: 0\nphysical id: 0\nprocessor: 1\ncore id: 1\n", 2, 1},
    // Keys of the names do not disturb the counts.
    {"flags_and_names_between_ids",
     "processor: 0\nphysical id: 1\nflags: fpu\nmodel name: A\ncore id: 2\n", 1, 1},
};

std::ostream& operator<<(std::ostream& os, const BlockCase& c) {
    return os << c.name;
}

class CpuinfoBlocks : public testing::TestWithParam<BlockCase> {};

TEST_P(CpuinfoBlocks, CountsThreadsAndCoresWhateverIsAsked) {
    const BlockCase& c = GetParam();
    for (const CpuinfoAsk ask : {CpuinfoAsk(), CpuinfoAsk(CpuinfoPart::Places),
                                 CpuinfoAsk(CpuinfoPart::Names), kEverything}) {
        const CpuCounts counts = counts_of(c.text, ask);
        EXPECT_EQ(counts.logical_threads, c.threads);
        EXPECT_EQ(counts.physical_cores, c.cores);
    }
}

// Fed in pieces of every small size, a text gives what it gives whole: lines and keys that
// straddle pieces are carried over as state.
TEST_P(CpuinfoBlocks, SameAnswerInPiecesOfAnySize) {
    const BlockCase& c = GetParam();
    for (std::size_t size = 1; size <= c.text.size(); ++size) {
        const CpuCounts counts = counts_of(c.text, kEverything, size);
        EXPECT_EQ(counts.logical_threads, c.threads) << "pieces of " << size;
        EXPECT_EQ(counts.physical_cores, c.cores) << "pieces of " << size;
    }
}

// The file pass reads what the text gives: the same counts, places and names.
TEST_P(CpuinfoBlocks, FileAndTextAgree) {
    const BlockCase& c = GetParam();
    const TempTree t;
    const CpuinfoReading file =
        read_cpuinfo_pass(host_root(), kEverything, t.file("cpuinfo", c.text).string());
    const CpuinfoReading text = parse_cpuinfo_text(c.text, kEverything);
    EXPECT_EQ(file.counts.logical_threads, text.counts.logical_threads);
    EXPECT_EQ(file.counts.physical_cores, text.counts.physical_cores);
    ASSERT_EQ(file.places.size(), text.places.size());
    for (std::size_t i = 0; i < file.places.size(); ++i) {
        EXPECT_EQ(file.places[i].processor, text.places[i].processor);
        EXPECT_EQ(file.places[i].physical_id, text.places[i].physical_id);
        EXPECT_EQ(file.places[i].core_id, text.places[i].core_id);
    }
    EXPECT_EQ(file.names.processors, text.names.processors);
    EXPECT_EQ(file.names.extensions, text.names.extensions);
}

INSTANTIATE_TEST_SUITE_P(Cpuinfo, CpuinfoBlocks, testing::ValuesIn(kBlockCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The classification counts its lines however long they are; the names skip a line past their
// cap, and only such a line.
TEST(Cpuinfo, LongLinesCountForTheClassification) {
    const std::string blanks(kCpuinfoMaxLine, ' ');
    const std::string x(kCpuinfoMaxLine, 'x');
    const std::string zeros(kCpuinfoMaxLine, '0');
    const struct {
        const char* label;
        std::string text;
        CpuCounts counts;
        std::vector<std::int32_t> named_processors;  // the names' CPUs
    } cases[] = {
        {"blanks after a processor number", "processor: 7" + blanks + "\n", {0, 1}, {}},
        {"blanks after the ids",
         "processor: 0\nphysical id: 1" + blanks + "\ncore id: 2" + blanks + "\r\n",
         {1, 1},
         {0}},
        {"a key behind blanks", blanks + blanks + "processor" + blanks + ": 3\n", {0, 1}, {}},
        {"a value of zeros",
         "processor: 0\nphysical id: " + zeros + "1\ncore id: 0\n",
         {1, 1},
         {0}},
        {"a key past any that counts", "processor" + x + ": 0\nprocessor: 1\n", {0, 1}, {1}},
        // At the cap exactly, the names still read the line.
        {"a processor line of the cap", "processor: 5" + blanks.substr(12) + "\n", {0, 1}, {5}},
        {"a processor line one past the cap",
         "processor: 5" + blanks.substr(11) + "\n",
         {0, 1},
         {}},
    };
    for (const auto& c : cases) {
        for (const std::size_t piece :
             {kWhole, std::size_t{65536}, std::size_t{4096}, std::size_t{7}}) {
            const CpuinfoReading r = parse_cpuinfo_text(c.text, kEverything, piece);
            EXPECT_EQ(r.counts.logical_threads, c.counts.logical_threads)
                << c.label << ", " << piece;
            EXPECT_EQ(r.counts.physical_cores, c.counts.physical_cores) << c.label << ", " << piece;
            EXPECT_EQ(r.names.processors, c.named_processors) << c.label << ", " << piece;
        }
    }
}

}  // namespace

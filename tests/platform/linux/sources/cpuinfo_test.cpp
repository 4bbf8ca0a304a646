#include "platform/linux/sources/cpuinfo.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

namespace {

std::string fixture(const char* name) {
    return std::string(DORED_TEST_DATA) + "/fixtures/cpuinfo/" + name;
}

CpuCounts parse(const std::string& text, unsigned fallback = 99) {
    return parse_cpuinfo(text, fallback);
}

std::string block(int processor, int physical, int core) {
    return "processor\t: " + std::to_string(processor) +
           "\nphysical id\t: " + std::to_string(physical) +
           "\ncore id\t\t: " + std::to_string(core) + "\n";
}

TEST(Cpuinfo, TwoPackagesOfFourCoresWithTwoThreads) {
    const CpuCounts c = read_cpuinfo_file(fixture("two_packages_x86.txt").c_str(), 0);
    EXPECT_EQ(c.logical_threads, 16);
    EXPECT_EQ(c.physical_cores, 8);
}

TEST(Cpuinfo, ProcessorLinesWithoutIdsCountNoCores) {
    const CpuCounts c = read_cpuinfo_file(fixture("no_ids_arm.txt").c_str(), 0);
    EXPECT_EQ(c.logical_threads, 4);
    EXPECT_EQ(c.physical_cores, 0);
}

TEST(Cpuinfo, EmptyOrMissingFileGivesTheFallback) {
    EXPECT_EQ(parse("", 6).logical_threads, 6);
    EXPECT_EQ(parse("", 6).physical_cores, 0);
    EXPECT_EQ(parse("", 0).logical_threads, 0);
    const CpuCounts missing = read_cpuinfo_file("/nonexistent/cpuinfo", 5);
    EXPECT_EQ(missing.logical_threads, 5);
    EXPECT_EQ(missing.physical_cores, 0);
    // A directory opens but cannot be read: it reads as empty.
    EXPECT_EQ(read_cpuinfo_file("/", 3).logical_threads, 3);
}

TEST(Cpuinfo, MemoryGrowsOnlyWithDistinctPairs) {
    // A million blocks over four cores: the pairs kept stay few.
    const std::string four = block(0, 0, 0) + "\n" + block(1, 0, 1) + "\n" + block(2, 1, 0) + "\n" +
                             block(3, 1, 1) + "\n";
    CpuinfoScan scan;
    for (int i = 0; i < 250000; ++i)
        feed_cpuinfo(scan, four);
    EXPECT_LE(scan.pairs.capacity(), 256u);
    const CpuCounts c = finish_cpuinfo(scan, 0);
    EXPECT_EQ(c.logical_threads, 1000000);
    EXPECT_EQ(c.physical_cores, 4);

    // Many distinct pairs are all kept and counted.
    CpuinfoScan wide;
    for (int core = 0; core < 5000; ++core)
        feed_cpuinfo(wide, block(core, core % 3, core) + "\n");
    EXPECT_EQ(finish_cpuinfo(wide, 0).physical_cores, 5000);
}

TEST(Cpuinfo, StreamAndFileAgree) {
    std::istringstream in(block(0, 0, 0) + "\n" + block(1, 0, 1) + "\n" + block(2, 1, 0));
    const CpuCounts c = read_cpuinfo(in, 0);
    EXPECT_EQ(c.logical_threads, 3);
    EXPECT_EQ(c.physical_cores, 3);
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
};

std::ostream& operator<<(std::ostream& os, const BlockCase& c) {
    return os << c.name;
}

class CpuinfoBlocks : public testing::TestWithParam<BlockCase> {};

TEST_P(CpuinfoBlocks, CountsThreadsAndCores) {
    const BlockCase& c = GetParam();
    const CpuCounts counts = parse(c.text, 0);
    EXPECT_EQ(counts.logical_threads, c.threads);
    EXPECT_EQ(counts.physical_cores, c.cores);
}

// Fed in pieces of every small size, a text gives what it gives whole: lines and keys that
// straddle pieces are carried over as state.
TEST_P(CpuinfoBlocks, SameAnswerInPiecesOfAnySize) {
    const BlockCase& c = GetParam();
    for (std::size_t size = 1; size <= c.text.size(); ++size) {
        CpuinfoScan scan;
        for (std::size_t at = 0; at < c.text.size(); at += size) {
            feed_cpuinfo(scan, std::string_view(c.text).substr(at, size));
        }
        const CpuCounts counts = finish_cpuinfo(scan, 0);
        EXPECT_EQ(counts.logical_threads, c.threads) << "pieces of " << size;
        EXPECT_EQ(counts.physical_cores, c.cores) << "pieces of " << size;
    }
}

INSTANTIATE_TEST_SUITE_P(Cpuinfo, CpuinfoBlocks, testing::ValuesIn(kBlockCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace

/*
 * Feeds oversized, random and looping input to the cpuinfo reader and the DRM card scan, and
 * checks exact answers instead of mere survival. Texts and card folders are written into temporary
 * trees and read back through the real file code, so size limits and piecewise reading take part.
 * The cpuinfo tests compare thread and core counts, the DRM tests compare the cards found, and the
 * last test expects an error from both the scan and the whole probe.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/linux/seam/text_file.h"
#include "platform/linux/sources/cpuinfo.h"
#include "platform/linux/sources/drm.h"
#include "platform/linux/stages/probe.h"
#include "platform/linux/stages/running_machine.h"
#include "temp_tree.h"

namespace {

namespace fs = std::filesystem;

constexpr std::size_t kMiB = std::size_t{1} << 20;
// The counts of the one pass over the file, which must not change when the places and the names
// are read from the same bytes.
CpuCounts read_through_file(const std::string& text) {
    const TempTree t;
    const std::string path = t.file("cpuinfo", text).string();
    // An empty ask reads the counts alone; the second pass over the same file also collects places
    // and names. Comparing them here makes each caller check both ways of reading.
    const CpuCounts alone = read_cpuinfo_pass(host_root(), {}, path).counts;
    const CpuCounts beside =
        read_cpuinfo_pass(host_root(), CpuinfoPart::Places | CpuinfoPart::Names, path).counts;
    EXPECT_EQ(alone.logical_threads, beside.logical_threads);
    EXPECT_EQ(alone.physical_cores, beside.physical_cores);
    return alone;
}

std::vector<GpuCandidate> scan(const TempTree& t) {
    return scan_drm_gpus(host_root(), t.path("drm").c_str());
}

// The ids are written as given, so a caller supplies the "0x" prefix and the line feed itself, or
// leaves them out to make a malformed file.
void add_card(const TempTree& t, const std::string& name, const std::string& vendor,
              const std::string& device) {
    t.file("drm/" + name + "/device/vendor", vendor);
    t.file("drm/" + name + "/device/device", device);
}

TEST(HostileCpuinfo, TenMegabytesOfRandomBytesThenOneBlock) {
    std::mt19937_64 random(1);
    std::string text(10 * kMiB, '\0');
    for (std::size_t i = 0; i < text.size(); i += sizeof(std::uint64_t)) {
        const std::uint64_t word = random();
        // The min keeps the last copy inside the buffer should the size stop being a multiple of
        // 8; at 10 MiB each copy is a full word.
        std::memcpy(&text[i], &word, std::min(sizeof word, text.size() - i));
    }
    // Fixed seed: these hold for every run, and make the answer below exact.
    ASSERT_EQ(text.find("processor"), std::string::npos);
    ASSERT_EQ(text.find("physical id"), std::string::npos);
    ASSERT_EQ(text.find("core id"), std::string::npos);
    // This is the pass's raw count, so a text without processor lines gives 0 and no fallback
    // thread count.
    EXPECT_EQ(read_through_file(text).logical_threads, 0);

    // The garbage leaves no state behind for a well-formed block after it.
    text += "\n\nprocessor\t: 0\nphysical id\t: 0\ncore id\t\t: 0\n";
    const CpuCounts counts = read_through_file(text);
    EXPECT_EQ(counts.logical_threads, 1);
    EXPECT_EQ(counts.physical_cores, 1);
}

// Entries 0 and 25000 both give package 0, core 0 and count as one core; entry 50000 gives package
// 1, core 0 and is a new one. That makes 100000 threads but 2 * 25000 = 50000 distinct pairs, too
// many for a slow duplicate search to go unnoticed.
TEST(HostileCpuinfo, HundredThousandProcessorBlocks) {
    std::string text;
    for (int i = 0; i < 100000; ++i) {
        // Two packages of 25,000 cores; every core appears twice.
        text += "processor\t: " + std::to_string(i) +
                "\nphysical id\t: " + std::to_string(i / 50000) +
                "\ncore id\t\t: " + std::to_string(i % 25000) + "\n\n";
    }
    const CpuCounts counts = read_through_file(text);
    EXPECT_EQ(counts.logical_threads, 100000);
    EXPECT_EQ(counts.physical_cores, 50000);
}

// A processor line counts by its key, whatever the length or content of its value, and blanks
// around the key are dropped however many there are. Ids are read by value: a megabyte of zeros
// before the 1 still gives the pair (1, 2) and one core, while a megabyte of nines fits no
// integer, so its block has no complete pair and adds no core.
TEST(HostileCpuinfo, MegabyteLines) {
    const std::string x(kMiB, 'x');
    const std::string zeros(kMiB, '0');
    constexpr int kNoLine = 0;
    const struct {
        const char* label;
        std::string text;
        int threads;
        int cores;
    } cases[] = {
        {"processor with a 1 MB value", "processor\t: " + x + "\n", 1, 0},
        {"1 MB key", "processor" + x + ": 0\n", kNoLine, 0},
        {"key padded by 1 MB of blanks",
         std::string(kMiB, ' ') + "processor" + std::string(kMiB, '\t') + ": 0\n", 1, 0},
        {"1 MB line without colon or line feed", "processor" + x, kNoLine, 0},
        {"id behind 1 MB of zeros", "physical id: " + zeros + "1\ncore id: 2\n", kNoLine, 1},
        {"id of 1 MB of nines", "physical id: " + std::string(kMiB, '9') + "\ncore id: 2\n",
         kNoLine, 0},
    };
    for (const auto& c : cases) {
        const CpuCounts counts = read_through_file(c.text);
        EXPECT_EQ(counts.logical_threads, c.threads) << c.label;
        EXPECT_EQ(counts.physical_cores, c.cores) << c.label;
    }
}

// The two zero-padded rows sit on either side of the limit: "0x" is 2 bytes and "10de" with its
// line feed 5, so kMaxTextFileBytes - 7 zeros fill the file to exactly the bound, and one more
// zero makes the card disappear. A valid id at the start does not rescue a file that is too long.
TEST(HostileDrm, MegabyteVendorFile) {
    const struct {
        const char* label;
        std::string vendor;
        bool found;
    } cases[] = {
        {"1 MB of hex digits", "0x10de" + std::string(kMiB, 'A') + "\n", false},
        {"1 MB of blanks", std::string(kMiB / 2, ' ') + std::string(kMiB / 2, '\n'), false},
        {"valid id then 1 MB of junk", "0x10de\n" + std::string(kMiB, 'x'), false},
        // Leading zeros are fine up to the bound on an attribute's size, and not past it.
        {"leading zeros up to the bound", "0x" + std::string(kMaxTextFileBytes - 7, '0') + "10de\n",
         true},
        {"leading zeros past the bound", "0x" + std::string(kMaxTextFileBytes - 6, '0') + "10de\n",
         false},
    };
    for (const auto& c : cases) {
        const TempTree t;
        add_card(t, "card0", c.vendor, "0x2204\n");
        const auto found = scan(t);
        // Must be an ASSERT, since front() on an empty result below would be undefined.
        ASSERT_EQ(found.size(), c.found ? 1u : 0u) << c.label;
        if (c.found) {
            EXPECT_EQ(found.front().vendor_id, kVendorNvidia) << c.label;
        }
    }
}

// The odd numbers include card3-HDMI-A-1 and card7-HDMI-A-1, so the two real cards have
// connector-like neighbours sharing their prefix.
TEST(HostileDrm, TenThousandEntriesAroundTwoCards) {
    const TempTree t;
    for (int i = 0; i < 10000; ++i) {
        // Folders with names that are not card nodes, and files named like connectors.
        if (i % 2 == 0) {
            t.dir("drm/renderD" + std::to_string(i));
        } else {
            t.file("drm/card" + std::to_string(i) + "-HDMI-A-1", "");
        }
    }
    add_card(t, "card3", "0x8086\n", "0x4680\n");
    add_card(t, "card7", "0x10de\n", "0x2204\n");

    std::vector<std::pair<std::uint64_t, std::uint64_t>> ids;
    for (const GpuCandidate& c : scan(t))
        ids.emplace_back(c.vendor_id, c.device_id);
    // Sorted because directory order is not fixed; NVIDIA's 0x10de then comes before Intel's
    // 0x8086.
    std::sort(ids.begin(), ids.end());
    const std::vector<std::pair<std::uint64_t, std::uint64_t>> expected = {{kVendorNvidia, 0x2204},
                                                                           {kVendorIntel, 0x4680}};
    EXPECT_EQ(ids, expected);
}

unsigned no_threads() {
    return 0;
}

// Covers a link to itself and two links that point at each other. Neither can be resolved, and the
// failure must reach the caller as a filesystem_error with the loop code, not as an empty list of
// cards.
TEST(HostileDrm, CardLinkLoopRaisesOnlyTheLoopError) {
    const std::vector<std::pair<const char*, const char*>> self = {{"card0", "card0"}};
    const std::vector<std::pair<const char*, const char*>> pair = {{"card0", "card1"},
                                                                   {"card1", "card0"}};
    for (const auto* links : {&self, &pair}) {
        const TempTree t;
        t.dir("sys/class/drm");
        for (const auto& [name, target] : *links)
            t.link(std::string("sys/class/drm/") + name, target);
        MachineRoot machine = machine_at(t.root().string());
        // A library path that does not exist keeps the host's own NVIDIA driver out of the result.
        machine.nvml.library = "/nonexistent/libnvidia-ml.so.1";
        machine.hardware_threads = no_threads;
        for (const bool whole_probe : {false, true}) {
            try {
                if (whole_probe) {
                    probe_machine(machine, {});
                } else {
                    scan_drm_gpus(host_root(), t.path("sys/class/drm").string());
                }
                // Reached only when the call returns normally, which would mean the loop was
                // silently swallowed.
                ADD_FAILURE() << "no error; links: " << links->size() << ", probe " << whole_probe;
            } catch (const fs::filesystem_error& e) {
                EXPECT_TRUE(e.code() == std::errc::too_many_symbolic_link_levels) << e.what();
            }
        }
    }
}

}  // namespace

// Pressure stall information: one file's text to figures, and the three files of a scope read
// through a root, with the kernel without PSI costing one failed open.

#include "platform/linux/sources/pressure.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "platform/linux/seam/recording.h"
#include "platform/linux/stages/running_machine.h"
#include "temp_tree.h"

namespace {

using Percent = std::optional<double>;
using Total = std::optional<std::uint64_t>;

struct Figures {
    Percent avg10, avg60, avg300;
    Total total;
};

const Figures kNone{};

std::string shown(const PressureFigures& f) {
    const auto percent = [](const Percent& p) {
        if (!p) return std::string("-");
        char text[32];
        std::snprintf(text, sizeof text, "%.17g", *p);
        return std::string(text);
    };
    return percent(f.avg10) + " " + percent(f.avg60) + " " + percent(f.avg300) + " " +
           (f.total_us ? std::to_string(*f.total_us) : "-");
}

// Exact equality on purpose: an average must be the double its two decimals name, as Python's
// float() of the kernel's text gives it, so that the figures compare equal to the file's.
void expect_figures(const PressureFigures& got, const Figures& want, const std::string& label) {
    EXPECT_EQ(got.avg10, want.avg10) << label << ": " << shown(got);
    EXPECT_EQ(got.avg60, want.avg60) << label << ": " << shown(got);
    EXPECT_EQ(got.avg300, want.avg300) << label << ": " << shown(got);
    EXPECT_EQ(got.total_us, want.total) << label << ": " << shown(got);
}

constexpr std::uint64_t kMax64 = ~std::uint64_t{0};

TEST(PressureParse, EachLineAndFieldOnItsOwn) {
    const struct {
        const char* label;
        std::string text;
        Figures some, full;
    } cases[] = {
        {"as the kernel writes it",
         "some avg10=0.12 avg60=0.34 avg300=1.56 total=123456\n"
         "full avg10=0.00 avg60=0.00 avg300=0.00 total=0\n",
         {0.12, 0.34, 1.56, 123456},
         {0.0, 0.0, 0.0, 0}},
        // Every figure with two decimals must come out as the double of its text.
        {"averages that sum badly in binary",
         "some avg10=97.74 avg60=0.29 avg300=12.21 total=1\n",
         {97.74, 0.29, 12.21, 1},
         kNone},
        // /proc/pressure/cpu before Linux 5.13 has no "full" line.
        {"no full line", "some avg10=1.00 avg60=2.00 avg300=3.00 total=4\n", {1, 2, 3, 4}, kNone},
        {"no some line", "full avg10=1.00 avg60=2.00 avg300=3.00 total=4\n", kNone, {1, 2, 3, 4}},
        {"no line feed at the end",
         "some avg10=1.00 avg60=2.00 avg300=3.00 total=4",
         {1, 2, 3, 4},
         kNone},
        {"empty", "", kNone, kNone},
        {"fields out of order",
         "some total=4 avg300=3.00 avg10=1.00 avg60=2.00\n",
         {1, 2, 3, 4},
         kNone},
        {"extra spaces between fields",
         "some   avg10=1.00  avg60=2.00 avg300=3.00   total=4  \n",
         {1, 2, 3, 4},
         kNone},
        // Only a line that starts with its kind and a space is one.
        {"a line that does not start with its kind",
         " some avg10=1.00 avg60=2.00 avg300=3.00 total=4\n"
         "full\tavg10=1.00 avg60=2.00 avg300=3.00 total=4\n"
         "somewhere avg10=1.00\nSome avg10=1.00\nsome\n",
         kNone, kNone},
        {"the whole range of a percentage",
         "some avg10=100.00 avg60=0 avg300=7.5 total=0\n",
         {100.0, 0.0, 7.5, 0},
         kNone},
        {"malformed averages",
         "some avg10=1000.00 avg60=0.123 avg300=-1.00 total=4\n"
         "full avg10=1. avg60=.5 avg300=1e2 total=5\n",
         {{}, {}, {}, 4},
         {{}, {}, {}, 5}},
        {"more malformed averages",
         "some avg10=+1.00 avg60= avg300=0x1 total=4\n"
         "full avg10=1.0.0 avg60=nan avg300=inf total=5\n",
         {{}, {}, {}, 4},
         {{}, {}, {}, 5}},
        {"the largest total and one past it",
         "some avg10=1.00 avg60=2.00 avg300=3.00 total=18446744073709551615\n"
         "full avg10=1.00 avg60=2.00 avg300=3.00 total=18446744073709551616\n",
         {1, 2, 3, kMax64},
         {1, 2, 3, {}}},
        {"malformed totals",
         "some avg10=1.00 total=-1\nfull avg10=2.00 total=12a\n",
         {1.0, {}, {}, {}},
         {2.0, {}, {}, {}}},
        {"a total with nothing after its sign",
         "some total= 5 avg10=1.00\nfull total=\n",
         {1.0, {}, {}, {}},
         kNone},
        {"leading zeros are a number", "some total=007 avg10=01.50\n", {1.5, {}, {}, 7}, kNone},
        // The first of each kind and of each name counts, malformed or not.
        {"a kind written twice",
         "some avg10=1.00 total=4\nsome avg10=9.00 total=9\n",
         {1.0, {}, {}, 4},
         kNone},
        {"a name written twice",
         "some avg10=x avg10=2.00 total=4 total=5\n",
         {{}, {}, {}, 4},
         kNone},
        {"words that are not fields",
         "some junk avg10 =1.00 avg20=5.00 avg10=1.00 = total=4\n",
         {1.0, {}, {}, 4},
         kNone},
        // The kernel ends its lines with a line feed alone: a carriage return stays part of the
        // line's last word, which is then no number; the rest of the line stands.
        {"carriage returns",
         "some avg10=1.00 avg60=2.00 avg300=3.00 total=4\r\n"
         "full total=5 avg10=1.00 avg60=2.00 avg300=3.00\r\n",
         {1, 2, 3, {}},
         {1, 2, {}, 5}},
        {"a NUL inside a value",
         std::string("some avg10=1.00") + '\0' + " avg60=2.00 total=4\n",
         {{}, 2.0, {}, 4},
         kNone},
        {"junk lines around it",
         "\x01\xff\n\nnoise=1\nsome avg10=1.00 avg60=2.00 avg300=3.00 total=4\n:::\n",
         {1, 2, 3, 4},
         kNone},
    };
    for (const auto& c : cases) {
        const PressureStall stall = parse_pressure(c.text);
        expect_figures(stall.some, c.some, std::string(c.label) + " (some)");
        expect_figures(stall.full, c.full, std::string(c.label) + " (full)");
    }
}

TEST(PressureParse, EveryTwoDecimalPercentageIsItsOwnDouble) {
    // The kernel prints LOAD_INT.LOAD_FRAC: 0.00 to 100.00. Each must be the double strtod
    // gives for the same text, which is what a reader of --json compares with the file.
    for (int hundredths = 0; hundredths <= 10000; ++hundredths) {
        char text[64];
        std::snprintf(text, sizeof text, "some avg10=%d.%02d\n", hundredths / 100,
                      hundredths % 100);
        const std::optional<double> got = parse_pressure(text).some.avg10;
        ASSERT_TRUE(got.has_value()) << text;
        EXPECT_EQ(*got, std::strtod(text + 11, nullptr)) << text;
    }
}

// A scope's three files under a root, as the probe reads them.
struct Scope {
    const char* cpu;  // nullptr: no such file
    const char* memory;
    const char* io;
};

const char* const kCpu = "some avg10=1.00 avg60=2.00 avg300=3.00 total=4\n";
const char* const kMemory =
    "some avg10=5.00 avg60=6.00 avg300=7.00 total=8\n"
    "full avg10=0.50 avg60=0.60 avg300=0.70 total=9\n";
const char* const kIo =
    "some avg10=0.01 avg60=0.02 avg300=0.03 total=10\n"
    "full avg10=0.00 avg60=0.00 avg300=0.00 total=11\n";

TEST(PressureRead, AMissingFileIsThatResourceAloneButNoCpuMeansNoPsi) {
    const struct {
        const char* label;
        Scope files;
        bool cpu, memory, io;
        std::size_t opens_tried;  // files asked for, found or not
    } cases[] = {
        {"all three", {kCpu, kMemory, kIo}, true, true, true, 3},
        {"no io", {kCpu, kMemory, nullptr}, true, true, false, 3},
        {"no memory", {kCpu, nullptr, kIo}, true, false, true, 3},
        // A kernel without PSI has none of them: the one failed open is all it costs.
        {"none", {nullptr, nullptr, nullptr}, false, false, false, 1},
        {"no cpu stops", {nullptr, kMemory, kIo}, false, false, false, 1},
        // psi=0 (or cgroup.pressure at 0) leaves files that read as nothing.
        {"an empty cpu file stops", {"", kMemory, kIo}, false, false, false, 1},
        {"an empty memory file", {kCpu, "", kIo}, true, false, true, 3},
    };
    for (const auto& c : cases) {
        // A structured binding cannot be captured in C++17: a scope's place is a record.
        struct Place {
            std::string prefix, suffix;
        };
        for (const Place& place :
             {Place{"/proc/pressure/", ""}, Place{"/sys/fs/cgroup/a/b/", ".pressure"}}) {
            const std::string& prefix = place.prefix;
            const std::string& suffix = place.suffix;
            const TempTree t;
            const auto put = [&](const char* name, const char* text) {
                if (text != nullptr) t.file(prefix.substr(1) + name + suffix, text);
            };
            put("cpu", c.files.cpu);
            put("memory", c.files.memory);
            put("io", c.files.io);
            MachineRoot root = machine_at(t.root().string());
            Recording recording;
            root.recording = &recording;
            const std::optional<PressureScope> read = read_pressure(root, prefix, suffix);
            const std::string label = std::string(c.label) + " in " + prefix;
            // No cpu file, no PSI: the scope is empty rather than three empty resources.
            EXPECT_EQ(read.has_value(), c.cpu) << label;
            const PressureScope scope = read.value_or(PressureScope{});
            EXPECT_EQ(scope.cpu.has_value(), c.cpu) << label;
            EXPECT_EQ(scope.memory.has_value(), c.memory) << label;
            EXPECT_EQ(scope.io.has_value(), c.io) << label;
            if (scope.cpu) expect_figures(scope.cpu->some, {1, 2, 3, 4}, label);
            if (scope.memory) expect_figures(scope.memory->full, {0.5, 0.6, 0.7, 9}, label);
            if (scope.io) expect_figures(scope.io->some, {0.01, 0.02, 0.03, 10}, label);
            // Each file asked at most once, and nothing past a missing cpu file.
            std::size_t tried = 0;
            for (const auto& [path, record] : recording.paths) {
                EXPECT_LE(record.count(Access::Open), 1u) << label << " " << path;
                tried += record.count(Access::Open);
            }
            for (const auto& [path, count] : recording.missing) {
                EXPECT_EQ(count, 1u) << label << " " << path;
                tried += count;
            }
            EXPECT_EQ(tried, c.opens_tried) << label;
            if (!c.cpu) {
                EXPECT_EQ(recording.missing.size() + recording.paths.size(), 1u) << label;
            }
        }
    }
}

}  // namespace

/*
 * Checks classify_dored, which turns an HwFacts record into a caste and a reason text, against
 * expectations written out by hand. Builder functions take a record by value and return an altered
 * copy, so they nest into one expression per table row. The rows feed two parameterised suites:
 * one compares caste and full reason, the other compares only the caste on both sides of a
 * one-byte step. Plain tests at the end cover what the tables leave out, such as repeated calls,
 * caste names and the empty record.
 */
#include "core/classify.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <ostream>
#include <string>

namespace {

// 64-bit, so products such as 64 * GiB don't overflow. In 15 * GiB / 2 the multiplication comes
// first and gives exactly 8053063680 bytes (7.5 GiB); writing 15 / 2 * GiB would truncate to 7
// GiB.
constexpr std::uint64_t GiB = std::uint64_t{1} << 30;
constexpr std::uint64_t kMaxU64 = std::numeric_limits<std::uint64_t>::max();
constexpr std::int32_t kMaxI32 = std::numeric_limits<std::int32_t>::max();
constexpr std::int32_t kMinI32 = std::numeric_limits<std::int32_t>::min();

// Sets memory and CPU counts only. Rows without a GPU builder rely on HwFacts's own initialisers
// to leave the GPU fields at None, zero and false.
HwFacts facts(std::uint64_t ram, std::int32_t cores, std::int32_t threads) {
    HwFacts f;
    f.ram_bytes = ram;
    f.physical_cores = cores;
    f.logical_threads = threads;
    return f;
}
// Sets the kind and the flag together, as consistent input would; the odd_ builders below set just
// one of them.
HwFacts discrete(HwFacts f, std::uint64_t vram) {
    f.gpu_kind = GpuKind::Discrete;
    f.has_discrete_gpu = true;
    f.vram_bytes = vram;
    return f;
}
HwFacts integrated(HwFacts f) {
    f.gpu_kind = GpuKind::Integrated;
    return f;
}
HwFacts unified(HwFacts f) {
    f.gpu_kind = GpuKind::Unified;
    f.is_apple_silicon = true;
    return f;
}
// Leaves gpu_kind alone, so it can wrap any other builder. Over a discrete GPU the table expects
// no Arc clause in the reason.
HwFacts arc(HwFacts f) {
    f.is_intel_arc = true;
    return f;
}
// Takes a raw number so that rows can hold values without naming an enumerator: 7 is expected to
// count as no GPU, 3 as a discrete one.
HwFacts kind(HwFacts f, unsigned value) {
    f.gpu_kind = static_cast<GpuKind>(value);
    return f;
}

struct Case {
    // Becomes the last part of the test's name, so it must be unique within its table and use only
    // letters, digits and underscores.
    const char* name;
    HwFacts input;
    Dored dored;
    const char* reason;
};

// GoogleTest prints parameters through this operator; without it, a failure would show the raw
// bytes of the struct.
std::ostream& operator<<(std::ostream& os, const Case& c) {
    return os << c.name;
}

// Whole reasons for rows where no cap or Arc clause follows. Rows with more clauses spell out the
// full text, joined by "; ".
constexpr const char* kNoGpu = "no discrete GPU detected";
constexpr const char* kVram = "discrete GPU VRAM caste";

// The flag alone must select the VRAM rule, and with no VRAM recorded the result is User.
HwFacts odd_discrete_flag_only() {
    HwFacts f = facts(64 * GiB, 8, 16);
    f.has_discrete_gpu = true;
    return f;
}
// The reverse case: the kind alone, without the flag, must also select the VRAM rule, so 24 GiB
// gives Rig.
HwFacts odd_kind_only() {
    HwFacts f = kind(facts(64 * GiB, 8, 16), 3);
    f.vram_bytes = 24 * GiB;
    return f;
}
HwFacts odd_integrated_apple() {
    HwFacts f = integrated(facts(64 * GiB, 8, 16));
    f.is_apple_silicon = true;
    return f;
}
// 8 GiB of VRAM gives Developer, while 64 GiB of unified memory would give Rig, so the caste
// itself shows which rule won.
HwFacts odd_discrete_and_apple() {
    HwFacts f = facts(64 * GiB, 8, 16);
    f.has_discrete_gpu = true;
    f.is_apple_silicon = true;
    f.vram_bytes = 8 * GiB;
    return f;
}

// The decision table, row for row.
const Case kDecisionTable[] = {
    {"no_ram", facts(0, 8, 16), Dored::Mini, "RAM < ~7.5GB"},
    {"gate_just_below", discrete(facts(15 * GiB / 2 - 1, 64, 128), 48 * GiB), Dored::Mini,
     "RAM < ~7.5GB"},
    {"gate_exact", facts(15 * GiB / 2, 8, 16), Dored::User,
     "no discrete GPU detected; RAM cap applied"},
    {"no_gpu_64g", facts(64 * GiB, 8, 16), Dored::User, kNoGpu},
    {"kind_7", kind(facts(64 * GiB, 8, 16), 7), Dored::User, kNoGpu},
    {"integrated_64g", integrated(facts(64 * GiB, 8, 16)), Dored::User, "integrated GPU caste"},
    {"vram_24g", discrete(facts(64 * GiB, 8, 16), 24 * GiB), Dored::Rig, kVram},
    {"vram_24g_minus", discrete(facts(64 * GiB, 8, 16), 24 * GiB - 1), Dored::Workstation, kVram},
    {"vram_16g_minus", discrete(facts(64 * GiB, 8, 16), 16 * GiB - 1), Dored::Developer, kVram},
    {"vram_6g_minus", discrete(facts(64 * GiB, 8, 16), 6 * GiB - 1), Dored::User, kVram},
    {"vram_2g_minus", discrete(facts(64 * GiB, 8, 16), 2 * GiB - 1), Dored::User, kVram},
    {"discrete_flag_only", odd_discrete_flag_only(), Dored::User, kVram},
    {"kind_3_only", odd_kind_only(), Dored::Rig, kVram},
    {"ram_64g_minus", discrete(facts(64 * GiB - 1, 8, 16), 24 * GiB), Dored::Workstation,
     "discrete GPU VRAM caste; RAM cap applied"},
    {"ram_32g_minus", discrete(facts(32 * GiB - 1, 8, 16), 24 * GiB), Dored::Developer,
     "discrete GPU VRAM caste; RAM cap applied"},
    {"ram_24g_minus", discrete(facts(24 * GiB - 1, 8, 16), 24 * GiB), Dored::User,
     "discrete GPU VRAM caste; RAM cap applied"},
    {"cores_5", discrete(facts(64 * GiB, 5, 10), 24 * GiB), Dored::User,
     "discrete GPU VRAM caste; CPU cap applied"},
    {"cores_6_threads_1", discrete(facts(64 * GiB, 6, 1), 24 * GiB), Dored::Rig, kVram},
    {"threads_11", discrete(facts(64 * GiB, 0, 11), 24 * GiB), Dored::User,
     "discrete GPU VRAM caste; CPU cap applied"},
    {"threads_12", discrete(facts(64 * GiB, 0, 12), 24 * GiB), Dored::Rig, kVram},
    {"no_cpu_counts", discrete(facts(64 * GiB, -1, 0), 24 * GiB), Dored::Rig, kVram},
    {"both_caps", facts(16 * GiB, 2, 4), Dored::User,
     "no discrete GPU detected; RAM cap applied; CPU cap applied"},
    {"unified_64g", unified(facts(64 * GiB, 8, 16)), Dored::Rig,
     "unified memory (Apple Silicon) caste by RAM"},
    {"unified_32g", unified(facts(32 * GiB, 8, 16)), Dored::Workstation,
     "unified memory (Apple Silicon) caste by RAM; RAM cap applied"},
    {"integrated_apple", odd_integrated_apple(), Dored::Rig,
     "unified memory (Apple Silicon) caste by RAM"},
    {"discrete_beats_apple", odd_discrete_and_apple(), Dored::Developer, kVram},
    // The Arc rule switches at 16 GiB, the reason saying which side.
    {"arc_16g", arc(integrated(facts(16 * GiB, 8, 16))), Dored::User,
     "integrated GPU caste; Arc-class iGPU with >=16GB RAM => Developer floor; RAM cap applied"},
    {"arc_16g_minus", arc(integrated(facts(16 * GiB - 1, 8, 16))), Dored::User,
     "integrated GPU caste; Arc-class iGPU but <16GB RAM => no bump; RAM cap applied"},
    {"arc_24g", arc(integrated(facts(24 * GiB, 8, 16))), Dored::Developer,
     "integrated GPU caste; Arc-class iGPU with >=16GB RAM => Developer floor; RAM cap applied"},
    {"arc_64g", arc(integrated(facts(64 * GiB, 8, 16))), Dored::Developer,
     "integrated GPU caste; Arc-class iGPU with >=16GB RAM => Developer floor"},
    {"arc_no_gpu", arc(facts(64 * GiB, 8, 16)), Dored::Developer,
     "no discrete GPU detected; Arc-class iGPU with >=16GB RAM => Developer floor"},
    {"arc_discrete", arc(discrete(facts(64 * GiB, 8, 16), 8 * GiB)), Dored::Developer, kVram},
    {"arc_unified", arc(unified(facts(64 * GiB, 8, 16))), Dored::Rig,
     "unified memory (Apple Silicon) caste by RAM; Arc-class iGPU with >=16GB RAM => Developer "
     "floor"},
    {"arc_cpu_cap", arc(integrated(facts(64 * GiB, 4, 8))), Dored::User,
     "integrated GPU caste; Arc-class iGPU with >=16GB RAM => Developer floor; CPU cap applied"},
    {"all_max", discrete(facts(kMaxU64, kMaxI32, kMaxI32), kMaxU64), Dored::Rig, kVram},
    {"cores_min", discrete(facts(kMaxU64, kMinI32, 8), kMaxU64), Dored::User,
     "discrete GPU VRAM caste; CPU cap applied"},
    // Beyond the table: the longest reason there is, 128 characters.
    {"longest_reason", arc(unified(facts(20 * GiB, 2, 4))), Dored::User,
     "unified memory (Apple Silicon) caste by RAM; Arc-class iGPU with >=16GB RAM => Developer "
     "floor; RAM cap applied; CPU cap applied"},
};

class DecisionTable : public testing::TestWithParam<Case> {};

// The reason is compared whole, so clause order counts: base rule, Arc, RAM cap, CPU cap. A cap is
// named even where it doesn't lower the caste: both_caps (16 GiB, 2 cores) is User by the no-GPU
// rule already, yet its reason lists both caps.
TEST_P(DecisionTable, GivesCasteAndReason) {
    const Case& c = GetParam();
    const DoredResult r = classify_dored(c.input);
    EXPECT_EQ(r.dored, c.dored) << dored_name(r.dored);
    EXPECT_EQ(r.reason, c.reason);
}

INSTANTIATE_TEST_SUITE_P(Classify, DecisionTable, testing::ValuesIn(kDecisionTable),
                         [](const auto& info) { return std::string(info.param.name); });

// Each threshold: the exact value takes the higher tier, one byte less the lower.
struct Threshold {
    const char* name;
    // The two records differ in one field by one byte, so nothing else can explain a different
    // caste.
    HwFacts at;
    HwFacts below;
    // May equal below_dored: in vram_2g both sides are User.
    Dored at_dored;
    Dored below_dored;
};

std::ostream& operator<<(std::ostream& os, const Threshold& t) {
    return os << t.name;
}

// 64 GiB of RAM and 8 cores keep both caps out of play, leaving VRAM to decide.
HwFacts big_discrete(std::uint64_t vram) {
    return discrete(facts(64 * GiB, 8, 16), vram);
}
HwFacts big_unified(std::uint64_t ram) {
    return unified(facts(ram, 8, 16));
}
// The 16 GiB Arc switch has no threshold row, because the caste is User on both sides and only the
// reason changes; the decision table covers it.
HwFacts arc_with(std::uint64_t ram) {
    return arc(integrated(facts(ram, 8, 16)));
}
// 24 GiB of VRAM earns Rig uncapped, so a lower caste comes from the RAM cap: 32 GiB gives
// Workstation, one byte less Developer.
HwFacts rig_gpu_with(std::uint64_t ram) {
    return discrete(facts(ram, 8, 16), 24 * GiB);
}

const Threshold kThresholds[] = {
    {"ram_gate", facts(15 * GiB / 2, 8, 16), facts(15 * GiB / 2 - 1, 8, 16), Dored::User,
     Dored::Mini},
    {"vram_2g", big_discrete(2 * GiB), big_discrete(2 * GiB - 1), Dored::User, Dored::User},
    {"vram_6g", big_discrete(6 * GiB), big_discrete(6 * GiB - 1), Dored::Developer, Dored::User},
    {"vram_16g", big_discrete(16 * GiB), big_discrete(16 * GiB - 1), Dored::Workstation,
     Dored::Developer},
    {"vram_24g", big_discrete(24 * GiB), big_discrete(24 * GiB - 1), Dored::Rig,
     Dored::Workstation},
    {"unified_24g", big_unified(24 * GiB), big_unified(24 * GiB - 1), Dored::Developer,
     Dored::User},
    {"unified_32g", big_unified(32 * GiB), big_unified(32 * GiB - 1), Dored::Workstation,
     Dored::Developer},
    {"unified_64g", big_unified(64 * GiB), big_unified(64 * GiB - 1), Dored::Rig,
     Dored::Workstation},
    {"arc_24g_floor", arc_with(24 * GiB), arc_with(24 * GiB - 1), Dored::Developer, Dored::User},
    {"ram_cap_24g", rig_gpu_with(24 * GiB), rig_gpu_with(24 * GiB - 1), Dored::Developer,
     Dored::User},
    {"ram_cap_32g", rig_gpu_with(32 * GiB), rig_gpu_with(32 * GiB - 1), Dored::Workstation,
     Dored::Developer},
    {"ram_cap_64g", rig_gpu_with(64 * GiB), rig_gpu_with(64 * GiB - 1), Dored::Rig,
     Dored::Workstation},
};

class Thresholds : public testing::TestWithParam<Threshold> {};

TEST_P(Thresholds, ExactValueTakesHigherTier) {
    const Threshold& t = GetParam();
    EXPECT_EQ(classify_dored(t.at).dored, t.at_dored);
    EXPECT_EQ(classify_dored(t.below).dored, t.below_dored);
}

// Names need to be unique only within one suite, so vram_24g can appear in both tables.
INSTANTIATE_TEST_SUITE_P(Classify, Thresholds, testing::ValuesIn(kThresholds),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Classify, AnyCoreCountBelowSixCapsToUser) {
    // Starts at 1 because a count of zero or below makes the thread count decide instead, as in
    // threads_11. The 128 threads show that plentiful threads don't lift the cap once the core
    // count is known.
    for (std::int32_t cores = 1; cores <= 5; ++cores) {
        const DoredResult r = classify_dored(discrete(facts(64 * GiB, cores, 128), 24 * GiB));
        EXPECT_EQ(r.dored, Dored::User) << cores;
        EXPECT_EQ(r.reason, "discrete GPU VRAM caste; CPU cap applied") << cores;
    }
}

TEST(Classify, EqualFactsGiveEqualResults) {
    // Picked to pass through the Arc floor and both caps, so the compared reason has several
    // clauses; text or state left over from the first call would show in the second.
    const HwFacts f = arc(integrated(facts(24 * GiB, 4, 8)));
    const DoredResult a = classify_dored(f);
    const DoredResult b = classify_dored(f);
    EXPECT_EQ(a.dored, b.dored);
    EXPECT_EQ(a.reason, b.reason);
}

TEST(DoredName, NamesTheFiveCastesAndNothingElse) {
    const char* const words[] = {"Mini", "User", "Developer", "Workstation", "Rig"};
    // Runs through every value a one-byte Dored can hold, which also ties each name to its number:
    // 0 is Mini, 4 is Rig, and 5 to 255 give "Unknown". The counter is wider than a byte, or it
    // would wrap and never reach 256.
    for (unsigned v = 0; v < 256; ++v) {
        const char* expected = v < 5 ? words[v] : "Unknown";
        EXPECT_STREQ(dored_name(static_cast<Dored>(v)), expected) << v;
    }
}

TEST(HwFacts, ValueInitialisedRecordIsAllZero) {
    // The braces matter: they value-initialise the record, whereas the builders start from a plain
    // declaration.
    const HwFacts f{};
    EXPECT_EQ(f.ram_bytes, 0u);
    EXPECT_EQ(f.physical_cores, 0);
    EXPECT_EQ(f.logical_threads, 0);
    EXPECT_EQ(f.gpu_kind, GpuKind::None);
    EXPECT_EQ(f.vram_bytes, 0u);
    EXPECT_FALSE(f.has_discrete_gpu);
    EXPECT_FALSE(f.is_apple_silicon);
    EXPECT_FALSE(f.is_intel_arc);
    EXPECT_EQ(sizeof(GpuKind), 1u);
    // The 256-value loop over dored_name is exhaustive only while this holds.
    EXPECT_EQ(sizeof(Dored), 1u);
}

}  // namespace

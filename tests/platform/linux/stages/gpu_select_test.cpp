/*
 * Checks how graphics cards are scored and how the best one is written into the machine's facts.
 * Small builders make cards that differ in vendor, flags and memory; the score table pins the
 * arithmetic of gpu_score, and the selection table expects winners that follow from it. The
 * selection tests start from facts filled with marker values, so a field that was written can be
 * told from one left as it was.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/linux/sources/drm.h"
#include "platform/linux/stages/gpu_select.h"

namespace {

constexpr std::uint64_t kGiB = std::uint64_t{1} << 30;
constexpr std::uint64_t kMax64 = ~std::uint64_t{0};

GpuCandidate intel() {
    return {kVendorIntel, 0x9a49, false, false, 0};
}
GpuCandidate arc() {
    return {kVendorIntel, 0x56a0, false, true, 0};
}
// Nonzero memory also makes the card discrete: amd(0) scores 5'000, while 512 MiB gains the
// 1'000'000'000 discrete term besides its bytes.
GpuCandidate amd(std::uint64_t vram) {
    return {kVendorAmd, 0x73bf, vram != 0, false, vram};
}
// Discrete whatever its memory, so with 0 it still scores 1'000'010'000 and beats arc() at 3'000.
GpuCandidate nvidia(std::uint64_t vram = 0) {
    return {kVendorNvidia, 0x2204, true, false, vram};
}
GpuCandidate other() {
    return {0x1af4, 0x1050, false, false, 0};
}

// The rows are sums of separate terms: 1'000'000'000 for discrete, memory in bytes up to
// 999'000'000, 10'000 for NVIDIA, 5'000 for AMD, 1'000 for Intel and 2'000 for the arc flag. The
// cap keeps memory from outweighing the discrete term, and must apply before the sum or 2^64-1
// bytes would wrap it.
TEST(GpuScore, Table) {
    const struct {
        const char* name;
        GpuCandidate candidate;
        std::uint64_t score;
    } cases[] = {
        {"nothing", {}, 0},
        {"unknown vendor", other(), 0},
        {"unknown vendor, discrete", {0x1af4, 0, true, false, 0}, 1'000'000'000},
        {"intel igpu", intel(), 1'000},
        {"intel arc", arc(), 3'000},
        {"amd without memory", amd(0), 5'000},
        {"amd 8 GiB", amd(8 * kGiB), 1'999'005'000},
        {"amd 16 GiB", amd(16 * kGiB), 1'999'005'000},
        {"amd 512 MiB", amd(512u << 20), 1'000'000'000 + 536'870'912 + 5'000},
        {"nvidia without nvml", nvidia(), 1'000'010'000},
        {"nvidia 24 GiB", nvidia(24 * kGiB), 1'999'010'000},
        {"memory without discrete", {kVendorAmd, 0, false, false, 4 * kGiB}, 999'005'000},
        {"arc flag on any vendor", {kVendorNvidia, 0, false, true, 0}, 12'000},
        {"memory below cap", {0, 0, false, false, 998'999'999}, 998'999'999},
        {"memory at cap", {0, 0, false, false, 999'000'000}, 999'000'000},
        {"memory just over cap", {0, 0, false, false, 999'000'001}, 999'000'000},
        {"memory at 2^64-1", {0, 0, false, false, kMax64}, 999'000'000},
        {"every term at its largest", {kVendorNvidia, 0, true, true, kMax64}, 1'999'012'000},
    };
    for (const auto& c : cases)
        EXPECT_EQ(gpu_score(c.candidate), c.score) << c.name;
}

// Values select_gpu must overwrite or leave alone, none of them what it would write.
HwFacts sentinel_facts() {
    HwFacts facts;
    facts.ram_bytes = 42;
    facts.physical_cores = 3;
    facts.logical_threads = 5;
    // Neither Discrete nor Integrated, so a selection shows up as a change of kind.
    facts.gpu_kind = GpuKind::Unified;
    facts.vram_bytes = 777;
    facts.has_discrete_gpu = false;
    facts.is_apple_silicon = true;
    // Starts true so that the rows expecting false prove the flag is cleared.
    facts.is_intel_arc = true;
    return facts;
}

// The literals mirror sentinel_facts, so this fits only facts that began there.
void expect_untouched_non_gpu_fields(const HwFacts& f, const char* name) {
    EXPECT_EQ(f.ram_bytes, 42u) << name;
    EXPECT_EQ(f.physical_cores, 3) << name;
    EXPECT_EQ(f.logical_threads, 5) << name;
    EXPECT_TRUE(f.is_apple_silicon) << name;
}

// The first candidate with the highest score wins; a later one must be strictly higher to replace
// it. AMD cards of 8 and 16 GiB both hit the cap at 1'999'005'000, so list order decides, while
// NVIDIA with 256 MiB has 1'268'445'456 and loses to AMD with 512 MiB at 1'536'875'912. A discrete
// winner writes its memory even when that is 0.
TEST(SelectGpu, Table) {
    constexpr std::uint64_t kUntouched = 777;
    const struct {
        const char* name;
        std::vector<GpuCandidate> candidates;
        GpuKind kind;
        std::uint64_t vram;
        bool has_discrete;
        bool arc;
    } cases[] = {
        {"arc loses to amd without memory",
         {arc(), amd(0)},
         GpuKind::Integrated,
         kUntouched,
         false,
         false},
        {"amd without memory beats a later arc",
         {amd(0), arc()},
         GpuKind::Integrated,
         kUntouched,
         false,
         false},
        {"amd 16 GiB beats nvidia without nvml",
         {nvidia(), amd(16 * kGiB)},
         GpuKind::Discrete,
         16 * kGiB,
         true,
         false},
        {"capped tie: first amd wins",
         {amd(8 * kGiB), amd(16 * kGiB)},
         GpuKind::Discrete,
         8 * kGiB,
         true,
         false},
        {"capped tie: first amd wins, reversed",
         {amd(16 * kGiB), amd(8 * kGiB)},
         GpuKind::Discrete,
         16 * kGiB,
         true,
         false},
        {"tie after a higher one",
         {intel(), amd(16 * kGiB), amd(8 * kGiB), amd(1024 * kGiB)},
         GpuKind::Discrete,
         16 * kGiB,
         true,
         false},
        {"capped: vendor decides",
         {amd(16 * kGiB), nvidia(2 * kGiB)},
         GpuKind::Discrete,
         2 * kGiB,
         true,
         false},
        {"below the cap memory decides",
         {nvidia(256u << 20), amd(512u << 20)},
         GpuKind::Discrete,
         512u << 20,
         true,
         false},
        {"a later strictly higher one replaces",
         {amd(0), amd(4 * kGiB)},
         GpuKind::Discrete,
         4 * kGiB,
         true,
         false},
        {"best in the middle", {intel(), nvidia(), arc()}, GpuKind::Discrete, 0, true, false},
        {"discrete with no memory", {nvidia()}, GpuKind::Discrete, 0, true, false},
        {"unknown vendor alone", {other()}, GpuKind::Integrated, kUntouched, false, false},
        {"unknown vs intel arc", {other(), arc()}, GpuKind::Integrated, kUntouched, false, true},
        {"intel arc vs unknown", {arc(), other()}, GpuKind::Integrated, kUntouched, false, true},
        {"unknown vs intel", {other(), intel()}, GpuKind::Integrated, kUntouched, false, false},
        {"igpu and arc", {intel(), arc()}, GpuKind::Integrated, kUntouched, false, true},
        {"arc flag outside intel is ignored",
         {{kVendorNvidia, 0, true, true, 0}},
         GpuKind::Discrete,
         0,
         true,
         false},
        {"integrated best keeps memory untouched",
         {arc(), {kVendorAmd, 0, false, false, 4 * kGiB}},
         GpuKind::Integrated,
         kUntouched,
         false,
         false},
    };
    for (const auto& c : cases) {
        // Fresh facts for each row: an integrated winner leaves the memory and the discrete flag
        // as they were, so reused facts would carry over the previous row's values.
        HwFacts f = sentinel_facts();
        select_gpu(c.candidates, f);
        EXPECT_EQ(f.gpu_kind, c.kind) << c.name;
        EXPECT_EQ(f.vram_bytes, c.vram) << c.name;
        EXPECT_EQ(f.has_discrete_gpu, c.has_discrete) << c.name;
        EXPECT_EQ(f.is_intel_arc, c.arc) << c.name;
        expect_untouched_non_gpu_fields(f, c.name);
    }
}

// The table starts with this flag false, so it cannot tell "left alone" from "cleared"; starting
// from true does.
TEST(SelectGpu, IntegratedLeavesAnEarlierDiscreteFlagAlone) {
    HwFacts f = sentinel_facts();
    f.has_discrete_gpu = true;
    select_gpu({intel()}, f);
    EXPECT_EQ(f.gpu_kind, GpuKind::Integrated);
    EXPECT_TRUE(f.has_discrete_gpu);
    EXPECT_EQ(f.vram_bytes, 777u);
    EXPECT_FALSE(f.is_intel_arc);
}

TEST(SelectGpu, NoCandidatesWritesNothing) {
    HwFacts f = sentinel_facts();
    select_gpu({}, f);
    EXPECT_EQ(f.gpu_kind, GpuKind::Unified);
    EXPECT_EQ(f.vram_bytes, 777u);
    EXPECT_FALSE(f.has_discrete_gpu);
    EXPECT_TRUE(f.is_intel_arc);
    expect_untouched_non_gpu_fields(f, "empty");

    // From zeroed facts too, an empty list must leave None and not report an integrated card.
    HwFacts zero{};
    select_gpu({}, zero);
    EXPECT_EQ(zero.gpu_kind, GpuKind::None);
    EXPECT_EQ(zero.vram_bytes, 0u);
    EXPECT_FALSE(zero.has_discrete_gpu);
    EXPECT_FALSE(zero.is_intel_arc);
}

}  // namespace

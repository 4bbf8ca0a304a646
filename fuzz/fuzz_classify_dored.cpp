/*
 * Reads a hardware record from any bytes, classifies it and checks the class against the reason
 * text. The fields are taken from the input front to back, so their order is the layout of a saved
 * input. Below the RAM gate the reason must be the gate's sentence alone; from the gate up it must
 * split into the known fragments. A second call on the same record must give the same answer.
 */
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "core/classify.h"
#include "oracle.h"

namespace {

// 15 * 2^29 is 8053063680 bytes; a record with exactly that much is past the gate.
constexpr std::uint64_t kRamGate = std::uint64_t{15} << 29;  // 7.5 GiB
constexpr std::string_view kGateReason = "RAM < ~7.5GB";
constexpr std::string_view kBases[] = {
    "discrete GPU VRAM caste",
    "unified memory (Apple Silicon) caste by RAM",
    "integrated GPU caste",
    "no discrete GPU detected",
};
constexpr std::string_view kArcFloor = "; Arc-class iGPU with >=16GB RAM => Developer floor";
constexpr std::string_view kArcNoBump = "; Arc-class iGPU but <16GB RAM => no bump";
constexpr std::string_view kRamCap = "; RAM cap applied";
constexpr std::string_view kCpuCap = "; CPU cap applied";

// Cuts only on a match, so a failed try leaves the text whole for the next fragment.
bool consume(std::string_view& text, std::string_view fragment) {
    if (text.substr(0, fragment.size()) != fragment) return false;
    text.remove_prefix(fragment.size());
    return true;
}

// One base, at most one Arc note, then the caps, each at most once and in this order.
bool well_formed_past_gate(std::string_view reason) {
    bool based = false;
    // Once a base matches, the short circuit stops consuming, so a second base stays in the text
    // and fails the final empty check.
    for (const std::string_view base : kBases)
        based = based || consume(reason, base);
    if (!based) return false;
    if (!consume(reason, kArcFloor)) consume(reason, kArcNoBump);
    consume(reason, kRamCap);
    consume(reason, kCpuCap);
    return reason.empty();
}

// Missing trailing bytes read as zero, so every input maps to exactly one record.
template <typename T>
T take(const std::uint8_t*& data, std::size_t& size) {
    T value{};
    // With 3 bytes left for an 8-byte field, 3 are copied, 5 stay zero and size drops to 0.
    const std::size_t n = size < sizeof value ? size : sizeof value;
    std::memcpy(&value, data, n);
    data += n;
    size -= n;
    return value;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    HwFacts facts;
    facts.ram_bytes = take<std::uint64_t>(data, size);
    facts.physical_cores = take<std::int32_t>(data, size);
    facts.logical_threads = take<std::int32_t>(data, size);
    facts.gpu_kind = static_cast<GpuKind>(take<std::uint8_t>(data, size));  // any byte
    facts.vram_bytes = take<std::uint64_t>(data, size);
    const auto flags = take<std::uint8_t>(data, size);
    facts.has_discrete_gpu = (flags & 1) != 0;
    facts.is_apple_silicon = (flags & 2) != 0;
    facts.is_intel_arc = (flags & 4) != 0;

    const DoredResult result = classify_dored(facts);
    const std::string_view reason = result.reason;

    FUZZ_CHECK(static_cast<std::uint8_t>(result.dored) <= static_cast<std::uint8_t>(Dored::Rig));
    FUZZ_CHECK(reason.size() <= 128);
    if (reason == kGateReason) {
        FUZZ_CHECK(result.dored == Dored::Mini);
        FUZZ_CHECK(facts.ram_bytes < kRamGate);
    } else {
        FUZZ_CHECK(well_formed_past_gate(reason));
    }
    // The converse of the branch above: low RAM must give the gate's reason, whatever the other
    // fields hold.
    if (facts.ram_bytes < kRamGate) FUZZ_CHECK(reason == kGateReason);
    if (facts.ram_bytes >= kRamGate) FUZZ_CHECK(result.dored != Dored::Mini);
    if (reason.find(kCpuCap) != std::string_view::npos) FUZZ_CHECK(result.dored == Dored::User);

    const DoredResult again = classify_dored(facts);
    FUZZ_CHECK(again.dored == result.dored && again.reason == result.reason);
    return 0;
}

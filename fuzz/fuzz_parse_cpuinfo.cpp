// Any bytes as a cpuinfo text through the one pass: its counts and places are those a plain
// recount of the classification's rules gives, whatever else is asked of the pass and whatever
// the pieces the text comes in.

#include <cstddef>
#include <cstdint>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "oracle.h"
#include "platform/linux/sources/cpuinfo.h"

namespace {

using Place = std::tuple<std::int32_t, std::int32_t, std::int32_t>;

struct Recount {
    std::int32_t processor_lines = 0;
    std::int32_t physical_id_lines = 0;
    std::int32_t blocks = 1;
    std::int32_t distinct_pairs = 0;
    std::vector<Place> places;
};

// Line splitting by the stream library and ids collected in an ordered set, unlike the parser.
Recount recount(const std::string& text) {
    Recount r;
    std::set<std::pair<std::int32_t, std::int32_t>> pairs;
    std::int32_t processor = -1;
    std::int32_t physical = -1;
    std::int32_t core = -1;
    const auto close_block = [&] {
        if (physical >= 0 && core >= 0) {
            pairs.emplace(physical, core);
            if (processor >= 0) r.places.emplace_back(processor, physical, core);
        }
        processor = physical = core = -1;
    };
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (line.empty()) {
            ++r.blocks;
            close_block();
            continue;
        }
        const std::size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        const std::string_view whole(line);
        const std::string_view key = oracle::trim(whole.substr(0, colon));
        const auto id = oracle::parse_int(oracle::trim(whole.substr(colon + 1)));
        if (key == "processor") {
            ++r.processor_lines;
            if (id) processor = *id;
        } else if (key == "physical id") {
            ++r.physical_id_lines;
            if (id) physical = *id;
        } else if (key == "core id") {
            if (id) core = *id;
        }
    }
    close_block();
    r.distinct_pairs = static_cast<std::int32_t>(pairs.size());
    return r;
}

std::vector<Place> places(const CpuinfoReading& reading) {
    std::vector<Place> out;
    for (const CpuPlace& p : reading.places)
        out.emplace_back(p.processor, p.physical_id, p.core_id);
    return out;
}

bool same(const CpuCounts& a, const CpuCounts& b) {
    return a.physical_cores == b.physical_cores && a.logical_threads == b.logical_threads;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const CpuinfoAsk everything = CpuinfoPart::Places | CpuinfoPart::Names;
    const CpuCounts counts = parse_cpuinfo_text(text, {}).counts;
    const Recount r = recount(text);

    FUZZ_CHECK(counts.physical_cores >= 0);
    FUZZ_CHECK(counts.physical_cores <= r.physical_id_lines);
    FUZZ_CHECK(counts.physical_cores <= r.blocks);
    FUZZ_CHECK(counts.physical_cores == r.distinct_pairs);
    FUZZ_CHECK(counts.logical_threads == r.processor_lines);

    // The places and names read beside them change no count.
    const CpuinfoReading whole = parse_cpuinfo_text(text, everything);
    FUZZ_CHECK(same(whole.counts, counts));
    FUZZ_CHECK(same(parse_cpuinfo_text(text, CpuinfoPart::Places).counts, counts));
    FUZZ_CHECK(same(parse_cpuinfo_text(text, CpuinfoPart::Names).counts, counts));
    FUZZ_CHECK(places(whole) == r.places);

    // Fed in pieces, split anywhere (inside keys, values, blank runs, CR LF), the same.
    for (const std::size_t piece : oracle::piece_sizes(text)) {
        FUZZ_CHECK(same(parse_cpuinfo_text(text, {}, piece).counts, counts));
        const CpuinfoReading pieces = parse_cpuinfo_text(text, everything, piece);
        FUZZ_CHECK(same(pieces.counts, counts));
        FUZZ_CHECK(places(pieces) == r.places);
    }
    return 0;
}

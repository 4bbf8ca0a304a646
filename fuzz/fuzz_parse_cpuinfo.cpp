#include <cstddef>
#include <cstdint>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>

#include "oracle.h"
#include "platform/linux/sources/cpuinfo.h"

namespace {

struct Recount {
    std::int32_t processor_lines = 0;
    std::int32_t physical_id_lines = 0;
    std::int32_t blocks = 1;
    std::int32_t distinct_pairs = 0;
};

// Line splitting by the stream library and ids collected in an ordered set, unlike the parser.
Recount recount(const std::string& text) {
    Recount r;
    std::set<std::pair<std::int32_t, std::int32_t>> pairs;
    std::int32_t physical = -1;
    std::int32_t core = -1;
    const auto close_block = [&] {
        if (physical >= 0 && core >= 0) pairs.emplace(physical, core);
        physical = core = -1;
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

bool same(const CpuCounts& a, const CpuCounts& b) {
    return a.physical_cores == b.physical_cores && a.logical_threads == b.logical_threads;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    constexpr unsigned kFallback = 7;
    const CpuCounts counts = parse_cpuinfo(text, kFallback);
    const CpuCounts without_fallback = parse_cpuinfo(text, 0);
    const Recount r = recount(text);

    FUZZ_CHECK(counts.physical_cores >= 0);
    FUZZ_CHECK(counts.physical_cores <= r.physical_id_lines);
    FUZZ_CHECK(counts.physical_cores <= r.blocks);
    FUZZ_CHECK(counts.physical_cores == r.distinct_pairs);
    FUZZ_CHECK(counts.logical_threads ==
               (r.processor_lines != 0 ? r.processor_lines : std::int32_t{kFallback}));
    FUZZ_CHECK(without_fallback.logical_threads == r.processor_lines);
    FUZZ_CHECK(without_fallback.physical_cores == counts.physical_cores);

    FUZZ_CHECK(same(parse_cpuinfo(text, kFallback), counts));
    // Fed in pieces, split anywhere (inside keys, values, blank runs, CR LF), the same.
    for (const std::size_t piece : {std::size_t{1}, std::size_t{2}, std::size_t{5}, size / 2 + 1}) {
        CpuinfoScan scan;
        for (std::size_t at = 0; at < size; at += piece) {
            feed_cpuinfo(scan, std::string_view(text).substr(at, piece));
        }
        FUZZ_CHECK(same(finish_cpuinfo(scan, kFallback), counts));
    }
    std::istringstream stream(text);
    FUZZ_CHECK(same(read_cpuinfo(stream, kFallback), counts));
    return 0;
}

// Any bytes as a cpuinfo text through the inventory's names scan: whatever the pieces it comes
// in, the same names; each distinct, valid UTF-8 without a control character and bounded in
// length, no more of them than the bound; and a second copy of the text names nothing new.
// The first byte picks the size of the pieces.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "oracle.h"
#include "platform/linux/cpuinfo.h"
#include "platform/linux/line_reader.h"

namespace {

CpuNameScan scan_in_pieces(std::string_view text, std::size_t piece) {
    CpuNameScan scan;
    LineSplitter lines(kCpuinfoMaxLine);
    auto on_line = [&scan](std::string_view line) { scan.line(line); };
    for (std::size_t at = 0; at < text.size(); at += piece)
        lines.feed(text.substr(at, piece), on_line);
    lines.finish(on_line);
    scan.end_block();
    return scan;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::size_t piece = 1 + data[0] % 64;
    const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);

    const CpuNameScan whole = scan_in_pieces(text, std::max<std::size_t>(text.size(), 1));
    const CpuNameScan pieces = scan_in_pieces(text, piece);
    FUZZ_CHECK(pieces.names == whole.names);
    FUZZ_CHECK(pieces.vendor == whole.vendor);
    FUZZ_CHECK(pieces.processors == whole.processors);

    FUZZ_CHECK(whole.names.size() <= kMaxCpuNames);
    for (std::size_t i = 0; i < whole.names.size(); ++i) {
        FUZZ_CHECK(oracle::clean_utf8(whole.names[i]));
        FUZZ_CHECK(whole.names[i].size() <= 3 * 256);
        for (std::size_t j = 0; j < i; ++j)
            FUZZ_CHECK(whole.names[i] != whole.names[j]);
    }
    FUZZ_CHECK(oracle::clean_utf8(whole.vendor));

    // Blank lines end every block, so the copy is read as the first was.
    std::string twice(text);
    twice += "\n\n";
    twice.append(text);
    const CpuNameScan again = scan_in_pieces(twice, twice.size() + 1);
    if (whole.names.size() < kMaxCpuNames) FUZZ_CHECK(again.names == whole.names);
    FUZZ_CHECK(again.vendor == whole.vendor);
    return 0;
}

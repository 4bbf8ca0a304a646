// Any bytes as a cpuinfo text through the inventory's names scan: whatever the pieces it comes
// in, the same names; each distinct, valid UTF-8 without a control character and bounded in
// length, no more of them than the bound; and a second copy of the text names nothing new.
// The extensions are those a plain intersection of every flags line's words gives, in the first
// line's order, each printable ASCII. The first byte picks the size of the pieces.

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "oracle.h"
#include "platform/linux/seam/line_reader.h"
#include "platform/linux/sources/cpuinfo.h"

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

// The words every flags line lists, the slow way: each line's words as a set, the first line's
// kept where every later set has them.
std::vector<std::string> common_flags(std::string_view text) {
    std::vector<std::string> first;
    std::vector<std::set<std::string>> later;
    bool any = false;
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t end = std::min(text.find('\n', at), text.size());
        const std::string_view line = text.substr(at, end - at);
        at = end + 1;
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        const std::string_view key = oracle::trim(line.substr(0, colon));
        if (key != "flags" && key != "Features" && key != "features" && key != "ASEs implemented")
            continue;
        std::vector<std::string> words;
        std::string word;
        for (const char c : std::string(oracle::trim(line.substr(colon + 1))) + " ") {
            if (c == ' ' || c == '\t') {
                const bool printable = std::all_of(word.begin(), word.end(), [](char b) {
                    return std::isgraph(static_cast<unsigned char>(b)) != 0 &&
                           static_cast<unsigned char>(b) < 0x80;
                });
                if (!word.empty() && printable) words.push_back(word);
                word.clear();
            } else {
                word += c;
            }
        }
        if (!any) {
            first = words;
            any = true;
        } else {
            later.emplace_back(words.begin(), words.end());
        }
    }
    std::vector<std::string> kept;
    for (const std::string& word : first) {
        if (std::all_of(later.begin(), later.end(),
                        [&word](const std::set<std::string>& set) { return set.count(word) != 0; }))
            kept.push_back(word);
    }
    return kept;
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
    const std::vector<std::string> extensions = whole.flags.words();
    FUZZ_CHECK(pieces.flags.words() == extensions);
    // Every line fits the reader's cap here (the harness's inputs are short).
    if (text.size() < kCpuinfoMaxLine) FUZZ_CHECK(extensions == common_flags(text));
    FUZZ_CHECK(whole.flags.lines.size() <= kCpuFlagLinesKept);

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
    FUZZ_CHECK(again.flags.words() == extensions);
    return 0;
}

// Any bytes as a cpuinfo text through the inventory's names scan: whatever the pieces it comes
// in, the same names; each distinct, valid UTF-8 without a control character and bounded in
// length, no more of them than the bound; and a second copy of the text names nothing new.
// The extensions are those a plain intersection of every flags line's words gives, in the first
// line's order, each printable ASCII; none where a CPU lists none. The first byte picks one size
// of the pieces.

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "oracle.h"
#include "platform/linux/sources/cpu_isa.h"
#include "platform/linux/sources/cpuinfo.h"

namespace {

CpuinfoNames names_in_pieces(std::string_view text, std::size_t piece) {
    return parse_cpuinfo_text(text, CpuinfoPart::Names, piece).names;
}

// Every flags line's value in file order, and whether a CPU (a block with a processor number,
// split as lscpu splits them) lists none.
struct FlagLines {
    std::vector<std::string_view> values;
    bool cpu_without_flags = false;
};

FlagLines flag_lines(std::string_view text) {
    FlagLines out;
    std::int32_t processor = -1;
    bool listed = false;
    const auto close_block = [&] {
        if (processor >= 0 && !listed) out.cpu_without_flags = true;
        processor = -1;
        listed = false;
    };
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t end = std::min(text.find('\n', at), text.size());
        const std::string_view line = text.substr(at, end - at);
        at = end + 1;
        const std::size_t colon = line.find(':');
        const std::string_view key = colon == std::string_view::npos
                                         ? std::string_view()
                                         : oracle::trim(line.substr(0, colon));
        if (oracle::trim(line).empty() || (key == "processor" && processor >= 0)) close_block();
        if (colon == std::string_view::npos) continue;
        const std::string_view value = oracle::trim(line.substr(colon + 1));
        if (key == "processor") processor = oracle::parse_int(value).value_or(-1);
        if (key != "flags" && key != "Features" && key != "features" && key != "ASEs implemented")
            continue;
        listed = true;
        out.values.push_back(value);
    }
    close_block();
    return out;
}

// The words every flags line lists, the slow way: each line's words as a set, the first line's
// kept where every later set has them.
std::vector<std::string> common_flags(const std::vector<std::string_view>& values) {
    std::vector<std::string> first;
    std::vector<std::set<std::string>> later;
    for (std::size_t i = 0; i < values.size(); ++i) {
        std::vector<std::string> words;
        std::string word;
        for (const char c : std::string(values[i]) + " ") {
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
        if (i == 0) {
            first = words;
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

    const CpuinfoNames whole = names_in_pieces(text, text.size());
    std::vector<std::size_t> sizes = oracle::piece_sizes(text);
    sizes.push_back(piece);
    for (const std::size_t size_of_piece : sizes) {
        const CpuinfoNames pieces = names_in_pieces(text, size_of_piece);
        FUZZ_CHECK(pieces.names == whole.names);
        FUZZ_CHECK(pieces.vendor == whole.vendor);
        FUZZ_CHECK(pieces.processors == whole.processors);
        FUZZ_CHECK(pieces.extensions == whole.extensions);
    }

    // The extensions: what every flags line lists, unless a CPU lists none.
    const FlagLines lines = flag_lines(text);
    const std::vector<std::string> common = common_flags(lines.values);
    CpuFlagScan scan;
    for (const std::string_view value : lines.values)
        scan.line(value);
    FUZZ_CHECK(scan.words() == common);
    FUZZ_CHECK(scan.lines.size() <= kCpuFlagLinesKept);
    // Every line fits the reader's cap here (the harness's inputs are short).
    if (text.size() < kCpuinfoMaxLine) {
        FUZZ_CHECK(whole.extensions ==
                   (lines.cpu_without_flags ? std::vector<std::string>() : common));
    }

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
    const CpuinfoNames again = names_in_pieces(twice, twice.size());
    if (whole.names.size() < kMaxCpuNames) FUZZ_CHECK(again.names == whole.names);
    FUZZ_CHECK(again.vendor == whole.vendor);
    FUZZ_CHECK(again.extensions == whole.extensions);
    return 0;
}

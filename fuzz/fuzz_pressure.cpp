// Any bytes as a pressure file: the figures are exactly those a reference finds by another route
// (the text copied line by line, words gathered character by character, an average checked by
// its shape and converted by strtod, a total summed in 128 bits), every average lies in 0 to
// 999.99, and the figures printed back as the kernel prints them parse to themselves.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "oracle.h"
#include "platform/linux/sources/pressure.h"

namespace {

using Figure = std::optional<double>;
using Total = std::optional<std::uint64_t>;

// Digits, then at most a point and one or two digits; 1 to 3 digits before it.
Figure reference_average(const std::string& value) {
    const std::size_t point = value.find('.');
    const std::string whole = value.substr(0, point);
    const std::string part = point == std::string::npos ? "" : value.substr(point + 1);
    if (!oracle::only(whole, oracle::kDecimalDigits) || whole.size() > 3) return std::nullopt;
    if (point != std::string::npos &&
        (!oracle::only(part, oracle::kDecimalDigits) || part.size() > 2)) {
        return std::nullopt;
    }
    return std::strtod(value.c_str(), nullptr);
}

Total reference_total(const std::string& value) {
    // No blanks around it: the word is the number.
    if (!oracle::only(value, oracle::kDecimalDigits)) return std::nullopt;
    return oracle::parse_sysfs_decimal(value);
}

// The words of a line, each a run of anything but a space.
std::vector<std::string> words_of(const std::string& line) {
    std::vector<std::string> words;
    std::string word;
    for (const char c : line + ' ') {
        if (c != ' ') {
            word += c;
        } else if (!word.empty()) {
            words.push_back(word);
            word.clear();
        }
    }
    return words;
}

PressureFigures reference_line(const std::string& rest) {
    std::map<std::string, std::string> first;  // the first value of each name
    for (const std::string& word : words_of(rest)) {
        const std::size_t equals = word.find('=');
        if (equals == std::string::npos) continue;
        first.emplace(word.substr(0, equals), word.substr(equals + 1));
    }
    PressureFigures figures;
    const auto average = [&](const char* name) {
        const auto found = first.find(name);
        return found == first.end() ? Figure() : reference_average(found->second);
    };
    figures.avg10 = average("avg10");
    figures.avg60 = average("avg60");
    figures.avg300 = average("avg300");
    const auto total = first.find("total");
    if (total != first.end()) figures.total_us = reference_total(total->second);
    return figures;
}

PressureStall reference(std::string_view text) {
    std::vector<std::string> lines(1);
    for (const char c : text) {
        if (c == '\n') {
            lines.emplace_back();
        } else {
            lines.back() += c;
        }
    }
    PressureStall stall;
    bool some = false, full = false;
    for (const std::string& line : lines) {
        const bool is_some = line.rfind("some ", 0) == 0;
        const bool is_full = line.rfind("full ", 0) == 0;
        if (is_some && !some) stall.some = reference_line(line.substr(5));
        if (is_full && !full) stall.full = reference_line(line.substr(5));
        some = some || is_some;
        full = full || is_full;
    }
    return stall;
}

bool same(const PressureFigures& a, const PressureFigures& b) {
    return a.avg10 == b.avg10 && a.avg60 == b.avg60 && a.avg300 == b.avg300 &&
           a.total_us == b.total_us;
}

bool in_range(const Figure& average) {
    return !average || (*average >= 0 && *average <= 999.99);
}

// The figures as the kernel prints them, those that are there.
std::string printed(const char* kind, const PressureFigures& f) {
    std::string line = kind;
    char field[64];
    for (const auto& [name, value] : {std::pair{"avg10", f.avg10}, std::pair{"avg60", f.avg60},
                                      std::pair{"avg300", f.avg300}}) {
        if (!value) continue;
        std::snprintf(field, sizeof field, " %s=%.2f", name, *value);
        line += field;
    }
    if (f.total_us) line += " total=" + std::to_string(*f.total_us);
    return line + "\n";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const PressureStall stall = parse_pressure(text);
    const PressureStall expected = reference(text);
    FUZZ_CHECK(same(stall.some, expected.some));
    FUZZ_CHECK(same(stall.full, expected.full));
    for (const PressureFigures* f : {&stall.some, &stall.full}) {
        FUZZ_CHECK(in_range(f->avg10) && in_range(f->avg60) && in_range(f->avg300));
    }

    const PressureStall again =
        parse_pressure(printed("some", stall.some) + printed("full", stall.full));
    FUZZ_CHECK(same(again.some, stall.some));
    FUZZ_CHECK(same(again.full, stall.full));
    return 0;
}

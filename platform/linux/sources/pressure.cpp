#include "platform/linux/sources/pressure.h"

#include "platform/linux/seam/text.h"
#include "platform/linux/seam/text_file.h"

namespace {

// "0.12", "100.00": at most 3 whole digits and 2 decimals, as the kernel prints a percentage.
std::optional<double> percent(std::string_view text) noexcept {
    const std::size_t dot = text.find('.');
    const std::string_view whole = text.substr(0, dot);
    const std::string_view part = dot == std::string_view::npos ? "" : text.substr(dot + 1);
    if (whole.empty() || whole.size() > 3 || part.size() > 2) return std::nullopt;
    if (dot != std::string_view::npos && part.empty()) return std::nullopt;
    // Whole hundredths, divided once: summing tenths and hundredths in binary gives a double
    // other than the text's own (0.12000000000000001), which then never equals the file's.
    int hundredths = 0;
    for (const char c : whole) {
        if (c < '0' || c > '9') return std::nullopt;
        hundredths = hundredths * 10 + (c - '0');
    }
    for (std::size_t i = 0; i < 2; ++i) {
        const char c = i < part.size() ? part[i] : '0';
        if (c < '0' || c > '9') return std::nullopt;
        hundredths = hundredths * 10 + (c - '0');
    }
    return hundredths / 100.0;
}

void take_line(std::string_view line, PressureFigures& figures) {
    // The words after the line's kind, each NAME=VALUE; the first of a name counts.
    bool avg10 = false, avg60 = false, avg300 = false, total = false;
    while (!line.empty()) {
        const std::size_t space = line.find(' ');
        const std::string_view word = line.substr(0, space);
        line.remove_prefix(space == std::string_view::npos ? line.size() : space + 1);
        const std::size_t equals = word.find('=');
        if (equals == std::string_view::npos) continue;
        const std::string_view name = word.substr(0, equals);
        const std::string_view value = word.substr(equals + 1);
        if (name == "avg10" && !avg10) {
            avg10 = true;
            figures.avg10 = percent(value);
        } else if (name == "avg60" && !avg60) {
            avg60 = true;
            figures.avg60 = percent(value);
        } else if (name == "avg300" && !avg300) {
            avg300 = true;
            figures.avg300 = percent(value);
        } else if (name == "total" && !total) {
            total = true;
            figures.total_us = value.empty() || trim(value).size() != value.size()
                                   ? std::nullopt
                                   : parse_sysfs_decimal(value);
        }
    }
}

}  // namespace

PressureStall parse_pressure(std::string_view text) noexcept {
    PressureStall stall;
    bool some = false;
    bool full = false;
    while (!text.empty()) {
        const std::size_t eol = text.find('\n');
        const std::string_view line = text.substr(0, eol);
        text.remove_prefix(eol == std::string_view::npos ? text.size() : eol + 1);
        if (line.substr(0, 5) == "some " && !some) {
            some = true;
            take_line(line.substr(5), stall.some);
        } else if (line.substr(0, 5) == "full " && !full) {
            full = true;
            take_line(line.substr(5), stall.full);
        }
    }
    return stall;
}

std::optional<PressureScope> read_pressure(const MachineRoot& root, const std::string& prefix,
                                           std::string_view suffix) {
    PressureScope scope;
    std::optional<PressureStall>* const files[] = {&scope.cpu, &scope.memory, &scope.io};
    const char* const names[] = {"cpu", "memory", "io"};
    for (std::size_t i = 0; i < 3; ++i) {
        const auto text = read_text_file(root, prefix + names[i] + std::string(suffix));
        // psi=0 leaves the files there but refuses to read them: as absent.
        if (!text || text->empty()) {
            if (i == 0) return std::nullopt;  // no PSI here: the other two are not there either
            continue;
        }
        *files[i] = parse_pressure(*text);
    }
    return scope;
}

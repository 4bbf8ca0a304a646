#include "platform/linux/sources/cpuinfo.h"

#include <algorithm>
#include <cstring>
#include <istream>
#include <memory>
#include <utility>

#include "platform/linux/seam/file_read.h"
#include "platform/linux/seam/line_reader.h"
#include "platform/linux/seam/text.h"
#include "platform/linux/sources/arm_parts.h"

namespace {

using Partial = CpuinfoPartialLine;

constexpr std::size_t kChunk = std::size_t{64} * 1024;
// Below this many pairs duplicates are left for the final count to drop.
constexpr std::size_t kCompactFrom = 64;
constexpr std::int64_t kPastInt32 = std::int64_t{1} << 31;
// More CPUs than any kernel supports: a text with more blocks than this is not a machine's,
// and its places stop being kept rather than growing without end.
constexpr std::size_t kMaxPlaces = std::size_t{1} << 20;

bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// Where a processor block ends: the pass splits its blocks two ways, and this is the one place
// they differ. The counts and places keep the classification's rule: only an empty line ends a
// block, so a line of blanks or a lone carriage return ends none (a text with CR LF line ends is
// one block), and ids never carry over an empty line. The names follow lscpu, which also ends a
// block at a line holding only blanks, and at a "processor" line in a block that already had
// one (texts without empty lines between blocks still name every core).
bool block_ends_for_counts(std::string_view line) {
    return line.empty();
}
bool block_ends_for_names(std::string_view line, std::string_view key, bool block_has_processor) {
    return trim(line).empty() || (key == "processor" && block_has_processor);
}

void add_pair(CpuinfoScan& scan) {
    auto& pairs = scan.pairs;
    const std::pair<std::int32_t, std::int32_t> pair(scan.physical_id, scan.core_id);
    if (!pairs.empty() && pairs.back() == pair) return;
    // Drop duplicates before the array would grow, so it grows only with distinct pairs.
    if (pairs.size() == pairs.capacity() && pairs.size() >= kCompactFrom) {
        std::sort(pairs.begin(), pairs.end());
        pairs.erase(std::unique(pairs.begin(), pairs.end()), pairs.end());
    }
    pairs.push_back(pair);
}

void end_block(CpuinfoScan& scan) {
    if (scan.physical_id >= 0 && scan.core_id >= 0) {
        add_pair(scan);
        if (scan.keep_places && scan.processor >= 0 && scan.places.size() < kMaxPlaces) {
            scan.places.push_back(CpuPlace{scan.processor, scan.physical_id, scan.core_id});
        }
    }
    scan.physical_id = -1;
    scan.core_id = -1;
    scan.processor = -1;
}

enum class Key { Processor, PhysicalId, CoreId, Other };

Key classify_key(std::string_view key) {
    if (key == "processor") return Key::Processor;
    if (key == "physical id") return Key::PhysicalId;
    if (key == "core id") return Key::CoreId;
    return Key::Other;
}

void take_id(std::string_view value, std::int32_t& id) {
    if (const auto parsed = parse_int(trim(value))) id = *parsed;
}

// A line that arrived whole.
void whole_line(CpuinfoScan& scan, std::string_view line) {
    if (block_ends_for_counts(line)) {
        end_block(scan);
        return;
    }
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return;
    switch (classify_key(trim(line.substr(0, colon)))) {
        case Key::Processor:
            ++scan.processors;
            if (scan.keep_places) take_id(line.substr(colon + 1), scan.processor);
            break;
        case Key::PhysicalId:
            take_id(line.substr(colon + 1), scan.physical_id);
            break;
        case Key::CoreId:
            take_id(line.substr(colon + 1), scan.core_id);
            break;
        case Key::Other:
            break;
    }
}

// The same rules for a line that comes in pieces: key and value are taken byte by byte into
// fixed state, so a line of any length costs no memory. Such a line has at least one byte, so
// it never ends a block.
void key_byte(Partial& line, char c) {
    const bool blank = is_blank(c);
    if (!line.key_started) {
        if (blank) return;
        line.key_started = true;
    }
    if (line.key_too_long) return;
    if (line.key_length < kCpuinfoKeyMax) {
        line.key[line.key_length] = c;
    } else if (!blank) {
        line.key_too_long = true;  // more than any key that matches
        return;
    }
    ++line.key_length;
    if (!blank) line.key_content = line.key_length;
}

void number_byte(Partial& line, char c) {
    using Number = Partial::Number;
    const bool blank = is_blank(c);
    const bool digit = c >= '0' && c <= '9';
    switch (line.number) {
        case Number::Lead:
            if (blank) return;
            if (c == '-') {
                line.negative = true;
                line.number = Number::Sign;
                return;
            }
            break;
        case Number::Sign:
            break;
        case Number::Digits:
            if (blank) {
                line.number = Number::Trail;
                return;
            }
            break;
        case Number::Trail:
            if (!blank) line.number = Number::Bad;
            return;
        case Number::Bad:
            return;
    }
    if (!digit) {
        line.number = Number::Bad;
        return;
    }
    line.number = Number::Digits;
    line.magnitude = std::min(line.magnitude * 10 + (c - '0'), kPastInt32 + 1);
}

void start_value(CpuinfoScan& scan) {
    Partial& line = scan.partial;
    const std::string_view key(line.key, line.key_too_long ? 0 : line.key_content);
    switch (line.key_too_long ? Key::Other : classify_key(key)) {
        case Key::Processor:
            ++scan.processors;
            line.id = Partial::Id::Processor;
            line.part = scan.keep_places ? Partial::Part::Value : Partial::Part::Skip;
            break;
        case Key::PhysicalId:
            line.id = Partial::Id::Physical;
            line.part = Partial::Part::Value;
            break;
        case Key::CoreId:
            line.id = Partial::Id::Core;
            line.part = Partial::Part::Value;
            break;
        case Key::Other:
            line.part = Partial::Part::Skip;
            break;
    }
}

void continue_line(CpuinfoScan& scan, std::string_view piece) {
    Partial& line = scan.partial;
    if (line.part == Partial::Part::None) line.part = Partial::Part::Key;
    std::size_t i = 0;
    if (line.part == Partial::Part::Key) {
        for (; i < piece.size() && line.part == Partial::Part::Key; ++i) {
            if (piece[i] == ':') {
                start_value(scan);
            } else {
                key_byte(line, piece[i]);
            }
        }
    }
    if (line.part == Partial::Part::Value) {
        for (; i < piece.size(); ++i)
            number_byte(line, piece[i]);
    }
}

void end_partial_line(CpuinfoScan& scan) {
    Partial& line = scan.partial;
    using Number = Partial::Number;
    if (line.part == Partial::Part::Value &&
        (line.number == Number::Digits || line.number == Number::Trail)) {
        const std::int64_t limit = line.negative ? kPastInt32 : kPastInt32 - 1;
        if (line.magnitude <= limit) {
            const auto value =
                static_cast<std::int32_t>(line.negative ? -line.magnitude : line.magnitude);
            switch (line.id) {
                case Partial::Id::Physical:
                    scan.physical_id = value;
                    break;
                case Partial::Id::Core:
                    scan.core_id = value;
                    break;
                case Partial::Id::Processor:
                    scan.processor = value;
                    break;
            }
        }
    }
    line = Partial{};
}

}  // namespace

void feed_cpuinfo(CpuinfoScan& scan, std::string_view piece) {
    const char* p = piece.data();
    const char* const end = p + piece.size();
    if (p == end) return;
    if (scan.partial.part != Partial::Part::None) {
        const auto* eol = static_cast<const char*>(std::memchr(p, '\n', end - p));
        continue_line(scan, std::string_view(p, (eol ? eol : end) - p));
        if (eol == nullptr) return;
        end_partial_line(scan);
        p = eol + 1;
    }
    while (p < end) {
        const auto* eol = static_cast<const char*>(std::memchr(p, '\n', end - p));
        if (eol == nullptr) {
            // Carried over to the next piece as state, not as bytes.
            continue_line(scan, std::string_view(p, end - p));
            return;
        }
        whole_line(scan, std::string_view(p, eol - p));
        p = eol + 1;
    }
}

CpuCounts finish_cpuinfo(CpuinfoScan& scan, unsigned fallback_threads) {
    // A last line without a line feed still counts.
    if (scan.partial.part != Partial::Part::None) end_partial_line(scan);
    end_block(scan);

    auto& pairs = scan.pairs;
    std::sort(pairs.begin(), pairs.end());
    const auto distinct = std::unique(pairs.begin(), pairs.end()) - pairs.begin();

    CpuCounts counts;
    counts.logical_threads =
        scan.processors != 0 ? scan.processors : static_cast<std::int32_t>(fallback_threads);
    counts.physical_cores = static_cast<std::int32_t>(distinct);
    return counts;
}

CpuCounts parse_cpuinfo(std::string_view text, unsigned fallback_threads) {
    CpuinfoScan scan;
    feed_cpuinfo(scan, text);
    return finish_cpuinfo(scan, fallback_threads);
}

CpuCounts read_cpuinfo(std::istream& in, unsigned fallback_threads) {
    CpuinfoScan scan;
    const std::unique_ptr<char[]> buffer(new char[kChunk]);
    while (in) {
        in.read(buffer.get(), kChunk);
        feed_cpuinfo(scan, std::string_view(buffer.get(), static_cast<std::size_t>(in.gcount())));
    }
    return finish_cpuinfo(scan, fallback_threads);
}

CpuCounts read_cpuinfo_file(const char* path, unsigned fallback_threads) {
    CpuCounts counts = read_cpuinfo_pass(path, {}).counts;
    if (counts.logical_threads == 0)
        counts.logical_threads = static_cast<std::int32_t>(fallback_threads);
    return counts;
}

std::vector<CpuPlace> parse_cpuinfo_places(std::string_view text) {
    CpuinfoScan scan;
    scan.keep_places = true;
    feed_cpuinfo(scan, text);
    finish_cpuinfo(scan, 0);
    return std::move(scan.places);
}

void CpuNameScan::end_block() {
    if (!any_block) return;
    any_block = false;
    if (block.processor >= 0) processors.push_back(block.processor);
    std::string name;
    std::string block_vendor = block.vendor_id;
    if (block.implementer && block.part) {
        // lscpu names ARM cores by their part, whatever the model name line says.
        const auto implementer = static_cast<std::uint32_t>(*block.implementer);
        name = std::string(arm_part_name(implementer, static_cast<std::uint32_t>(*block.part)));
        block_vendor = std::string(arm_implementer_name(implementer));
    } else if (!block.model_name.empty()) {
        name = block.model_name;
    } else if (!block.power_cpu.empty()) {
        name = block.power_cpu;
    } else if (!block.uarch.empty()) {
        name = block.uarch;
    } else {
        block = CpuNameBlock{};
        return;
    }
    if (names.size() < kMaxCpuNames && std::find(names.begin(), names.end(), name) == names.end()) {
        names.push_back(std::move(name));
    }
    if (vendor.empty()) vendor = block_vendor;
    block = CpuNameBlock{};
}

void CpuNameScan::line(std::string_view text) {
    const std::size_t colon = text.find(':');
    const std::string_view key =
        colon == std::string_view::npos ? std::string_view() : trim(text.substr(0, colon));
    if (block_ends_for_names(text, key, block.processor >= 0)) end_block();
    if (colon == std::string_view::npos) return;
    const std::string_view value = trim(text.substr(colon + 1));
    any_block = true;
    if (key == "processor") {
        block.processor = parse_int(value).value_or(-1);
    } else if (key == "model name") {
        block.model_name = clean_text(value, kMaxNameBytes);
    } else if (key == "cpu") {
        block.power_cpu = clean_text(value, kMaxNameBytes);
    } else if (key == "uarch") {
        block.uarch = clean_text(value, kMaxNameBytes);
    } else if (key == "vendor_id") {
        block.vendor_id = clean_text(value, kMaxNameBytes);
    } else if (key == "CPU implementer") {
        block.implementer = parse_sysfs_hex(value);
    } else if (key == "CPU part") {
        block.part = parse_sysfs_hex(value);
    } else if (is_cpu_flags_key(key)) {
        flags.line(value);
    }
}

CpuinfoReading read_cpuinfo_pass(const char* path, CpuinfoAsk ask) {
    CpuinfoReading reading;
    CpuinfoScan scan;
    scan.keep_places = ask.has(CpuinfoPart::Places);
    // Uninitialised on purpose: read() overwrites it. procfs makes the text anew on every read
    // call, at a cost that grows with the CPUs, so ask for large chunks.
    const std::unique_ptr<char[]> buffer(new char[kChunk]);
    if (ask.has(CpuinfoPart::Names)) {
        CpuNameScan& names = reading.names;
        LineSplitter lines(kCpuinfoMaxLine);
        auto on_line = [&names](std::string_view line) { names.line(line); };
        read_file_chunks(path, buffer.get(), kChunk, [&](std::string_view piece) {
            feed_cpuinfo(scan, piece);
            lines.feed(piece, on_line);
            return true;
        });
        lines.finish(on_line);
        names.end_block();
    } else {
        read_file_chunks(path, buffer.get(), kChunk, [&](std::string_view piece) {
            feed_cpuinfo(scan, piece);
            return true;
        });
    }
    reading.counts = finish_cpuinfo(scan, 0);
    reading.places = std::move(scan.places);
    return reading;
}

#include "platform/linux/sources/cpuinfo.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <utility>

#include "platform/linux/seam/file_read.h"
#include "platform/linux/seam/text.h"
#include "platform/linux/sources/arm_parts.h"
#include "platform/linux/sources/cpu_isa.h"

namespace {

constexpr std::size_t kChunk = std::size_t{64} * 1024;
// Below this many pairs duplicates are left for the final count to drop.
constexpr std::size_t kCompactFrom = 64;
constexpr std::int64_t kPastInt32 = std::int64_t{1} << 31;
// More CPUs than any kernel supports: a text with more blocks than this is not a machine's,
// and its places stop being kept rather than growing without end.
constexpr std::size_t kMaxPlaces = std::size_t{1} << 20;
// Keys no longer than this can matter to a line that comes in pieces; "physical id" is the
// longest.
constexpr std::size_t kKeyMax = 11;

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

enum class Key : std::uint8_t { Processor, PhysicalId, CoreId, Other };

Key classify_key(std::string_view key) {
    if (key == "processor") return Key::Processor;
    if (key == "physical id") return Key::PhysicalId;
    if (key == "core id") return Key::CoreId;
    return Key::Other;
}

// The part of a line that arrived without its line feed. The counts take it byte by byte into
// fixed state, so a line of any length costs them no memory.
struct PartialLine {
    enum class Part : std::uint8_t { None, Key, Value, Skip };
    Part part = Part::None;
    // The key from its first non-blank byte, as far as it can still matter.
    char key[kKeyMax] = {};
    std::size_t key_length = 0;   // bytes after the first non-blank one, stored or not
    std::size_t key_content = 0;  // up to and including the last non-blank byte
    bool key_started = false;
    bool key_too_long = false;
    // The value of an id line: blanks, an optional '-', digits, blanks.
    enum class Number : std::uint8_t { Lead, Sign, Digits, Trail, Bad };
    Number number = Number::Lead;
    bool negative = false;
    std::int64_t magnitude = 0;  // saturates just past the 32-bit range
    enum class Id : std::uint8_t { Physical, Core, Processor };
    Id id = Id::Physical;
};

struct NameBlock {
    std::int32_t processor = -1;
    std::string model_name;  // x86 "model name", and 32-bit ARM's
    std::string power_cpu;   // POWER "cpu"
    std::string uarch;       // RISC-V "uarch"
    std::string vendor_id;   // x86 "vendor_id"
    std::optional<std::uint64_t> implementer;
    std::optional<std::uint64_t> part;
    bool any = false;  // a line with a colon since the block began
    bool flags_listed = false;
};

struct NameScan {
    CpuinfoNames out;
    CpuFlagScan flags;
    NameBlock block;
    // A line that comes in pieces, while it fits kCpuinfoMaxLine.
    std::string carry;
    bool carry_too_long = false;
    // A CPU's block without a flags line it could read: what the others list says nothing of
    // that CPU, so no extension stands for every CPU.
    bool cpu_flags_unknown = false;
};

struct Pass {
    CpuinfoAsk ask;
    std::int32_t processors = 0;
    std::int32_t physical_id = -1;
    std::int32_t core_id = -1;
    std::int32_t processor = -1;
    std::vector<std::pair<std::int32_t, std::int32_t>> pairs;
    std::vector<CpuPlace> places;
    PartialLine partial;
    NameScan names;
};

void add_pair(Pass& pass) {
    auto& pairs = pass.pairs;
    const std::pair<std::int32_t, std::int32_t> pair(pass.physical_id, pass.core_id);
    if (!pairs.empty() && pairs.back() == pair) return;
    // Drop duplicates before the array would grow, so it grows only with distinct pairs.
    if (pairs.size() == pairs.capacity() && pairs.size() >= kCompactFrom) {
        std::sort(pairs.begin(), pairs.end());
        pairs.erase(std::unique(pairs.begin(), pairs.end()), pairs.end());
    }
    pairs.push_back(pair);
}

void end_count_block(Pass& pass) {
    if (pass.physical_id >= 0 && pass.core_id >= 0) {
        add_pair(pass);
        if (pass.ask.has(CpuinfoPart::Places) && pass.processor >= 0 &&
            pass.places.size() < kMaxPlaces) {
            pass.places.push_back(CpuPlace{pass.processor, pass.physical_id, pass.core_id});
        }
    }
    pass.physical_id = -1;
    pass.core_id = -1;
    pass.processor = -1;
}

void take_id(std::string_view value, std::int32_t& id) {
    if (const auto parsed = parse_int(trim(value))) id = *parsed;
}

void end_name_block(NameScan& scan) {
    NameBlock block = std::exchange(scan.block, NameBlock{});
    if (!block.any) return;
    if (block.processor >= 0) {
        scan.out.processors.push_back(block.processor);
        if (!block.flags_listed) scan.cpu_flags_unknown = true;
    }
    std::string name;
    std::string vendor = std::move(block.vendor_id);
    if (block.implementer && block.part) {
        // lscpu names ARM cores by their part, whatever the model name line says.
        const auto implementer = static_cast<std::uint32_t>(*block.implementer);
        name = std::string(arm_part_name(implementer, static_cast<std::uint32_t>(*block.part)));
        vendor = std::string(arm_implementer_name(implementer));
    } else if (!block.model_name.empty()) {
        name = std::move(block.model_name);
    } else if (!block.power_cpu.empty()) {
        name = std::move(block.power_cpu);
    } else if (!block.uarch.empty()) {
        name = std::move(block.uarch);
    } else {
        return;
    }
    std::vector<std::string>& names = scan.out.names;
    if (names.size() < kMaxCpuNames && std::find(names.begin(), names.end(), name) == names.end()) {
        names.push_back(std::move(name));
    }
    if (scan.out.vendor.empty()) scan.out.vendor = std::move(vendor);
}

// A line of at most kCpuinfoMaxLine, its key already split off (empty without a colon).
void name_line(NameScan& scan, std::string_view line, std::size_t colon, std::string_view key) {
    if (block_ends_for_names(line, key, scan.block.processor >= 0)) end_name_block(scan);
    if (colon == std::string_view::npos) return;
    const std::string_view value = trim(line.substr(colon + 1));
    NameBlock& block = scan.block;
    block.any = true;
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
        block.flags_listed = true;
        scan.flags.line(value);
    }
}

// A line that arrived whole: one split into key and value serves the counts and the names.
// The names are a parameter of the template so that the classification's pass, which asks only
// the counts, tests for them in no line.
template <bool kNames>
void whole_line(Pass& pass, std::string_view line) {
    const std::size_t colon = line.find(':');
    const std::string_view key =
        colon == std::string_view::npos ? std::string_view() : trim(line.substr(0, colon));
    if (block_ends_for_counts(line)) {
        end_count_block(pass);
    } else if (colon != std::string_view::npos) {
        switch (classify_key(key)) {
            case Key::Processor:
                ++pass.processors;
                if (pass.ask.has(CpuinfoPart::Places))
                    take_id(line.substr(colon + 1), pass.processor);
                break;
            case Key::PhysicalId:
                take_id(line.substr(colon + 1), pass.physical_id);
                break;
            case Key::CoreId:
                take_id(line.substr(colon + 1), pass.core_id);
                break;
            case Key::Other:
                break;
        }
    }
    if constexpr (kNames) {
        if (line.size() <= kCpuinfoMaxLine) name_line(pass.names, line, colon, key);
    }
}

// The lines of [p, end) that end in it; returns where the last, unended one starts.
template <bool kNames>
const char* whole_lines(Pass& pass, const char* p, const char* const end) {
    while (p < end) {
        const auto* eol = static_cast<const char*>(std::memchr(p, '\n', end - p));
        if (eol == nullptr) return p;
        whole_line<kNames>(pass, std::string_view(p, eol - p));
        p = eol + 1;
    }
    return p;
}

// The counts' rules for a line in pieces, byte by byte.
void key_byte(PartialLine& line, char c) {
    const bool blank = is_blank(c);
    if (!line.key_started) {
        if (blank) return;
        line.key_started = true;
    }
    if (line.key_too_long) return;
    if (line.key_length < kKeyMax) {
        line.key[line.key_length] = c;
    } else if (!blank) {
        line.key_too_long = true;  // more than any key that matters
        return;
    }
    ++line.key_length;
    if (!blank) line.key_content = line.key_length;
}

void number_byte(PartialLine& line, char c) {
    using Number = PartialLine::Number;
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

void start_value(Pass& pass) {
    PartialLine& line = pass.partial;
    const std::string_view key(line.key, line.key_too_long ? 0 : line.key_content);
    switch (line.key_too_long ? Key::Other : classify_key(key)) {
        case Key::Processor:
            ++pass.processors;
            line.id = PartialLine::Id::Processor;
            line.part = pass.ask.has(CpuinfoPart::Places) ? PartialLine::Part::Value
                                                          : PartialLine::Part::Skip;
            break;
        case Key::PhysicalId:
            line.id = PartialLine::Id::Physical;
            line.part = PartialLine::Part::Value;
            break;
        case Key::CoreId:
            line.id = PartialLine::Id::Core;
            line.part = PartialLine::Part::Value;
            break;
        case Key::Other:
            line.part = PartialLine::Part::Skip;
            break;
    }
}

void count_piece(Pass& pass, std::string_view piece) {
    PartialLine& line = pass.partial;
    if (line.part == PartialLine::Part::None) line.part = PartialLine::Part::Key;
    std::size_t i = 0;
    if (line.part == PartialLine::Part::Key) {
        for (; i < piece.size() && line.part == PartialLine::Part::Key; ++i) {
            if (piece[i] == ':') {
                start_value(pass);
            } else {
                key_byte(line, piece[i]);
            }
        }
    }
    if (line.part == PartialLine::Part::Value) {
        for (; i < piece.size(); ++i)
            number_byte(line, piece[i]);
    }
}

void end_counted_line(Pass& pass) {
    PartialLine& line = pass.partial;
    using Number = PartialLine::Number;
    if (line.part == PartialLine::Part::Value &&
        (line.number == Number::Digits || line.number == Number::Trail)) {
        const std::int64_t limit = line.negative ? kPastInt32 : kPastInt32 - 1;
        if (line.magnitude <= limit) {
            const auto value =
                static_cast<std::int32_t>(line.negative ? -line.magnitude : line.magnitude);
            switch (line.id) {
                case PartialLine::Id::Physical:
                    pass.physical_id = value;
                    break;
                case PartialLine::Id::Core:
                    pass.core_id = value;
                    break;
                case PartialLine::Id::Processor:
                    pass.processor = value;
                    break;
            }
        }
    }
    line = PartialLine{};
}

// A piece of a line that comes in pieces. Such a line has at least one byte, so it never ends a
// block for the counts.
void line_piece(Pass& pass, std::string_view piece) {
    count_piece(pass, piece);
    if (!pass.ask.has(CpuinfoPart::Names)) return;
    NameScan& names = pass.names;
    if (names.carry_too_long) return;
    if (names.carry.size() + piece.size() <= kCpuinfoMaxLine) {
        names.carry.append(piece);
    } else {
        names.carry_too_long = true;
        names.carry.clear();
    }
}

void end_line_in_pieces(Pass& pass) {
    if (pass.ask.has(CpuinfoPart::Names)) {
        NameScan& names = pass.names;
        if (!names.carry_too_long) {
            const std::string_view line = names.carry;
            const std::size_t colon = line.find(':');
            name_line(
                names, line, colon,
                colon == std::string_view::npos ? std::string_view() : trim(line.substr(0, colon)));
        }
        names.carry.clear();
        names.carry_too_long = false;
    }
    end_counted_line(pass);
}

void feed(Pass& pass, std::string_view piece) {
    const char* p = piece.data();
    const char* const end = p + piece.size();
    if (p == end) return;
    if (pass.partial.part != PartialLine::Part::None) {
        const auto* eol = static_cast<const char*>(std::memchr(p, '\n', end - p));
        line_piece(pass, std::string_view(p, (eol ? eol : end) - p));
        if (eol == nullptr) return;
        end_line_in_pieces(pass);
        p = eol + 1;
    }
    p = pass.ask.has(CpuinfoPart::Names) ? whole_lines<true>(pass, p, end)
                                         : whole_lines<false>(pass, p, end);
    if (p < end) line_piece(pass, std::string_view(p, end - p));
}

CpuinfoReading finish(Pass& pass) {
    // A last line without a line feed still counts.
    if (pass.partial.part != PartialLine::Part::None) end_line_in_pieces(pass);
    end_count_block(pass);

    CpuinfoReading reading;
    auto& pairs = pass.pairs;
    std::sort(pairs.begin(), pairs.end());
    const auto distinct = std::unique(pairs.begin(), pairs.end()) - pairs.begin();
    reading.counts.logical_threads = pass.processors;
    reading.counts.physical_cores = static_cast<std::int32_t>(distinct);
    reading.places = std::move(pass.places);

    if (pass.ask.has(CpuinfoPart::Names)) {
        NameScan& names = pass.names;
        end_name_block(names);
        reading.names = std::move(names.out);
        if (!names.cpu_flags_unknown) reading.names.extensions = names.flags.words();
    }
    return reading;
}

}  // namespace

CpuinfoReading read_cpuinfo_pass(const MachineRoot& root, CpuinfoAsk ask,
                                 std::string_view absolute) {
    Pass pass;
    pass.ask = ask;
    // Uninitialised on purpose: read() overwrites it. procfs makes the text anew on every read
    // call, at a cost that grows with the CPUs, so ask for large chunks.
    const std::unique_ptr<char[]> buffer(new char[kChunk]);
    read_file_chunks(root, absolute, buffer.get(), kChunk, [&pass](std::string_view piece) {
        feed(pass, piece);
        return true;
    });
    return finish(pass);
}

CpuinfoReading parse_cpuinfo_text(std::string_view text, CpuinfoAsk ask, std::size_t piece) {
    Pass pass;
    pass.ask = ask;
    piece = std::max<std::size_t>(piece, 1);
    while (!text.empty()) {
        const std::size_t size = std::min(piece, text.size());
        feed(pass, text.substr(0, size));
        text.remove_prefix(size);
    }
    return finish(pass);
}

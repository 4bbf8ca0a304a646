#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <string_view>
#include <utility>
#include <vector>

struct CpuCounts {
    std::int32_t physical_cores = 0;
    std::int32_t logical_threads = 0;
};

// Keys and ids no longer than this can match; "physical id" is the longest key.
constexpr std::size_t kCpuinfoKeyMax = 11;

// The part of a line that arrived without its line feed, when a text comes in pieces.
struct CpuinfoPartialLine {
    enum class Part : std::uint8_t { None, Key, Value, Skip };
    Part part = Part::None;
    // The key from its first non-blank byte, as far as it can still match.
    char key[kCpuinfoKeyMax] = {};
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

// Where one logical CPU sits: its "processor" number and its (physical id, core id) pair.
struct CpuPlace {
    std::int32_t processor = -1;
    std::int32_t physical_id = -1;
    std::int32_t core_id = -1;
};

// One pass over a cpuinfo text fed in pieces of any size. Memory does not depend on the text's
// size: only the core pairs grow, and only with distinct pairs.
struct CpuinfoScan {
    std::int32_t processors = 0;
    std::int32_t physical_id = -1;
    std::int32_t core_id = -1;
    CpuinfoPartialLine partial;
    std::vector<std::pair<std::int32_t, std::int32_t>> pairs;
    // Also note every block's place (below), for a later stage that needs to know which
    // processor sits where without reading the text again.
    bool keep_places = false;
    std::int32_t processor = -1;
    std::vector<CpuPlace> places;
};

void feed_cpuinfo(CpuinfoScan& scan, std::string_view piece);

// Ends the last line and block. `fallback_threads` stands in for the logical count when no
// processor line was seen.
CpuCounts finish_cpuinfo(CpuinfoScan& scan, unsigned fallback_threads);

// Counts "processor" lines and distinct (physical id, core id) pairs of a whole text.
CpuCounts parse_cpuinfo(std::string_view text, unsigned fallback_threads);

// Streams through a fixed buffer.
CpuCounts read_cpuinfo(std::istream& in, unsigned fallback_threads);

// Feeds the file at `path` through a fixed buffer; a file that cannot be opened or is not a
// regular file feeds nothing. Each piece also goes to `also` when given, for a stage that reads
// the same text another way. Throws as read_text_file on exhaustion (sysfs.h).
void feed_cpuinfo_file(CpuinfoScan& scan, const char* path,
                       const std::function<void(std::string_view)>& also = {});

// The counts of the file at `path`, read as above.
CpuCounts read_cpuinfo_file(const char* path, unsigned fallback_threads);

// Every block of a cpuinfo text that gives a processor number and both ids (all non-negative),
// in file order. Blocks end at empty lines, as for the counts above.
std::vector<CpuPlace> parse_cpuinfo_places(std::string_view text);

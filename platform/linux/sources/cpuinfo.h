#pragma once

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/linux/seam/flags.h"
#include "platform/linux/sources/cpu_isa.h"

// /proc/cpuinfo, read in one pass that serves every stage: the counts of the classification,
// the places of the usable view and the names of the inventory. Its blocks are split two ways,
// written side by side in cpuinfo.cpp (block_ends_for_counts, block_ends_for_names).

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

// The counts of the file at `path`, read by the one pass below.
CpuCounts read_cpuinfo_file(const char* path, unsigned fallback_threads);

// Every block of a cpuinfo text that gives a processor number and both ids (all non-negative),
// in file order. Blocks end at empty lines, as for the counts above.
std::vector<CpuPlace> parse_cpuinfo_places(std::string_view text);

// A flags line of a current x86 CPU is near 2 KiB; a longer line is dropped whole by the names
// and the extensions (which then take the other CPUs' lines).
constexpr std::size_t kCpuinfoMaxLine = std::size_t{64} * 1024;

// What one processor block of cpuinfo says about its core.
struct CpuNameBlock {
    std::int32_t processor = -1;
    std::string model_name;  // x86 "model name", and 32-bit ARM's
    std::string power_cpu;   // POWER "cpu"
    std::string uarch;       // RISC-V "uarch"
    std::string vendor_id;   // x86 "vendor_id"
    std::optional<std::uint64_t> implementer;
    std::optional<std::uint64_t> part;
};

// No machine has more kinds of core than this (a hybrid has two or three). A text that names
// more is not a machine's: past this many distinct names, further ones are left out, so that
// each block costs the same whatever came before it.
constexpr std::size_t kMaxCpuNames = 64;

// cpuinfo's names of the kinds of core and the extensions every CPU lists, fed one whole line at
// a time (lines up to kCpuinfoMaxLine), its blocks split as lscpu splits them.
struct CpuNameScan {
    std::vector<std::int32_t>
        processors;                  // the blocks' processor numbers that parse, in file order
    std::vector<std::string> names;  // distinct, in order of first appearance; kMaxCpuNames at most
    std::string vendor;
    CpuFlagScan flags;  // the extensions every CPU lists
    CpuNameBlock block;
    bool any_block = false;

    void line(std::string_view text);
    void end_block();
};

// What the pass keeps beside the counts, which it always keeps.
enum class CpuinfoPart : unsigned {
    Places,  // each block's processor number and (physical id, core id)
    Names,   // the kinds of core, the vendor and the extensions
};
template <>
struct FlagEnum<CpuinfoPart> : std::true_type {};
using CpuinfoAsk = Flags<CpuinfoPart>;

struct CpuinfoReading {
    // A logical thread count of 0: no processor line; the caller's fallback decides.
    CpuCounts counts;
    std::vector<CpuPlace> places;  // when asked
    CpuNameScan names;             // when asked: fed the whole text, its last block ended
};

// The one pass over the cpuinfo file at `path`, through a fixed buffer: the counts always, and
// what `ask` adds from the same bytes. The counts cost memory that does not grow with the length
// of a line; the names keep at most one line of kCpuinfoMaxLine. A file that cannot be opened or
// is not a regular file reads as empty. Throws as read_text_file on exhaustion (sysfs.h).
CpuinfoReading read_cpuinfo_pass(const char* path, CpuinfoAsk ask);

#pragma once

#include <cstdint>
#include <iosfwd>
#include <string_view>
#include <vector>

struct CpuCounts {
    std::int32_t physical_cores = 0;
    std::int32_t logical_threads = 0;
};

// Counts "processor" lines and distinct (physical id, core id) pairs of a cpuinfo text.
// `fallback_threads` stands in for the logical count when no processor line was seen.
CpuCounts parse_cpuinfo(std::string_view text, unsigned fallback_threads);

// Reads the whole stream, then parses it.
CpuCounts read_cpuinfo(std::istream& in, unsigned fallback_threads);

// Reads the file at `path`; a file that cannot be opened reads as empty.
CpuCounts read_cpuinfo_file(const char* path, unsigned fallback_threads);

// Where one logical CPU sits: its "processor" number and its (physical id, core id) pair.
struct CpuPlace {
    std::int32_t processor = -1;
    std::int32_t physical_id = -1;
    std::int32_t core_id = -1;
};

// Every block of a cpuinfo text that gives a processor number and both ids (all non-negative),
// in file order. Blocks end at empty lines, as for the counts above.
std::vector<CpuPlace> parse_cpuinfo_places(std::string_view text);

#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "platform/linux/seam/flags.h"
#include "platform/linux/seam/machine_root.h"

// /proc/cpuinfo, read in one pass that serves every stage: the counts of the classification,
// the places of the usable view and the names of the inventory. Its blocks are split two ways,
// written side by side in cpuinfo.cpp (block_ends_for_counts, block_ends_for_names).

struct CpuCounts {
    std::int32_t physical_cores = 0;
    std::int32_t logical_threads = 0;
};

// Where one logical CPU sits: its "processor" number and its (physical id, core id) pair.
struct CpuPlace {
    std::int32_t processor = -1;
    std::int32_t physical_id = -1;
    std::int32_t core_id = -1;
};

// A flags line of a current x86 CPU is near 2 KiB; the names skip a longer line whole.
constexpr std::size_t kCpuinfoMaxLine = std::size_t{64} * 1024;

// No machine has more kinds of core than this (a hybrid has two or three). A text that names
// more is not a machine's: past this many distinct names, further ones are left out, so that
// each block costs the same whatever came before it.
constexpr std::size_t kMaxCpuNames = 64;

// What cpuinfo says about the kinds of core, its blocks split as lscpu splits them.
struct CpuinfoNames {
    // The blocks' processor numbers that parse, in file order: the CPUs.
    std::vector<std::int32_t> processors;
    // x86 "model name" (and 32-bit ARM's), ARM's part, POWER "cpu", RISC-V "uarch": distinct,
    // in order of first appearance, kMaxCpuNames at most.
    std::vector<std::string> names;
    std::string vendor;
    // The extensions every CPU lists (x86's flags, ARM's Features, ...), in the order of the
    // first flags line. None where a CPU's are unknown: a block with a processor number and no
    // flags line, or only one past kCpuinfoMaxLine. Where no block has a processor number
    // (s390's header lists the features), the flags lines there decide.
    std::vector<std::string> extensions;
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
    // "processor" lines, and distinct (physical id, core id) pairs of blocks that end at empty
    // lines. A logical thread count of 0: no processor line; the caller's fallback decides.
    CpuCounts counts;
    // When asked: every block that gives a processor number and both ids (all non-negative), in
    // file order, its blocks those of the counts.
    std::vector<CpuPlace> places;
    CpuinfoNames names;  // when asked
};

// The one pass over the machine's cpuinfo file (at `absolute` under the root), through a fixed
// buffer: the counts always, and what `ask` adds from the same bytes. The counts cost memory
// that does not grow with the length of a line; the names keep at most one line of
// kCpuinfoMaxLine. A file that cannot be opened or is not a regular file reads as empty. Throws
// as read_text_file on exhaustion (text_file.h).
CpuinfoReading read_cpuinfo_pass(const MachineRoot& root, CpuinfoAsk ask,
                                 std::string_view absolute = "/proc/cpuinfo");

// The same pass over a text in memory, fed in pieces of `piece` bytes as a file comes in reads
// (the whole text at once by default). The answer does not depend on the size of the pieces.
CpuinfoReading parse_cpuinfo_text(std::string_view text, CpuinfoAsk ask,
                                  std::size_t piece = std::numeric_limits<std::size_t>::max());

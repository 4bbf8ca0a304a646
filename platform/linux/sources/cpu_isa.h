#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// The CPU's instruction set as cpuinfo lists it: the extensions every CPU has, and the x86-64
// micro-architecture level they reach.

// A key whose value lists the CPU's extensions, one word each; the keys lscpu shows as "Flags":
// x86's "flags", ARM's and LoongArch's "Features", s390's "features", MIPS's "ASEs
// implemented". (SPARC's "type" is the machine's kind, not a list of extensions.)
bool is_cpu_flags_key(std::string_view key) noexcept;

// Distinct lines kept to compare with: more than the kinds of core of any machine.
constexpr std::size_t kCpuFlagLinesKept = 4;

// What every flags line of a cpuinfo text lists, fed each line's value: the words of the first
// line that every later line also lists, in the first line's order (a hybrid's P and E cores,
// big.LITTLE's clusters: what every CPU has). Words are split at spaces and tabs; a word with a
// byte outside printable ASCII is no kernel's flag and is left out. A line byte-identical to one
// already taken costs one comparison; memory is at most kCpuFlagLinesKept lines (each bounded by
// the reader's line cap) and the first line's words.
struct CpuFlagScan {
    // The distinct lines taken, in order of first appearance; the first holds `common`'s words.
    std::vector<std::string> lines;
    // Once a line differed from the first: the first line's words that every line lists so
    // far, as offset and length in lines[0]. Until then the first line is not even split.
    std::vector<std::pair<std::uint32_t, std::uint32_t>> common;
    bool intersected = false;
    std::size_t last = 0;  // the line the previous one matched

    void line(std::string_view value);
    // The words every line listed; empty when there was no flags line.
    std::vector<std::string> words() const;
};

// One feature that an x86-64 micro-architecture level requires: the level, the psABI's name
// and the kernel's name for it in cpuinfo's flags.
struct X86Feature {
    std::int32_t level;
    std::string_view psabi;
    std::string_view flag;
};

// The levels as the x86-64 psABI defines them ("System V Application Binary Interface, AMD64
// Architecture Processor Supplement", section 3.1.1, table "Micro-Architecture Levels"), each
// feature under the name Linux lists it by (arch/x86/include/asm/cpufeatures.h). Where the names
// differ: CMPXCHG16B is "cx16", LAHF-SAHF "lahf_lm", SSE3 "pni", LZCNT "abm", SCE "syscall".
// Two are never listed, as they say what the kernel enabled rather than what the CPU has:
// - OSFXSR: x86-64 Linux always enables FXSAVE, so "fxsr" stands for it;
// - OSXSAVE: the kernel enables XSAVE whenever it keeps "xsave", and where XSAVE is unusable
//   or turned off ("noxsave") it clears "xsave" and, with it, "avx" and all that builds on it.
//   So "xsave" stands for it, and no AVX flag is listed without it.
// The table takes x86-64 itself for granted; long mode ("lm") stands for it, so that a 32-bit
// CPU reaches no level.
inline constexpr X86Feature kX86_64Levels[] = {
    {1, "LM", "lm"},
    {1, "CMOV", "cmov"},
    {1, "CX8", "cx8"},
    {1, "FPU", "fpu"},
    {1, "FXSR", "fxsr"},
    {1, "MMX", "mmx"},
    {1, "OSFXSR", "fxsr"},
    {1, "SCE", "syscall"},
    {1, "SSE", "sse"},
    {1, "SSE2", "sse2"},
    {2, "CMPXCHG16B", "cx16"},
    {2, "LAHF-SAHF", "lahf_lm"},
    {2, "POPCNT", "popcnt"},
    {2, "SSE3", "pni"},
    {2, "SSE4_1", "sse4_1"},
    {2, "SSE4_2", "sse4_2"},
    {2, "SSSE3", "ssse3"},
    {3, "AVX", "avx"},
    {3, "AVX2", "avx2"},
    {3, "BMI1", "bmi1"},
    {3, "BMI2", "bmi2"},
    {3, "F16C", "f16c"},
    {3, "FMA", "fma"},
    {3, "LZCNT", "abm"},
    {3, "MOVBE", "movbe"},
    {3, "OSXSAVE", "xsave"},
    {4, "AVX512F", "avx512f"},
    {4, "AVX512BW", "avx512bw"},
    {4, "AVX512CD", "avx512cd"},
    {4, "AVX512DQ", "avx512dq"},
    {4, "AVX512VL", "avx512vl"},
};

// The highest level whose features, and those of every level below, are all among `flags`
// (cpuinfo's x86 flags); 0 when not even the baseline is (no x86-64 CPU).
std::int32_t x86_64_level(const std::vector<std::string>& flags) noexcept;

/*
 * Runs the hexadecimal and decimal parsers over tables of texts, then the file reader over real
 * files, and last the two joined in read_sysfs_hex. Results are optionals: nullopt stands alike
 * for a missing file, an unreadable one and a malformed number, which keeps a real 0 or an empty
 * file distinct from no value. Tests that write files build their own TempTree, so none depends on
 * what another left behind.
 */
#include "platform/linux/seam/text_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <optional>
#include <string>

#include "platform/linux/seam/text.h"
#include "temp_tree.h"

namespace {

using namespace std::string_literals;

// Complementing zero sets all 64 bits, giving 18446744073709551615, the largest value the parsers
// can return.
constexpr std::uint64_t kMax64 = ~std::uint64_t{0};

// Quoted with control bytes spelled out, so a failing case names itself.
std::string shown(const std::string& text) {
    std::string out = "\"";
    // The loop goes by the string's length, so an embedded NUL does not end the output early.
    for (const char c : text) {
        switch (c) {
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\v':
                out += "\\v";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\0':
                out += "\\0";
                break;
            // Bytes without a case above, such as 0x7f or those past ASCII, are passed through as
            // they are.
            default:
                out += c;
        }
    }
    return out + "\"";
}

struct NumberCase {
    // A std::string, not a char pointer, so that an input can hold NUL bytes. Rows that need one
    // use the s suffix, which takes the literal's full length; without it the text would stop at
    // the first NUL.
    std::string in;
    std::optional<std::uint64_t> out;
};

TEST(ParseSysfsHex, Table) {
    const NumberCase cases[] = {
        // Prefixes and case.
        {"0x8086", 0x8086},
        {"0X8086", 0x8086},
        {"8086", 0x8086},
        {"0x10DE", 0x10de},
        {"0xAbCd", 0xabcd},
        {"0b1", 0xb1},  // "0b" is no prefix here: both are hex digits
        {"x10de", std::nullopt},
        {"0x0x1", std::nullopt},
        {"0xx1", std::nullopt},
        {"-0x1", std::nullopt},
        {"+1", std::nullopt},
        // Blanks around: only space, tab, LF and CR are trimmed.
        {"0x8086\n", 0x8086},
        {" \t0x1002\r\n", 0x1002},
        {"\n\n0x1\n\n", 0x1},
        {"\v0x1", std::nullopt},
        {"0x1\f", std::nullopt},
        {"0x1\0"s, std::nullopt},
        {"\0"s, std::nullopt},
        // Nothing to parse.
        {"", std::nullopt},
        {" \t\r\n", std::nullopt},
        {"0x", std::nullopt},
        {"0X", std::nullopt},
        {" 0x \n", std::nullopt},
        // The whole text must be consumed.
        {"0x10de foo", std::nullopt},
        {"0x10de\n1", std::nullopt},
        {"0x 10de", std::nullopt},
        {"1 2", std::nullopt},
        {"0x1_0", std::nullopt},
        {"0xg", std::nullopt},
        // Width: at most 64 significant bits, any number of leading zeros.
        {"0xffffffffffffffff", kMax64},
        {"FFFFFFFFFFFFFFFF", kMax64},
        {"0x8000000000000000", std::uint64_t{1} << 63},
        {"0x10000000000000000", std::nullopt},
        {"0x1ffffffffffffffff", std::nullopt},
        {"0x0000ffffffffffffffff", kMax64},
        {"00000000000000000000001", 1},
        // Zeros are a present value.
        {"0", 0},
        {"0x0", 0},
        {"000", 0},
        {"0x00", 0},
        {"0\n", 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(parse_sysfs_hex(c.in), c.out) << shown(c.in);
}

TEST(ParseSysfsDecimal, Table) {
    // The rows just past the maximum overflow at different steps of a digit-by-digit parse. For
    // ...616, 1844674407370955161 * 10 still fits and adding the 6 does not; for ...620,
    // 1844674407370955162 * 10 is already too large. A check on only one of the two steps would
    // let the other wrap.
    const NumberCase cases[] = {
        {"8589934592\n", 8589934592u},
        {" \t17163091968\r\n", 17163091968u},
        {"18446744073709551615", kMax64},
        {"00000000000000000000018446744073709551615", kMax64},
        {"18446744073709551616", std::nullopt},
        {"18446744073709551620", std::nullopt},
        {"99999999999999999999", std::nullopt},
        {"0", 0},
        {"000", 0},
        {"0008", 8},
        {"", std::nullopt},
        {" \n", std::nullopt},
        {"+8", std::nullopt},
        {"-8", std::nullopt},
        {"-0", std::nullopt},
        {"8 GB", std::nullopt},
        {"8GB", std::nullopt},
        {"8.0", std::nullopt},
        {"1e9", std::nullopt},
        {"0x10", std::nullopt},
        {"1 2", std::nullopt},
        {"\v8", std::nullopt},
        {"8\f", std::nullopt},
        {"8\0"s, std::nullopt},
        {"\xd9\xa3", std::nullopt},  // a non-ASCII digit
    };
    for (const auto& c : cases)
        EXPECT_EQ(parse_sysfs_decimal(c.in), c.out) << shown(c.in);
}

TEST(ReadTextFile, MissingFileIsNone) {
    const TempTree t;
    // Three paths that lead to no file: a missing name, a missing parent directory and the empty
    // path.
    EXPECT_EQ(read_text_file(host_root(), t.path("absent").string()), std::nullopt);
    EXPECT_EQ(read_text_file(host_root(), t.path("absent/below").string()), std::nullopt);
    EXPECT_EQ(read_text_file(host_root(), ""), std::nullopt);
}

TEST(ReadTextFile, KeepsEveryByteVerbatim) {
    const TempTree t;
    const std::string cases[] = {
        "",
        "0x8086\n",
        " \t0x10de\r\n\n",
        "a\0b\0"s,
        "\v\f\r\n\x7f\xff\xd9\xa3",
        std::string(4096, 'a'),          // exactly one read chunk
        std::string(10000, 'b') + "\n",  // several chunks
    };
    // Numbers the files f0, f1 and so on, so that each case gets a file of its own.
    int n = 0;
    for (const auto& bytes : cases) {
        const auto path = t.file("f" + std::to_string(n++), bytes);
        // The empty case must come back as an empty string, not as nullopt. Only the first 40
        // bytes are printed on failure, since the longest case has 10001.
        EXPECT_EQ(read_text_file(host_root(), path.string()), bytes) << shown(bytes.substr(0, 40));
    }
}

TEST(ReadTextFile, OnlyRegularFilesAreRead) {
    const TempTree t;
    const std::string fifo = t.path("fifo").string();
    // Asserted because a FIFO that was never made would also read as nullopt, and the case would
    // pass for the wrong reason.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // A FIFO with no writer would block a plain open for ever; /dev/zero never ends.
    const std::string unreadable[] = {t.dir("subdir").string(), fifo, "/dev/null", "/dev/zero"};
    for (const auto& path : unreadable)
        EXPECT_EQ(read_text_file(host_root(), path), std::nullopt) << path;
    // Procfs and sysfs files are regular even though they report no size.
    const auto self = read_text_file(host_root(), "/proc/self/stat");
    // Has to stop the test here: the next line dereferences the optional.
    ASSERT_TRUE(self.has_value());
    EXPECT_FALSE(self->empty());
}

TEST(ReadTextFile, LongerThanTheBoundIsUnreadable) {
    const TempTree t;
    // The bound is inclusive. A file of exactly kMaxTextFileBytes is returned whole, and one more
    // byte gives nullopt rather than a shortened text.
    const std::string at_bound(kMaxTextFileBytes, 'a');
    EXPECT_EQ(read_text_file(host_root(), t.file("at", at_bound).string()), at_bound);
    EXPECT_EQ(read_text_file(host_root(), t.file("past", at_bound + "a").string()), std::nullopt);
    // The parser takes any number of leading zeros, so this text would parse as 1 if it were read
    // whole and as 0 if it were cut at the bound. Only refusing the file gives nullopt.
    EXPECT_EQ(read_sysfs_hex(host_root(),
                             t.file("hex", std::string(kMaxTextFileBytes, '0') + "1").string()),
              std::nullopt);
}

TEST(ReadSysfsHex, ReadsTheFileThenParses) {
    const TempTree t;
    EXPECT_EQ(read_sysfs_hex(host_root(), t.path("absent").string()), std::nullopt);
    EXPECT_EQ(read_sysfs_hex(host_root(), t.dir("subdir").string()), std::nullopt);
    // The last two rows both have seventeen digits after the prefix. A 1 and sixteen zeros is
    // 2^64, which needs 65 bits; a 0 and sixteen f's still fits in 64.
    const NumberCase cases[] = {
        {"0x8086\n", 0x8086},
        {"0X10DE\r\n", 0x10de},
        {"1002", 0x1002},
        {"0x0000\n", 0},
        {"", std::nullopt},
        {"\n", std::nullopt},
        {"0x\n", std::nullopt},
        {"0x10de foo\n", std::nullopt},
        {"0x10de\0\n"s, std::nullopt},
        {"0x10000000000000000\n", std::nullopt},
        {"0x0ffffffffffffffff\n", kMax64},
    };
    int n = 0;
    for (const auto& c : cases) {
        const auto path = t.file("v" + std::to_string(n++), c.in);
        EXPECT_EQ(read_sysfs_hex(host_root(), path.string()), c.out) << shown(c.in);
    }
}

}  // namespace

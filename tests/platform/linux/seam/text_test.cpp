/*
 * Checks trim, which strips blanks from both ends of a text, and parse_int, which turns a whole
 * text into a signed 32-bit number or nullopt. parse_int does no trimming of its own, so a text
 * with a line feed at its end has to go through trim first.
 */
#include "platform/linux/seam/text.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

using namespace std::string_literals;

TEST(Trim, RemovesOnlyTheFourBlanks) {
    // Strings rather than char pointers, so that the row with NUL bytes keeps all three of its
    // bytes.
    const struct {
        std::string in;
        std::string out;
    } cases[] = {
        {"", ""},
        {" \t\r\n", ""},
        {"  processor\t", "processor"},
        {"\r\n3\r", "3"},
        {"a b", "a b"},
        {"\va\f", "\va\f"},
        {"\0x\0"s, "\0x\0"s},
        {" \xc3\xa9 ", "\xc3\xa9"},
        {"\t\t:\t", ":"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(std::string(trim(c.in)), c.out) << c.in;
}

TEST(ParseInt, AcceptsWholeDecimalNumbersInRange) {
    // The negative range reaches one further than the positive: 2147483648 is refused, yet with a
    // minus sign it is INT32_MIN and must be accepted.
    const struct {
        std::string in;
        std::optional<std::int32_t> out;
    } cases[] = {
        {"0", 0},
        {"7", 7},
        {"007", 7},
        {"-0", 0},
        {"-12", -12},
        {"2147483647", 2147483647},
        {"-2147483648", INT32_MIN},
        {"00000000000000000000042", 42},
        {"", std::nullopt},
        {"-", std::nullopt},
        {"+1", std::nullopt},
        {"x", std::nullopt},
        {"1.0", std::nullopt},
        {"1 2", std::nullopt},
        {" 1", std::nullopt},
        {"1\n", std::nullopt},
        {"--1", std::nullopt},
        {"1-", std::nullopt},
        {"2147483648", std::nullopt},
        {"-2147483649", std::nullopt},
        {"99999999999999999999", std::nullopt},
        {"\xd9\xa3", std::nullopt},  // a non-ASCII digit
    };
    for (const auto& c : cases)
        EXPECT_EQ(parse_int(c.in), c.out) << '"' << c.in << '"';
}

}  // namespace

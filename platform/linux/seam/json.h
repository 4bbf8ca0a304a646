#pragma once

// Just enough JSON for a machine folder's seams.json, read from a folder that may come from a
// stranger: every text is checked, nesting is bounded, and a fault raises rather than guesses.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct JsonValue {
    enum class Kind : std::uint8_t { Null, Bool, Number, String, Array, Object };
    Kind kind = Kind::Null;
    bool flag = false;
    std::string text;  // a string's value, or a number as written
    std::vector<JsonValue> items;
    std::vector<std::pair<std::string, JsonValue>> members;  // in the order written

    // The member `key` of an object; null when there is none (or this is no object).
    const JsonValue* find(std::string_view key) const noexcept;
    // A number that is a whole number in [0, 2^64), as written without fraction or exponent.
    std::optional<std::uint64_t> unsigned_number() const noexcept;
    // A whole number in the 32-bit signed range.
    std::optional<std::int32_t> int_number() const noexcept;
};

// Objects nested deeper than this are refused.
constexpr std::size_t kMaxJsonDepth = 32;

// The value of a whole JSON text (RFC 8259). Throws std::invalid_argument naming the byte at
// fault for anything else: bad syntax, a string that is not UTF-8 or holds an unescaped control
// character, a lone surrogate, nesting past kMaxJsonDepth, or text after the value.
JsonValue parse_json(std::string_view text);

// `text` as a JSON string, quotes included: '"' and '\\' escaped, control characters as \n,
// \t, ... or \u00XX. `text` is UTF-8.
std::string json_string(std::string_view text);

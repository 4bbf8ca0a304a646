/*
 * Parses JSON text into a tree of values and writes strings back as JSON literals. A recursive
 * reader moves one cursor forward through the text and throws at the first error, with the byte
 * offset in the message, so a caller gets a whole tree or none. Numbers stay as the text that was
 * written and are converted only when a caller asks for an integer. Strings are unescaped while
 * they are read, then their source bytes are checked as UTF-8.
 */
#include "platform/linux/seam/json.h"

#include <stdexcept>

#include "platform/linux/seam/text.h"

namespace {

// Well-formed UTF-8: no overlong form, no surrogate, nothing past U+10FFFF.
bool is_utf8(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        const auto c = static_cast<unsigned char>(text[i]);
        std::size_t extra = 0;
        // The bounds for the second byte, narrowed below for four lead bytes; later bytes take the
        // full 0x80 to 0xbf.
        unsigned low = 0x80;
        unsigned high = 0xbf;
        if (c < 0x80) {
            ++i;
            continue;
        }
        // Leads 0xc0 and 0xc1 could only start overlong forms, and 0x80 to 0xbf are continuation
        // bytes, so both fall through to the refusal.
        if (c >= 0xc2 && c <= 0xdf) {
            extra = 1;
        } else if (c >= 0xe0 && c <= 0xef) {
            extra = 2;
            // E0 80 80 would be an overlong form and is refused because 0x80 is below 0xa0. ED A0
            // 80 would be the surrogate U+D800 and is refused because 0xa0 is above 0x9f.
            if (c == 0xe0) low = 0xa0;
            if (c == 0xed) high = 0x9f;
        } else if (c >= 0xf0 && c <= 0xf4) {
            extra = 3;
            // The same for four bytes: F0 80 would start an overlong form, and F4 90 80 80 would
            // be U+110000, past the last code point.
            if (c == 0xf0) low = 0x90;
            if (c == 0xf4) high = 0x8f;
        } else {
            return false;
        }
        // Keeps the loop inside the text: a three-byte lead with two bytes left gives 2 <= 2 and
        // is refused.
        if (text.size() - i <= extra) return false;
        for (std::size_t k = 1; k <= extra; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            const unsigned lo = k == 1 ? low : 0x80;
            const unsigned hi = k == 1 ? high : 0xbf;
            if (next < lo || next > hi) return false;
        }
        i += extra + 1;
    }
    return true;
}

// Holds only a view, so the text must outlive the reader. The cursor never passes the end of the
// text, which the subtractions and substr calls below rely on.
class Reader {
public:
    explicit Reader(std::string_view text) : text_(text) {}

    JsonValue document() {
        JsonValue value = read(0);
        skip_blanks();
        // Blanks may follow the value, but a second value or stray character is an error.
        if (at_ != text_.size()) fail("text after the value");
        return value;
    }

private:
    [[noreturn]] void fail(const char* what) const {
        throw std::invalid_argument("JSON at byte " + std::to_string(at_) + ": " + what);
    }

    void skip_blanks() {
        while (at_ < text_.size() && (text_[at_] == ' ' || text_[at_] == '\n' ||
                                      text_[at_] == '\t' || text_[at_] == '\r'))
            ++at_;
    }

    // Blanks are skipped even when the character does not match, so after a false result the
    // cursor stands on the next significant byte.
    bool take(char c) {
        skip_blanks();
        if (at_ < text_.size() && text_[at_] == c) {
            ++at_;
            return true;
        }
        return false;
    }

    void expect(char c) {
        if (!take(c)) fail(c == ':' ? "expected ':'" : c == ']' ? "expected ']'" : "expected '}'");
    }

    // Does not look at what follows the word. In "truex" it matches, and the leftover x is then
    // refused by whoever reads next.
    bool word(std::string_view w) {
        if (text_.substr(at_, w.size()) != w) return false;
        at_ += w.size();
        return true;
    }

    unsigned hex4() {
        if (text_.size() - at_ < 4) fail("short \\u escape");
        unsigned value = 0;
        for (int i = 0; i < 4; ++i) {
            // The cursor moves before the digit is judged, so the reported offset is one past the
            // bad character.
            const int digit = hex_value(text_[at_++]);
            if (digit < 0) fail("bad \\u escape");
            value = value * 16 + static_cast<unsigned>(digit);
        }
        return value;
    }

    // U+20AC, for example, takes the three-byte branch and becomes E2 82 AC. The caller must keep
    // surrogates out, since they would be encoded here without complaint.
    static void put_utf8(std::string& out, unsigned code) {
        if (code < 0x80) {
            out += static_cast<char>(code);
        } else if (code < 0x800) {
            out += static_cast<char>(0xc0 | (code >> 6));
            out += static_cast<char>(0x80 | (code & 0x3f));
        } else if (code < 0x10000) {
            out += static_cast<char>(0xe0 | (code >> 12));
            out += static_cast<char>(0x80 | ((code >> 6) & 0x3f));
            out += static_cast<char>(0x80 | (code & 0x3f));
        } else {
            out += static_cast<char>(0xf0 | (code >> 18));
            out += static_cast<char>(0x80 | ((code >> 12) & 0x3f));
            out += static_cast<char>(0x80 | ((code >> 6) & 0x3f));
            out += static_cast<char>(0x80 | (code & 0x3f));
        }
    }

    std::string string() {
        if (!take('"')) fail("expected a string");
        std::string out;
        const std::size_t start = at_;
        for (;;) {
            if (at_ >= text_.size()) fail("unterminated string");
            // Unsigned, because bytes from 0x80 up would be negative as a signed char and be taken
            // for control characters below.
            const auto c = static_cast<unsigned char>(text_[at_]);
            if (c == '"') {
                ++at_;
                break;
            }
            if (c < 0x20) fail("control character in a string");
            if (c != '\\') {
                out += static_cast<char>(c);
                ++at_;
                continue;
            }
            ++at_;
            if (at_ >= text_.size()) fail("unterminated escape");
            const char e = text_[at_++];
            switch (e) {
                case '"':
                case '\\':
                case '/':
                    out += e;
                    break;
                case 'b':
                    out += '\b';
                    break;
                case 'f':
                    out += '\f';
                    break;
                case 'n':
                    out += '\n';
                    break;
                case 'r':
                    out += '\r';
                    break;
                case 't':
                    out += '\t';
                    break;
                case 'u': {
                    unsigned code = hex4();
                    if (code >= 0xdc00 && code <= 0xdfff) fail("lone low surrogate");
                    if (code >= 0xd800 && code <= 0xdbff) {
                        if (!word("\\u")) fail("lone high surrogate");
                        const unsigned low = hex4();
                        if (low < 0xdc00 || low > 0xdfff) fail("lone high surrogate");
                        code = 0x10000 + ((code - 0xd800) << 10) + (low - 0xdc00);
                    }
                    put_utf8(out, code);
                    break;
                }
                default:
                    fail("unknown escape");
            }
        }
        // Checking the source bytes is enough: escapes are plain ASCII there, and the code points
        // they stand for have had lone surrogates refused. The closing quote falls inside the
        // range and does no harm. The cursor is set back so that the message points at the
        // string's first byte.
        if (!is_utf8(text_.substr(start, at_ - start))) {
            at_ = start;
            fail("string is not UTF-8");
        }
        return out;
    }

    std::string number() {
        const std::size_t start = at_;
        if (at_ < text_.size() && text_[at_] == '-') ++at_;
        const auto digits = [&] {
            const std::size_t first = at_;
            while (at_ < text_.size() && text_[at_] >= '0' && text_[at_] <= '9')
                ++at_;
            return at_ - first;
        };
        const std::size_t whole = at_;
        if (digits() == 0) fail("bad number");
        // Measured after the sign, so "0", "-0" and "0.5" pass while "01" and "-01" fail.
        if (text_[whole] == '0' && at_ - whole > 1) fail("leading zero in a number");
        if (at_ < text_.size() && text_[at_] == '.') {
            ++at_;
            if (digits() == 0) fail("bad fraction");
        }
        if (at_ < text_.size() && (text_[at_] == 'e' || text_[at_] == 'E')) {
            ++at_;
            if (at_ < text_.size() && (text_[at_] == '+' || text_[at_] == '-')) ++at_;
            if (digits() == 0) fail("bad exponent");
        }
        return std::string(text_.substr(start, at_ - start));
    }

    JsonValue read(std::size_t depth) {
        // Each array or object level is one more recursive call, so this limit bounds the stack
        // that deeply nested text can use. The outermost value has depth 0.
        if (depth > kMaxJsonDepth) fail("nested too deep");
        skip_blanks();
        if (at_ >= text_.size()) fail("unexpected end");
        JsonValue v;
        const char c = text_[at_];
        if (c == '{') {
            ++at_;
            v.kind = JsonValue::Kind::Object;
            // The empty object is handled ahead of the loop because the loop demands a key each
            // time round. A trailing comma is thereby an error, here and in arrays.
            if (take('}')) return v;
            do {
                std::string key = string();
                expect(':');
                // A repeated key is not refused: both members are kept in text order, and find
                // returns the first.
                v.members.emplace_back(std::move(key), read(depth + 1));
            } while (take(','));
            expect('}');
        } else if (c == '[') {
            ++at_;
            v.kind = JsonValue::Kind::Array;
            if (take(']')) return v;
            do {
                v.items.push_back(read(depth + 1));
            } while (take(','));
            expect(']');
        } else if (c == '"') {
            v.kind = JsonValue::Kind::String;
            v.text = string();
        } else if (c == '-' || (c >= '0' && c <= '9')) {
            v.kind = JsonValue::Kind::Number;
            v.text = number();
        } else if (word("true")) {
            v.kind = JsonValue::Kind::Bool;
            v.flag = true;
        } else if (word("false")) {
            v.kind = JsonValue::Kind::Bool;
        } else if (word("null")) {
            v.kind = JsonValue::Kind::Null;
        } else {
            fail("unexpected character");
        }
        return v;
    }

    std::string_view text_;
    std::size_t at_ = 0;
};

}  // namespace

const JsonValue* JsonValue::find(std::string_view key) const noexcept {
    // A linear search in text order. The pointer refers into this value and is good only while its
    // members stay unchanged.
    for (const auto& [name, value] : members) {
        if (name == key) return &value;
    }
    return nullptr;
}

std::optional<std::uint64_t> JsonValue::unsigned_number() const noexcept {
    // The kind is tested because strings share the text field: a quoted "12" must not pass as the
    // number 12.
    if (kind != Kind::Number) return std::nullopt;
    return parse_sysfs_decimal(text);
}

std::optional<std::int32_t> JsonValue::int_number() const noexcept {
    if (kind != Kind::Number) return std::nullopt;
    return parse_int(text);
}

// Throws std::invalid_argument on any malformed input, empty text included.
JsonValue parse_json(std::string_view text) {
    return Reader(text).document();
}

std::string json_string(std::string_view text) {
    std::string out = "\"";
    for (const char c : text) {
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (static_cast<unsigned char>(c) < 0x20) {
                    static constexpr char kHex[] = "0123456789abcdef";
                    out += "\\u00";
                    out += kHex[(c >> 4) & 0xf];
                    out += kHex[c & 0xf];
                } else {
                    out += c;
                }
        }
    }
    return out + "\"";
}

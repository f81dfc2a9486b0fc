// A JSON text parser that keeps byte offsets for the typed reader's error positions. Its error
// texts and positions follow the launcher's JSON reader conventions: syntax errors name the
// offending character's column, errors found after a token name the token's last column.
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <set>

#include "talvorn/encoding/json/node.hpp"
#include "talvorn/encoding/text.hpp"

namespace talvorn::json {

std::string Error::to_string() const {
    if (position.line == 0) return message;
    return message + " at line " + std::to_string(position.line) + " column " +
           std::to_string(position.column);
}

Position Document::position_of(std::size_t offset) const {
    if (value_mode) return {};
    if (offset > text.size()) offset = text.size();
    std::size_t start_of_line = 0;
    std::size_t line = 1;
    for (std::size_t i = 0; i < offset; ++i) {
        if (text[i] == '\n') {
            ++line;
            start_of_line = i + 1;
        }
    }
    return {line, offset - start_of_line};
}

namespace {

// `enter` refuses the container that brings the counter to zero, so 127 nested arrays or objects
// pass and the 128th fails.
constexpr int max_depth = 128;

// A recursive-descent parser over the document's own text, which must stay alive and unchanged
// meanwhile. `i_` is the offset of the next unread byte. A parsing step that returns false has
// already set `error_`, and its callers return at once without restoring `i_` or `depth_`, so a
// parser is of no use after a failure.
class Parser {
  public:
    Parser(const Document& doc) : doc_(doc), s_(doc.text) {}

    tl::expected<Node, Error> parse_root() {
        Node root;
        if (!parse_value(root)) return tl::make_unexpected(error_);
        if (skip_whitespace()) {
            fail_peek("trailing characters");
            return tl::make_unexpected(error_);
        }
        return root;
    }

  private:
    const Document& doc_;
    std::string_view s_;
    std::size_t i_ = 0;
    int depth_ = max_depth;
    Error error_;

    bool at_end() const { return i_ >= s_.size(); }
    unsigned char peek() const { return static_cast<unsigned char>(s_[i_]); }

    // Skips white space; true when a character follows.
    bool skip_whitespace() {
        while (i_ < s_.size()) {
            char c = s_[i_];
            if (c != ' ' && c != '\n' && c != '\t' && c != '\r') return true;
            ++i_;
        }
        return false;
    }

    // An error positioned at the character about to be read.
    bool fail_peek(const char* message) {
        // The offending character is still unread, so its column is one past `i_`: in "[1 x" the
        // "x" has offset 3 and is reported at column 4. At the end of the text the position stays
        // on the last byte.
        error_ = {message, doc_.position_of(std::min(s_.size(), i_ + 1))};
        return false;
    }
    // An error positioned at the last character read.
    bool fail_here(const char* message) {
        // Callers move `i_` past the offending byte first; otherwise the error would name the one
        // before it.
        error_ = {message, doc_.position_of(i_)};
        return false;
    }

    // Handles one value of whatever kind, calling itself again through `parse_array` and
    // `parse_object`. Literals, numbers and strings have their first character consumed here where
    // marked by `++i_`; arrays and objects still find their opening bracket unread.
    bool parse_value(Node& out) {
        if (!skip_whitespace()) return fail_peek("EOF while parsing a value");
        // Set after the white space, so `start` and `end` enclose just the value's own bytes,
        // `end` being one past the last.
        out.start = i_;
        bool ok;
        switch (peek()) {
            case 'n':
                ++i_;
                ok = parse_ident("ull");
                out.kind = Node::Kind::Null;
                break;
            case 't':
                ++i_;
                ok = parse_ident("rue");
                out.kind = Node::Kind::Bool;
                out.boolean = true;
                break;
            case 'f':
                ++i_;
                ok = parse_ident("alse");
                out.kind = Node::Kind::Bool;
                out.boolean = false;
                break;
            case '-':
                ++i_;
                ok = parse_number(out, false);
                break;
            case '"':
                ++i_;
                out.kind = Node::Kind::String;
                ok = parse_string(out.text);
                break;
            case '[':
                ok = parse_array(out);
                break;
            case '{':
                ok = parse_object(out);
                break;
            default:
                if (peek() >= '0' && peek() <= '9') {
                    ok = parse_number(out, true);
                } else {
                    return fail_peek("expected value");
                }
        }
        out.end = i_;
        return ok;
    }

    // Does not look at what follows the literal: in "nullx" the "x" is left for the caller, which
    // at the root reports trailing characters.
    bool parse_ident(const char* rest) {
        for (const char* p = rest; *p; ++p) {
            if (at_end()) return fail_here("EOF while parsing a value");
            char c = s_[i_++];
            if (c != *p) return fail_here("expected ident");
        }
        return true;
    }

    static bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }

    // Checks the JSON grammar by hand, then picks the kind: UInt for plain integers within 64
    // bits, Int for negative ones that fit, Float for the rest. `positive` means that no minus
    // sign was consumed before the call.
    bool parse_number(Node& out, bool positive) {
        // Steps back over the minus sign so that the kept text includes it.
        std::size_t begin = positive ? i_ : i_ - 1;
        if (at_end()) return fail_here("EOF while parsing a value");
        unsigned char first = peek();
        ++i_;
        std::uint64_t significand = 0;
        bool overflowed = false;
        if (first == '0') {
            // A zero must stand alone before a fraction or exponent, so "01" is refused.
            if (!at_end() && is_digit(peek())) return fail_peek("invalid number");
        } else if (first >= '1' && first <= '9') {
            significand = first - '0';
            while (!at_end() && is_digit(peek())) {
                unsigned digit = peek() - '0';
                // Tests before multiplying, because the product itself would wrap. With
                // 1844674407370955161 so far, a next digit 5 still fits (the largest 64-bit value)
                // and a 6 does not. After an overflow the remaining digits are still consumed.
                if (!overflowed && significand > (UINT64_MAX - digit) / 10) overflowed = true;
                if (!overflowed) significand = significand * 10 + digit;
                ++i_;
            }
        } else {
            return fail_here("invalid number");
        }
        bool is_float = overflowed;
        if (!at_end() && peek() == '.') {
            ++i_;
            if (at_end() || !is_digit(peek())) return fail_peek("invalid number");
            while (!at_end() && is_digit(peek()))
                ++i_;
            is_float = true;
        }
        if (!at_end() && (peek() == 'e' || peek() == 'E')) {
            ++i_;
            if (!at_end() && (peek() == '+' || peek() == '-')) ++i_;
            if (at_end()) return fail_here("EOF while parsing a value");
            if (!is_digit(peek())) {
                // Consumes the wrong character so that `fail_here` reports its column.
                ++i_;
                return fail_here("invalid number");
            }
            while (!at_end() && is_digit(peek()))
                ++i_;
            is_float = true;
        }
        out.text.assign(s_.substr(begin, i_ - begin));
        if (!is_float) {
            if (positive) {
                out.kind = Node::Kind::UInt;
                out.uint = significand;
                return true;
            }
            // "-0" is left to the Float branch, as an integer cannot hold its sign, and so are
            // values below -2^63.
            if (significand != 0 && significand <= (std::uint64_t{1} << 63)) {
                out.kind = Node::Kind::Int;
                // 2^63 does not fit a signed 64-bit integer, so it cannot be converted and then
                // negated.
                out.sint = significand == (std::uint64_t{1} << 63)
                               ? INT64_MIN
                               : -static_cast<std::int64_t>(significand);
                return true;
            }
        }
        out.kind = Node::Kind::Float;
        errno = 0;
        out.real = std::strtod(out.text.c_str(), nullptr);
        // "1e400" is refused here, while a value too small for a double, such as "1e-400", is
        // accepted as zero.
        if (std::isinf(out.real)) return fail_here("number out of range");
        return true;
    }

    static int hex_value(char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    }

    // Leaves `value` written on every path, the failing ones included.
    bool read_hex4(std::uint32_t& value) {
        value = 0;
        // Fewer than four bytes left count as the end of the text, even when one of them is not a
        // hex digit.
        if (s_.size() - i_ < 4) {
            i_ = s_.size();
            return fail_here("EOF while parsing a string");
        }
        for (int k = 0; k < 4; ++k) {
            int h = hex_value(s_[i_ + k]);
            if (h < 0) {
                i_ += k + 1;
                return fail_here("invalid escape");
            }
            value = value * 16 + static_cast<std::uint32_t>(h);
        }
        i_ += 4;
        return true;
    }

    // Decodes a key or a string value. On entry the opening quote is already consumed; on success
    // `i_` is just past the closing one. Raw bytes are checked as UTF-8 and escapes yield no lone
    // surrogates, so `out` holds valid UTF-8.
    bool parse_string(std::string& out) {
        out.clear();
        for (;;) {
            // Plain ASCII is copied in whole runs; the loop stops at bytes that need a decision: a
            // quote, a backslash, a control character or a byte from 0x80 up.
            std::size_t run = i_;
            while (i_ < s_.size()) {
                unsigned char c = peek();
                if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
                ++i_;
            }
            out.append(s_.substr(run, i_ - run));
            if (at_end()) return fail_here("EOF while parsing a string");
            unsigned char c = peek();
            if (c == '"') {
                ++i_;
                return true;
            }
            if (c < 0x20) {
                ++i_;
                return fail_here(
                    "control character (\\u0000-\\u001F) found while parsing a string");
            }
            if (c >= 0x80) {
                std::size_t n = text::utf8_sequence_length(s_, i_);
                if (n == 0) {
                    ++i_;
                    return fail_here("invalid unicode code point");
                }
                out.append(s_.substr(i_, n));
                i_ += n;
                continue;
            }
            ++i_;  // the backslash
            if (at_end()) return fail_here("EOF while parsing a string");
            char e = s_[i_++];
            switch (e) {
                case '"':
                    out += '"';
                    break;
                case '\\':
                    out += '\\';
                    break;
                case '/':
                    out += '/';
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
                    std::uint32_t cp;
                    if (!read_hex4(cp)) return false;
                    // A low surrogate cannot come first. The same message serves below for a high
                    // one whose partner is out of range.
                    if (cp >= 0xDC00 && cp <= 0xDFFF) {
                        return fail_here("lone leading surrogate in hex escape");
                    }
                    if (cp >= 0xD800 && cp <= 0xDBFF) {
                        if (s_.size() - i_ < 2 || s_[i_] != '\\' || s_[i_ + 1] != 'u') {
                            if (s_.size() - i_ < 2) {
                                i_ = s_.size();
                                return fail_here("EOF while parsing a string");
                            }
                            i_ += 2;
                            return fail_here("unexpected end of hex escape");
                        }
                        i_ += 2;
                        std::uint32_t low;
                        if (!read_hex4(low)) return false;
                        if (low < 0xDC00 || low > 0xDFFF) {
                            return fail_here("lone leading surrogate in hex escape");
                        }
                        cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                    }
                    text::append_utf8(out, cp);
                    break;
                }
                default:
                    return fail_here("invalid escape");
            }
        }
    }

    // Bounds the recursion, and so the stack used by deeply nested input. It runs before the
    // bracket is consumed, so the error names that bracket; the matching `++depth_` follows the
    // closing one, which makes the limit one of depth and not of the number of containers.
    bool enter() {
        if (--depth_ == 0) return fail_peek("recursion limit exceeded");
        return true;
    }

    bool parse_array(Node& out) {
        out.kind = Node::Kind::Array;
        if (!enter()) return false;
        ++i_;
        bool first = true;
        for (;;) {
            if (!skip_whitespace()) return fail_peek("EOF while parsing a list");
            // Reached before the first item or right after one, never after a comma; a bracket
            // after a comma is caught below as a trailing comma.
            if (peek() == ']') break;
            if (!first) {
                if (peek() != ',') return fail_peek("expected `,` or `]`");
                ++i_;
                if (!skip_whitespace()) return fail_peek("EOF while parsing a value");
                if (peek() == ']') return fail_peek("trailing comma");
            }
            first = false;
            // The item is parsed in place. The reference stays valid because deeper calls add to
            // the item's own lists, not to this one.
            out.items.emplace_back();
            if (!parse_value(out.items.back())) return false;
        }
        ++i_;
        ++depth_;
        return true;
    }

    bool parse_object(Node& out) {
        out.kind = Node::Kind::Object;
        if (!enter()) return false;
        ++i_;
        bool first = true;
        for (;;) {
            if (!skip_whitespace()) return fail_peek("EOF while parsing an object");
            if (peek() == '}') break;
            if (!first) {
                if (peek() != ',') return fail_peek("expected `,` or `}`");
                ++i_;
                if (!skip_whitespace()) return fail_peek("EOF while parsing a value");
                if (peek() == '}') return fail_peek("trailing comma");
            }
            first = false;
            if (peek() != '"') return fail_peek("key must be a string");
            ++i_;
            Node::Member member;
            if (!parse_string(member.key)) return false;
            // One past the key's closing quote, before white space and the colon.
            member.key_end = i_;
            if (!skip_whitespace()) return fail_peek("EOF while parsing an object");
            if (peek() != ':') return fail_peek("expected `:`");
            ++i_;
            if (!parse_value(member.value)) return false;
            // Members keep their order in the text, and a repeated key is stored again instead of
            // refused; `repeats_a_key` finds such keys.
            out.members.push_back(std::move(member));
        }
        ++i_;
        ++depth_;
        return true;
    }
};

}  // namespace

// The text is copied into the document before parsing, so the offsets in the nodes refer to a text
// that the document owns and the caller's buffer may go afterwards. On failure the document is
// dropped; the error already holds its line and column.
tl::expected<std::shared_ptr<const Document>, Error> parse(std::string_view text) {
    auto doc = std::make_shared<Document>();
    doc->text.assign(text);
    Parser parser(*doc);
    auto root = parser.parse_root();
    if (!root) return tl::make_unexpected(root.error());
    doc->root = std::move(*root);
    return std::shared_ptr<const Document>(std::move(doc));
}

bool repeats_a_key(const Node& node, bool deep) {
    if (node.kind == Node::Kind::Object) {
        // The views point into the node's members, which outlive this set.
        std::set<std::string_view> keys;
        for (const auto& member : node.members) {
            if (!keys.insert(member.key).second) return true;
        }
    }
    // Without `deep` just the node's own keys count, and a node that is not an object gives false.
    if (!deep) return false;
    for (const auto& item : node.items) {
        if (repeats_a_key(item, true)) return true;
    }
    for (const auto& member : node.members) {
        if (repeats_a_key(member.value, true)) return true;
    }
    return false;
}

}  // namespace talvorn::json

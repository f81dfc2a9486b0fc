/*
 * Text helpers over bytes taken as UTF-8. Those that need a character's properties, such as white
 * space, walk the text through decode, which relies on ICU, and each chooses its own way past an
 * ill-formed sequence. Those that only count or cut look at lead bytes and do not report
 * ill-formed text. Functions that return a view point into the caller's bytes, which must outlive
 * the result.
 */
#include "talvorn/common/text.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace talvorn::text {

namespace {

// Decodes the scalar at i; returns its length or 0 for an ill-formed sequence.
std::size_t decode(std::string_view s, std::size_t i, UChar32& cp) {
    int32_t offset = static_cast<int32_t>(i);
    int32_t length = static_cast<int32_t>(s.size());
    U8_NEXT(reinterpret_cast<const uint8_t*>(s.data()), offset, length, cp);
    // U8_NEXT makes cp negative for an ill-formed sequence; callers see only the 0 and must choose
    // their own step forward.
    if (cp < 0) return 0;
    return static_cast<std::size_t>(offset) - i;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
    std::size_t i = 0;
    while (i < bytes.size()) {
        if (static_cast<unsigned char>(bytes[i]) < 0x80) {
            ++i;
            continue;
        }
        UChar32 cp;
        std::size_t n = decode(bytes, i, cp);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

std::string lossy_utf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        if (static_cast<unsigned char>(bytes[i]) < 0x80) {
            out += bytes[i++];
            continue;
        }
        UChar32 cp;
        std::size_t n = decode(bytes, i, cp);
        if (n == 0) {
            // Each ill-formed subpart becomes one U+FFFD, so the result can outgrow the input: a
            // lone 0xFF turns into three bytes.
            out += "\xEF\xBF\xBD";
            // U8_NEXT skips the maximal ill-formed subpart; step past it the same way.
            int32_t offset = static_cast<int32_t>(i);
            UChar32 ignored;
            U8_NEXT(reinterpret_cast<const uint8_t*>(bytes.data()), offset,
                    static_cast<int32_t>(bytes.size()), ignored);
            i = static_cast<std::size_t>(offset);
        } else {
            out.append(bytes.substr(i, n));
            i += n;
        }
    }
    return out;
}

std::string trim(std::string_view text) {
    std::size_t begin = 0;
    while (begin < text.size()) {
        UChar32 cp;
        std::size_t n = decode(text, begin, cp);
        // An ill-formed sequence counts as content, so trimming stops at it.
        if (n == 0 || !u_isUWhiteSpace(cp)) break;
        begin += n;
    }
    std::size_t end = text.size();
    while (end > begin) {
        // Step back to the start of the last scalar.
        std::size_t start = end - 1;
        // Bytes of the form 10xxxxxx continue a scalar; U+3000, stored as E3 80 80, takes two
        // steps back to E3.
        while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80)
            --start;
        UChar32 cp;
        std::size_t n = decode(text, start, cp);
        // The scalar must reach exactly to end; otherwise stray continuation bytes follow it, and
        // cutting at start would drop them.
        if (n == 0 || start + n != end || !u_isUWhiteSpace(cp)) break;
        end = start;
    }
    return std::string(text.substr(begin, end - begin));
}

std::string_view first_word(std::string_view text) {
    std::size_t begin = 0;
    std::size_t end = 0;
    bool in_word = false;
    while (end < text.size()) {
        UChar32 cp;
        std::size_t n = decode(text, end, cp);
        const bool blank = n != 0 && u_isUWhiteSpace(cp);
        // An ill-formed byte counts as part of a word; a step of one keeps the loop moving.
        if (n == 0) n = 1;
        if (in_word && blank) break;
        if (!in_word && !blank) {
            in_word = true;
            begin = end;
        }
        end += n;
    }
    return in_word ? text.substr(begin, end - begin) : std::string_view();
}

std::size_t scalar_count(std::string_view text) {
    std::size_t count = 0;
    for (unsigned char c : text) {
        // Continuation bytes are left out, so "é", two bytes long, counts once.
        if ((c & 0xC0) != 0x80) ++count;
    }
    return count;
}

bool has_alphabetic(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        UChar32 cp;
        std::size_t n = decode(text, i, cp);
        if (n == 0) {
            ++i;
            continue;
        }
        if (u_isUAlphabetic(cp)) return true;
        i += n;
    }
    return false;
}

std::string debug_quoted(std::string_view text) {
    static constexpr char hex[] = "0123456789abcdef";
    std::string out = "\"";
    for (unsigned char c : text) {
        switch (c) {
            case '\t':
                out += "\\t";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '"':
                out += "\\\"";
                break;
            case '\0':
                out += "\\0";
                break;
            default:
                if (c < 0x20 || c == 0x7F) {
                    out += "\\u{";
                    if (c >= 0x10) out += hex[c >> 4];
                    out += hex[c & 0xF];
                    out += '}';
                } else {
                    // Bytes from 0x80 up pass unchanged, which keeps UTF-8 sequences whole.
                    out += static_cast<char>(c);
                }
        }
    }
    out += '"';
    return out;
}

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

std::string collapse_white_space(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    bool space = false;  // white space seen since the last word
    std::size_t i = 0;
    while (i < text.size()) {
        UChar32 cp;
        std::size_t n = decode(text, i, cp);
        if (n != 0 && u_isUWhiteSpace(cp)) {
            // Leading white space leaves this false because out is still empty; trailing white
            // space is not written, since the space waits for a next word.
            space = !out.empty();
            i += n;
            continue;
        }
        if (n == 0) n = 1;  // an ill-formed byte stays part of its word
        if (space) out += ' ';
        space = false;
        out.append(text.substr(i, n));
        i += n;
    }
    return out;
}

std::optional<std::uint64_t> parse_plain_unsigned(std::string_view text) {
    // One plus sign is accepted, but "+" alone leaves nothing and is refused.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // Tested before multiplying, so value cannot wrap: after 1844674407370955161 a digit 5
        // gives 2^64 - 1 and passes, while 6 is refused.
        if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

std::string_view first_scalars(std::string_view text, std::size_t count) {
    std::size_t seen = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
        // Cuts only where the next scalar starts, so the last one kept is whole: "éa" with count 1
        // gives both bytes of "é".
        if (seen == count) return text.substr(0, i);
        ++seen;
    }
    return text;
}

std::size_t utf16_length(std::string_view text) {
    std::size_t units = 0;
    for (unsigned char c : text) {
        if ((c & 0xC0) != 0x80) ++units;
        // Lead bytes from 0xF0 start scalars above U+FFFF, which need a surrogate pair in UTF-16,
        // so these add 2 in all.
        if (c >= 0xF0) ++units;
    }
    return units;
}

namespace {

void replace_all(std::string& text, std::string_view from, std::string_view to) {
    std::string out;
    out.reserve(text.size());
    std::size_t start = 0;
    // The search resumes after the match in the old text, so inserted text is not scanned again.
    // An empty from would match at start forever, so callers must pass a non-empty one.
    for (std::size_t at; (at = text.find(from, start)) != std::string::npos;
         start = at + from.size()) {
        out.append(text, start, at - start);
        out.append(to);
    }
    out.append(text, start, std::string::npos);
    text = std::move(out);
}

}  // namespace

std::string decode_xml_entities(std::string_view text) {
    std::string out(text);
    if (out.find('&') == std::string::npos) return out;
    replace_all(out, "&lt;", "<");
    replace_all(out, "&gt;", ">");
    replace_all(out, "&quot;", "\"");
    replace_all(out, "&apos;", "'");
    // Must come last: "&amp;lt;" has to end as "&lt;", and replacing the ampersand earlier would
    // turn it into "<".
    replace_all(out, "&amp;", "&");
    return out;
}

}  // namespace talvorn::text

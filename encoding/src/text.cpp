/*
 * Decodes, repairs, converts, trims, counts and escapes text held as UTF-8 or UTF-16. Multi-byte
 * UTF-8 is decoded by step, which reports how far to advance for well-formed and ill-formed input
 * alike, so loops built on it move forward on any bytes. The lossy conversions put U+FFFD in place
 * of ill-formed input, while the trimming, word and escaping functions keep such bytes or show
 * them in hex. ICU decides what counts as white space or a letter and does the full case mappings.
 */
#include "talvorn/encoding/text.hpp"

#include <unicode/uchar.h>
#include <unicode/ustring.h>

#include <climits>
#include <cstring>

namespace talvorn::text {

namespace {

// U+FFFD in UTF-8.
constexpr char replacement[] = "\xEF\xBF\xBD";

// One step of decoding at `i`, whose byte is 0x80 or above: the scalar and the length of the
// well-formed sequence, or (valid false) the length of the maximal ill-formed subpart: the lead
// byte and the continuation bytes that were still valid for it, at least one byte.
struct Step {
    std::size_t length;
    bool valid;
    char32_t scalar;
};

// Collects the payload bits of the lead byte, then six bits from each continuation byte: E2 82 AC
// gives 2, then 0x82, then 0x20AC. The index i must be below n.
Step step(const unsigned char* p, std::size_t n, std::size_t i) {
    const unsigned char lead = p[i];
    std::size_t need = 0;
    unsigned char low = 0x80, high = 0xBF;  // the range of the second byte
    char32_t scalar = 0;
    if (lead >= 0xC2 && lead <= 0xDF) {
        need = 1;
        scalar = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        need = 2;
        scalar = lead & 0x0F;
        if (lead == 0xE0) low = 0xA0;   // overlong
        if (lead == 0xED) high = 0x9F;  // surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        need = 3;
        scalar = lead & 0x07;
        if (lead == 0xF0) low = 0x90;   // overlong
        if (lead == 0xF4) high = 0x8F;  // above U+10FFFF
    } else {
        // A continuation byte with no lead, C0 or C1 (which could only start overlong forms), or
        // F5 and above (beyond U+10FFFF).
        return {1, false, 0};
    }
    std::size_t k = 1;
    for (; k <= need; ++k) {
        // The text ends inside the sequence, and k is the number of bytes that were there. E2 82
        // at the end is one subpart of length 2, so it yields one replacement character, not two.
        if (k >= n - i) return {k, false, 0};
        const unsigned char c = p[i + k];
        // The offending byte is left out of the length, so decoding resumes on it: in E2 41 only
        // E2 is replaced and the letter A survives.
        if (c < low || c > high) return {k, false, 0};
        scalar = scalar << 6 | (c & 0x3F);
        // Only the second byte can have a narrowed range; later ones take the full 80 to BF.
        low = 0x80;
        high = 0xBF;
    }
    return {k, true, scalar};
}

const unsigned char* bytes_of(std::string_view s) {
    return reinterpret_cast<const unsigned char*>(s.data());
}

// The length of the leading run of ASCII bytes, eight at a time where it can.
std::size_t ascii_prefix(const unsigned char* p, std::size_t n) {
    std::size_t i = 0;
    for (; n - i >= 8; i += 8) {
        std::uint64_t word;
        // memcpy allows a load from any alignment. The mask tests the top bit of all eight bytes
        // at once, whatever the byte order, and the loop below finds the exact end of the run.
        std::memcpy(&word, p + i, 8);
        if (word & 0x8080808080808080u) break;
    }
    while (i < n && p[i] < 0x80)
        ++i;
    return i;
}

// Copies the ASCII start in one piece, which is the whole job for plain ASCII, and goes sequence
// by sequence from the first other byte.
std::string lossy(const unsigned char* p, std::size_t n) {
    std::size_t i = ascii_prefix(p, n);
    std::string out(reinterpret_cast<const char*>(p), i);
    if (i == n) return out;
    // Only an estimate: a single bad byte grows to three, so the string may still have to grow.
    out.reserve(n + 8);
    while (i < n) {
        if (p[i] < 0x80) {
            out.push_back(static_cast<char>(p[i++]));
            continue;
        }
        const Step s = step(p, n, i);
        if (s.valid) {
            out.append(reinterpret_cast<const char*>(p + i), s.length);
        } else {
            out += replacement;
        }
        i += s.length;
    }
    return out;
}

// Puts the low byte first whatever the host's byte order: 3D D8 gives 0xD83D. Both bytes must lie
// within the span.
std::uint32_t unit_at(std::span<const std::uint8_t> bytes, std::size_t k) {
    return std::uint32_t{bytes[2 * k]} | std::uint32_t{bytes[2 * k + 1]} << 8;
}

// Decodes the scalar at `i` of UTF-8 text; 0 for an ill-formed sequence.
std::size_t decode(std::string_view s, std::size_t i, char32_t& scalar) {
    const auto* p = bytes_of(s);
    if (p[i] < 0x80) {
        scalar = p[i];
        return 1;
    }
    const Step st = step(p, s.size(), i);
    scalar = st.scalar;
    // The length of an ill-formed subpart is dropped here, so callers that carry on past one
    // advance by a single byte.
    return st.valid ? st.length : 0;
}

}  // namespace

// Gives 0 both past the end and for an ill-formed sequence, so a caller must check for it before
// advancing by the result.
std::size_t utf8_sequence_length(std::string_view bytes, std::size_t at) {
    if (at >= bytes.size()) return 0;
    const auto* p = bytes_of(bytes);
    if (p[at] < 0x80) return 1;
    const Step s = step(p, bytes.size(), at);
    return s.valid ? s.length : 0;
}

bool is_valid_utf8(std::string_view bytes) {
    const auto* p = bytes_of(bytes);
    const std::size_t n = bytes.size();
    std::size_t i = 0;
    while (i < n) {
        // Alternates between skipping ASCII in bulk and checking one multi-byte sequence. Empty
        // text is valid.
        i += ascii_prefix(p + i, n - i);
        if (i == n) break;
        const Step s = step(p, n, i);
        if (!s.valid) return false;
        i += s.length;
    }
    return true;
}

std::string lossy_utf8(std::string_view bytes) {
    return lossy(bytes_of(bytes), bytes.size());
}

std::string lossy_utf8(std::span<const std::uint8_t> bytes) {
    return lossy(bytes.data(), bytes.size());
}

// Stops at the first zero byte, or at the end of the slot when the text fills it and leaves no
// terminator.
std::string zero_terminated_lossy(std::span<const std::uint8_t> slot) {
    std::size_t length = 0;
    while (length < slot.size() && slot[length] != 0)
        ++length;
    return lossy(slot.data(), length);
}

// Does not check for surrogates or values above U+10FFFF; the UTF-16 decoders here replace lone
// surrogates before calling it. U+20AC takes the three-byte branch and gives E2 82 AC.
void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | cp >> 6));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | cp >> 12));
        out.push_back(static_cast<char>(0x80 | (cp >> 6 & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | cp >> 18));
        out.push_back(static_cast<char>(0x80 | (cp >> 12 & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp >> 6 & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

std::string utf16le_lossy(std::span<const std::uint8_t> bytes) {
    // An odd last byte forms no unit and is ignored.
    const std::size_t units = bytes.size() / 2;
    std::string out;
    out.reserve(units);
    for (std::size_t k = 0; k < units; ++k) {
        const std::uint32_t u = unit_at(bytes, k);
        if (u >= 0xD800 && u <= 0xDBFF && k + 1 < units) {
            const std::uint32_t v = unit_at(bytes, k + 1);
            if (v >= 0xDC00 && v <= 0xDFFF) {
                // Each half carries ten bits: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
                // The extra increment below steps over the low half.
                append_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (v - 0xDC00));
                ++k;
                continue;
            }
        }
        // A surrogate reaching this point has no partner, including a high one in the last unit.
        if (u >= 0xD800 && u <= 0xDFFF) {
            out += replacement;
        } else {
            append_utf8(out, u);
        }
    }
    return out;
}

std::u16string utf16_from_utf8(std::string_view text) {
    const auto* p = bytes_of(text);
    const std::size_t n = text.size();
    std::u16string out;
    // Enough for any input, because no sequence yields more units than it has bytes: four bytes
    // make at most two units.
    out.reserve(n);
    std::size_t i = 0;
    while (i < n) {
        char32_t cp;
        if (p[i] < 0x80) {
            cp = p[i++];
        } else {
            const Step s = step(p, n, i);
            cp = s.valid ? s.scalar : 0xFFFD;
            i += s.length;
        }
        if (cp >= 0x10000) {
            // Splits the twenty bits left after subtracting 0x10000: U+1F600 leaves 0xF600, giving
            // D83D and DE00.
            out.push_back(static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(cp));
        }
    }
    return out;
}

// Pairs surrogates as utf16le_lossy does, but takes whole units rather than bytes.
std::string utf8_from_utf16(std::u16string_view units) {
    std::string out;
    out.reserve(units.size());
    for (std::size_t k = 0; k < units.size(); ++k) {
        const char32_t u = units[k];
        if (u >= 0xD800 && u <= 0xDBFF && k + 1 < units.size()) {
            const char32_t v = units[k + 1];
            if (v >= 0xDC00 && v <= 0xDFFF) {
                append_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (v - 0xDC00));
                ++k;
                continue;
            }
        }
        append_utf8(out, u >= 0xD800 && u <= 0xDFFF ? char32_t{0xFFFD} : u);
    }
    return out;
}

bool is_ascii(std::string_view text) {
    return ascii_prefix(bytes_of(text), text.size()) == text.size();
}

// Removes every quote at either end, not just one matching pair, so text made only of quotes
// becomes empty. The result is a view into the caller's text.
std::string_view strip_quotes(std::string_view text) {
    while (!text.empty() && text.front() == '"')
        text.remove_prefix(1);
    while (!text.empty() && text.back() == '"')
        text.remove_suffix(1);
    return text;
}

std::string trim(std::string_view text) {
    std::size_t begin = 0;
    while (begin < text.size()) {
        char32_t cp;
        std::size_t n = decode(text, begin, cp);
        // An ill-formed byte counts as content, so it ends the trimming and is kept.
        if (n == 0 || !u_isUWhiteSpace(static_cast<UChar32>(cp))) break;
        begin += n;
    }
    std::size_t end = text.size();
    while (end > begin) {
        // Step back to the start of the last scalar.
        std::size_t start = end - 1;
        while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80)
            --start;
        char32_t cp;
        std::size_t n = decode(text, start, cp);
        // The length check catches stray continuation bytes. In C2 A0 80 the walk back reaches C2,
        // which decodes as a two-byte space but stops short of the end, so nothing is cut.
        if (n == 0 || start + n != end || !u_isUWhiteSpace(static_cast<UChar32>(cp))) break;
        end = start;
    }
    return std::string(text.substr(begin, end - begin));
}

// Skips leading white space and returns a view of the first word, or an empty view when there is
// none. Ill-formed bytes count as part of a word.
std::string_view first_word(std::string_view text) {
    std::size_t begin = 0;
    std::size_t end = 0;
    bool in_word = false;
    while (end < text.size()) {
        char32_t cp;
        std::size_t n = decode(text, end, cp);
        const bool blank = n != 0 && u_isUWhiteSpace(static_cast<UChar32>(cp));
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

// Counts the bytes that are not continuation bytes, which equals the number of scalars when the
// text is valid UTF-8.
std::size_t scalar_count(std::string_view text) {
    std::size_t count = 0;
    for (unsigned char c : text) {
        if ((c & 0xC0) != 0x80) ++count;
    }
    return count;
}

std::string_view first_scalars(std::string_view text, std::size_t count) {
    std::size_t seen = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
        // Cuts just before the lead byte that follows the wanted scalars, so a sequence is never
        // split. A text with no more than count scalars is returned whole.
        if (seen == count) return text.substr(0, i);
        ++seen;
    }
    return text;
}

std::size_t utf16_length(std::string_view text) {
    std::size_t units = 0;
    for (unsigned char c : text) {
        if ((c & 0xC0) != 0x80) ++units;
        // A four-byte sequence needs a surrogate pair, hence a second unit.
        if (c >= 0xF0) ++units;
    }
    return units;
}

std::string collapse_white_space(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    bool space = false;  // white space seen since the last word
    std::size_t i = 0;
    while (i < text.size()) {
        char32_t cp;
        std::size_t n = decode(text, i, cp);
        if (n != 0 && u_isUWhiteSpace(static_cast<UChar32>(cp))) {
            // White space is only noted here and written when another word follows, so none
            // appears at either end: two spaces, a, tab, space, b and a space become "a b".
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

// Allows one leading plus sign and leading zeros, but no minus sign, spaces or empty digits. A
// number too large for 64 bits gives nullopt rather than wrapping.
std::optional<std::uint64_t> parse_plain_unsigned(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // Checked before multiplying: 1844674407370955161 may take a final 5, which gives exactly
        // UINT64_MAX, but not a 6.
        if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

namespace {

// One replace-all pass, left to right, over the result of the previous pass.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
    std::string out;
    out.reserve(text.size());
    std::size_t start = 0;
    // The search resumes after the match in the source text, so inserted text is not scanned again
    // in this pass. The pattern must not be empty, or start would never advance.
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
    // Must come last. Otherwise &amp;lt; would first turn into &lt; and then into <, decoding
    // twice what was escaped once. Numeric references are left as they are.
    replace_all(out, "&amp;", "&");
    return out;
}

namespace {

using CaseMap = int32_t (*)(UChar*, int32_t, const UChar*, int32_t, const char*, UErrorCode*);

// The units through one of ICU's full case mappings in the root locale; the units as they are
// when the mapping fails.
std::u16string map_case(std::u16string_view units, CaseMap map) {
    // Keeps the length and the enlarged buffer size within ICU's 32-bit signed lengths; longer
    // text is returned unmapped.
    if (units.size() > INT32_MAX / 4) return std::u16string(units);
    const auto length = static_cast<int32_t>(units.size());
    // A mapping can lengthen a text; try with some room first, then with the length it asked for.
    std::u16string out(units.size() + 16, u'\0');
    for (int attempt = 0; attempt < 2; ++attempt) {
        UErrorCode status = U_ZERO_ERROR;
        const int32_t n =
            map(out.data(), static_cast<int32_t>(out.size()), units.data(), length, "", &status);
        if (status == U_BUFFER_OVERFLOW_ERROR) {
            // On overflow ICU still reports the full length it needs, so the second attempt has
            // room for the result.
            out.assign(static_cast<std::size_t>(n), u'\0');
            continue;
        }
        if (U_FAILURE(status)) break;
        out.resize(static_cast<std::size_t>(n));
        return out;
    }
    return std::u16string(units);
}

}  // namespace

std::u16string unicode_lower(std::u16string_view units) {
    return map_case(units, u_strToLower);
}

std::string unicode_upper(std::string_view text) {
    // ASCII text skips the round trip through UTF-16. Other text may change length, as ß becomes
    // SS, and its ill-formed bytes come back as U+FFFD.
    if (is_ascii(text)) return ascii_upper(text);
    return utf8_from_utf16(map_case(utf16_from_utf8(text), u_strToUpper));
}

bool has_alphabetic(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        char32_t cp;
        std::size_t n = decode(text, i, cp);
        // Ill-formed bytes are not letters; they are passed over one at a time and the search
        // continues.
        if (n == 0) {
            ++i;
            continue;
        }
        if (u_isUAlphabetic(static_cast<UChar32>(cp))) return true;
        i += n;
    }
    return false;
}

// Keeps well-formed non-ASCII text readable and shows each ill-formed byte as \x with two hex
// digits, so a message built from it is valid UTF-8 whatever the input.
std::string debug_quoted(std::string_view text) {
    static constexpr char hex[] = "0123456789abcdef";
    const auto* p = bytes_of(text);
    const std::size_t n = text.size();
    std::string out = "\"";
    out.reserve(n + 2);
    for (std::size_t i = 0; i < n;) {
        const unsigned char c = p[i];
        if (c >= 0x80) {
            const Step s = step(p, n, i);
            if (s.valid) {
                out.append(text.substr(i, s.length));
            } else {
                for (std::size_t k = 0; k < s.length; ++k) {
                    out += "\\x";
                    out += hex[p[i + k] >> 4];
                    out += hex[p[i + k] & 0xF];
                }
            }
            i += s.length;
            continue;
        }
        ++i;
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
                    out += static_cast<char>(c);
                }
        }
    }
    out += '"';
    return out;
}

// Adds no quotes and uses the \x form for control characters as well as bad bytes: U+0085, stored
// as C2 85, becomes \xc2\x85. All other characters are copied as they are.
std::string escaped_name(std::string_view raw) {
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(raw.size());
    std::size_t i = 0;
    while (i < raw.size()) {
        char32_t cp = 0;
        const std::size_t n = decode(raw, i, cp);
        if (n == 0 || cp < 0x20 || (cp >= 0x7f && cp <= 0x9f)) {
            // An ill-formed byte alone; a control character (C0, DEL or C1) with all its bytes.
            const std::size_t take = n == 0 ? 1 : n;
            for (std::size_t k = 0; k < take; ++k) {
                const auto byte = static_cast<unsigned char>(raw[i + k]);
                out += "\\x";
                out += hex[byte >> 4];
                out += hex[byte & 0xf];
            }
            i += take;
        } else {
            out.append(raw.substr(i, n));
            i += n;
        }
    }
    return out;
}

// Works byte by byte through the single-character overload, so the length stays the same.
std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        c = ascii_lower(c);
    return out;
}

std::string ascii_upper(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        c = ascii_upper(c);
    return out;
}

}  // namespace talvorn::text

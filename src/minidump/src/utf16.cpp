/*
 * Converts between UTF-16 and UTF-8 without ever failing, putting U+FFFD where the input is
 * ill-formed. Both directions walk the input once by index, assemble one code point at a time and
 * hand it to an append helper for the other encoding. The helpers check nothing, so each loop must
 * have ruled out surrogates and values past U+10FFFF first.
 */
#include "utf16.hpp"

namespace talvorn::minidump::detail {

namespace {

constexpr char32_t replacement = 0xFFFD;

// The size of the code point picks one to four bytes: the lead byte holds the top bits and each
// later byte six more. U+20AC takes the third branch and becomes E2 82 AC.
void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

void append_utf16(std::u16string& out, char32_t c) {
    if (c < 0x10000) {
        out.push_back(static_cast<char16_t>(c));
    } else {
        // What is left after the subtraction fits 20 bits, ten for each surrogate. U+1F600 leaves
        // 0xF600, which gives 0xD83D and then 0xDE00.
        c -= 0x10000;
        out.push_back(static_cast<char16_t>(0xD800 | (c >> 10)));
        out.push_back(static_cast<char16_t>(0xDC00 | (c & 0x3FF)));
    }
}

bool is_high(char16_t u) {
    return u >= 0xD800 && u <= 0xDBFF;
}
bool is_low(char16_t u) {
    return u >= 0xDC00 && u <= 0xDFFF;
}

}  // namespace

std::string utf16le_to_utf8_lossy(std::span<const std::uint8_t> bytes) {
    const std::size_t units = bytes.size() / 2;
    auto unit = [&](std::size_t i) {
        return static_cast<char16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
    };
    std::string out;
    // A lower bound, since each unit yields at least one byte on average and non-ASCII text makes
    // the string grow.
    out.reserve(units);
    for (std::size_t i = 0; i < units; ++i) {
        const char16_t u = unit(i);
        // Only a high unit directly followed by a low one is a pair, and the increment below
        // consumes the second. For D83D 0041 only the first unit is replaced; 0041 is then decoded
        // by itself as "A".
        if (is_high(u) && i + 1 < units && is_low(unit(i + 1))) {
            const char16_t low = unit(++i);
            append_utf8(out, 0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) +
                                 (static_cast<char32_t>(low) - 0xDC00));
        } else if (is_high(u) || is_low(u)) {
            append_utf8(out, replacement);
        } else {
            append_utf8(out, u);
        }
    }
    return out;
}

std::u16string utf8_to_utf16_lossy(std::string_view text) {
    std::u16string out;
    // Enough for any input: no byte yields more than one unit, and a four-byte sequence yields
    // two.
    out.reserve(text.size());
    std::size_t i = 0;
    // Plain char may be signed, which would make bytes from 0x80 up negative and break the range
    // comparisons below.
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    const auto continuation = [&](std::size_t k) {
        return k < text.size() && (byte(k) & 0xC0) == 0x80;
    };
    while (i < text.size()) {
        const unsigned char b = byte(i);
        if (b < 0x80) {
            out.push_back(b);
            ++i;
            continue;
        }
        // The sequence's length and the bounds of its second byte, which rule out overlong
        // forms, surrogates and code points past U+10FFFF.
        std::size_t len = 0;
        unsigned char lo = 0x80, hi = 0xBF;
        char32_t c = 0;
        if (b >= 0xC2 && b <= 0xDF) {
            len = 2;
            c = b & 0x1F;
        } else if (b >= 0xE0 && b <= 0xEF) {
            len = 3;
            c = b & 0x0F;
            if (b == 0xE0) lo = 0xA0;
            if (b == 0xED) hi = 0x9F;
        } else if (b >= 0xF0 && b <= 0xF4) {
            len = 4;
            c = b & 0x07;
            if (b == 0xF0) lo = 0x90;
            if (b == 0xF4) hi = 0x8F;
        }
        // No sequence can begin with this byte: a stray continuation byte, C0, C1, or F5 and
        // above. It is replaced alone, and decoding resumes at the next byte.
        if (len == 0) {
            out.push_back(static_cast<char16_t>(replacement));
            ++i;
            continue;
        }
        // A maximal valid prefix of a sequence becomes one U+FFFD.
        std::size_t k = 1;
        for (; k < len; ++k) {
            if (!continuation(i + k)) break;
            const unsigned char cb = byte(i + k);
            if (k == 1 && (cb < lo || cb > hi)) break;
            c = (c << 6) | (cb & 0x3F);
        }
        // Only the k bytes accepted so far are skipped, so the byte that broke the sequence is
        // decoded afresh. F0 9F 41 gives one U+FFFD and then "A", while E0 80 gives two, because
        // 80 is below the bound of A0.
        if (k < len) {
            out.push_back(static_cast<char16_t>(replacement));
            i += k;
            continue;
        }
        append_utf16(out, c);
        i += len;
    }
    return out;
}

}  // namespace talvorn::minidump::detail

/*
 * Converts between UTF-8 and UTF-16 without ever reporting an error: ill-formed input turns into
 * U+FFFD in the output. UTF-8 input is decoded by next_code_point, and code points go out as UTF-8
 * through append_utf8. utf8_from_utf16 first lays its units out as little-endian bytes and hands
 * them to utf16le_lossy, so surrogate pairs are joined in one place.
 */
#include "utf.hpp"

namespace ue_asset::detail {
namespace {

constexpr char32_t kReplacement = 0xFFFD;
// Returned by `next_code_point` for an ill-formed sequence (not a code point).
constexpr char32_t kInvalid = 0x110000;

// Makes no check for surrogates or values above 0x10FFFF, so callers must replace those first. For
// 0xE9 the two-byte branch gives 0xC0 | 3 = C3 and 0x80 | 0x29 = A9.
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

// Decodes the code point at `i` and moves `i` past it. An ill-formed sequence yields kInvalid
// and moves past its maximal subpart: the lead byte and the continuation bytes that were still
// valid for it (at least one byte).
char32_t next_code_point(const unsigned char* p, std::size_t n, std::size_t& i) {
    // The caller must ensure i < n, since the lead byte is read unchecked.
    const unsigned char b0 = p[i];
    if (b0 < 0x80) {
        ++i;
        return b0;
    }
    int need = 0;
    // These bounds apply to the second byte only. E0 and F0 raise the lower one to refuse overlong
    // forms, ED lowers the upper one to refuse surrogates, and F4 lowers it to stay within
    // 0x10FFFF.
    unsigned char lo = 0x80, hi = 0xBF;
    char32_t cp = 0;
    // C0 and C1 could only start overlong forms, so they fall to the last branch with stray
    // continuation bytes and F5 to FF.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 1;
        cp = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 2;
        cp = b0 & 0x0F;
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 3;
        cp = b0 & 0x07;
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;
    } else {
        ++i;
        return kInvalid;
    }
    ++i;
    for (int k = 0; k < need; ++k) {
        // The offending byte is not consumed, so it is read again as a possible lead: E2 82 41
        // gives one kInvalid and then 'A'.
        if (i >= n || p[i] < lo || p[i] > hi) return kInvalid;
        cp = cp << 6 | (p[i] & 0x3F);
        ++i;
        lo = 0x80;
        hi = 0xBF;
    }
    return cp;
}

}  // namespace

bool is_ascii(std::string_view text) {
    for (const char c : text)
        if (static_cast<unsigned char>(c) >= 0x80) return false;
    return true;
}

std::string utf8_lossy(std::span<const std::uint8_t> bytes) {
    const auto* p = bytes.data();
    const std::size_t n = bytes.size();
    std::size_t i = 0;
    // The leading ASCII run is copied in one piece, and pure ASCII input returns without entering
    // the decoder.
    while (i < n && p[i] < 0x80)
        ++i;
    std::string out(reinterpret_cast<const char*>(p), i);
    if (i == n) return out;
    out.reserve(n + 8);
    while (i < n) {
        if (p[i] < 0x80) {
            out.push_back(static_cast<char>(p[i++]));
            continue;
        }
        const std::size_t start = i;
        // Well-formed sequences are copied from the input as they stand; only the bad ones are
        // encoded anew.
        if (next_code_point(p, n, i) == kInvalid) {
            append_utf8(out, kReplacement);
        } else {
            out.append(reinterpret_cast<const char*>(p + start), i - start);
        }
    }
    return out;
}

std::string utf16le_lossy(std::span<const std::uint8_t> bytes) {
    const std::size_t units = bytes.size() / 2;
    std::string out;
    out.reserve(units);
    auto unit = [&](std::size_t k) {
        return static_cast<char16_t>(bytes[2 * k] | bytes[2 * k + 1] << 8);
    };
    for (std::size_t k = 0; k < units; ++k) {
        const char16_t u = unit(k);
        // A high surrogate in the last unit fails the k + 1 test, which also keeps unit(k + 1)
        // inside the buffer.
        if (u >= 0xD800 && u <= 0xDBFF && k + 1 < units) {
            const char16_t v = unit(k + 1);
            if (v >= 0xDC00 && v <= 0xDFFF) {
                // D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
                append_utf8(out, 0x10000 + ((char32_t{u} - 0xD800) << 10) + (v - 0xDC00));
                ++k;
                continue;
            }
        }
        // When a high surrogate has no partner, only that unit is replaced; the next one is read
        // on its own.
        append_utf8(out, (u >= 0xD800 && u <= 0xDFFF) ? kReplacement : char32_t{u});
    }
    return out;
}

std::u16string utf16_from_utf8(std::string_view text) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    std::u16string out;
    // Enough for any input, as no sequence yields more units than it has bytes: four bytes become
    // at most two units.
    out.reserve(n);
    std::size_t i = 0;
    while (i < n) {
        char32_t cp = next_code_point(p, n, i);
        if (cp == kInvalid) cp = kReplacement;
        if (cp >= 0x10000) {
            out.push_back(static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(cp));
        }
    }
    return out;
}

std::string utf8_from_utf16(std::u16string_view units) {
    std::string bytes;
    bytes.reserve(units.size() * 2);
    // Splitting by shifts gives little-endian bytes whatever the host's byte order.
    for (const char16_t u : units) {
        bytes.push_back(static_cast<char>(u & 0xFF));
        bytes.push_back(static_cast<char>(u >> 8));
    }
    return utf16le_lossy(
        std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

void strip_trailing_nuls(std::string& text) {
    while (!text.empty() && text.back() == '\0')
        text.pop_back();
}

}  // namespace ue_asset::detail

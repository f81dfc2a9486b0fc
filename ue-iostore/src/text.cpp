/*
 * Turns raw bytes from container data into valid UTF-8 without ever failing: input that cannot be
 * decoded becomes a replacement character and decoding goes on. The UTF-8 path copies well-formed
 * sequences unchanged, whereas the UTF-16 path decodes to code points and encodes them anew
 * through append_code_point.
 */
#include "text.hpp"

#include <cstddef>

namespace ue_iostore::detail {

namespace {

constexpr char replacement[] = "\xEF\xBF\xBD";

// Encodes one code point in one to four bytes; U+20AC gives E2 82 AC. Surrogates are not checked
// here, so the caller must filter them out.
void append_code_point(std::string& out, std::uint32_t cp) {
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

}  // namespace

std::string utf8_lossy(std::span<const std::uint8_t> bytes) {
    std::string out;
    out.reserve(bytes.size());
    std::size_t i = 0;
    const std::size_t n = bytes.size();
    while (i < n) {
        const std::uint8_t lead = bytes[i];
        if (lead < 0x80) {
            out.push_back(static_cast<char>(lead));
            ++i;
            continue;
        }
        std::size_t need = 0;
        std::uint8_t lo = 0x80, hi = 0xBF;  // range of the second byte
        if (lead >= 0xC2 && lead <= 0xDF) {
            need = 1;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            need = 2;
            // After E0 a second byte below A0 would be an overlong form, and after ED one above 9F
            // would encode a surrogate.
            if (lead == 0xE0) lo = 0xA0;
            if (lead == 0xED) hi = 0x9F;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            need = 3;
            // F0 followed by a byte below 90 is overlong, and F4 followed by one above 8F would
            // pass U+10FFFF.
            if (lead == 0xF0) lo = 0x90;
            if (lead == 0xF4) hi = 0x8F;
        } else {
            // Stray continuation bytes and the leads C0, C1 and F5 to FF each cost one
            // replacement.
            out += replacement;
            ++i;
            continue;
        }
        // Take the continuation bytes that fit; a sequence cut short is one replacement for the
        // bytes taken so far, and reading resumes at the byte that broke it.
        std::size_t taken = 1;
        bool complete = true;
        for (std::size_t k = 0; k < need; ++k) {
            if (i + taken >= n) {
                complete = false;
                break;
            }
            const std::uint8_t c = bytes[i + taken];
            const std::uint8_t min = k == 0 ? lo : 0x80;
            const std::uint8_t max = k == 0 ? hi : 0xBF;
            if (c < min || c > max) {
                complete = false;
                break;
            }
            ++taken;
        }
        if (complete) {
            out.append(reinterpret_cast<const char*>(bytes.data() + i), taken);
        } else {
            out += replacement;
        }
        // taken is at least 1, so the loop always advances. E2 82 41 gives one replacement for two
        // bytes, then the letter A.
        i += taken;
    }
    return out;
}

std::string utf16le_lossy(std::span<const std::uint8_t> bytes) {
    std::string out;
    // An odd last byte is ignored.
    const std::size_t units = bytes.size() / 2;
    out.reserve(units);
    auto unit = [&](std::size_t k) -> std::uint32_t {
        return std::uint32_t{bytes[2 * k]} | std::uint32_t{bytes[2 * k + 1]} << 8;
    };
    for (std::size_t k = 0; k < units; ++k) {
        const std::uint32_t u = unit(k);
        if (u >= 0xD800 && u <= 0xDBFF && k + 1 < units) {
            const std::uint32_t v = unit(k + 1);
            if (v >= 0xDC00 && v <= 0xDFFF) {
                // D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = U+1F600.
                append_code_point(out, 0x10000 + ((u - 0xD800) << 10) + (v - 0xDC00));
                ++k;
                continue;
            }
        }
        // Only this unit is replaced; the one after a lone high surrogate is then judged by
        // itself.
        if (u >= 0xD800 && u <= 0xDFFF) {
            out += replacement;
        } else {
            append_code_point(out, u);
        }
    }
    return out;
}

std::string zero_terminated_lossy(std::span<const std::uint8_t> slot) {
    std::size_t len = 0;
    while (len < slot.size() && slot[len] != 0)
        ++len;
    return utf8_lossy(slot.first(len));
}

std::string ascii_lower(std::string text) {
    for (char& c : text) {
        // The explicit range keeps the result independent of the locale and leaves the bytes of
        // multi-byte UTF-8 characters alone.
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

}  // namespace ue_iostore::detail

/*
 * Reads and writes strings with a signed 32-bit count in front: zero for empty, positive for
 * single bytes, negative for UTF-16 units, the closing zero counted. `put_counted_string` picks
 * UTF-16 as soon as the text is not plain ASCII.
 */
#include "talvorn/encoding/bytes.hpp"

#include "talvorn/encoding/text.hpp"

namespace talvorn::bytes {

Read<std::string> Reader::counted_string() {
    const std::size_t start = pos_;
    auto length = i32();
    if (!length) return tl::unexpected(length.error());
    std::string text;
    if (*length != 0) {
        // Widened first: the negation of the smallest 32-bit value does not fit 32 bits.
        const bool wide = *length < 0;
        const std::uint64_t count = wide ? static_cast<std::uint64_t>(-std::int64_t{*length})
                                         : static_cast<std::uint64_t>(*length);
        auto chars = take(wide ? 2 * count : count);
        if (!chars) {
            // Gives the count back too, so a failed read leaves the reader where it began.
            pos_ = start;
            return tl::unexpected(chars.error());
        }
        text = wide ? text::utf16le_lossy(*chars) : text::lossy_utf8(*chars);
    }
    // Drops the counted terminator and further zeros before it.
    while (!text.empty() && text.back() == '\0')
        text.pop_back();
    return text;
}

void put_counted_string(std::vector<std::uint8_t>& out, std::string_view text) {
    if (text.empty()) {
        put_i32(out, 0);
    } else if (text::is_ascii(text)) {
        put_counted_utf8(out, text);
    } else {
        const std::u16string units = text::utf16_from_utf8(text);
        // For "é" the count is -2: one unit plus the terminator.
        put_i32(out, -static_cast<std::int32_t>(units.size() + 1));
        for (const char16_t u : units)
            put_u16(out, u);
        put_u16(out, 0);
    }
}

void put_counted_utf8(std::vector<std::uint8_t>& out, std::string_view text) {
    put_i32(out, static_cast<std::int32_t>(text.size() + 1));
    put_bytes(out, as_bytes(text));
    out.push_back(0);
}

}  // namespace talvorn::bytes

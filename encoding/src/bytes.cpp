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
            pos_ = start;
            return tl::unexpected(chars.error());
        }
        text = wide ? text::utf16le_lossy(*chars) : text::lossy_utf8(*chars);
    }
    while (!text.empty() && text.back() == '\0')
        text.pop_back();
    return text;
}

}  // namespace talvorn::bytes

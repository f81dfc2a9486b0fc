/*
 * Writes bytes as lower-case hex, two digits each with the high half first: 0x0A gives "0a".
 */
#include "talvorn/encoding/hex.hpp"

namespace talvorn {

std::string hex_lower(std::span<const std::uint8_t> bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(bytes.size() * 2);
    for (const std::uint8_t b : bytes) {
        text.push_back(digits[b >> 4]);
        text.push_back(digits[b & 0x0f]);
    }
    return text;
}

}  // namespace talvorn

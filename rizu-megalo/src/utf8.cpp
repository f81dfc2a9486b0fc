#include "utf8.hpp"

namespace rizu_megalo::detail {

namespace {

constexpr char replacement[] = "\xEF\xBF\xBD";

// The bytes allowed second in a sequence, by its lead byte; later bytes are always 80..BF.
struct Lead {
    std::size_t length;
    std::uint8_t second_low;
    std::uint8_t second_high;
};

Lead classify(std::uint8_t lead) {
    if (lead >= 0xC2 && lead <= 0xDF) return {2, 0x80, 0xBF};
    if (lead == 0xE0) return {3, 0xA0, 0xBF};
    if (lead == 0xED) return {3, 0x80, 0x9F};  // no surrogates
    if (lead >= 0xE1 && lead <= 0xEF) return {3, 0x80, 0xBF};
    if (lead == 0xF0) return {4, 0x90, 0xBF};
    if (lead >= 0xF1 && lead <= 0xF3) return {4, 0x80, 0xBF};
    if (lead == 0xF4) return {4, 0x80, 0x8F};  // nothing above U+10FFFF
    return {0, 0, 0};
}

}  // namespace

std::string decode_utf8_lossy(std::span<const std::uint8_t> bytes) {
    std::string text;
    text.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        const std::uint8_t lead = bytes[i];
        if (lead < 0x80) {
            text.push_back(static_cast<char>(lead));
            ++i;
            continue;
        }
        const Lead kind = classify(lead);
        if (kind.length == 0) {
            text += replacement;
            ++i;
            continue;
        }
        // Count how much of the sequence is valid; a sequence cut short is replaced as a whole.
        std::size_t valid = 1;
        while (valid < kind.length && i + valid < bytes.size()) {
            const std::uint8_t next = bytes[i + valid];
            const std::uint8_t low = valid == 1 ? kind.second_low : 0x80;
            const std::uint8_t high = valid == 1 ? kind.second_high : 0xBF;
            if (next < low || next > high) {
                break;
            }
            ++valid;
        }
        if (valid == kind.length) {
            text.append(reinterpret_cast<const char*>(bytes.data() + i), valid);
        } else {
            text += replacement;
        }
        i += valid;
    }
    return text;
}

}  // namespace rizu_megalo::detail

/*
 * Turns bytes into padded base64 text and back. Both encoding entry points hand a pointer and a
 * size to one shared routine, and both decoding modes look characters up in a table built from the
 * encoding alphabet at compile time, so the two directions agree. Strict decoding works on groups
 * of four characters and accepts one spelling per byte sequence; lenient decoding streams bits and
 * passes over line breaks and equals signs. A decoding failure comes back as a text, without the
 * bytes decoded so far.
 */
#include "talvorn/encoding/base64.hpp"

#include <array>

#include <fmt/format.h>

#include "talvorn/encoding/bytes.hpp"

namespace talvorn {

namespace {

constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Maps a character's byte value to its 6-bit value, or to -1 outside the alphabet, so the element
// type must be signed. The equals sign is -1 too, so decoders have to deal with padding before the
// look-up.
constexpr std::array<std::int8_t, 256> make_decode_table() {
    std::array<std::int8_t, 256> table{};
    for (auto& value : table)
        value = -1;
    // Stops at 64 because the array also holds a closing NUL, which must stay invalid.
    for (int i = 0; i < 64; ++i)
        table[static_cast<unsigned char>(alphabet[i])] = std::int8_t(i);
    return table;
}

constexpr std::array<std::int8_t, 256> decode_table = make_decode_table();

std::string encode(const std::uint8_t* data, std::size_t size) {
    std::string text;
    text.reserve((size + 2) / 3 * 4);
    std::size_t i = 0;
    for (; size - i >= 3; i += 3) {
        std::uint32_t group = std::uint32_t{data[i]} << 16 | std::uint32_t{data[i + 1]} << 8 |
                              std::uint32_t{data[i + 2]};
        text.push_back(alphabet[group >> 18 & 63]);
        text.push_back(alphabet[group >> 12 & 63]);
        text.push_back(alphabet[group >> 6 & 63]);
        text.push_back(alphabet[group & 63]);
    }
    if (size - i == 1) {
        // One left-over byte fills two characters, the second ending in four zero bits: 0x4D gives
        // 19 and 16, so "TQ==".
        std::uint32_t group = std::uint32_t{data[i]} << 16;
        text.push_back(alphabet[group >> 18 & 63]);
        text.push_back(alphabet[group >> 12 & 63]);
        text.append("==");
    } else if (size - i == 2) {
        std::uint32_t group = std::uint32_t{data[i]} << 16 | std::uint32_t{data[i + 1]} << 8;
        text.push_back(alphabet[group >> 18 & 63]);
        text.push_back(alphabet[group >> 12 & 63]);
        text.push_back(alphabet[group >> 6 & 63]);
        text.push_back('=');
    }
    return text;
}

// Bits gather in `bits`, with `held` counting those not yet written; a byte goes out once eight
// are there. Fewer than eight bits left at the end are dropped without an error, so "T" alone
// decodes to nothing.
tl::expected<std::vector<std::uint8_t>, std::string> decode_lenient(std::string_view text) {
    std::vector<std::uint8_t> out;
    out.reserve(text.size() * 3 / 4);
    std::uint32_t bits = 0;
    int held = 0;
    for (std::size_t at = 0; at < text.size(); ++at) {
        const char c = text[at];
        if (c == '\r' || c == '\n' || c == '=') continue;
        const std::int8_t value = decode_table[static_cast<unsigned char>(c)];
        if (value < 0) {
            return tl::make_unexpected(fmt::format("invalid base64 character at offset {}", at));
        }
        bits = (bits << 6) | static_cast<std::uint32_t>(value);
        held += 6;
        if (held >= 8) {
            held -= 8;
            out.push_back(static_cast<std::uint8_t>(bits >> held));
            bits &= (1u << held) - 1;
        }
    }
    return out;
}

}  // namespace

std::string base64_encode(std::span<const std::uint8_t> bytes) {
    return encode(bytes.data(), bytes.size());
}

std::string base64_encode(std::string_view bytes) {
    const auto view = bytes::as_bytes(bytes);
    return encode(view.data(), view.size());
}

tl::expected<std::vector<std::uint8_t>, std::string> base64_decode(std::string_view text,
                                                                   Base64Reading reading) {
    if (reading == Base64Reading::lenient) return decode_lenient(text);
    if (text.size() % 4 != 0) {
        return tl::make_unexpected(
            fmt::format("invalid base64 length {}: not a multiple of 4", text.size()));
    }
    std::vector<std::uint8_t> bytes;
    bytes.reserve(text.size() / 4 * 3);
    for (std::size_t start = 0; start < text.size(); start += 4) {
        const bool last = text.size() - start == 4;
        // Padding may only fill the end of the last group: "xx==" or "xxx=".
        std::size_t padding = 0;
        // An equals sign elsewhere is looked up like other characters and refused: "T===" counts
        // as two padding characters and fails at offset 1.
        if (last && text[start + 3] == '=') padding = text[start + 2] == '=' ? 2 : 1;
        std::uint32_t group = 0;
        for (std::size_t k = 0; k < 4; ++k) {
            const std::size_t at = start + k;
            if (k >= 4 - padding) {
                group <<= 6;
                continue;
            }
            const std::int8_t value = decode_table[static_cast<unsigned char>(text[at])];
            if (value < 0) {
                return tl::make_unexpected(
                    fmt::format("invalid base64 character at offset {}", at));
            }
            group = group << 6 | std::uint32_t(value);
        }
        // The bits below the last full byte must be zero, else two texts would decode alike.
        if ((padding == 1 && (group & 0xff) != 0) || (padding == 2 && (group & 0xffff) != 0)) {
            // For example "TR==" gives the group 0x4D1000, whose low 16 bits are not zero, while
            // "TQ==" gives 0x4D0000 and passes.
            return tl::make_unexpected(
                fmt::format("invalid base64 padding bits at offset {}", start));
        }
        bytes.push_back(std::uint8_t(group >> 16));
        if (padding < 2) bytes.push_back(std::uint8_t(group >> 8 & 0xff));
        if (padding < 1) bytes.push_back(std::uint8_t(group & 0xff));
    }
    return bytes;
}

}  // namespace talvorn

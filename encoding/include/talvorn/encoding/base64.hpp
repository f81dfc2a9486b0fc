#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

namespace talvorn {

// Standard base64 (RFC 4648 alphabet with "+" and "/"), padded with "=".
std::string base64_encode(std::span<const std::uint8_t> bytes);
std::string base64_encode(std::string_view bytes);

// How base64_decode reads.
enum class Base64Reading {
    // base64_encode's output only: the length is a multiple of four, padding is present where
    // the last group is short, nothing but the alphabet appears (no blanks or line breaks), and
    // the bits that padding leaves over are zero, so every text decodes to exactly one byte
    // string and back.
    strict,
    // Carriage returns, line feeds and "=" are skipped wherever they stand; every other
    // character must be of the alphabet; bits left over after the last whole byte are dropped.
    lenient,
};

// The bytes of a base64 text; anything the reading refuses fails with a short text naming the
// fault.
tl::expected<std::vector<std::uint8_t>, std::string> base64_decode(
    std::string_view text, Base64Reading reading = Base64Reading::strict);

}  // namespace talvorn

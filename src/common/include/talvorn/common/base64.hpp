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

// The strict reading of base64_encode's output: the length is a multiple of four, padding is
// present where the last group is short, nothing but the alphabet appears (no blanks or line
// breaks), and the bits that padding leaves over are zero, so every text decodes to exactly one
// byte string and back. Anything else fails with a short text naming the fault.
tl::expected<std::vector<std::uint8_t>, std::string> base64_decode(std::string_view text);

}  // namespace talvorn

#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace talvorn {

// The bytes as lower-case hexadecimal, two digits each ("00ff10").
std::string hex_lower(std::span<const std::uint8_t> bytes);

}  // namespace talvorn

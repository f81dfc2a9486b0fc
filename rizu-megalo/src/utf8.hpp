#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace rizu_megalo::detail {

// Decodes bytes as UTF-8, replacing each maximal invalid subsequence (a byte that cannot start a
// sequence, or the valid start of a sequence cut short) by U+FFFD.
std::string decode_utf8_lossy(std::span<const std::uint8_t> bytes);

}  // namespace rizu_megalo::detail

#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "rizu_megalo/bits.hpp"
#include "rizu_megalo/error.hpp"

namespace rizu_megalo {

// The simulation's fixed string buffer, in bytes (0x4c00).
inline constexpr std::uint64_t string_buffer_limit = 19456;

// Reads one string table: a count of `count_bits` (1 to 7), for each string twelve slots of a
// presence bit and an offset of `offset_bits`, then, when the count is not 0, the buffer size
// (`size_bits`), a compressed flag and the buffer bytes. A buffer larger than the simulation's and
// a compressed buffer are refused, the size first. Returns the texts in entry order, leaving the
// stream after the buffer (after the entries when there are none).
Result<std::vector<std::string>> read_string_table(BitStream& stream, std::uint32_t count_bits,
                                                   std::uint32_t offset_bits,
                                                   std::uint32_t size_bits);

// Turns each string's offset (that of its first present slot, or none) into its text: the buffer
// bytes from the offset up to the first zero byte or the end of the buffer, decoded as UTF-8 with
// each invalid sequence replaced by U+FFFD. No offset, or one outside the buffer, gives "".
std::vector<std::string> build_strings(std::span<const std::optional<std::uint64_t>> offsets,
                                       std::span<const std::uint8_t> buffer);

}  // namespace rizu_megalo

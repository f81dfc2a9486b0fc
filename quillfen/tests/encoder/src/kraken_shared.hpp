#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include <quillfen/test_encoder/options.hpp>

namespace quillfen::test_encoder::detail {

// The packed arrays and the two-ended bit stream that carry the new offsets and the lengths
// list of a Kraken or Leviathan chunk.
struct PackedOffsets {
    std::vector<std::uint8_t> codes;    // one code byte per offset
    std::vector<std::uint8_t> low;      // second offset array (scaling 2 and more)
    std::vector<std::uint8_t> lengths;  // one byte per lengths-list value
    std::vector<std::uint8_t> stream;   // forward part, then backward part reversed
    std::size_t long_values = 0;
};

// `distances` in list order (each at least 8 for scaling 0, at least 0 otherwise);
// `length_values` are the lengths-list values (each at least 3). nullopt when a value lies
// outside what the format can carry.
std::optional<PackedOffsets> pack_offsets(const std::vector<std::uint32_t>& distances,
                                          const std::vector<std::uint32_t>& length_values,
                                          unsigned scaling);

std::vector<std::uint8_t> array_bytes(const std::vector<std::uint8_t>& data,
                                      const ArrayOptions& options, bool force_long);

}  // namespace quillfen::test_encoder::detail

#pragma once

#include <bit>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include <quillfen/test_encoder/bit_writer.hpp>

// Small codes shared by the Huffman and tANS table writers.
namespace quillfen::test_encoder::detail {

// Bit length of v: 0 for 0.
inline unsigned bit_length(std::uint64_t v) {
    return static_cast<unsigned>(std::bit_width(v));
}

// Signed delta to the unsigned value the readers turn back with the zigzag rule (even v gives
// v / 2, odd v gives -(v + 1) / 2).
inline std::uint32_t zigzag(int d) {
    return d >= 0 ? static_cast<std::uint32_t>(2 * d) : static_cast<std::uint32_t>(-2 * d - 1);
}

// A unary (Rice) value: v zero bits, then a one bit.
inline void put_unary(MsbBitWriter& w, unsigned v) {
    w.put_zeros(v);
    w.put_bit(1);
}

// Truncated binary code of the extra count e for s symbols (nothing for s = 256).
void put_extra_count(MsbBitWriter& w, unsigned s, unsigned e);

// The present symbols (ascending) as symbol ranges: the extra Rice values, and the bit fields
// (value, count) that the symbol-range reader takes after them.
void symbol_range_code(std::span<const std::uint8_t> present, std::vector<unsigned>& extras,
                       std::vector<std::pair<std::uint32_t, unsigned>>& bits);

// Appends the first `bits` bits of `from` to `to`.
void append_bits(MsbBitWriter& to, const MsbBitWriter& from);

inline void put_le(std::vector<std::uint8_t>& out, std::uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i)
        out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

}  // namespace quillfen::test_encoder::detail

#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include <tl/expected.hpp>

#include "quillfen/error.hpp"
#include "quillfen/quantum_context.hpp"

namespace quillfen {

// The symbol weights of a tANS array: symbols of weight 1, and (symbol << 16) | weight for the
// others. All weights add up to the table size.
struct TansTable {
    std::array<std::uint8_t, 256> singles{};
    std::size_t single_count = 0;
    std::array<std::uint32_t, 256> weighted{};
    std::size_t weighted_count = 0;
};

// One decode-table slot: emit `symbol`, then the next state is base + the next bit_count bits
// (the low bit_count bits of the bit buffer, taken by `mask`). The base is as wide as a state,
// so that the step adds it straight from the table, and bit_count and symbol are adjacent, so
// that one 16-bit load fetches both.
// No member initializers: the decoder fills its table on the stack without clearing it first.
struct TansDecodeEntry {
    std::uint32_t base;
    std::uint16_t mask;
    std::uint8_t bit_count;
    std::uint8_t symbol;
};

// Spreads the weights over a table of 2^l_bits slots (l_bits 8 to 11); fails unless the
// weights add up to the table size, so that every slot is filled.
tl::expected<std::vector<TansDecodeEntry>, QuillfenError> build_tans_decode_table(
    const TansTable& table, unsigned l_bits);

namespace detail {
// Whether the x86-64 decode cycles use the BMI2 and LZCNT instructions, which they do by
// default where the processor has them; turned off, they run on base x86-64 instructions.
// Returns the setting before. For tests, which run both forms.
bool use_tans_bit_instructions(bool on);
}  // namespace detail

// tANS array (type 1) with its payload at input[payload, payload + payload_size). Returns the
// bytes consumed (the payload size).
tl::expected<std::size_t, QuillfenError> read_tans_array(QuantumContext& ctx, std::size_t payload,
                                                         std::size_t payload_size, Pointer dest,
                                                         std::size_t decoded_size);

}  // namespace quillfen

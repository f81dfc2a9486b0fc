#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include <tl/expected.hpp>

#include "quillfen/error.hpp"
#include "quillfen/quantum_context.hpp"

namespace quillfen {

// The decode table of a canonical Huffman code with lengths 1 to 11: entry i gives the length
// and symbol of the code whose next 11 stream bits, least significant first, form i.
// No member initializers: the decoder builds one per array on the stack, and the build writes
// every entry.
struct HuffmanTable {
    std::array<std::uint8_t, 2048> lengths;
    std::array<std::uint8_t, 2048> symbols;
};

// Symbols stored by code length: region starts per length (index 0 unused).
inline constexpr std::array<std::uint16_t, 12> kHuffmanRegionStart = {0,  0,   2,   6,   14,  30,
                                                                      62, 126, 254, 510, 766, 1022};

// Builds the decode table from the symbols stored per length (next_slot[L] - region start is
// the count of length L). Fails for an over-full or incomplete code.
tl::expected<HuffmanTable, QuillfenError> build_huffman_table(
    const std::array<std::uint16_t, 12>& next_slot,
    const std::array<std::uint8_t, 1280>& symbols_by_length);

// Huffman array (types 2 and 4): `type` is 1 for three streams, 2 for two halves of three
// streams. The stored bytes are input[start, start + size); the decoded bytes go to the
// destination. Returns the bytes consumed (the stored size on success).
tl::expected<std::size_t, QuillfenError> read_huffman_array(QuantumContext& ctx, std::size_t start,
                                                            std::size_t size, Pointer dest,
                                                            std::size_t decoded_size,
                                                            unsigned type);

}  // namespace quillfen

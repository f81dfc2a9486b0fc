#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include <tl/expected.hpp>

#include "quillfen/error.hpp"
#include "quillfen/quantum_context.hpp"

namespace quillfen {

// Decodes one LZ chunk of a Kraken-family codec: `mode` is the chunk header's 4-bit mode, the
// chunk's compressed bytes are input[src, src + src_size), its output is
// output[dst, dst + dst_size); `output_start` is always 0, the start of the whole output.
using ChunkDecoder = tl::expected<void, QuillfenError> (*)(QuantumContext& ctx, unsigned mode,
                                                           std::size_t src, std::size_t src_size,
                                                           std::size_t output_start,
                                                           std::size_t dst, std::size_t dst_size);

// The chunk loop over one quantum, shared by Kraken, Mermaid and Leviathan. Writes
// output[output_pos, output_end) and returns the final input_pos; the caller checks it against
// the quantum's compressed size.
tl::expected<std::size_t, QuillfenError> decode_quantum(QuantumContext& ctx,
                                                        ChunkDecoder decode_chunk);

tl::expected<void, QuillfenError> kraken_decode_chunk(QuantumContext& ctx, unsigned mode,
                                                      std::size_t src, std::size_t src_size,
                                                      std::size_t output_start, std::size_t dst,
                                                      std::size_t dst_size);

// Where the packed offset and length arrays of an LZ chunk lie (in `packed`, which is the
// context's scratch for Kraken and its temp for Leviathan).
struct PackedOffsetsAndLengths {
    std::span<const std::uint8_t> packed;
    std::size_t offsets_index = 0;
    std::size_t offset_count = 0;
    bool has_low_bytes = false;  // a second offset array (scaling 2 or more)
    std::size_t low_bytes_index = 0;
    std::uint32_t scaling = 0;  // 0 to 128
    std::size_t lengths_index = 0;
    std::size_t length_count = 0;
};

// Turns the packed offset and length bytes and the two-ended bit stream input[start, end) into
// match offsets (negative for a match in the past) and lengths. `offsets` and `lengths` must be
// sized to the packed counts. Returns the largest offset, or -8 when every offset is below it
// (the recent offsets start at -8): at most -8 means that every copy from the list's offsets
// comes from 8 or more bytes back.
tl::expected<std::int32_t, QuillfenError> unpack_offsets_and_lengths(
    std::span<const std::uint8_t> input, std::size_t start, std::size_t end,
    const PackedOffsetsAndLengths& packed, std::span<std::int32_t> offsets,
    std::span<std::int32_t> lengths);

// Delta literals: output[d + i] = literals[l + i] + output[b + i] for i < count, worked in 8- or
// 16-byte blocks that read before they write; the last block may write past the run (inside the
// output). Literal bytes past the end of `literals`, and output bytes at or past its end, read
// as zero. A block starting beyond the end of the output fails.
tl::expected<void, QuillfenError> add_literals(std::span<std::uint8_t> output,
                                               std::span<const std::uint8_t> literals,
                                               std::size_t d, std::size_t l, std::int64_t b,
                                               std::size_t count);

// The match copy: one move when the ranges do not overlap, else 8-byte blocks that each read
// before they write. The source must not lie below index 0 and both ranges must end inside the
// output.
tl::expected<void, QuillfenError> copy_match(std::span<std::uint8_t> output, std::size_t d,
                                             std::int64_t s, std::size_t length);

}  // namespace quillfen

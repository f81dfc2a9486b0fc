#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include <tl/expected.hpp>

#include "quillfen/error.hpp"
#include "quillfen/quantum_context.hpp"

namespace quillfen {

// What reading one entropy-coded array gives: the input bytes it occupies (header included) and
// the number of bytes it decoded.
struct ArrayRead {
    std::size_t consumed = 0;
    std::size_t decoded = 0;
};

// One output array of a spliced block: its start in the destination buffer and its length.
struct OutputSlice {
    std::size_t start = 0;
    std::size_t length = 0;
};

// How many run-length, compound and spliced containers may enclose an array. The format bounds
// nesting only by the input size; past this depth the reader answers QuillfenError.
inline constexpr unsigned kMaxArrayNesting = 32;

// Reads the array whose header starts at input[src]; the whole array must lie before src_end
// (at most the input length). The decoded bytes go to the destination buffer from dest.index
// on; at most `capacity` of them are accepted. `scratch_start` is the first scratch index that
// nested decoders may use (an Output destination always uses 0). `depth` counts the containers
// enclosing this array.
tl::expected<ArrayRead, QuillfenError> read_entropy_array(QuantumContext& ctx, Pointer dest,
                                                          std::size_t src, std::size_t src_end,
                                                          std::size_t capacity,
                                                          std::size_t scratch_start,
                                                          unsigned depth = 0);

// The decoded size of the array whose header starts at input[position], without decoding it.
tl::expected<std::size_t, QuillfenError> entropy_array_size(std::span<const std::uint8_t> input,
                                                            std::size_t position,
                                                            std::size_t src_end,
                                                            std::size_t capacity);

// Reads a spliced-array block at input[src, src_end) into `slices.size()` contiguous output
// arrays of the `dest_kind` buffer from dest_start on (dest_end may be kUnbounded). Returns the
// bytes consumed and sets `total` to the sum of the decoded sizes of the block's arrays.
tl::expected<std::size_t, QuillfenError> read_spliced_arrays(
    QuantumContext& ctx, BufferKind dest_kind, std::size_t src, std::size_t src_end,
    std::size_t dest_start, std::size_t dest_end, std::span<OutputSlice> slices, std::size_t& total,
    std::size_t scratch_start, unsigned depth = 0);

// Run-length array (type 3) with its payload at input[payload, payload + payload_size).
// Returns the bytes consumed (the payload size).
tl::expected<std::size_t, QuillfenError> read_rle_array(QuantumContext& ctx, std::size_t payload,
                                                        std::size_t payload_size, Pointer dest,
                                                        std::size_t dest_size,
                                                        std::size_t scratch_start,
                                                        unsigned depth = 0);

// Compound array (type 5): concatenated parts or one spliced block.
tl::expected<std::size_t, QuillfenError> read_compound_array(
    QuantumContext& ctx, std::size_t payload, std::size_t payload_size, Pointer dest,
    std::size_t dest_size, std::size_t scratch_start, unsigned depth = 0);

// A copy between the context's buffers with both ranges checked; overlap-safe.
tl::expected<void, QuillfenError> copy_bytes(QuantumContext& ctx, Pointer from, Pointer to,
                                             std::size_t count);

// The four input bytes at `index` as a little-endian value; bytes at or past the end read as 0.
std::uint32_t read_u32_padded(std::span<const std::uint8_t> input, std::size_t index);

}  // namespace quillfen

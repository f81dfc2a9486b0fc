#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>

namespace quillfen {

// The buffers one Kraken-family quantum is decoded with. `input` is the quantum's compressed
// bytes, `output` the whole output of the decompress_stream call (matches may reach back to its
// first byte), `scratch` and `temp` the two work buffers of the DecoderState; the work buffers keep
// whatever earlier quanta left in them, and reading those stale bytes is part of the format.
struct QuantumContext {
    std::span<const std::uint8_t> input;
    std::span<std::uint8_t> output;
    std::span<std::uint8_t> scratch;
    std::span<std::uint8_t> temp;
    std::size_t input_pos = 0;
    std::size_t output_pos = 0;
    std::size_t output_end = 0;
};

// Which buffer of a QuantumContext a position refers to.
enum class BufferKind { Null, Input, Output, Scratch, Temp };

// A position inside one of the context's buffers.
struct Pointer {
    BufferKind kind = BufferKind::Null;
    std::size_t index = 0;
};

// A capacity or end that only the buffer's own length bounds.
inline constexpr std::size_t kUnbounded = std::numeric_limits<std::size_t>::max();

// Size of each work buffer and of the Kraken-family quantum.
inline constexpr std::size_t kWorkBufferSize = 0x40000;

// The writable buffer of a destination kind (Output, Scratch or Temp); empty for other kinds.
inline std::span<std::uint8_t> buffer_of(const QuantumContext& ctx, BufferKind kind) {
    switch (kind) {
        case BufferKind::Output:
            return ctx.output;
        case BufferKind::Scratch:
            return ctx.scratch;
        case BufferKind::Temp:
            return ctx.temp;
        default:
            return {};
    }
}

}  // namespace quillfen

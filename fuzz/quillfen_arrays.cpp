// One entropy-array reader over fuzz input, with fresh work buffers per input.
//   0 read_entropy_array:  byte 0 picks the destination kind; the rest is one array.
//   1 read_rle_array:      bytes 0-1 decoded size, byte 2 destination kind; the rest the payload.
//   2 read_huffman_array:  bytes 0-1 decoded size - 1, byte 2 kind and (bit 7) six streams.
//   3 read_tans_array:     bytes 0-1 decoded size, byte 2 destination kind; the input holds 8
//                          zero bytes after the payload (its initial states read that far).
//   4 read_spliced_arrays: byte 0 the number of output arrays (1 to 16), into temp, unbounded.
#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "quillfen/entropy_array.hpp"
#include "quillfen/huffman.hpp"
#include "quillfen/quantum_context.hpp"
#include "quillfen/tans.hpp"

namespace {

using namespace quillfen;

struct Buffers {
    std::vector<std::uint8_t> input;
    std::vector<std::uint8_t> output = std::vector<std::uint8_t>(kWorkBufferSize, 0);
    std::vector<std::uint8_t> scratch = std::vector<std::uint8_t>(kWorkBufferSize, 0);
    std::vector<std::uint8_t> temp = std::vector<std::uint8_t>(kWorkBufferSize, 0);

    Buffers(const std::uint8_t* data, std::size_t size) : input(data, data + size) {}

    QuantumContext context() {
        QuantumContext c;
        c.input = input;
        c.output = output;
        c.scratch = scratch;
        c.temp = temp;
        return c;
    }
};

[[maybe_unused]] BufferKind kind_of(std::uint8_t b) {
    switch (b % 3) {
        case 0:
            return BufferKind::Output;
        case 1:
            return BufferKind::Scratch;
        default:
            return BufferKind::Temp;
    }
}

[[maybe_unused]] std::size_t size16(const std::uint8_t* p) {
    return std::size_t(p[0]) | (std::size_t(p[1]) << 8);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    constexpr int reader = QUILLFEN_FUZZ_READER;
    const std::size_t skip = (reader == 0 || reader == 4) ? 1 : 3;
    if (size < skip) return 0;
    Buffers b(data + skip, size - skip);
    const std::size_t n = b.input.size();
    if constexpr (reader == 3) b.input.resize(n + 8, 0);
    QuantumContext ctx = b.context();
    if constexpr (reader == 0) {
        auto r = read_entropy_array(ctx, {kind_of(data[0]), 0}, 0, n, kUnbounded, 0);
        if (r && r->consumed > n) __builtin_trap();
    } else if constexpr (reader == 1) {
        (void)read_rle_array(ctx, 0, n, {kind_of(data[2]), 0}, size16(data), 0);
    } else if constexpr (reader == 2) {
        const unsigned type = (data[2] & 0x80) ? 2 : 1;
        (void)read_huffman_array(ctx, 0, n, {kind_of(data[2]), 0}, size16(data) + 1, type);
    } else if constexpr (reader == 3) {
        (void)read_tans_array(ctx, 0, n, {kind_of(data[2]), 0}, size16(data));
    } else {
        std::array<OutputSlice, 16> slices{};
        std::size_t total = 0;
        (void)read_spliced_arrays(ctx, BufferKind::Temp, 0, n, 0, kUnbounded,
                                  std::span(slices.data(), (data[0] % 16) + 1), total, 0);
    }
    return 0;
}

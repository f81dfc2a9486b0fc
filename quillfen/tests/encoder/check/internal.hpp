#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <vector>

#include "check_decoder.hpp"

namespace quillfen::test_encoder::check {

// Thrown by every failed check; `decompress` turns it into nullopt.
struct Fail {};

inline void require(bool ok) {
    if (!ok) throw Fail{};
}

inline void hit(const char* path) {
    ++coverage()[path];
}

inline constexpr std::size_t unbounded = std::numeric_limits<std::size_t>::max();

enum class Kind { Output, Scratch, Temp };

struct Context {
    std::span<const std::uint8_t> input;
    std::span<std::uint8_t> output;
    std::span<std::uint8_t> scratch;
    std::span<std::uint8_t> temp;
    std::size_t input_pos = 0;
    std::size_t output_pos = 0;
    std::size_t output_end = 0;

    std::span<std::uint8_t> buffer(Kind k) const {
        return k == Kind::Output ? output : k == Kind::Scratch ? scratch : temp;
    }
};

inline std::uint8_t in_byte(const Context& c, std::size_t i) {
    require(i < c.input.size());
    return c.input[i];
}
std::uint32_t in_le(const Context& c, std::size_t i, int bytes);
std::uint32_t in_be(const Context& c, std::size_t i, int bytes);
std::uint32_t read_u32_padded(const Context& c, std::size_t i);

// Bounds-checked copies.
void copy_input(Context& c, std::size_t from, Kind to_kind, std::size_t to, std::size_t n);
void copy_buffers(Context& c, Kind from_kind, std::size_t from, Kind to_kind, std::size_t to,
                  std::size_t n);

// Bit readers.
struct BitReader {
    std::size_t position = 0;
    std::size_t limit = 0;
    std::uint32_t bits = 0;
    int bitpos = 24;
};
struct BitCursor {
    std::size_t position = 0;
    std::size_t limit = 0;
    unsigned bitpos = 0;
};
BitReader forward_reader(std::span<const std::uint8_t> in, std::size_t start, std::size_t end);
BitReader backward_reader(std::span<const std::uint8_t> in, std::size_t start, std::size_t end);
void refill(BitReader& r, std::span<const std::uint8_t> in);
void refill_backward(BitReader& r, std::span<const std::uint8_t> in);
std::uint32_t read_bits(BitReader& r, int n);
std::uint32_t read_length(BitReader& r, std::span<const std::uint8_t> in, bool backward);
std::uint32_t read_distance(BitReader& r, std::span<const std::uint8_t> in, unsigned v,
                            bool backward);
std::uint32_t read_wide(BitReader& r, std::span<const std::uint8_t> in, int n, bool backward);
std::uint32_t read_extra_count(BitReader& r, unsigned s);
BitCursor to_cursor(const BitReader& r);
void reset_at(BitReader& r, std::span<const std::uint8_t> in, const BitCursor& c);
void read_rice_values(BitCursor& c, std::span<const std::uint8_t> in, std::uint8_t* dst,
                      std::size_t count);
struct SymbolRange {
    unsigned first, count;
};
std::vector<SymbolRange> read_symbol_ranges(std::span<const std::uint8_t> in, BitReader& r,
                                            unsigned s, unsigned e, const std::uint8_t* extras);

// Entropy-coded arrays.
struct Read {
    std::size_t consumed;
    std::size_t decoded;
};
Read read_entropy_array(Context& c, Kind kind, std::size_t dst, std::size_t src,
                        std::size_t src_end, std::size_t capacity, std::size_t scratch_start);
std::size_t entropy_array_size(Context& c, std::size_t pos, std::size_t src_end,
                               std::size_t capacity);
struct Slice {
    std::size_t start, size;
};
std::size_t read_spliced_arrays(Context& c, Kind kind, std::size_t src, std::size_t src_end,
                                std::size_t dst_start, std::size_t dst_end, std::size_t arrays,
                                std::vector<Slice>& slices, std::size_t& total,
                                std::size_t scratch_start);
std::size_t read_huffman_array(Context& c, std::size_t start, std::size_t size, Kind kind,
                               std::size_t dst, std::size_t decoded, int type);
std::size_t read_tans_array(Context& c, std::size_t start, std::size_t size, Kind kind,
                            std::size_t dst, std::size_t decoded);

// Kraken-family chunk decoders and shared routines.
using ChunkDecoder = void (*)(Context& c, unsigned mode, std::size_t src, std::size_t size,
                              std::size_t out_start, std::size_t dst, std::size_t length);
std::size_t decode_quantum(Context& c, ChunkDecoder chunk);
void kraken_decode_chunk(Context& c, unsigned mode, std::size_t src, std::size_t size,
                         std::size_t out_start, std::size_t dst, std::size_t length);
void mermaid_decode_chunk(Context& c, unsigned mode, std::size_t src, std::size_t size,
                          std::size_t out_start, std::size_t dst, std::size_t length);
void leviathan_decode_chunk(Context& c, unsigned mode, std::size_t src, std::size_t size,
                            std::size_t out_start, std::size_t dst, std::size_t length);
void unpack_offsets_and_lengths(Context& c, Kind packed, std::size_t s, std::size_t e,
                                std::size_t off_index, std::size_t off_count,
                                std::size_t off2_index, bool has_off2, unsigned scaling,
                                std::size_t len_index, std::size_t len_count,
                                std::vector<std::int32_t>& offsets,
                                std::vector<std::int32_t>& lengths);
void add_literals(Context& c, Kind lit_kind, std::size_t d, std::size_t l, std::size_t b,
                  std::size_t n);
void copy_match(Context& c, std::size_t d, std::int64_t s, std::size_t n);

// LZNA family.
std::unique_ptr<LznaModel, ModelDeleter> new_lzna_model();
std::unique_ptr<BitknitModel, ModelDeleter> new_bitknit_model();
std::size_t decode_lzna_quantum(std::span<const std::uint8_t> in, std::span<std::uint8_t> out,
                                std::size_t pos, LznaModel& model);
std::size_t decode_bitknit_quantum(BitknitModel& model, std::span<const std::uint8_t> in,
                                   std::span<std::uint8_t> out, std::size_t pos);

}  // namespace quillfen::test_encoder::check

#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include <quillfen/test_encoder/options.hpp>

namespace quillfen::test_encoder {

// The 2-byte block header written at every 0x40000 bytes of output.
struct BlockHeaderFields {
    Codec codec = Codec::Kraken;
    bool restart = false;
    bool uncompressed = false;
    bool use_checksums = false;
};
void put_block_header(std::vector<std::uint8_t>& out, const BlockHeaderFields& header);

// LZNA-family quantum headers (16 bits, big-endian). `compressed_size` is 1 to 0x3FFF; with
// `stray_bits` the two bits the decoder ignores are set.
void put_lzna_compressed_header(std::vector<std::uint8_t>& out, std::size_t compressed_size,
                                bool stray_bits = false);
void put_lzna_memset_header(std::vector<std::uint8_t>& out, std::uint8_t value);
void put_lzna_uncompressed_header(std::vector<std::uint8_t>& out);
// Header 0x3FFF followed by the distance in its shortest form (distance at least 1).
void put_lzna_whole_match_header(std::vector<std::uint8_t>& out, std::uint64_t distance);
// The distance alone: one 16-bit word for 1 to 0x8000, else a word and a byte list.
void put_whole_match_distance(std::vector<std::uint8_t>& out, std::uint64_t distance);

// Kraken-family quantum headers (24 bits, big-endian). `compressed_size` is 1 to 0x3FFFF.
void put_kraken_compressed_header(std::vector<std::uint8_t>& out, std::size_t compressed_size,
                                  bool stray_bits = false);
void put_kraken_memset_header(std::vector<std::uint8_t>& out, std::uint8_t value);

inline constexpr std::size_t block_length = 0x40000;
inline constexpr std::size_t max_lzna_compressed = 0x3FFF;
inline constexpr std::size_t max_kraken_compressed = 0x3FFFF;

}  // namespace quillfen::test_encoder

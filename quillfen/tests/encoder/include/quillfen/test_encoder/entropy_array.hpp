#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include <quillfen/test_encoder/options.hpp>

namespace quillfen::test_encoder {

// Array type numbers as they appear in the header.
inline constexpr int array_type_raw = 0;
inline constexpr int array_type_tans = 1;
inline constexpr int array_type_huffman = 2;
inline constexpr int array_type_rle = 3;
inline constexpr int array_type_huffman_split = 4;
inline constexpr int array_type_compound = 5;

// Writes an array header. Raw (type 0): `stored` must equal `decoded`; the 2-byte form is used
// for sizes up to 4095 unless `long_form`. Coded types: `stored` < `decoded`; the 3-byte form
// is used when stored <= 1023 and decoded <= stored + 1024, unless `long_form`.
void put_array_header(std::vector<std::uint8_t>& out, int type, std::size_t stored,
                      std::size_t decoded, bool long_form);

// A complete raw array.
std::vector<std::uint8_t> encode_raw_array(std::span<const std::uint8_t> data,
                                           bool long_header = false);

// A complete array of the type the options ask for. A coded type that cannot hold the data
// in fewer bytes than the data itself (or cannot hold it at all) gives a raw array instead;
// `Auto` picks the smallest of raw, Huffman, tANS and run-length.
std::vector<std::uint8_t> encode_array(std::span<const std::uint8_t> data,
                                       const ArrayOptions& options);

// The header type an array written by `encode_array` ended up with.
int array_type_of(std::span<const std::uint8_t> array);

// Payloads (the stored bytes behind the header); nullopt where the type cannot hold the data.
std::optional<std::vector<std::uint8_t>> rle_payload(std::span<const std::uint8_t> data,
                                                     const ArrayOptions& options);
std::optional<std::vector<std::uint8_t>> compound_payload(std::span<const std::uint8_t> data,
                                                          const ArrayOptions& options);

// A spliced-array block producing `outputs` in order (at least one). `h_bit6` sets bit 6 of
// the block's first byte, which the block itself ignores. Returns nullopt where the requested
// source form cannot hold the outputs (the caller may fall back to `spliced_sources` 0).
std::optional<std::vector<std::uint8_t>> encode_spliced_block(
    std::span<const std::vector<std::uint8_t>> outputs, const ArrayOptions& options,
    bool h_bit6 = false);

}  // namespace quillfen::test_encoder

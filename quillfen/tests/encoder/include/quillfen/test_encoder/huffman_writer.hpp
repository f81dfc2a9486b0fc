#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include <quillfen/test_encoder/bit_writer.hpp>
#include <quillfen/test_encoder/options.hpp>

namespace quillfen::test_encoder {

using CodeLengths = std::array<std::uint8_t, 256>;  // 0: symbol absent

// Lengths of a complete prefix code of at most `max_length` bits over the symbols with a
// nonzero count; at least two symbols get a length (a missing second one is added).
CodeLengths huffman_code_lengths(std::span<const std::uint64_t, 256> counts, int max_length = 11);

// Writes the code description (starting with the form bits) and returns the symbols in the
// order the description stores them, which fixes the canonical code values. `extra_bits` (0 to
// 3) fixes the run and Rice forms' extra bits per length; -1 picks the shortest. nullopt when
// the form cannot describe the lengths (a sparse list of 256 symbols, an extra-bit count the
// form cannot use here).
std::optional<std::vector<std::uint8_t>> put_huffman_description(MsbBitWriter& w,
                                                                 const CodeLengths& lengths,
                                                                 HuffmanTableForm form,
                                                                 int extra_bits = -1);

// Payload of a Huffman array: `split` false gives array type 2 (three streams), true type 4
// (two halves of three streams). nullopt when the layout cannot hold the data.
std::optional<std::vector<std::uint8_t>> huffman_payload(std::span<const std::uint8_t> data,
                                                         bool split, HuffmanTableForm form,
                                                         int extra_bits = -1);

// The same with given code lengths (which must cover every byte of `data`).
std::optional<std::vector<std::uint8_t>> huffman_payload_with_lengths(
    std::span<const std::uint8_t> data, bool split, HuffmanTableForm form,
    const CodeLengths& lengths, int extra_bits = -1);

}  // namespace quillfen::test_encoder

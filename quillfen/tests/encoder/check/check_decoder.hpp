#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

// A plain, slow decoder of the Oodle stream format, written for the encoder's own tests: it
// follows the format's decoding rules step by step (every check included) so that the encoder
// can be tested before and apart from the product's decoder. It is never linked into the
// product and is no reference for speed.
namespace quillfen::test_encoder::check {

struct LznaModel;
struct BitknitModel;
struct ModelDeleter {
    void operator()(LznaModel* m) const;
    void operator()(BitknitModel* m) const;
};

// Per-thread state, as the product keeps it: both models, two 0x40000-byte work buffers and
// the last block header.
struct CheckState {
    CheckState();

    std::unique_ptr<LznaModel, ModelDeleter> lzna;
    std::unique_ptr<BitknitModel, ModelDeleter> bitknit;
    std::vector<std::uint8_t> scratch;
    std::vector<std::uint8_t> temp;
    int decoder_type = 5;
    bool restart = false;
    bool uncompressed = false;
    bool use_checksums = false;
};

// Decodes `input` into the whole of `output` (pre-sized, normally zero-filled). Returns the
// number of bytes written (output.size()) or nullopt for a stream the format rejects.
std::optional<std::size_t> decompress(CheckState& state, std::span<const std::uint8_t> input,
                                      std::span<std::uint8_t> output);

// Test hooks: the LZNA model's recent distances (the model must exist for the setter).
void set_lzna_recent(CheckState& state, const std::array<std::uint32_t, 4>& recent);
std::array<std::uint32_t, 4> lzna_recent(const CheckState& state);

// How often each decoding path named in the check decoder was taken since the last reset, on the
// calling thread, so tests can show that a set of streams reaches every path of the format.
std::map<std::string, std::uint64_t>& coverage();

// Decodes one entropy-coded array at the start of `input` into a buffer of `capacity` bytes;
// returns the decoded bytes and the bytes consumed, or nullopt.
struct ArrayResult {
    std::vector<std::uint8_t> bytes;
    std::size_t consumed;
};
std::optional<ArrayResult> decode_array(std::span<const std::uint8_t> input,
                                        std::size_t capacity = 0x40000);

}  // namespace quillfen::test_encoder::check

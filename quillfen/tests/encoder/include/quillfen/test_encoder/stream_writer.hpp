#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include <quillfen/test_encoder/bitknit_writer.hpp>
#include <quillfen/test_encoder/lzna_writer.hpp>
#include <quillfen/test_encoder/options.hpp>

namespace quillfen::test_encoder {

// The encoder's side of a decoder state: the LZNA and BitKnit models the decoder on the same
// thread will hold after decoding what this state encoded. Keep one per decoder state to
// encode streams that continue without a restart.
struct EncoderState {
    std::optional<LznaModel> lzna;
    std::optional<BitknitModel> bitknit;
};

// Encodes `data` as one stream by `options`. A compressed LZNA or BitKnit quantum without a
// model in `state` (no restart seen) is coded against a fresh model, which a fresh decoder
// refuses. Errors: options the format cannot follow (an impossible quantum plan).
tl::expected<std::vector<std::uint8_t>, std::string> encode_stream(
    EncoderState& state, std::span<const std::uint8_t> data, const StreamOptions& options);

inline tl::expected<std::vector<std::uint8_t>, std::string> encode_stream(
    std::span<const std::uint8_t> data, const StreamOptions& options) {
    EncoderState state;
    return encode_stream(state, data, options);
}

}  // namespace quillfen::test_encoder

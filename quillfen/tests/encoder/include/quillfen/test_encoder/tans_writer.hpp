#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include <quillfen/test_encoder/options.hpp>

namespace quillfen::test_encoder {

using TansWeights = std::array<std::uint32_t, 256>;  // sum 2^log; 0: symbol absent

// Weights summing to 2^log for the symbols with a nonzero count, at least two symbols (a
// missing second one is added with weight 1).
TansWeights tans_weights(std::span<const std::uint64_t, 256> counts, int log);

// Payload of a tANS array (type 1) with table log 8 to 11. The last five bytes of `data`
// become the five final states. nullopt when the data is shorter than 5 bytes, the form cannot
// describe the weights, or the streams come out too short for the reader's 8-byte state load.
std::optional<std::vector<std::uint8_t>> tans_payload(std::span<const std::uint8_t> data,
                                                      TansTableForm form, int log);
std::optional<std::vector<std::uint8_t>> tans_payload_with_weights(
    std::span<const std::uint8_t> data, TansTableForm form, int log, const TansWeights& weights);

}  // namespace quillfen::test_encoder

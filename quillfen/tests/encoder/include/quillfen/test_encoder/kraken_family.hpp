#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include <quillfen/test_encoder/match_finder.hpp>
#include <quillfen/test_encoder/options.hpp>

namespace quillfen::test_encoder {

// The compressed bytes of one Kraken, Mermaid or Leviathan quantum covering
// [pos, pos + length) of the stream's output (`mf.data()`, of which everything before `pos`
// may be referenced), or nullopt when they do not fit a compressed quantum (0x3FFFF bytes).
std::optional<std::vector<std::uint8_t>> encode_kraken_family_quantum(Codec codec, MatchFinder& mf,
                                                                      std::size_t pos,
                                                                      std::size_t length,
                                                                      const StreamOptions& options);

// The bytes of one LZ chunk after its 3-byte chunk header, for a chunk of `length` output
// bytes (at most 0x20000) at `pos`; nullopt where an LZ chunk is impossible (too short, over
// a limit of the format, or not smaller than `length`).
// On success the chunk's parse is added to `counts` when given.
std::optional<std::vector<std::uint8_t>> kraken_lz_chunk(MatchFinder& mf, std::size_t pos,
                                                         std::size_t length,
                                                         const KrakenFamilyOptions& options,
                                                         const LzOptions& lz,
                                                         LzCounts* counts = nullptr);
std::optional<std::vector<std::uint8_t>> mermaid_lz_chunk(MatchFinder& mf, std::size_t pos,
                                                          std::size_t length,
                                                          const KrakenFamilyOptions& options,
                                                          const LzOptions& lz,
                                                          LzCounts* counts = nullptr);
std::optional<std::vector<std::uint8_t>> leviathan_lz_chunk(MatchFinder& mf, std::size_t pos,
                                                            std::size_t length,
                                                            const KrakenFamilyOptions& options,
                                                            const LzOptions& lz,
                                                            LzCounts* counts = nullptr);

// Packed offset code byte and extra bits (value, count) of an unscaled Kraken/Leviathan
// distance (at least 8); the far form takes a second field of 12 bits.
struct DistanceCode {
    std::uint8_t code;
    std::uint32_t bits;
    unsigned count;
    bool far;
    std::uint32_t low12;
};
DistanceCode distance_code(std::uint32_t distance);

}  // namespace quillfen::test_encoder

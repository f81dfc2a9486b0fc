#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include <quillfen/test_encoder/match_finder.hpp>
#include <quillfen/test_encoder/options.hpp>

namespace quillfen::test_encoder {

// The encoder's copy of a BitKnit frequency model; it changes by the decoder's rules.
struct BitknitFrequencyModel {
    std::vector<std::uint16_t> cdf;   // n + 1 boundaries over 0x8000
    std::vector<std::uint16_t> freq;  // counts of the current period
    std::uint16_t counter = 1024;
    std::uint16_t bonus = 0;

    std::size_t symbols() const { return freq.size(); }
    // Counts one use of `symbol`, rebuilding the boundaries at the end of a period.
    void update(std::size_t symbol);
};

struct BitknitModel {
    std::array<std::uint32_t, 8> recent;
    std::uint32_t order;
    std::uint32_t last_distance;
    BitknitFrequencyModel literal[4];
    BitknitFrequencyModel distance_lsb[4];
    BitknitFrequencyModel distance_bits;

    static BitknitModel fresh();
};

// The order of the recent-distance slots after a recent match at `position` (0 to 7): that
// slot moves to the front, the ones before it move back by one.
std::uint32_t bitknit_move_to_front(std::uint32_t order, unsigned position);

// The compressed bytes of one BitKnit quantum covering [pos, pos + length) of `mf.data()`;
// `model` is advanced as the decoder will advance it. nullopt (model unchanged) when the quantum
// cannot be coded: shorter than 4 bytes (5 at the output start), a reference before the output
// start, or more than 0x3FFF bytes.
std::optional<std::vector<std::uint8_t>> encode_bitknit_quantum(BitknitModel& model,
                                                                MatchFinder& mf, std::size_t pos,
                                                                std::size_t length,
                                                                const LzOptions& lz,
                                                                LzCounts* counts = nullptr);

}  // namespace quillfen::test_encoder

#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include <quillfen/test_encoder/match_finder.hpp>
#include <quillfen/test_encoder/options.hpp>

namespace quillfen::test_encoder {

// The encoder's copy of the LZNA adaptive model. It must evolve exactly as the decoder's does,
// so it is updated by the same rules, symbol by symbol, in decoding order.
struct LznaNibbleModel {
    std::array<std::uint16_t, 16> c;
};
struct Lzna3BitModel {
    std::array<std::uint16_t, 8> c;
};
struct LznaBitModel {
    std::uint16_t p;
};
struct LznaLongLengthModel {
    LznaNibbleModel first[4], second, third;
};
struct LznaNearDistanceModel {
    LznaNibbleModel first;
    LznaBitModel second[16];
    LznaBitModel third[2][16];
};
struct LznaFarDistanceModel {
    LznaNibbleModel first_lo, first_hi;
    LznaBitModel second[31];
    LznaBitModel third[2][31];
};
struct LznaLowBitsModel {
    LznaNibbleModel d[2];
    LznaBitModel v;
};
struct LznaLiteralModel {
    LznaNibbleModel upper[16], lower[16], nomatch[16];
};

struct LznaModel {
    std::array<std::uint32_t, 4> recent;
    LznaLiteralModel literal[4];
    LznaBitModel is_literal[12][8];
    LznaNibbleModel type[12][8];
    LznaBitModel short_length[12][4];
    Lzna3BitModel short_length_recent[4][4];
    Lzna3BitModel medium_length;
    LznaLongLengthModel long_length_new, long_length_recent;
    LznaNearDistanceModel near_distance[2];
    LznaFarDistanceModel far_distance;
    LznaLowBitsModel low_bits[2];

    // The model a restart builds.
    static LznaModel fresh();
};

// The compressed bytes of one LZNA quantum covering [pos, pos + length) of `mf.data()`
// (everything before `pos` is output already written). `model` is advanced exactly as the
// decoder will advance it. nullopt (model unchanged) when the quantum cannot be coded: shorter
// than 8 bytes, a recent distance reaching before the output start, or more than 0x3FFF bytes.
std::optional<std::vector<std::uint8_t>> encode_lzna_quantum(LznaModel& model, MatchFinder& mf,
                                                             std::size_t pos, std::size_t length,
                                                             const LzOptions& lz,
                                                             LzCounts* counts = nullptr);

}  // namespace quillfen::test_encoder

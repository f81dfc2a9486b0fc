#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include <tl/expected.hpp>

#include "quillfen/error.hpp"

namespace quillfen {

// Adaptive frequency model over N symbols. `cdf` holds the symbol boundaries on a scale of
// 0x8000 (cdf[0] = 0, cdf[N] = 0x8000), `freq` the counts of the current period of 1024 symbols,
// `lookup` for each 2^Shift-wide bucket of the scale the first symbol that reaches into it.
// Initially the first Spread symbols share what the other N - Spread symbols, one step each,
// leave of the scale. At the end of a period the boundaries move halfway towards the counts.
template <std::size_t N, unsigned Shift, std::uint16_t Bonus, std::size_t Spread = N>
struct BitKnitFrequencyModel {
    static_assert(N >= 2 && Spread <= N && Shift <= 15);
    static constexpr std::size_t symbols = N;
    static constexpr unsigned shift = Shift;
    static constexpr std::uint16_t bonus = Bonus;
    static constexpr std::uint16_t period = 1024;

    BitKnitFrequencyModel() {
        constexpr std::uint32_t shared = 0x8000 - (N - Spread);
        for (std::size_t i = 0; i <= N; ++i) {
            cdf[i] = static_cast<std::uint16_t>(i < Spread ? i * shared / Spread : 0x8000 - N + i);
        }
        freq.fill(1);
        rebuild_lookup();
    }

    // Bucket k names the first symbol i with cdf[i + 1] > k * 2^Shift.
    void rebuild_lookup() {
        std::size_t i = 0;
        for (std::size_t k = 0; k < lookup.size(); ++k) {
            while (i + 1 < N && cdf[i + 1] <= (k << Shift)) {
                ++i;
            }
            lookup[k] = static_cast<std::uint16_t>(i);
        }
    }

    std::array<std::uint16_t, N + 1> cdf;
    std::array<std::uint16_t, N> freq;
    std::array<std::uint16_t, (std::size_t{1} << (15 - Shift))> lookup;
    std::uint16_t counter = period;
};

// Literals 0 to 255 and match lengths 256 to 299.
using BitKnitLiteralModel = BitKnitFrequencyModel<300, 6, 725, 264>;
// Recent-distance positions 0 to 7 and the low bits of new distances, 8 to 39.
using BitKnitDistanceLsbModel = BitKnitFrequencyModel<40, 9, 985>;
// Buckets 0 to 20 of new distances.
using BitKnitDistanceBitsModel = BitKnitFrequencyModel<21, 9, 1004>;

// Everything BitKnit keeps from one quantum to the next: eight recent distance slots in a move-
// to-front order, the last match distance and the adaptive models. Built fresh on a decoder
// restart; it allocates nothing, so rebuilding it in place is cheap. One model serves one
// thread's quanta in order.
struct BitKnitModel {
    BitKnitModel();

    std::array<std::uint32_t, 8> recent;
    // Eight 3-bit fields: field k (bits 3k to 3k + 2) names the slot at position k.
    std::uint32_t order;
    std::uint32_t last_distance;
    std::array<BitKnitLiteralModel, 4> literal;           // by output position mod 4
    std::array<BitKnitDistanceLsbModel, 4> distance_lsb;  // by output position mod 4
    BitKnitDistanceBitsModel distance_bits;
};

// Decodes one compressed BitKnit quantum. `output` ends where the quantum ends and holds the bytes
// already written by this call before `start`; the quantum fills output[start, output.size()).
// Returns the number of input bytes the quantum used (0, with nothing written, when its first
// 32-bit value is below 0x10000), or QuillfenError for malformed input, in which case `output`
// may be partly written and `model` keeps the updates made so far except for the slot order.
tl::expected<std::size_t, QuillfenError> decode_bitknit_quantum(BitKnitModel& model,
                                                                std::span<const std::uint8_t> input,
                                                                std::span<std::uint8_t> output,
                                                                std::size_t start);

}  // namespace quillfen

#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace quillfen::test_encoder::detail {

// One coded event as the decoder sees it: a symbol occupying [lo, lo + freq) of 2^scale
// (raw bits are lo = value, freq = 1, scale = bit count), or a 16-bit value the decoder reads
// straight from the input.
struct RansEvent {
    std::uint32_t lo;
    std::uint32_t freq;
    std::uint8_t scale;
    bool direct = false;
};

// Interleaved two-state rANS in the decoders' form: each event is decoded from state `a`,
// the result is renormalised by one input word when it falls below `lower`, then the states
// rotate (a = b, b = result). Encoding runs from the last event back to the first, starting
// from the decoder's final states; it yields the decoder's initial states and the input words
// in reading order.
template <int WordBits>
struct RansResult {
    std::uint64_t initial_a, initial_b;
    std::vector<std::uint32_t> words;  // in decoding order
};

template <int WordBits>
RansResult<WordBits> rans_encode(const std::vector<RansEvent>& events, std::uint64_t final_a,
                                 std::uint64_t final_b, std::uint64_t lower) {
    const std::uint64_t word_mask = (std::uint64_t{1} << WordBits) - 1;
    std::uint64_t a = final_a, b = final_b;
    std::vector<std::uint32_t> words;
    for (std::size_t i = events.size(); i-- > 0;) {
        const RansEvent& e = events[i];
        if (e.direct) {
            words.push_back(e.lo);
            continue;
        }
        std::uint64_t x = b;
        // Keeps the encoded state below lower << WordBits; a renormalised state is below lower.
        std::uint64_t limit = ((lower << WordBits) >> e.scale) * e.freq;
        if (x >= limit) {
            words.push_back(static_cast<std::uint32_t>(x & word_mask));
            x >>= WordBits;
        }
        std::uint64_t encoded = ((x / e.freq) << e.scale) + (x % e.freq) + e.lo;
        b = a;
        a = encoded;
    }
    return {a, b, {words.rbegin(), words.rend()}};
}

}  // namespace quillfen::test_encoder::detail

#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include <tl/expected.hpp>

#include "quillfen/error.hpp"

namespace quillfen {

// Adaptive distribution over 16 symbols: c[i] is where symbol i starts on a scale of 0x8000, the
// end of symbol 15 being the implied 0x8000. c[0] is 0 and stays 0.
struct LznaNibbleModel {
    alignas(32) std::array<std::uint16_t, 16> c = {0x0000, 0x0800, 0x1000, 0x1800, 0x2000, 0x2800,
                                                   0x3000, 0x3800, 0x4000, 0x4800, 0x5000, 0x5800,
                                                   0x6000, 0x6800, 0x7000, 0x7800};
};

// The same over 8 symbols.
struct Lzna3BitModel {
    alignas(16) std::array<std::uint16_t, 8> c = {0x0000, 0x1000, 0x2000, 0x3000,
                                                  0x4000, 0x5000, 0x6000, 0x7000};
};

// Adaptive binary model: p is the probability of a 0 bit on a scale of 2^Precision; each decoded
// bit moves it by 1/2^Rate of the way towards its side.
template <unsigned Precision, unsigned Rate>
struct LznaBitModel {
    static_assert(Precision >= 1 && Precision <= 15);
    std::uint16_t p = 1u << (Precision - 1);
};

using LznaBitModel13x5 = LznaBitModel<13, 5>;
using LznaBitModel14x4 = LznaBitModel<14, 4>;
using LznaBitModel14x6 = LznaBitModel<14, 6>;

// Literal nibbles of one output position class: the high nibble by the match byte's high nibble,
// the low nibble by the match byte's low nibble while the high nibbles agree, else by the high
// nibble just decoded.
struct LznaLiteralModel {
    std::array<LznaNibbleModel, 16> upper;
    std::array<LznaNibbleModel, 16> lower;
    std::array<LznaNibbleModel, 16> nomatch;
};

struct LznaLongLengthModel {
    std::array<LznaNibbleModel, 4> first;
    LznaNibbleModel second;
    LznaNibbleModel third;
};

struct LznaNearDistanceModel {
    LznaNibbleModel first;
    std::array<LznaBitModel14x6, 16> second;
    std::array<std::array<LznaBitModel14x6, 16>, 2> third;
};

struct LznaFarDistanceModel {
    LznaNibbleModel first_lo;
    LznaNibbleModel first_hi;
    std::array<LznaBitModel14x6, 31> second;
    std::array<std::array<LznaBitModel14x6, 31>, 2> third;
};

struct LznaLowBitsModel {
    std::array<LznaNibbleModel, 2> d;
    LznaBitModel14x6 v;
};

// Everything LZNA keeps from one quantum to the next: the four recent match distances and all
// adaptive models. Built fresh on a decoder restart; it allocates nothing, so rebuilding it in
// place is cheap. One model serves one thread's quanta in order.
struct LznaModel {
    LznaModel();

    std::array<std::uint32_t, 4> recent;                              // [0] is the most recent
    std::array<LznaLiteralModel, 4> literal;                          // by position mod 4
    std::array<std::array<LznaBitModel13x5, 8>, 12> is_literal;       // [state][position mod 8]
    std::array<std::array<LznaNibbleModel, 8>, 12> type;              // [state][position mod 8]
    std::array<std::array<LznaBitModel14x4, 4>, 12> short_length;     // [state][position mod 4]
    std::array<std::array<Lzna3BitModel, 4>, 4> short_length_recent;  // [recent][position mod 4]
    Lzna3BitModel medium_length;
    LznaLongLengthModel long_length_new;
    LznaLongLengthModel long_length_recent;
    std::array<LznaNearDistanceModel, 2> near_distance;  // by the short-length bit
    LznaFarDistanceModel far_distance;
    std::array<LznaLowBitsModel, 2> low_bits;  // [1] for distances below 33, [0] otherwise
};

// Decodes one compressed LZNA quantum. `output` ends where the quantum ends and holds the bytes
// already written by this call before `start`; the quantum fills output[start, output.size()).
// Returns the number of input bytes the quantum used, or QuillfenError for malformed input, in
// which case `output` may be partly written and `model` keeps the updates made so far.
tl::expected<std::size_t, QuillfenError> decode_lzna_quantum(std::span<const std::uint8_t> input,
                                                             std::span<std::uint8_t> output,
                                                             std::size_t start, LznaModel& model);

}  // namespace quillfen

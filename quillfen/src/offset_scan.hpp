#pragma once

// Scans that tell whether every copy of a Kraken or Leviathan chunk comes from 8 or more bytes
// back, which lets the command loops move whole blocks from the cursor on.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

#include "bytes.hpp"

namespace quillfen::detail {

// The largest offset of the list, at most -8 (where the recent offsets start). Four maxima
// side by side, as one running maximum would wait on itself at every value.
__attribute__((noinline)) inline std::int32_t nearest_offset(
    std::span<const std::int32_t> offsets) {
    std::int32_t m0 = -8, m1 = -8, m2 = -8, m3 = -8;
    const std::int32_t* v = offsets.data();
    std::size_t i = 0;
    for (; i + 4 <= offsets.size(); i += 4) {
        m0 = v[i] > m0 ? v[i] : m0;
        m1 = v[i + 1] > m1 ? v[i + 1] : m1;
        m2 = v[i + 2] > m2 ? v[i + 2] : m2;
        m3 = v[i + 3] > m3 ? v[i + 3] : m3;
    }
    for (; i < offsets.size(); ++i)
        m0 = v[i] > m0 ? v[i] : m0;
    const std::int32_t a = m0 > m1 ? m0 : m1, b = m2 > m3 ? m2 : m3;
    return a > b ? a : b;
}

// The number of command bytes whose top `bits` bits (2 or 3) are all set: the commands that
// take the offsets list's candidate. Sixteen bytes at a time, each lane counting its takes up to
// 255 times before the lanes are added up.
__attribute__((noinline)) inline std::size_t count_candidate_takes(const std::uint8_t* commands,
                                                                   std::size_t count,
                                                                   unsigned bits) {
    typedef std::uint8_t Lanes __attribute__((vector_size(16)));
    const std::uint8_t least = std::uint8_t((0xFFu << (8 - bits)) & 0xFFu);
    Lanes floor;
    for (unsigned k = 0; k < 16; ++k)
        floor[k] = least;
    std::size_t n = 0, i = 0;
    while (i + 16 <= count) {
        const std::size_t stop = std::min(count & ~std::size_t(15), i + 255 * 16);
        Lanes sum = {};
        for (; i < stop; i += 16) {
            Lanes v;
            std::memcpy(&v, commands + i, 16);
            // A lane compares to all ones where it takes, which subtracts as 1.
            sum -= reinterpret_cast<Lanes>(v >= floor);
        }
        std::uint64_t half[2];
        std::memcpy(half, &sum, 16);
        // The sixteen byte counts as four 16-bit sums per half, then one.
        constexpr std::uint64_t even = 0x00FF00FF00FF00FFull;
        const std::uint64_t pairs =
            (half[0] & even) + ((half[0] >> 8) & even) + (half[1] & even) + ((half[1] >> 8) & even);
        n += std::size_t((pairs * 0x0001000100010001ull) >> 48);
    }
    for (; i < count; ++i)
        n += commands[i] >= least ? 1 : 0;
    return n;
}

}  // namespace quillfen::detail

#pragma once

// Scans that tell whether every copy of a Kraken or Leviathan chunk comes from 8 or more bytes
// back, which lets the command loops move whole blocks from the cursor on.

#include <cstddef>
#include <cstdint>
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
// take the offsets list's candidate. Eight bytes at a time.
__attribute__((noinline)) inline std::size_t count_candidate_takes(const std::uint8_t* commands,
                                                                   std::size_t count,
                                                                   unsigned bits) {
    constexpr std::uint64_t high = 0x8080808080808080ull;
    const std::uint32_t least = (0xFFu << (8 - bits)) & 0xFFu;
    std::size_t n = 0, i = 0;
    for (; i + 8 <= count; i += 8) {
        const std::uint64_t w = load_le64(commands + i);
        // Bit 7 of each byte of the mask is set when bits 7, 6 (and 5) of that byte are.
        std::uint64_t all = w & (w << 1);
        if (bits == 3) all &= w << 2;
        const std::uint64_t ones = (all & high) >> 7;
        n += std::size_t((ones * 0x0101010101010101ull) >> 56);
    }
    for (; i < count; ++i)
        n += commands[i] >= least ? 1 : 0;
    return n;
}

}  // namespace quillfen::detail

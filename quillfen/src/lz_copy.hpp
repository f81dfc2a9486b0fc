#pragma once

// The byte moves of the Kraken-family command loops. Callers check the ranges; these only move
// bytes, with fixed-size loads and stores in place of library calls for the short runs that
// dominate LZ commands. None of them writes a byte outside the range it is given.

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

// The hot helpers are forced inline: as calls they would cost more than the moves themselves.
#define QUILLFEN_HOT_INLINE inline __attribute__((always_inline))

// Marks a condition that follows the data, so that selects on it stay conditional moves: a
// branch on it would be mispredicted about as often as taken.
#if defined(__has_builtin)
#if __has_builtin(__builtin_unpredictable)
#define QUILLFEN_UNPREDICTABLE(c) __builtin_unpredictable(c)
#endif
#endif
#ifndef QUILLFEN_UNPREDICTABLE
#define QUILLFEN_UNPREDICTABLE(c) (c)
#endif

namespace quillfen::detail {

// `x & mask` nonzero ? a : b, as a conditional move under either compiler. g++ has no way to
// mark a condition as one that follows the data, and turns such selects into branches when
// they sit in a chain or next to loads; on x86-64 it gets the test and the move spelled out.
// T is a 4- or 8-byte integer.
template <class T>
QUILLFEN_HOT_INLINE T select_bits(std::uint32_t x, std::uint32_t mask, T a, T b) {
    static_assert(sizeof(T) == 4 || sizeof(T) == 8);
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
    asm("test %3, %2\n\tcmovne %1, %0" : "+r"(b) : "r"(a), "r"(x), "ri"(mask) : "cc");
    return b;
#else
    return QUILLFEN_UNPREDICTABLE((x & mask) != 0) ? a : b;
#endif
}

QUILLFEN_HOT_INLINE void copy8(std::uint8_t* d, const std::uint8_t* s) {
    std::uint64_t v;
    std::memcpy(&v, s, 8);
    std::memcpy(d, &v, 8);
}

QUILLFEN_HOT_INLINE void copy16(std::uint8_t* d, const std::uint8_t* s) {
    std::uint8_t v[16];
    std::memcpy(v, s, 16);
    std::memcpy(d, v, 16);
}

// Exactly n bytes between ranges that do not overlap.
QUILLFEN_HOT_INLINE void copy_disjoint(std::uint8_t* d, const std::uint8_t* s, std::size_t n) {
    if (n <= 16) {
        if (n >= 8) {
            std::uint64_t a, b;
            std::memcpy(&a, s, 8);
            std::memcpy(&b, s + n - 8, 8);
            std::memcpy(d, &a, 8);
            std::memcpy(d + n - 8, &b, 8);
        } else if (n >= 4) {
            std::uint32_t a, b;
            std::memcpy(&a, s, 4);
            std::memcpy(&b, s + n - 4, 4);
            std::memcpy(d, &a, 4);
            std::memcpy(d + n - 4, &b, 4);
        } else if (n != 0) {
            // Bytes 0, n / 2 and n - 1 cover every length from 1 to 3.
            const std::uint8_t a = s[0], b = s[n / 2], c = s[n - 1];
            d[0] = a;
            d[n / 2] = b;
            d[n - 1] = c;
        }
        return;
    }
    if (n <= 32) {
        std::uint8_t a[16], b[16];
        std::memcpy(a, s, 16);
        std::memcpy(b, s + n - 16, 16);
        std::memcpy(d, a, 16);
        std::memcpy(d + n - 16, b, 16);
        return;
    }
    // A loop rather than a library call keeps the command loops free of calls, so their state
    // can stay in registers.
    for (std::size_t k = 0; k + 16 < n; k += 16)
        copy16(d + k, s + k);
    copy16(d + n - 16, s + n - 16);
}

// Exactly n bytes, 2 to 16, between ranges that do not overlap.
QUILLFEN_HOT_INLINE void copy_disjoint_short(std::uint8_t* d, const std::uint8_t* s,
                                             std::size_t n) {
    if (n >= 8) {
        std::uint64_t a, b;
        std::memcpy(&a, s, 8);
        std::memcpy(&b, s + n - 8, 8);
        std::memcpy(d, &a, 8);
        std::memcpy(d + n - 8, &b, 8);
    } else if (n >= 4) {
        std::uint32_t a, b;
        std::memcpy(&a, s, 4);
        std::memcpy(&b, s + n - 4, 4);
        std::memcpy(d, &a, 4);
        std::memcpy(d + n - 4, &b, 4);
    } else {
        std::uint16_t a, b;
        std::memcpy(&a, s, 2);
        std::memcpy(&b, s + n - 2, 2);
        std::memcpy(d, &a, 2);
        std::memcpy(d + n - 2, &b, 2);
    }
}

// The match copy on base[dst, dst + n) from base[src, src + n), both inside the buffer. When
// the ranges do not overlap it is one move. Otherwise the format copies 8-byte blocks in
// rising order, each read whole before it is written: with a distance of 8 or more that equals
// a forward byte copy (done here with wider blocks where the distance allows and a final block
// that ends at the last byte, rewriting bytes with the values they already hold), with a
// shorter distance each block sees the bytes as they stood before it, and with distance 0
// nothing changes.
QUILLFEN_HOT_INLINE void lz_copy(std::uint8_t* base, std::size_t dst, std::size_t src,
                                 std::size_t n) {
    std::uint8_t* d = base + dst;
    const std::uint8_t* s = base + src;
    const std::size_t distance = src > dst ? src - dst : dst - src;
    if (__builtin_expect(n < distance, 1)) {
        copy_disjoint(d, s, n);
        return;
    }
    if (distance >= 8) {
        // n >= distance >= 8. Every block reads only bytes already final (source before the
        // destination) or never written by this copy (source after it).
        std::size_t k = 0;
        if (distance >= 16) {
            for (; k + 16 < n; k += 16)
                copy16(d + k, s + k);
        }
        for (; k + 8 < n; k += 8)
            copy8(d + k, s + k);
        copy8(d + n - 8, s + n - 8);
        return;
    }
    if (distance == 0) return;
    std::size_t k = 0;
    for (; k + 8 <= n; k += 8)
        copy8(d + k, s + k);
    if (k < n) {
        std::uint8_t v[8];
        for (std::size_t i = 0; i < n - k; ++i)
            v[i] = s[k + i];
        for (std::size_t i = 0; i < n - k; ++i)
            d[k + i] = v[i];
    }
}

// The block moves of command loops in which every copy comes from 8 or more bytes back. They
// write whole blocks from the destination on, up to 15 bytes past the n they are asked for;
// callers leave that room and rewrite those bytes before anything reads them.
//
// n literals from a buffer that does not overlap the destination: one 8-byte block for up to
// 8, else 16-byte blocks.
QUILLFEN_HOT_INLINE void copy_literal_blocks(std::uint8_t* d, const std::uint8_t* s,
                                             std::size_t n) {
    if (__builtin_expect(n <= 8, 1)) {
        copy8(d, s);
        return;
    }
    for (std::size_t j = 0; j < n; j += 16)
        copy16(d + j, s + j);
}

// Sixteen bytes held in a register, for stores that do not read memory.
typedef std::uint64_t Block16 __attribute__((vector_size(16)));

QUILLFEN_HOT_INLINE void store16(std::uint8_t* d, Block16 v) {
    std::memcpy(d, &v, 16);
}

// For a pattern of 8 to 15 bytes: the longest run of whole patterns that fits in 32 bytes.
constexpr std::array<std::uint8_t, 16> kNearStep = [] {
    std::array<std::uint8_t, 16> t{};
    for (unsigned p = 8; p < 16; ++p)
        t[p] = std::uint8_t(32 / p * p);
    return t;
}();

// A match from s, `distance` (8 to 15) bytes before d, whose output repeats the `distance`
// bytes below d. Block copies of it would read bytes that the block before had just stored,
// and such a load waits until the store has left the core; here the first 32 bytes of the
// output are put together in registers from the first and the last 8 bytes of the pattern,
// and then only stored, at steps that are a multiple of the distance. Each 8 bytes of the
// output are the top of the 8 two places before them followed by the bottom of the 8 just
// before. Writes at least 16 bytes and up to 15 past n.
QUILLFEN_HOT_INLINE void copy_near_match(std::uint8_t* d, const std::uint8_t* s, std::size_t n,
                                         std::size_t distance) {
    std::uint64_t w0;
    std::memcpy(&w0, s, 8);
    Block16 lo = {w0, w0}, hi = lo;
    std::size_t step = 32;
    // A run of one byte, or of one 8-byte pattern, is the common near match: it is the first
    // 8 bytes over and over.
    if (__builtin_expect(distance != 8, 0)) {
        std::uint64_t before;
        std::memcpy(&before, d - 8, 8);
        // 9 to 15 back, so both shifts are 8 to 56.
        const unsigned up = 8 * (unsigned(distance) - 8), down = 64 - up;
        const std::uint64_t w1 = (before >> down) | (w0 << up);
        const std::uint64_t w2 = (w0 >> down) | (w1 << up);
        const std::uint64_t w3 = (w1 >> down) | (w2 << up);
        lo = Block16{w0, w1};
        hi = Block16{w2, w3};
        step = kNearStep[distance];
    }
    std::size_t j = 0;
    for (; j + 16 < n; j += step) {
        store16(d + j, lo);
        store16(d + j + 16, hi);
    }
    if (j < n) store16(d + j, lo);
}

// A match of more than 16 bytes from 8 back, as copy_near_match. The 8 bytes below d were
// mostly stored just before, by stores that each hold only part of them, and a load that spans
// such stores waits until they have left the core. The common such match is a run of one byte,
// which the byte just below d tells alone (a load that one store holds whole, and which is
// forwarded from it at once): the output is stored from that byte straight away, and the 8
// bytes below d, loaded meanwhile, only confirm it. Where they hold another pattern, the match
// is stored again from it. Writes whole 32-byte steps, up to 31 bytes past n.
QUILLFEN_HOT_INLINE void copy_match_from_8(std::uint8_t* d, std::size_t n) {
    std::uint64_t pattern;
    std::memcpy(&pattern, d - 8, 8);
    const std::uint64_t run = std::uint64_t(d[-1]) * 0x0101010101010101ull;
    const Block16 v = {run, run};
    std::size_t j = 0;
    for (; j + 32 < n; j += 64) {
        store16(d + j, v);
        store16(d + j + 16, v);
        store16(d + j + 32, v);
        store16(d + j + 48, v);
    }
    if (j < n) {
        store16(d + j, v);
        store16(d + j + 16, v);
    }
    if (__builtin_expect(pattern != run, 0)) copy_near_match(d, d - 8, n, 8);
}

// The block moves of command loops in which every copy comes from 8 or more bytes back, for a
// match from s, `distance` (8 or more) bytes before d: 16-byte blocks in rising order, each
// reading only bytes below its own destination, all final by then, from s on. Nearer than 16
// back, the first 16 bytes are two 8-byte blocks and a longer match goes to copy_near_match.
// Writes up to 15 bytes past n.
QUILLFEN_HOT_INLINE void copy_match_blocks(std::uint8_t* d, const std::uint8_t* s, std::size_t n,
                                           std::size_t distance) {
    if (__builtin_expect(distance < 16, 0)) {
        if (n > 16) {
            copy_near_match(d, s, n, distance);
            return;
        }
        copy8(d, s);
        copy8(d + 8, s + 8);
        return;
    }
    std::size_t j = 0;
    do {
        copy16(d + j, s + j);
        j += 16;
    } while (j < n);
}

// copy_match_blocks for lengths that vary from command to command: from 16 or more back the
// first 32 bytes are two blocks whatever the length, so that only matches longer than that
// branch on it. Writes up to 31 bytes past n.
QUILLFEN_HOT_INLINE void copy_match_blocks_wide(std::uint8_t* d, const std::uint8_t* s,
                                                std::size_t n, std::size_t distance) {
    if (__builtin_expect(distance >= 16, 1)) {
        copy16(d, s);
        copy16(d + 16, s + 16);
        for (std::size_t j = 32; j < n; j += 16)
            copy16(d + j, s + j);
        return;
    }
    if (n > 16) {
        copy_near_match(d, s, n, distance);
        return;
    }
    copy8(d, s);
    copy8(d + 8, s + 8);
}

// The LZNA and BitKnit match copy: `length` bytes from `distance` bytes back to `pos`, with the
// result of a forward byte-by-byte copy, so a source that overlaps the destination repeats its
// pattern. The caller has checked that the source lies inside the output and the destination
// ends inside it.
inline void copy_forward(std::uint8_t* out, std::size_t pos, std::size_t distance,
                         std::size_t length) {
    std::uint8_t* dst = out + pos;
    const std::uint8_t* src = dst - distance;
    if (distance >= length) {
        std::memmove(dst, src, length);
    } else if (distance == 1) {
        std::memset(dst, *src, length);
    } else {
        std::size_t i = 0;
        if (distance >= 8) {
            for (; length - i >= 8; i += 8) {
                std::memcpy(dst + i, src + i, 8);
            }
        } else if (distance >= 4) {
            for (; length - i >= 4; i += 4) {
                std::memcpy(dst + i, src + i, 4);
            }
        }
        for (; i < length; ++i) {
            dst[i] = src[i];
        }
    }
}

// Bytewise addition modulo 256 of eight bytes at once.
QUILLFEN_HOT_INLINE std::uint64_t add_bytes(std::uint64_t a, std::uint64_t b) {
    constexpr std::uint64_t low7 = 0x7F7F7F7F7F7F7F7Full;
    constexpr std::uint64_t high = 0x8080808080808080ull;
    return ((a & low7) + (b & low7)) ^ ((a ^ b) & high);
}

// Delta literals: out[d + i] = lit[l + i] + out[base + i], in blocks of `block` (8 or 16) bytes,
// each read whole before it is written; the last block may run past the count. Literal bytes at
// or past lit_size and output bytes at or past out_size read as zero, and a block writes only
// the bytes below out_size. Returns false when a block starts beyond out_size.
QUILLFEN_HOT_INLINE bool add_literal_blocks(std::uint8_t* out, std::size_t out_size,
                                            const std::uint8_t* lit, std::size_t lit_size,
                                            std::size_t d, std::size_t l, std::size_t base,
                                            std::size_t count) {
    const std::size_t distance = d > base ? d - base : base - d;
    const std::size_t block = (count >= 9 && distance >= 16) ? 16 : 8;
    const std::size_t blocks = (count + block - 1) / block;
    const std::size_t span = blocks * block;
    if (__builtin_expect(l <= lit_size && span <= lit_size - l && base <= out_size &&
                             span <= out_size - base && d <= out_size && span <= out_size - d,
                         1)) {
        for (std::size_t n = 0; n < blocks; ++n) {
            std::uint64_t l0, o0;
            std::memcpy(&l0, lit + l, 8);
            std::memcpy(&o0, out + base, 8);
            if (block == 16) {
                std::uint64_t l1, o1;
                std::memcpy(&l1, lit + l + 8, 8);
                std::memcpy(&o1, out + base + 8, 8);
                const std::uint64_t s0 = add_bytes(l0, o0), s1 = add_bytes(l1, o1);
                std::memcpy(out + d, &s0, 8);
                std::memcpy(out + d + 8, &s1, 8);
            } else {
                const std::uint64_t s0 = add_bytes(l0, o0);
                std::memcpy(out + d, &s0, 8);
            }
            d += block;
            l += block;
            base += block;
        }
        return true;
    }
    for (std::size_t n = 0; n < blocks; ++n) {
        if (d > out_size) return false;
        std::uint8_t sum[16] = {};
        for (std::size_t i = 0; i < 16 && i < block; ++i) {
            const std::uint8_t x = (l < lit_size && i < lit_size - l) ? lit[l + i] : 0;
            const std::uint8_t y = (base < out_size && i < out_size - base) ? out[base + i] : 0;
            sum[i] = std::uint8_t(x + y);
        }
        const std::size_t room = out_size - d < block ? out_size - d : block;
        for (std::size_t i = 0; i < room; ++i)
            out[d + i] = sum[i];
        d += block;
        l += block;
        base += block;
    }
    return true;
}

}  // namespace quillfen::detail

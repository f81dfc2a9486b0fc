// Sixteen BLAKE3 inputs at once, one per 32-bit lane of AVX-512 registers. Only called after a
// CPU check; every function here carries the avx512f target so no other code is built for it.

#include <immintrin.h>

#include "blake3_impl.hpp"

// GCC 12 reports the placeholder operand inside its own AVX-512 unpack intrinsics as possibly
// uninitialized.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

namespace ue_iostore::detail::blake3 {

#define UE_IOSTORE_AVX512 __attribute__((target("avx512f")))

namespace {

UE_IOSTORE_AVX512 inline void g(__m512i* v, int a, int b, int c, int d, __m512i mx, __m512i my) {
    v[a] = _mm512_add_epi32(_mm512_add_epi32(v[a], v[b]), mx);
    v[d] = _mm512_ror_epi32(_mm512_xor_si512(v[d], v[a]), 16);
    v[c] = _mm512_add_epi32(v[c], v[d]);
    v[b] = _mm512_ror_epi32(_mm512_xor_si512(v[b], v[c]), 12);
    v[a] = _mm512_add_epi32(_mm512_add_epi32(v[a], v[b]), my);
    v[d] = _mm512_ror_epi32(_mm512_xor_si512(v[d], v[a]), 8);
    v[c] = _mm512_add_epi32(v[c], v[d]);
    v[b] = _mm512_ror_epi32(_mm512_xor_si512(v[b], v[c]), 7);
}

template <int R>
UE_IOSTORE_AVX512 inline void round16(__m512i* v, const __m512i* m) {
    constexpr const std::uint8_t* s = SCHEDULE.order[R];
    g(v, 0, 4, 8, 12, m[s[0]], m[s[1]]);
    g(v, 1, 5, 9, 13, m[s[2]], m[s[3]]);
    g(v, 2, 6, 10, 14, m[s[4]], m[s[5]]);
    g(v, 3, 7, 11, 15, m[s[6]], m[s[7]]);
    g(v, 0, 5, 10, 15, m[s[8]], m[s[9]]);
    g(v, 1, 6, 11, 12, m[s[10]], m[s[11]]);
    g(v, 2, 7, 8, 13, m[s[12]], m[s[13]]);
    g(v, 3, 4, 9, 14, m[s[14]], m[s[15]]);
}

// Rows r[0..15] (one block per lane) become columns: out[w] holds word w of every row.
UE_IOSTORE_AVX512 inline void transpose16(const __m512i* r, __m512i* out) {
    // Within each 128-bit lane k, u[4g + j] holds word 4k + j of rows 4g .. 4g + 3.
    __m512i u[16];
    for (int g4 = 0; g4 < 4; ++g4) {
        const __m512i a = r[4 * g4], b = r[4 * g4 + 1], c = r[4 * g4 + 2], d = r[4 * g4 + 3];
        const __m512i ab_lo = _mm512_unpacklo_epi32(a, b);
        const __m512i ab_hi = _mm512_unpackhi_epi32(a, b);
        const __m512i cd_lo = _mm512_unpacklo_epi32(c, d);
        const __m512i cd_hi = _mm512_unpackhi_epi32(c, d);
        u[4 * g4 + 0] = _mm512_unpacklo_epi64(ab_lo, cd_lo);
        u[4 * g4 + 1] = _mm512_unpackhi_epi64(ab_lo, cd_lo);
        u[4 * g4 + 2] = _mm512_unpacklo_epi64(ab_hi, cd_hi);
        u[4 * g4 + 3] = _mm512_unpackhi_epi64(ab_hi, cd_hi);
    }
    // Gather the 128-bit lanes: word 4k + j takes lane k of u[j], u[4 + j], u[8 + j], u[12 + j].
    for (int j = 0; j < 4; ++j) {
        const __m512i x0 = _mm512_shuffle_i32x4(u[j], u[4 + j], 0x88);
        const __m512i x1 = _mm512_shuffle_i32x4(u[j], u[4 + j], 0xDD);
        const __m512i y0 = _mm512_shuffle_i32x4(u[8 + j], u[12 + j], 0x88);
        const __m512i y1 = _mm512_shuffle_i32x4(u[8 + j], u[12 + j], 0xDD);
        out[0 + j] = _mm512_shuffle_i32x4(x0, y0, 0x88);
        out[8 + j] = _mm512_shuffle_i32x4(x0, y0, 0xDD);
        out[4 + j] = _mm512_shuffle_i32x4(x1, y1, 0x88);
        out[12 + j] = _mm512_shuffle_i32x4(x1, y1, 0xDD);
    }
}

}  // namespace

UE_IOSTORE_AVX512 void hash16_avx512(const std::uint8_t* const* inputs, const ManyJob& job,
                                     std::uint32_t (*out)[8]) {
    __m512i h[8];
    for (int i = 0; i < 8; ++i)
        h[i] = _mm512_set1_epi32(static_cast<int>(IV[i]));
    alignas(64) std::uint32_t lo[16], hi[16];
    for (int lane = 0; lane < 16; ++lane) {
        const std::uint64_t c = job.counter + (job.increment_counter ? std::uint64_t(lane) : 0);
        lo[lane] = static_cast<std::uint32_t>(c);
        hi[lane] = static_cast<std::uint32_t>(c >> 32);
    }
    const __m512i counter_lo = _mm512_load_si512(lo);
    const __m512i counter_hi = _mm512_load_si512(hi);
    const __m512i block_len = _mm512_set1_epi32(static_cast<int>(BLOCK_LEN));

    for (std::size_t b = 0; b < job.blocks; ++b) {
        // All of this block's message words are loaded before anything is stored, so a caller
        // may write its results over the inputs.
        __m512i rows[16], m[16];
        for (int lane = 0; lane < 16; ++lane)
            rows[lane] = _mm512_loadu_si512(inputs[lane] + b * BLOCK_LEN);
        transpose16(rows, m);

        std::uint32_t flags = job.flags;
        if (b == 0) flags |= job.flags_start;
        if (b + 1 == job.blocks) flags |= job.flags_end;
        __m512i v[16] = {h[0],
                         h[1],
                         h[2],
                         h[3],
                         h[4],
                         h[5],
                         h[6],
                         h[7],
                         _mm512_set1_epi32(static_cast<int>(IV[0])),
                         _mm512_set1_epi32(static_cast<int>(IV[1])),
                         _mm512_set1_epi32(static_cast<int>(IV[2])),
                         _mm512_set1_epi32(static_cast<int>(IV[3])),
                         counter_lo,
                         counter_hi,
                         block_len,
                         _mm512_set1_epi32(static_cast<int>(flags))};
        round16<0>(v, m);
        round16<1>(v, m);
        round16<2>(v, m);
        round16<3>(v, m);
        round16<4>(v, m);
        round16<5>(v, m);
        round16<6>(v, m);
        for (int i = 0; i < 8; ++i)
            h[i] = _mm512_xor_si512(v[i], v[i + 8]);
    }

    // Back from word-per-register to chaining-value-per-lane.
    alignas(64) std::uint32_t words[8][16];
    for (int i = 0; i < 8; ++i)
        _mm512_store_si512(words[i], h[i]);
    for (int lane = 0; lane < 16; ++lane) {
        for (int i = 0; i < 8; ++i)
            out[lane][i] = words[i][lane];
    }
}

}  // namespace ue_iostore::detail::blake3

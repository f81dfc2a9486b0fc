// Eight BLAKE3 inputs at once, one per 32-bit lane of AVX2 registers. Only called after a CPU
// check; every function here carries the avx2 target so no other code is built for it.

#include <immintrin.h>

#include "blake3_impl.hpp"

namespace ue_iostore::detail::blake3 {

// Runs the BLAKE3 compression on eight equally long inputs in step and gives one chaining value
// for each. Data is turned twice: each block's rows of bytes become registers holding one message
// word for all eight inputs, and at the end the state words are turned back into one row per
// input. In between, the rounds work on whole registers and lanes never mix, so each result equals
// what the scalar path of `hash_many` gives for the same input, flags and counter. `hash_many`
// relies on that when it splits a batch, for example 9 inputs into 8 here and 1 scalar.
#define UE_IOSTORE_AVX2 __attribute__((target("avx2")))

namespace {

UE_IOSTORE_AVX2 inline __m256i add(__m256i a, __m256i b) {
    return _mm256_add_epi32(a, b);
}

UE_IOSTORE_AVX2 inline __m256i rot16(__m256i x) {
    // The byte shuffle works within each 128-bit half, so the 16 indices appear twice. Words are
    // little-endian: 0x11223344 is stored 44 33 22 11, becomes 22 11 44 33 and reads 0x33441122.
    const __m256i mask = _mm256_setr_epi8(2, 3, 0, 1, 6, 7, 4, 5, 10, 11, 8, 9, 14, 15, 12, 13, 2,
                                          3, 0, 1, 6, 7, 4, 5, 10, 11, 8, 9, 14, 15, 12, 13);
    return _mm256_shuffle_epi8(x, mask);
}

UE_IOSTORE_AVX2 inline __m256i rot8(__m256i x) {
    // Each word's lowest byte moves to the top: 0x11223344 becomes 0x44112233.
    const __m256i mask = _mm256_setr_epi8(1, 2, 3, 0, 5, 6, 7, 4, 9, 10, 11, 8, 13, 14, 15, 12, 1,
                                          2, 3, 0, 5, 6, 7, 4, 9, 10, 11, 8, 13, 14, 15, 12);
    return _mm256_shuffle_epi8(x, mask);
}

UE_IOSTORE_AVX2 inline __m256i rot12(__m256i x) {
    // AVX2 has no 32-bit rotate, and 12 is not a whole number of bytes, so two shifts are joined;
    // their counts must add up to 32.
    return _mm256_or_si256(_mm256_srli_epi32(x, 12), _mm256_slli_epi32(x, 20));
}

UE_IOSTORE_AVX2 inline __m256i rot7(__m256i x) {
    return _mm256_or_si256(_mm256_srli_epi32(x, 7), _mm256_slli_epi32(x, 25));
}

UE_IOSTORE_AVX2 inline void g(__m256i* v, int a, int b, int c, int d, __m256i mx, __m256i my) {
    // Additions wrap modulo 2^32 in each lane. Every step uses the result of the one before, so
    // the order is fixed.
    v[a] = add(add(v[a], v[b]), mx);
    v[d] = rot16(_mm256_xor_si256(v[d], v[a]));
    v[c] = add(v[c], v[d]);
    v[b] = rot12(_mm256_xor_si256(v[b], v[c]));
    v[a] = add(add(v[a], v[b]), my);
    v[d] = rot8(_mm256_xor_si256(v[d], v[a]));
    v[c] = add(v[c], v[d]);
    v[b] = rot7(_mm256_xor_si256(v[b], v[c]));
}

// One round with the message order of round R, fixed at compile time so the message words
// can stay in registers.
template <int R>
UE_IOSTORE_AVX2 inline void round8(__m256i* v, const __m256i* m) {
    constexpr const std::uint8_t* s = SCHEDULE.order[R];
    // These four calls mix the columns of the 4x4 state and touch separate words; the next four
    // mix its diagonals and need all the column results.
    g(v, 0, 4, 8, 12, m[s[0]], m[s[1]]);
    g(v, 1, 5, 9, 13, m[s[2]], m[s[3]]);
    g(v, 2, 6, 10, 14, m[s[4]], m[s[5]]);
    g(v, 3, 7, 11, 15, m[s[6]], m[s[7]]);
    g(v, 0, 5, 10, 15, m[s[8]], m[s[9]]);
    g(v, 1, 6, 11, 12, m[s[10]], m[s[11]]);
    g(v, 2, 7, 8, 13, m[s[12]], m[s[13]]);
    g(v, 3, 4, 9, 14, m[s[14]], m[s[15]]);
}

// Rows r[0..7] (one per lane) become columns: out[w] holds word w of every row.
UE_IOSTORE_AVX2 inline void transpose8(const __m256i* r, __m256i* out) {
    // After the two unpack stages u0 holds word 0 of rows 0 to 3 in its low half and word 4 in its
    // high half; u4 holds the same for rows 4 to 7.
    const __m256i t0 = _mm256_unpacklo_epi32(r[0], r[1]);
    const __m256i t1 = _mm256_unpackhi_epi32(r[0], r[1]);
    const __m256i t2 = _mm256_unpacklo_epi32(r[2], r[3]);
    const __m256i t3 = _mm256_unpackhi_epi32(r[2], r[3]);
    const __m256i t4 = _mm256_unpacklo_epi32(r[4], r[5]);
    const __m256i t5 = _mm256_unpackhi_epi32(r[4], r[5]);
    const __m256i t6 = _mm256_unpacklo_epi32(r[6], r[7]);
    const __m256i t7 = _mm256_unpackhi_epi32(r[6], r[7]);
    const __m256i u0 = _mm256_unpacklo_epi64(t0, t2);
    const __m256i u1 = _mm256_unpackhi_epi64(t0, t2);
    const __m256i u2 = _mm256_unpacklo_epi64(t1, t3);
    const __m256i u3 = _mm256_unpackhi_epi64(t1, t3);
    const __m256i u4 = _mm256_unpacklo_epi64(t4, t6);
    const __m256i u5 = _mm256_unpackhi_epi64(t4, t6);
    const __m256i u6 = _mm256_unpacklo_epi64(t5, t7);
    const __m256i u7 = _mm256_unpackhi_epi64(t5, t7);
    // 0x20 joins the two low halves (words 0 to 3), 0x31 the two high halves (words 4 to 7).
    out[0] = _mm256_permute2x128_si256(u0, u4, 0x20);
    out[1] = _mm256_permute2x128_si256(u1, u5, 0x20);
    out[2] = _mm256_permute2x128_si256(u2, u6, 0x20);
    out[3] = _mm256_permute2x128_si256(u3, u7, 0x20);
    out[4] = _mm256_permute2x128_si256(u0, u4, 0x31);
    out[5] = _mm256_permute2x128_si256(u1, u5, 0x31);
    out[6] = _mm256_permute2x128_si256(u2, u6, 0x31);
    out[7] = _mm256_permute2x128_si256(u3, u7, 0x31);
}

}  // namespace

// Needs eight readable inputs of `job.blocks` * 64 bytes and room for eight rows in `out`.
UE_IOSTORE_AVX2 void hash8_avx2(const std::uint8_t* const* inputs, const ManyJob& job,
                                std::uint32_t (*out)[8]) {
    __m256i h[8];
    for (int i = 0; i < 8; ++i)
        h[i] = _mm256_set1_epi32(static_cast<int>(IV[i]));
    alignas(32) std::uint32_t lo[8], hi[8];
    for (int lane = 0; lane < 8; ++lane) {
        // The sum is made in 64 bits before it is split, so a carry reaches the high word: counter
        // 0xFFFFFFFC gives lane 4 a low word of 0 and a high word of 1.
        const std::uint64_t c = job.counter + (job.increment_counter ? std::uint64_t(lane) : 0);
        lo[lane] = static_cast<std::uint32_t>(c);
        hi[lane] = static_cast<std::uint32_t>(c >> 32);
    }
    const __m256i counter_lo = _mm256_load_si256(reinterpret_cast<const __m256i*>(lo));
    const __m256i counter_hi = _mm256_load_si256(reinterpret_cast<const __m256i*>(hi));
    // Every block counts as full, so a shorter last block cannot be hashed here.
    const __m256i block_len = _mm256_set1_epi32(static_cast<int>(BLOCK_LEN));

    for (std::size_t b = 0; b < job.blocks; ++b) {
        // All of this block's message words are loaded before anything is stored, so a caller
        // may write its results over the inputs.
        __m256i rows[8], m[16];
        for (int lane = 0; lane < 8; ++lane) {
            rows[lane] =
                _mm256_loadu_si256(reinterpret_cast<const __m256i*>(inputs[lane] + b * BLOCK_LEN));
        }
        transpose8(rows, m);
        // The second 32 bytes of each block give message words 8 to 15.
        for (int lane = 0; lane < 8; ++lane) {
            rows[lane] = _mm256_loadu_si256(
                reinterpret_cast<const __m256i*>(inputs[lane] + b * BLOCK_LEN + 32));
        }
        transpose8(rows, m + 8);

        std::uint32_t flags = job.flags;
        // In a 16-block chunk, block 0 gets the start flags and block 15 the end flags; a single
        // block gets both.
        if (b == 0) flags |= job.flags_start;
        if (b + 1 == job.blocks) flags |= job.flags_end;
        __m256i v[16] = {h[0],
                         h[1],
                         h[2],
                         h[3],
                         h[4],
                         h[5],
                         h[6],
                         h[7],
                         _mm256_set1_epi32(static_cast<int>(IV[0])),
                         _mm256_set1_epi32(static_cast<int>(IV[1])),
                         _mm256_set1_epi32(static_cast<int>(IV[2])),
                         _mm256_set1_epi32(static_cast<int>(IV[3])),
                         counter_lo,
                         counter_hi,
                         block_len,
                         _mm256_set1_epi32(static_cast<int>(flags))};
        round8<0>(v, m);
        round8<1>(v, m);
        round8<2>(v, m);
        round8<3>(v, m);
        round8<4>(v, m);
        round8<5>(v, m);
        round8<6>(v, m);
        for (int i = 0; i < 8; ++i)
            h[i] = _mm256_xor_si256(v[i], v[i + 8]);
    }

    // Back from word-per-register to chaining-value-per-lane.
    __m256i cvs[8];
    transpose8(h, cvs);
    // The rows of `out` need only the alignment of a 32-bit word, hence the unaligned store.
    for (int lane = 0; lane < 8; ++lane) {
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out[lane]), cvs[lane]);
    }
}

}  // namespace ue_iostore::detail::blake3

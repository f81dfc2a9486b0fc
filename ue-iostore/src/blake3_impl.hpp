#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace ue_iostore::detail::blake3 {

inline constexpr std::array<std::uint32_t, 8> IV = {0x6A09E667, 0xBB67AE85, 0x3C6EF372, 0xA54FF53A,
                                                    0x510E527F, 0x9B05688C, 0x1F83D9AB, 0x5BE0CD19};

inline constexpr std::uint32_t CHUNK_START = 1;
inline constexpr std::uint32_t CHUNK_END = 2;
inline constexpr std::uint32_t PARENT = 4;
inline constexpr std::uint32_t ROOT = 8;

inline constexpr std::size_t BLOCK_LEN = 64;
inline constexpr std::size_t CHUNK_LEN = 1024;

// The message word permutation applied between rounds.
inline constexpr std::uint8_t PERMUTATION[16] = {2, 6,  3,  10, 7, 0,  4,  13,
                                                 1, 11, 12, 5,  9, 14, 15, 8};

// Message word order of each of the seven rounds: round r uses the permutation applied r times.
struct Schedule {
    std::uint8_t order[7][16];
};

constexpr Schedule make_schedule() {
    Schedule s{};
    for (int i = 0; i < 16; ++i)
        s.order[0][i] = static_cast<std::uint8_t>(i);
    for (int r = 1; r < 7; ++r) {
        for (int i = 0; i < 16; ++i)
            s.order[r][i] = s.order[r - 1][PERMUTATION[i]];
    }
    return s;
}

inline constexpr Schedule SCHEDULE = make_schedule();

// The compression function; `cv` becomes the first eight output words.
void compress_in_place(std::uint32_t cv[8], const std::uint8_t block[64], std::uint8_t block_len,
                       std::uint64_t counter, std::uint32_t flags);

// Chaining values of `count` whole, non-root chunks that follow one another in memory from
// `input`, their counters starting at `counter`.
void hash_chunks(const std::uint8_t* input, std::size_t count, std::uint64_t counter,
                 std::uint32_t (*out)[8]);

// The eight-lane form, for CPUs with AVX2: exactly eight chunks.
void hash8_avx2(const std::uint8_t* input, std::uint64_t counter, std::uint32_t (*out)[8]);

}  // namespace ue_iostore::detail::blake3

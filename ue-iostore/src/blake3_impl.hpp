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

// Chaining values of `count` inputs of `blocks` whole 64-byte blocks each, none of them the root:
// input i is hashed with counter `counter` (plus i when `increment_counter`), `flags` on every
// block, `flags_start` added on its first block and `flags_end` on its last. Chunks are 16
// blocks with CHUNK_START and CHUNK_END; parent nodes are one block with PARENT.
struct ManyJob {
    std::size_t blocks;
    std::uint64_t counter;
    bool increment_counter;
    std::uint32_t flags;
    std::uint32_t flags_start;
    std::uint32_t flags_end;
};
void hash_many(const std::uint8_t* const* inputs, std::size_t count, const ManyJob& job,
               std::uint32_t (*out)[8]);

// The wide forms, for CPUs with AVX2 (eight inputs) and AVX-512 (sixteen inputs).
void hash8_avx2(const std::uint8_t* const* inputs, const ManyJob& job, std::uint32_t (*out)[8]);
void hash16_avx512(const std::uint8_t* const* inputs, const ManyJob& job, std::uint32_t (*out)[8]);

}  // namespace ue_iostore::detail::blake3

#pragma once

#include <array>
#include <cstdint>
#include <span>

namespace ue_iostore {

// Unkeyed BLAKE3 with its default 32-byte output, fed in pieces of any size.
class Blake3Hasher {
  public:
    Blake3Hasher();
    void update(std::span<const std::uint8_t> data);
    std::array<std::uint8_t, 32> finalize() const;

  private:
    using Words = std::array<std::uint32_t, 8>;

    void push_cv(const Words& cv);
    void close_chunk();
    void merge_stack(std::size_t keep);
    void absorb_into_chunk(std::span<const std::uint8_t> data);
    std::size_t chunk_length() const { return std::size_t{blocks_done_} * 64 + block_len_; }

    Words chunk_cv_;
    std::uint64_t chunk_counter_ = 0;
    std::array<std::uint8_t, 64> block_{};
    std::uint8_t block_len_ = 0;
    std::uint8_t blocks_done_ = 0;
    // Chaining values of completed subtrees: one per set bit of the chunk count (54 bits cover
    // 2^64 bytes), and one more while a push waits for its merge.
    std::array<Words, 55> stack_{};
    std::uint8_t stack_len_ = 0;
};

std::array<std::uint8_t, 32> blake3(std::span<const std::uint8_t> data);

}  // namespace ue_iostore

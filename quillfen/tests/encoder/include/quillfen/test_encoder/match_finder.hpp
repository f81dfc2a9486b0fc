#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace quillfen::test_encoder {

// Hash chains over the whole output of a stream, filled in as the encoder moves forward, so
// that matches may reach back into earlier chunks and quanta. Lengths are counted with the
// byte-by-byte copy rule (a distance shorter than the length repeats the pattern).
class MatchFinder {
  public:
    MatchFinder(std::span<const std::uint8_t> data, unsigned hash_bytes = 4);

    // Adds every position below `pos` to the chains.
    void insert_until(std::size_t pos);

    // Length of the match of `distance` at `pos`, at most `max_length`.
    std::size_t match_length(std::size_t pos, std::size_t distance, std::size_t max_length) const;

    // Earlier positions with the same hash as `pos`, nearest first, at most `depth` of them.
    void candidates(std::size_t pos, int depth, std::vector<std::size_t>& out) const;

    std::span<const std::uint8_t> data() const { return data_; }

  private:
    std::uint32_t hash(std::size_t pos) const;

    std::span<const std::uint8_t> data_;
    unsigned hash_bytes_;
    std::size_t inserted_ = 0;
    std::vector<std::int64_t> head_;
    std::vector<std::int64_t> prev_;
};

}  // namespace quillfen::test_encoder

/*
 * Indexes byte positions in hash chains so an encoder can look up earlier places that may start
 * with the same bytes. insert_until must first add the positions before the cursor; candidates
 * then walks one chain from newest to oldest. Hashes can collide, so match_length does the real
 * comparison.
 */
#include <quillfen/test_encoder/match_finder.hpp>

namespace quillfen::test_encoder {

namespace {
constexpr unsigned hash_log = 17;
}

MatchFinder::MatchFinder(std::span<const std::uint8_t> data, unsigned hash_bytes)
    : data_(data),
      hash_bytes_(hash_bytes),
      head_(std::size_t{1} << hash_log, -1),
      prev_(data.size(), -1) {}

std::uint32_t MatchFinder::hash(std::size_t pos) const {
    std::uint32_t v = 0;
    for (unsigned i = 0; i < hash_bytes_; ++i)
        v = (v << 8) | data_[pos + i];
    // One or two bytes give at most 0xFFFF, which fits the 2^17 table unhashed.
    if (hash_bytes_ <= 2) return v;
    return (v * 2654435761U) >> (32 - hash_log);
}

void MatchFinder::insert_until(std::size_t pos) {
    for (; inserted_ < pos && inserted_ < data_.size(); ++inserted_) {
        if (inserted_ + hash_bytes_ > data_.size()) continue;
        std::uint32_t h = hash(inserted_);
        prev_[inserted_] = head_[h];
        head_[h] = static_cast<std::int64_t>(inserted_);
    }
}

std::size_t MatchFinder::match_length(std::size_t pos, std::size_t distance,
                                      std::size_t max_length) const {
    if (distance == 0 || distance > pos) return 0;
    std::size_t n = 0;
    std::size_t limit = std::min(max_length, data_.size() - pos);
    // The distance may be smaller than n, so overlapping matches count: distance 1 measures a run.
    while (n < limit && data_[pos + n] == data_[pos - distance + n])
        ++n;
    return n;
}

void MatchFinder::candidates(std::size_t pos, int depth, std::vector<std::size_t>& out) const {
    out.clear();
    if (pos + hash_bytes_ > data_.size()) return;
    std::int64_t c = head_[hash(pos)];
    while (c >= 0 && depth-- > 0) {
        if (static_cast<std::size_t>(c) < pos) out.push_back(static_cast<std::size_t>(c));
        c = prev_[static_cast<std::size_t>(c)];
    }
}

}  // namespace quillfen::test_encoder

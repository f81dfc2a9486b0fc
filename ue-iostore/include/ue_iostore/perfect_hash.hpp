#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include <tl/expected.hpp>

#include "ue_iostore/error.hpp"
#include "ue_iostore/toc.hpp"

namespace ue_iostore {

// A perfect-hash index over N chunk ids: one seed per bucket, the TOC entries no seed could
// place, and the slot map (entry k of the TOC takes the chunk at input position slot_map[k]).
struct PerfectHash {
    std::vector<std::int32_t> seeds;
    std::vector<std::uint32_t> overflow;
    std::vector<std::size_t> slot_map;
};

// Seeded 64-bit FNV-1 over the id's 12 stored bytes; seed 0 starts from the offset basis.
std::uint64_t chunk_id_hash(const ChunkId& id, std::int32_t seed);

// Whether `seed` sends every chunk of `bucket` (input positions) to a slot that is neither taken
// nor used by an earlier chunk of the bucket.
bool try_bucket_seed(std::span<const std::size_t> bucket, std::int32_t seed,
                     std::span<const ChunkId> ids, std::size_t n, const std::vector<bool>& taken);

// Builds the index, trying up to 64 table sizes from max(N / 2, 1). No input makes it fail; the
// error reports a broken internal invariant instead of stopping the process.
tl::expected<PerfectHash, IoStoreError> build_perfect_hash(std::span<const ChunkId> ids);

// The TOC entry index of `id` through the TOC's seed table, or nothing. The overflow list is not
// consulted; every inconsistency of the stored index reads as not found.
std::optional<std::size_t> lookup_chunk_perfect_hash(const Toc& toc, const ChunkId& id);

}  // namespace ue_iostore

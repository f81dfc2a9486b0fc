/*
 * Assigns each chunk id its own slot in 0..n-1 and finds that slot again from a small seed table.
 * An id's hash with seed 0 picks a bucket, and the bucket's seed then says where its ids lie: a
 * positive seed is hashed again, a negative one encodes the slot itself, and 0 means the table has
 * no answer. build_perfect_hash tries several table sizes through attempt, while
 * lookup_chunk_perfect_hash reads the result from a Toc, so both sides must keep the same hash and
 * seed encoding.
 */
#include "ue_iostore/perfect_hash.hpp"

#include <algorithm>
#include <array>
#include <numeric>

#include "talvorn/encoding/bytes.hpp"

namespace ue_iostore {

namespace {

constexpr std::uint64_t kFnvBasis = 0xcbf29ce484222325ULL;
constexpr std::uint64_t kFnvPrime = 0x100000001b3ULL;
// Upper bound of the seed search for one bucket; a bucket that fails with every seed up to it goes
// to the overflow.
constexpr std::int32_t kMaxSeed = 0x100000;
constexpr std::size_t kTableSizes = 64;

using IdBytes = std::array<std::uint8_t, 12>;

// 64-bit FNV-1, which multiplies before the XOR. A nonzero seed replaces the usual basis as the
// start state. Changing either would make lookups miss in containers already written.
std::uint64_t fnv1(const IdBytes& bytes, std::int32_t seed) {
    std::uint64_t h = seed == 0 ? kFnvBasis : static_cast<std::uint64_t>(std::int64_t{seed});
    for (std::uint8_t b : bytes) {
        h *= kFnvPrime;
        h ^= b;
    }
    return h;
}

// Equal ids collide under every seed, so finding them first spares a full search of kMaxSeed
// attempts that cannot succeed.
bool has_equal_ids(std::span<const std::size_t> bucket, std::span<const ChunkId> ids) {
    std::vector<IdBytes> bytes;
    bytes.reserve(bucket.size());
    for (std::size_t pos : bucket)
        bytes.push_back(ids[pos].bytes());
    std::sort(bytes.begin(), bytes.end());
    return std::adjacent_find(bytes.begin(), bytes.end()) != bytes.end();
}

tl::expected<PerfectHash, IoStoreError> attempt(std::span<const ChunkId> ids,
                                                std::span<const std::uint64_t> bucket_hashes,
                                                std::size_t table_size) {
    const std::size_t n = ids.size();
    std::vector<std::vector<std::size_t>> buckets(table_size);
    for (std::size_t i = 0; i < n; ++i)
        buckets[bucket_hashes[i] % table_size].push_back(i);

    std::vector<std::size_t> order(table_size);
    std::iota(order.begin(), order.end(), std::size_t{0});
    // Large buckets are the hardest to place, so they go first while most slots are free. The
    // stable sort keeps equal sizes in index order, which makes the result repeatable.
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        return buckets[a].size() > buckets[b].size();
    });

    PerfectHash out;
    out.seeds.assign(table_size, 0);
    out.slot_map.assign(n, 0);
    std::vector<bool> taken(n, false);
    std::vector<std::size_t> singles;
    std::vector<std::size_t> candidates;

    for (std::size_t b : order) {
        const auto& bucket = buckets[b];
        if (bucket.empty()) break;
        // A lone chunk fits any slot, so it waits until the larger buckets have chosen theirs.
        if (bucket.size() == 1) {
            singles.push_back(b);
            continue;
        }
        bool placed = false;
        if (!has_equal_ids(bucket, ids)) {
            // The search starts at 1 because a stored 0 means that the bucket has no seed.
            for (std::int32_t seed = 1; seed <= kMaxSeed; ++seed) {
                if (!try_bucket_seed(bucket, seed, ids, n, taken)) continue;
                out.seeds[b] = seed;
                for (std::size_t pos : bucket) {
                    const std::size_t slot = chunk_id_hash(ids[pos], seed) % n;
                    taken[slot] = true;
                    out.slot_map[slot] = pos;
                }
                placed = true;
                break;
            }
        }
        // The bucket's seed stays 0, so its chunks are reachable only through the overflow list.
        if (!placed) candidates.insert(candidates.end(), bucket.begin(), bucket.end());
    }

    // Singles and then the overflow take the free slots in ascending order; the cursor never
    // moves back, so the slots it hands out need no marking.
    std::size_t cursor = 0;
    // Each placed chunk took exactly one of the n slots, so the free slots match the chunks still
    // waiting; the error guards that count.
    auto next_free = [&]() -> tl::expected<std::size_t, IoStoreError> {
        while (cursor < n && taken[cursor])
            ++cursor;
        if (cursor >= n)
            return tl::unexpected(IoStoreError::invalid("as many free slots as chunks"));
        return cursor++;
    };
    for (std::size_t b : singles) {
        auto slot = next_free();
        if (!slot) return tl::unexpected(slot.error());
        out.slot_map[*slot] = buckets[b].front();
        // Slot 0 becomes -1 and slot 7 becomes -8, which keeps direct slots apart from 0 and from
        // the positive seeds.
        out.seeds[b] = static_cast<std::int32_t>(-1 - static_cast<std::int64_t>(*slot));
    }
    for (std::size_t pos : candidates) {
        auto slot = next_free();
        if (!slot) return tl::unexpected(slot.error());
        out.slot_map[*slot] = pos;
        // The overflow stores the slot, which is the chunk's index in the finished TOC, not its
        // input position.
        out.overflow.push_back(static_cast<std::uint32_t>(*slot));
    }
    return out;
}

}  // namespace

std::uint64_t chunk_id_hash(const ChunkId& id, std::int32_t seed) {
    return fnv1(id.bytes(), seed);
}

// Tells whether the seed sends the bucket's chunks to distinct free slots. It changes nothing, so
// the caller marks the slots afterwards; n must not be 0, as it is the divisor.
bool try_bucket_seed(std::span<const std::size_t> bucket, std::int32_t seed,
                     std::span<const ChunkId> ids, std::size_t n, const std::vector<bool>& taken) {
    // Buckets are small; the slots of the earlier chunks are compared one by one, kept on the
    // stack unless the bucket is unusually large.
    std::array<std::size_t, 32> local{};
    std::vector<std::size_t> heap;
    std::size_t* slots = local.data();
    if (bucket.size() > local.size()) {
        heap.resize(bucket.size());
        slots = heap.data();
    }
    std::size_t count = 0;
    for (std::size_t pos : bucket) {
        const std::size_t slot = chunk_id_hash(ids[pos], seed) % n;
        if (taken[slot]) return false;
        if (std::find(slots, slots + count, slot) != slots + count) return false;
        slots[count++] = slot;
    }
    return true;
}

tl::expected<PerfectHash, IoStoreError> build_perfect_hash(std::span<const ChunkId> ids) {
    std::vector<std::uint64_t> bucket_hashes(ids.size());
    for (std::size_t i = 0; i < ids.size(); ++i)
        bucket_hashes[i] = chunk_id_hash(ids[i], 0);

    // Ten chunks try table sizes 5 to 68 and stop at the first without overflow. No chunks give a
    // table of one zero seed.
    const std::size_t first_size = std::max<std::size_t>(ids.size() / 2, 1);
    std::optional<PerfectHash> kept;
    for (std::size_t size = first_size; size < first_size + kTableSizes; ++size) {
        auto built = attempt(ids, bucket_hashes, size);
        if (!built) return tl::unexpected(built.error());
        if (built->overflow.empty()) return std::move(*built);
        // Only the first attempt with overflow is kept; later ones are not compared with it.
        if (!kept) kept = std::move(*built);
    }
    if (!kept) return tl::unexpected(IoStoreError::invalid("at least one table size is tried"));
    return std::move(*kept);
}

// Returns the chunk's TOC index. The overflow list is not consulted, so with a nonzero
// overflow_count an empty result does not prove that the chunk is absent.
std::optional<std::size_t> lookup_chunk_perfect_hash(const Toc& toc, const ChunkId& id) {
    const std::size_t n = toc.chunk_ids.size();
    if (n == 0 || toc.version < 4) return std::nullopt;
    // The seeds are read in place: a lookup does constant work.
    const std::uint32_t seed_count = toc.seed_count;
    if (seed_count == 0 || toc.perfect_hash_section.size() < std::uint64_t{seed_count} * 4) {
        return std::nullopt;
    }
    const std::uint8_t* p =
        toc.perfect_hash_section.data() + 4 * (chunk_id_hash(id, 0) % seed_count);
    const auto seed = static_cast<std::int32_t>(talvorn::bytes::load_u32_le(p));
    if (seed == 0) return std::nullopt;
    std::size_t slot = 0;
    if (seed < 0) {
        // Undoes the encoding of attempt, so -8 gives slot 7. The value may come from a file,
        // hence the range check.
        slot = static_cast<std::size_t>(-1 - static_cast<std::int64_t>(seed));
        if (slot >= n) return std::nullopt;
    } else {
        slot = chunk_id_hash(id, seed) % n;
    }
    // An id that is not in the table still hashes to some slot, so only this comparison confirms a
    // match.
    if (!(toc.chunk_ids[slot] == id)) return std::nullopt;
    return slot;
}

}  // namespace ue_iostore

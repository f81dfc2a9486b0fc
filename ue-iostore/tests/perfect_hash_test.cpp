/*
 * Exercises the building of a perfect hash over chunk ids and the lookup that reads it, with tiny,
 * random, colliding, duplicate and damaged inputs. A typical test makes ids, calls
 * build_perfect_hash, lays the result out as a Toc with toc_of and looks the ids up again. The
 * slot map joins the two numberings: indexed by slot, it gives the id's position in the input.
 * Chunk order and seeds must come from the same build, or lookups compare against the wrong id.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>

#include "test_support.hpp"
#include "ue_iostore/perfect_hash.hpp"

namespace ue_iostore {
namespace {

std::vector<ChunkId> random_ids(std::size_t n, std::uint64_t seed) {
    // An id takes 12 bytes, so id i starts at byte 12 * i, and equal seeds give equal ids on each
    // run.
    const auto bytes = testing::noise(n * 12, seed);
    std::vector<ChunkId> ids;
    for (std::size_t i = 0; i < n; ++i)
        ids.push_back(ChunkId::from_bytes(bytes.data() + 12 * i));
    return ids;
}

// A TOC holding the ids in slot-map order with the built seeds and overflow.
Toc toc_of(std::span<const ChunkId> ids, const PerfectHash& hash, std::uint8_t version = 5) {
    Toc toc;
    toc.version = version;
    for (std::size_t pos : hash.slot_map)
        toc.chunk_ids.push_back(ids[pos]);
    // Seeds are stored as little-endian 32-bit words. The cast to unsigned keeps the two's
    // complement bits, so -1 becomes FF FF FF FF.
    for (std::int32_t s : hash.seeds) {
        for (int i = 0; i < 4; ++i) {
            toc.perfect_hash_section.push_back(
                static_cast<std::uint8_t>(static_cast<std::uint32_t>(s) >> (8 * i)));
        }
    }
    toc.seed_count = static_cast<std::uint32_t>(hash.seeds.size());
    return toc;
}

// Sorting the slot map must give 0 to n - 1. A lost, repeated or out-of-range input position
// breaks the equality.
void expect_permutation(const PerfectHash& hash, std::size_t n) {
    std::vector<std::size_t> sorted = hash.slot_map;
    std::sort(sorted.begin(), sorted.end());
    std::vector<std::size_t> expected(n);
    std::iota(expected.begin(), expected.end(), std::size_t{0});
    EXPECT_EQ(sorted, expected);
}

TEST(ChunkIdHash, IsSeededFnv1OverTheStoredBytes) {
    const ChunkId id{1, 2, 0, 5};
    EXPECT_EQ(chunk_id_hash(id, 0), 0x23a782e1fbe05c3dULL);
    EXPECT_EQ(chunk_id_hash(id, 7), 0x8426036a5a7f111bULL);
    // A negative seed is pinned too, since its conversion to 64 bits affects the result.
    EXPECT_EQ(chunk_id_hash(id, -3), 0xef754726ce654d95ULL);
}

TEST(BuildPerfectHash, SmallCounts) {
    auto empty = build_perfect_hash({});
    ASSERT_TRUE(empty);
    // An empty input still yields one seed, of value 0, rather than an empty seed list.
    EXPECT_EQ(empty->seeds, std::vector<std::int32_t>{0});
    EXPECT_TRUE(empty->overflow.empty());
    EXPECT_TRUE(empty->slot_map.empty());

    const std::vector<ChunkId> one = {ChunkId{99, 0, 0, 1}};
    auto single = build_perfect_hash(one);
    ASSERT_TRUE(single);
    // A negative seed s names slot -1 - s directly, so -1 means slot 0.
    EXPECT_EQ(single->seeds, std::vector<std::int32_t>{-1});
    EXPECT_EQ(single->slot_map, std::vector<std::size_t>{0});
    EXPECT_EQ(lookup_chunk_perfect_hash(toc_of(one, *single), one[0]), 0u);

    const std::vector<std::vector<ChunkId>> sets = {
        {ChunkId{1, 0, 0, 1}, ChunkId{2, 0, 0, 1}},
        random_ids(3, 3),
    };
    for (const auto& ids : sets) {
        const std::size_t n = ids.size();
        auto hash = build_perfect_hash(ids);
        ASSERT_TRUE(hash);
        ASSERT_EQ(hash->seeds.size(), 1u);
        EXPECT_GT(hash->seeds[0], 0);
        // The first seed that separates them: no smaller one does.
        const std::vector<bool> taken(n, false);
        // With one seed, both sets fall into a single bucket, which therefore lists all input
        // positions.
        std::vector<std::size_t> bucket(n);
        std::iota(bucket.begin(), bucket.end(), std::size_t{0});
        EXPECT_TRUE(try_bucket_seed(bucket, hash->seeds[0], ids, n, taken));
        for (std::int32_t s = 1; s < hash->seeds[0]; ++s) {
            EXPECT_FALSE(try_bucket_seed(bucket, s, ids, n, taken));
        }
        const Toc toc = toc_of(ids, *hash);
        for (std::size_t i = 0; i < n; ++i) {
            const auto slot = lookup_chunk_perfect_hash(toc, ids[i]);
            ASSERT_TRUE(slot);
            // The slot leads back through the slot map to the input position, so a hit on another
            // id's slot would fail here.
            EXPECT_EQ(hash->slot_map[*slot], i);
        }
    }
}

TEST(BuildPerfectHash, APairNoSeedSeparatesMovesToALargerTable) {
    // FNV-1's lowest bit is the seed's lowest bit flipped by each byte's lowest bit, so two ids
    // whose bytes have the same count of odd values share their slot modulo 2 under every seed.
    const std::vector<ChunkId> ids = {ChunkId{1, 0, 0, 1}, ChunkId{3, 0, 0, 1}};
    const std::vector<bool> taken(2, false);
    const std::vector<std::size_t> bucket = {0, 1};
    // The ids have two odd bytes each (1 and 1, 3 and 1), so their parity matches and a table of 2
    // slots can't split them. The pair in SmallCounts has two and one, which makes it separable.
    for (std::int32_t s = 1; s < 1000; ++s)
        ASSERT_FALSE(try_bucket_seed(bucket, s, ids, 2, taken));
    auto hash = build_perfect_hash(ids);
    ASSERT_TRUE(hash);
    EXPECT_TRUE(hash->overflow.empty());
    // Two ids start with 2 / 2 = 1 seed. There are still only 2 slots, so success needs a seed
    // count that puts the ids in different buckets, where they no longer have to share a seed.
    EXPECT_GT(hash->seeds.size(), 1u);
    const Toc toc = toc_of(ids, *hash);
    EXPECT_TRUE(lookup_chunk_perfect_hash(toc, ids[0]));
    EXPECT_TRUE(lookup_chunk_perfect_hash(toc, ids[1]));
}

TEST(BuildPerfectHash, PlacesEveryChunkOfALargeSet) {
    for (std::size_t n : {10u, 257u, 5000u}) {
        const auto ids = random_ids(n, 100 + n);
        auto hash = build_perfect_hash(ids);
        ASSERT_TRUE(hash);
        EXPECT_TRUE(hash->overflow.empty()) << n;
        // The seed count starts at n / 2 and may grow a little when an attempt fails: for n = 257
        // the accepted range is 128 to 191.
        EXPECT_GE(hash->seeds.size(), n / 2);
        EXPECT_LT(hash->seeds.size(), n / 2 + 64);
        expect_permutation(*hash, n);
        const Toc toc = toc_of(ids, *hash);
        for (std::size_t i = 0; i < n; ++i) {
            const auto slot = lookup_chunk_perfect_hash(toc, ids[i]);
            ASSERT_TRUE(slot) << i;
            EXPECT_EQ(toc.chunk_ids[*slot], ids[i]);
        }
        // An absent id can still be led to an occupied slot, so the lookup has to compare the
        // stored id before reporting a hit.
        for (const ChunkId& other : random_ids(50, 7777)) {
            EXPECT_FALSE(lookup_chunk_perfect_hash(toc, other));
        }
    }
}

TEST(BuildPerfectHash, EqualIdsGoToOverflow) {
    auto ids = random_ids(40, 5);
    // The copy gets input position 40, which makes 41 ids and 41 / 2 = 20 seeds.
    ids.push_back(ids[3]);
    auto hash = build_perfect_hash(ids);
    ASSERT_TRUE(hash);
    // Overflowed ids still receive slots, so the slot map covers the duplicates as well.
    expect_permutation(*hash, ids.size());
    // The duplicates' bucket holds no seed, at any table size: every attempt leaves overflow, so
    // the first size is kept.
    EXPECT_EQ(hash->seeds.size(), ids.size() / 2);
    // The bucket is the hash under seed 0, modulo the seed count; the seed stored there then
    // decides the slot.
    const std::size_t bucket = chunk_id_hash(ids[3], 0) % hash->seeds.size();
    EXPECT_EQ(hash->seeds[bucket], 0);
    // Other ids may share the duplicates' bucket and overflow with them, hence at least two rather
    // than exactly two.
    ASSERT_GE(hash->overflow.size(), 2u);
    std::vector<std::size_t> overflowed;
    for (std::uint32_t slot : hash->overflow)
        overflowed.push_back(hash->slot_map[slot]);
    EXPECT_NE(std::find(overflowed.begin(), overflowed.end(), 3u), overflowed.end());
    EXPECT_NE(std::find(overflowed.begin(), overflowed.end(), 40u), overflowed.end());
    // Overflow slots follow the singles' slots and ascend.
    EXPECT_TRUE(std::is_sorted(hash->overflow.begin(), hash->overflow.end()));

    const Toc toc = toc_of(ids, *hash);
    // The id is present in chunk_ids, yet a bucket with seed 0 gives this lookup no slot to check.
    EXPECT_FALSE(lookup_chunk_perfect_hash(toc, ids[3]));
    for (std::size_t i = 0; i < ids.size(); ++i) {
        // The whole bucket is skipped, because ids that merely share it with the duplicates have
        // no usable seed either.
        if (chunk_id_hash(ids[i], 0) % hash->seeds.size() == bucket) continue;
        EXPECT_TRUE(lookup_chunk_perfect_hash(toc, ids[i])) << i;
    }
}

TEST(LookupChunkPerfectHash, InconsistentIndexesFindNothing) {
    const auto ids = random_ids(20, 11);
    auto hash = build_perfect_hash(ids);
    ASSERT_TRUE(hash);
    Toc toc = toc_of(ids, *hash);
    // This hit is the baseline: the misses below then come from the one field changed in each
    // copy.
    ASSERT_TRUE(lookup_chunk_perfect_hash(toc, ids[0]));

    Toc v3 = toc;
    v3.version = 3;
    EXPECT_FALSE(lookup_chunk_perfect_hash(v3, ids[0]));

    Toc short_section = toc;
    // The section is now one byte shorter than the 4 * seed_count bytes that the count calls for.
    short_section.perfect_hash_section.pop_back();
    EXPECT_FALSE(lookup_chunk_perfect_hash(short_section, ids[0]));

    Toc no_seeds = toc;
    // The bucket is a remainder by the seed count, so zero has to be caught before the division.
    no_seeds.seed_count = 0;
    EXPECT_FALSE(lookup_chunk_perfect_hash(no_seeds, ids[0]));

    Toc no_chunks = toc;
    no_chunks.chunk_ids.clear();
    EXPECT_FALSE(lookup_chunk_perfect_hash(no_chunks, ids[0]));

    // Every seed negative and pointing past the chunk list.
    Toc far = toc;
    for (std::size_t i = 0; i < far.perfect_hash_section.size(); i += 4) {
        // The value -21 names slot 20, the first one past the valid slots 0 to 19, which tests the
        // exact bound whichever bucket an id falls in.
        const std::int32_t s = -1 - 20;
        for (int k = 0; k < 4; ++k)
            far.perfect_hash_section[i + k] =
                static_cast<std::uint8_t>(static_cast<std::uint32_t>(s) >> (8 * k));
    }
    for (const ChunkId& id : ids)
        EXPECT_FALSE(lookup_chunk_perfect_hash(far, id));
}

}  // namespace
}  // namespace ue_iostore

/*
 * Packs chunks in memory into a utoc and ucas pair and checks the result in three ways: by parsing
 * the table of contents, by looking chunks up through the perfect hash, and by opening the files
 * with the container reader. Every test starts from a template table of contents whose header
 * settings the packer takes over. Chunks are stored in input order, but their entries are written
 * in hash slot order, so the tests match entries to inputs by chunk id and not by position.
 */
#include <gtest/gtest.h>

#include "container_fixture.hpp"
#include "ue_iostore/blake3.hpp"
#include "ue_iostore/container.hpp"
#include "ue_iostore/directory_index.hpp"
#include "ue_iostore/pack.hpp"
#include "ue_iostore/perfect_hash.hpp"

namespace ue_iostore {
namespace {

using testing::TempDir;

Toc template_toc(std::uint32_t block_size = 64, std::uint8_t version = 8) {
    testing::TocSpec spec;
    spec.version = version;
    spec.header_size = 144;
    spec.block_size = block_size;
    spec.block_entry_size = 12;
    spec.partition_size = 0xFFFFFFFFFFFFull;
    spec.flags = TOC_FLAG_INDEXED | TOC_FLAG_ENCRYPTED;
    auto bytes = spec.utoc();
    // Non-zero marks go into bytes that would otherwise be zero, so a test can tell a copied field
    // from one that was merely left blank. They are set before parsing, which carries them into
    // the Toc.
    bytes[17] = 0x11;
    bytes[81] = 0x22;
    bytes[120] = 0x33;  // in the header tail
    // Fills the encryption key id. Together with the encrypted flag it gives the packer something
    // it must drop, as its output is not encrypted.
    for (int i = 64; i < 80; ++i)
        bytes[i] = 0xEE;
    // Dereferenced without a check, so the header built above must stay one that parse_toc
    // accepts, including the odd block sizes and old versions some tests ask for.
    return *parse_toc(bytes);
}

PackChunk chunk(std::uint64_t id, std::vector<std::uint8_t> data, std::uint8_t type = 1) {
    return PackChunk{std::move(data), "chunk", ChunkId{id, 0, 0, type}};
}

TEST(PackContainer, NoChunks) {
    auto packed = pack_container(template_toc(), 0x54414C564F524E00, {});
    ASSERT_TRUE(packed) << to_string(packed.error());
    EXPECT_TRUE(packed->ucas.empty());
    auto toc = parse_toc(packed->utoc);
    ASSERT_TRUE(toc);
    EXPECT_TRUE(toc->chunk_ids.empty());
    EXPECT_TRUE(toc->blocks.empty());
    // Even with no chunks the table keeps one seed, of value 0.
    EXPECT_EQ(toc->seed_count, 1u);
    EXPECT_EQ(toc_seeds(*toc), std::vector<std::int32_t>{0});
    EXPECT_EQ(toc->overflow_count, 0u);
    const std::vector<std::uint8_t> fixed_index = {
        2,    0,    0,    0,    '/',  0,    1,    0,    0,    0,    0xFF, 0xFF,
        0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
        0xFF, 0xFF, 0,    0,    0,    0,    0,    0,    0,    0};
    // The directory index is compared byte for byte: it is written even when there are no chunks
    // and no directory was given.
    EXPECT_EQ(toc->directory_index, fixed_index);
}

TEST(PackContainer, CopiesTheTemplateHeader) {
    const Toc t = template_toc();
    auto packed = pack_container(t, 0x54414C564F524E00, {chunk(1, {1, 2, 3})});
    ASSERT_TRUE(packed);
    auto toc = parse_toc(packed->utoc);
    ASSERT_TRUE(toc);
    EXPECT_EQ(toc->container_id, 0x54414C564F524E00u);
    EXPECT_EQ(toc->header_tail, t.header_tail);
    EXPECT_EQ(toc->header_size, t.header_size);
    EXPECT_EQ(toc->version, t.version);
    EXPECT_EQ(toc->reserved_after_version, t.reserved_after_version);
    EXPECT_EQ(toc->reserved_after_flags, t.reserved_after_flags);
    EXPECT_EQ(toc->partition_size, t.partition_size);
    EXPECT_EQ(toc->block_size, 64u);
    EXPECT_EQ(toc->method_name_length, t.method_name_length);
    EXPECT_EQ(toc->partition_count, 1u);
    // The template also has the encrypted flag set; it must be gone here, and the key id back to
    // zeros, while the marked reserved bytes above survive.
    EXPECT_EQ(toc->flags, TOC_FLAG_INDEXED);
    EXPECT_EQ(toc->encryption_key_id, (std::array<std::uint8_t, 16>{}));
    EXPECT_TRUE(toc->method_names.empty());
    EXPECT_TRUE(toc->signatures.empty());
    EXPECT_TRUE(toc->trailing.empty());
    // Parsing and serializing again must give the same bytes, which shows that the parsed fields
    // account for the whole file.
    EXPECT_EQ(serialize_toc(*toc), packed->utoc);
}

TEST(PackContainer, SplitsChunksIntoPaddedStoredBlocks) {
    const auto a = testing::noise(100, 1);  // one block, 12 bytes of padding
    const auto b = testing::noise(64, 2);   // exactly B: no padding
    const auto c = testing::noise(65, 3);   // B + 1: a 1-byte block and 15 zero bytes
    auto packed =
        pack_container(template_toc(64), 7, {chunk(1, a), chunk(2, {}), chunk(3, b), chunk(4, c)});
    ASSERT_TRUE(packed);
    auto toc = parse_toc(packed->utoc);
    ASSERT_TRUE(toc);
    ASSERT_EQ(toc->blocks.size(), 5u);
    // Block offsets are positions in the ucas, and each chunk begins at a multiple of 16. The
    // 100-byte chunk takes blocks of 64 and 36, ends at 100 and is padded to 112, where the
    // 64-byte chunk starts. The empty chunk has no block at all. The last chunk's single leftover
    // byte sits at 240, and padding brings the file to 256.
    EXPECT_EQ(toc->blocks[0], (CompressionBlock{0, 64, 64, 0}));
    EXPECT_EQ(toc->blocks[1], (CompressionBlock{64, 36, 36, 0}));
    EXPECT_EQ(toc->blocks[2], (CompressionBlock{112, 64, 64, 0}));
    EXPECT_EQ(toc->blocks[3], (CompressionBlock{176, 64, 64, 0}));
    EXPECT_EQ(toc->blocks[4], (CompressionBlock{240, 1, 1, 0}));
    ASSERT_EQ(packed->ucas.size(), 256u);
    EXPECT_EQ(std::vector<std::uint8_t>(packed->ucas.begin() + 100, packed->ucas.begin() + 112),
              std::vector<std::uint8_t>(12, 0));
    EXPECT_EQ(packed->ucas[240], c[64]);
    EXPECT_EQ(std::vector<std::uint8_t>(packed->ucas.begin() + 241, packed->ucas.end()),
              std::vector<std::uint8_t>(15, 0));

    // Locations by chunk id: offsets advance by whole blocks; the empty chunk shares the next
    // chunk's offset, and offset / B is each chunk's first block.
    std::map<std::uint64_t, ChunkLocation> where;
    for (std::size_t k = 0; k < toc->chunk_ids.size(); ++k)
        where[toc->chunk_ids[k].id] = toc->locations[k];
    // These offsets count unpadded block-size steps, not ucas positions. The 100-byte chunk uses
    // two blocks and moves the next offset to 128, although its data ends at 112 in the ucas. For
    // the last chunk, 192 / 64 = 3 is the index of its first block.
    EXPECT_EQ(where[1], (ChunkLocation{0, 100}));
    EXPECT_EQ(where[2], (ChunkLocation{128, 0}));
    EXPECT_EQ(where[3], (ChunkLocation{128, 64}));
    EXPECT_EQ(where[4], (ChunkLocation{192, 65}));
}

TEST(PackContainer, WritesEntriesInSlotOrderWithTheirHashes) {
    std::vector<PackChunk> chunks;
    for (std::uint64_t i = 0; i < 50; ++i)
        chunks.push_back(chunk(1000 + i * 7919, testing::noise(10 + i * 13, i)));
    auto packed = pack_container(template_toc(256), 1, chunks);
    ASSERT_TRUE(packed);
    auto toc = parse_toc(packed->utoc);
    ASSERT_TRUE(toc);
    ASSERT_EQ(toc->chunk_ids.size(), 50u);
    ASSERT_EQ(toc->metas.size(), 50u * 24);
    bool reordered = false;
    for (std::size_t k = 0; k < 50; ++k) {
        const ChunkId& id = toc->chunk_ids[k];
        const std::size_t from = (id.id - 1000) / 7919;
        reordered |= from != k;
        EXPECT_EQ(toc->locations[k].length, chunks[from].data.size());
        const auto digest = blake3(chunks[from].data);
        // Each meta record is 24 bytes: the first 20 bytes of the data's BLAKE3 digest, then four
        // zero bytes.
        const auto meta = std::span(toc->metas).subspan(k * 24, 24);
        EXPECT_TRUE(std::equal(digest.begin(), digest.begin() + 20, meta.begin())) << k;
        EXPECT_EQ(std::vector<std::uint8_t>(meta.begin() + 20, meta.end()),
                  std::vector<std::uint8_t>(4, 0));
        // The lookup must return the very slot the entry was written to; a reader using the seeds
        // would otherwise fetch another chunk.
        EXPECT_EQ(lookup_chunk_perfect_hash(*toc, id), k);
    }
    // Guards the test itself: if slot order happened to equal input order, the checks above could
    // not tell the two apart.
    EXPECT_TRUE(reordered);
}

TEST(PackContainer, ReadsBackThroughTheContainerReader) {
    std::vector<PackChunk> chunks;
    for (std::uint64_t i = 0; i < 30; ++i) {
        chunks.push_back(
            chunk(i * 31 + 5, testing::noise(i * 977 % 5000, i + 50), i % 3 == 0 ? 6 : 1));
    }
    // The numbers are positions in the chunks vector, not slots. The packer has to translate them,
    // since the reader's file table points into entries that are in slot order.
    DirectoryIndexSpec spec{
        "../../../Game/", {{"Content/Maps/M.umap", 4}, {"Content/A.uasset", 0}, {"B.uasset", 29}}};
    auto packed = pack_container_with(template_toc(1024), 99, chunks, spec);
    ASSERT_TRUE(packed) << to_string(packed.error());
    TempDir tmp;
    const auto utoc = tmp.write("pack.utoc", packed->utoc);
    tmp.write("pack.ucas", packed->ucas);
    auto c = open_container(utoc);
    ASSERT_TRUE(c) << to_string(c.error());
    EXPECT_EQ(c->mount_point, "../../../Game/");
    ASSERT_EQ(c->chunks.size(), chunks.size());
    for (const ChunkEntry& e : c->chunks) {
        auto bytes = read_chunk(*c, e, std::nullopt, {});
        ASSERT_TRUE(bytes) << to_string(bytes.error());
        // Reverses the id formula above, for example (129 - 5) / 31 = 4.
        const std::size_t from = (e.id - 5) / 31;
        EXPECT_EQ(*bytes, chunks[from].data) << from;
        EXPECT_EQ(e.chunk_type, chunks[from].chunk_id.chunk_type);
    }
    ASSERT_EQ(c->files.size(), 3u);
    EXPECT_EQ(c->chunks[c->files.at("Content/Maps/M.umap")].id, chunks[4].chunk_id.id);
    EXPECT_EQ(c->chunks[c->files.at("Content/A.uasset")].id, chunks[0].chunk_id.id);
    EXPECT_EQ(c->chunks[c->files.at("B.uasset")].id, chunks[29].chunk_id.id);
}

TEST(PackContainer, RefusesTemplatesAndSpecsItCannotHonour) {
    struct Case {
        const char* name;
        Toc t;
        std::vector<PackChunk> chunks;
        std::optional<DirectoryIndexSpec> dir;
        std::string text;
    };
    Toc small_entries = template_toc();
    // Changed after parsing, so the refusal under test comes from the packer and not from
    // parse_toc.
    small_entries.block_entry_size = 11;
    // Two chunks share one full id, so no seed can give them separate slots. The third chunk has
    // an id of its own, yet the expected overflow count is 3, not 2.
    const std::vector<PackChunk> twins = {chunk(1, {1}), chunk(1, {1}), chunk(2, {2})};
    // The first four cases pass no chunks, which shows that the template is checked even when
    // there is nothing to pack. The block size limit of 16777215 is the largest value that fits 24
    // bits.
    std::vector<Case> cases;
    cases.push_back(
        {"block size 0",
         template_toc(0),
         {},
         std::nullopt,
         "invalid container data: template block size 0 must lie between 1 and 16777215"});
    cases.push_back(
        {"block size past 24 bits",
         template_toc(0x1000000),
         {},
         std::nullopt,
         "invalid container data: template block size 16777216 must lie between 1 and 16777215"});
    cases.push_back({"block entry size",
                     small_entries,
                     {},
                     std::nullopt,
                     "invalid container data: template block entry size 11 is below 12"});
    cases.push_back({"no seed table",
                     template_toc(64, 3),
                     {},
                     std::nullopt,
                     "invalid container data: template TOC version 3 has no perfect-hash seeds"});
    // Version 4 has seeds but no overflow section, so it is refused for these chunks in
    // particular. The version 5 pack at the end takes the same three.
    cases.push_back({"overflow without its section", template_toc(64, 4), twins, std::nullopt,
                     "invalid container data: template TOC version 4 cannot hold the 3 overflow "
                     "entries of the chunk index"});
    // With a single chunk the sole valid index is 0, so naming chunk 1 is just past the end.
    cases.push_back({"directory entry without a chunk",
                     template_toc(),
                     {chunk(1, {1})},
                     DirectoryIndexSpec{"/", {{"a", 1}}},
                     "invalid container data: directory entry a names chunk 1 of 1"});
    for (const Case& c : cases) {
        auto packed = pack_container_with(c.t, 1, c.chunks, c.dir);
        // Must stop the test on an unexpected success, because the next line reads the error.
        ASSERT_FALSE(packed) << c.name;
        EXPECT_EQ(to_string(packed.error()), c.text) << c.name;
    }
    // Version 5 carries the overflow of equal ids.
    auto packed = pack_container(template_toc(64, 5), 1, twins);
    ASSERT_TRUE(packed);
    auto toc = parse_toc(packed->utoc);
    EXPECT_EQ(toc->overflow_count, 3u);
}

}  // namespace
}  // namespace ue_iostore

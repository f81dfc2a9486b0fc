/*
 * Builds a registration container from replacement payloads, writes it to disk and reads it back,
 * checking both the result and the exact error text of each failure. The fixture opens a fake
 * game's content container and pairs new bytes with chunk entries found there. The build turns
 * those pairs into TOC bytes, data bytes and a list of expected chunks; the first two are written
 * out as files, and verification compares the files with the list. A separate group covers
 * patching a blob's size into its package header, and the last test covers recognising the tool's
 * own container by path.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "rizu_pack/registration_container.hpp"
#include "rizu_pack/scenario.hpp"
#include "rizu_pack/testing/game_fixture.hpp"
#include "ue_iostore/toc.hpp"

namespace rizu_pack {
namespace {

namespace fs = std::filesystem;
using testing::Bytes;
using testing::ContainerFile;
using ue_iostore::ChunkId;

// Stores v lowest byte first, so 1000 (0x3E8) becomes E8 03 00 00. The four bytes from at must lie
// inside b, since the indexing is unchecked.
void put_u32(Bytes& b, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i)
        b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// A failed open is recorded without stopping the test, because the fatal ASSERT macros cannot be
// used in a function that returns a value. The streamed error is evaluated only when the check
// fails, so a successful open does not touch c.error().
ue_iostore::Container open(const fs::path& utoc) {
    auto c = ue_iostore::open_container(utoc);
    EXPECT_TRUE(c) << to_string(c.error());
    return c ? std::move(*c) : ue_iostore::Container{};
}

// Returns a reference into c.chunks, so the container must outlive it and its list must stay
// unchanged meanwhile. The fallback after a failed search needs a non-empty list.
const ue_iostore::ChunkEntry& entry_of(const ue_iostore::Container& c, std::uint64_t id,
                                       std::uint8_t type = 1) {
    for (const auto& e : c.chunks)
        if (e.id == id && e.chunk_type == type) return e;
    ADD_FAILURE() << "no chunk " << id;
    return c.chunks.front();
}

// Both files share a folder and a stem because verification is handed the .utoc path alone and has
// to find the data file from it.
fs::path write_built(const fs::path& folder, const RegistrationContainer& built) {
    const fs::path utoc = folder / "pakchunk996-TALVORNREG_P.utoc";
    testing::write_file(utoc, built.toc);
    testing::write_file(folder / "pakchunk996-TALVORNREG_P.ucas", built.cas);
    return utoc;
}

class RegistrationContainerTest : public ::testing::Test {
  protected:
    testing::FakeGame game_;
    // Must stay declared after game_: members are initialised in declaration order, and this one
    // reads files that game_ creates.
    ue_iostore::Container source_ = open(game_.content_utoc());
    // The last field of each payload is the size recorded before the edit. Here it equals the new
    // length, so there is no size change to patch into any header.
    std::vector<ContainerPayload> payloads() const {
        // The lengths differ from the game's packages by 40 and 8 bytes, and the fill bytes differ
        // from each other, so original or swapped data could not pass for these payloads.
        const Bytes table(game_.table_package().size() + 40, 0x11);
        const Bytes campaign(game_.campaign_asset_package().size() + 8, 0x22);
        return {{std::string(kScenarioTablePath), table,
                 entry_of(source_, testing::kScenarioTableId), table.size()},
                {std::string(kCampaignAssetPath), campaign,
                 entry_of(source_, testing::kCampaignAssetId), campaign.size()}};
    }
};

TEST_F(RegistrationContainerTest, BuildsAndVerifiesTwoPayloads) {
    const auto list = payloads();
    // The source's partitions are not needed when no payload is patched.
    fs::remove(game_.paks_dir() / "pakchunk0-Windows.ucas");
    auto built = build_registration_container(source_, {}, list, {});
    ASSERT_TRUE(built) << built.error();
    ASSERT_EQ(built->chunks.size(), 2u);
    EXPECT_EQ(built->chunks[0].id, (ChunkId{testing::kScenarioTableId, 0, 0, 1}));
    EXPECT_EQ(built->chunks[0].bytes, list[0].bytes);
    EXPECT_EQ(built->chunks[1].id, (ChunkId{testing::kCampaignAssetId, 0, 0, 1}));

    // Parsing the TOC bytes directly checks them before any file is written.
    auto toc = ue_iostore::parse_toc(built->toc);
    ASSERT_TRUE(toc);
    EXPECT_EQ(toc->container_id, kRegistrationContainerId);
    EXPECT_EQ(toc->chunk_ids.size(), 2u);
    EXPECT_EQ(toc->block_size, 0x10000u);  // from the template

    const fs::path utoc = write_built(game_.root(), *built);
    auto verified = write_and_verify_container(utoc, {}, built->chunks);
    EXPECT_TRUE(verified) << verified.error();
}

TEST_F(RegistrationContainerTest, BuildErrors) {
    EXPECT_EQ(build_registration_container(source_, {}, {}, {}).error(), "nothing to pack");

    auto list = payloads();
    // Changing the index alone is enough to make the lookup fail, although id and type still match
    // a real chunk.
    list[0].entry.index = 1;
    EXPECT_EQ(build_registration_container(source_, {}, list, {}).error(),
              "/Game/Blueprints/Campaign/DT_Scenarios: chunk not found in its container index");

    // The copy keeps its chunk list in memory and only its path is wrong. The build still fails,
    // because it reads the source's .utoc from disk again as its template.
    ue_iostore::Container gone = source_;
    gone.utoc_path = game_.root() / "missing.utoc";
    EXPECT_EQ(build_registration_container(gone, {}, payloads(), {}).error(),
              gone.utoc_path.string() + ": io error: No such file or directory (os error 2)");
}

TEST_F(RegistrationContainerTest, PackageDescriptionsPutAHeaderChunkFirst) {
    const std::vector<ue_iostore::PackageDescription> packages = {
        {testing::kScenarioTableId, {}}, {testing::kCampaignAssetId, {testing::kScenarioTableId}}};
    auto built = build_registration_container(source_, {}, payloads(), packages);
    ASSERT_TRUE(built) << built.error();
    ASSERT_EQ(built->chunks.size(), 3u);
    // The header chunk has type 6 and carries the container's own id rather than a package's. It
    // takes position 0, so two payloads give three chunks and the first payload moves to position
    // 1.
    EXPECT_EQ(built->chunks[0].id, (ChunkId{kRegistrationContainerId, 0, 0, 6}));
    EXPECT_EQ(built->chunks[0].bytes,
              ue_iostore::serialize_container_header(
                  ue_iostore::build_container_header(kRegistrationContainerId, packages)));
    EXPECT_EQ(built->chunks[1].id.id, testing::kScenarioTableId);
    EXPECT_TRUE(write_and_verify_container(write_built(game_.root(), *built), {}, built->chunks));
}

// A bulk payload (type 2) whose package header chunk (type 1, same id) records its size.
TEST(BlobSizePatch, RewritesTheOneRecordedSize) {
    testing::TempDir dir;
    constexpr std::uint64_t id = 0xB10B;
    struct Case {
        const char* what;
        std::vector<std::size_t> copies;  // offsets of the old size in the header
        std::string error;
    };
    // Offset 7 shows that the search goes byte by byte and not in steps of four. Zero or two hits
    // are refused, since neither tells which bytes to rewrite.
    const Case cases[] = {
        {"one", {20}, ""},
        {"unaligned", {7}, ""},
        {"two",
         {4, 40},
         "X: expected exactly one copy of the blob size in the package header, found 2"},
        {"none",
         {},
         "X: expected exactly one copy of the blob size in the package header, found 0"},
    };
    for (const Case& c : cases) {
        // The 0xEE filler cannot form E8 03 00 00 by chance, so the number of hits equals the
        // number of copies placed.
        Bytes header(64, 0xEE);
        for (std::size_t at : c.copies)
            put_u32(header, at, 1000);
        const fs::path utoc = testing::write_container(
            dir.path(), c.what,
            {{"", {id, 0, 0, 1}, header}, {"", {id, 0, 0, 2}, Bytes(1000, 0x33)}}, 0x77);
        const ue_iostore::Container source = open(utoc);
        // The payload grows from 1000 to 1234 bytes, so the header's E8 03 00 00 must become D2 04
        // 00 00.
        const ContainerPayload payload{"X", Bytes(1234, 0x44), entry_of(source, id, 2), 1000};
        auto built = build_registration_container(source, {}, {&payload, 1}, {});
        if (!c.error.empty()) {
            ASSERT_FALSE(built) << c.what;
            EXPECT_EQ(built.error(), c.error) << c.what;
            // Leaving here also protects the use of c.copies[0] below, which the case without
            // copies does not have.
            continue;
        }
        ASSERT_TRUE(built) << c.what << ": " << built.error();
        ASSERT_EQ(built->chunks.size(), 2u) << c.what;
        // The patched header follows the payload that caused it, which is why one payload gives
        // two chunks.
        EXPECT_EQ(built->chunks[1].id, (ChunkId{id, 0, 0, 1})) << c.what;
        Bytes patched = header;
        put_u32(patched, c.copies[0], 1234);
        EXPECT_EQ(built->chunks[1].bytes, patched) << c.what;
    }

    // A hit that straddles two fields counts like any other: 00 E8 03 00 | 00 ...
    Bytes straddle(16, 0);
    // The two writes give 00 00 00 E8 and 03 00 00 00. The old size 1000 therefore appears at
    // offset 3, across the boundary, and the new size 5 must land in byte 3.
    put_u32(straddle, 0, 0xE8000000);
    put_u32(straddle, 4, 0x00000003);
    const fs::path utoc = testing::write_container(
        dir.path(), "straddle", {{"", {id, 0, 0, 1}, straddle}, {"", {id, 0, 0, 2}, Bytes(8)}}, 1);
    ue_iostore::Container source = open(utoc);
    // The stored blob has 8 bytes, yet the search is for 1000: the payload's recorded size
    // decides, not the length in the source.
    const ContainerPayload payload{"X", Bytes(5, 0), entry_of(source, id, 2), 1000};
    auto built = build_registration_container(source, {}, {&payload, 1}, {});
    ASSERT_TRUE(built) << built.error();
    EXPECT_EQ(built->chunks[1].bytes[3], 5);

    // 0x100000000 is the first value that no longer fits the four-byte field.
    const ContainerPayload huge{"X", Bytes(5, 0), entry_of(source, id, 2), 0x100000000};
    EXPECT_EQ(build_registration_container(source, {}, {&huge, 1}, {}).error(),
              "X: blob sizes of 4 GiB or more are not patched");

    // The header chunk missing from the opened container's list, and from the template.
    source.chunks.clear();
    EXPECT_EQ(build_registration_container(source, {}, {&payload, 1}, {}).error(),
              "X: package chunk missing from the container");
    // This container holds the blob without a type 1 chunk on disk, which gives a different
    // message from the case above, where only the in-memory list was emptied.
    const fs::path alone =
        testing::write_container(dir.path(), "alone", {{"", {id, 0, 0, 2}, Bytes(8)}}, 1);
    const ue_iostore::Container lone = open(alone);
    const ContainerPayload orphan{"X", Bytes(5, 0), entry_of(lone, id, 2), 1000};
    EXPECT_EQ(build_registration_container(lone, {}, {&orphan, 1}, {}).error(),
              "X: no package chunk beside the payload");
}

TEST_F(RegistrationContainerTest, VerificationFailures) {
    auto built = build_registration_container(source_, {}, payloads(), {});
    ASSERT_TRUE(built) << built.error();
    const fs::path utoc = write_built(game_.root(), *built);

    // The files stay as built and the expectations are altered instead, so each mismatch is
    // isolated.
    std::vector<ExpectedChunk> chunks = built->chunks;
    chunks[1].bytes.push_back(0);
    EXPECT_EQ(write_and_verify_container(utoc, {}, chunks).error(),
              fmt::format("chunk 0x{:016x} read back {} bytes that do not match the {} packed",
                          testing::kCampaignAssetId, built->chunks[1].bytes.size(),
                          chunks[1].bytes.size()));
    chunks[1].bytes.pop_back();
    // One flipped bit at equal length shows that contents are compared as well as sizes; the
    // message then prints the same count twice.
    chunks[1].bytes[0] ^= 1;
    EXPECT_EQ(
        write_and_verify_container(utoc, {}, chunks).error(),
        fmt::format("chunk 0x{:016x} read back {} bytes that do not match the {} packed",
                    testing::kCampaignAssetId, chunks[1].bytes.size(), chunks[1].bytes.size()));

    chunks = built->chunks;
    chunks.push_back({ChunkId{0xabc, 0, 0, 1}, {}});
    EXPECT_EQ(write_and_verify_container(utoc, {}, chunks).error(),
              "chunk 0x0000000000000abc does not resolve through the perfect hash");

    fs::remove(game_.root() / "pakchunk996-TALVORNREG_P.ucas");
    EXPECT_EQ(write_and_verify_container(utoc, {}, built->chunks).error(),
              utoc.string() + ": io error: No such file or directory (os error 2)");

    // An overflow entry is refused before any chunk is looked up or read.
    Bytes toc = built->toc;
    // The u32 at byte 96 of the TOC is its overflow count. The .ucas is still gone, so getting
    // this message instead of the io error proves the order of the checks.
    put_u32(toc, 96, 1);
    testing::write_file(utoc, toc);
    EXPECT_EQ(write_and_verify_container(utoc, {}, built->chunks).error(),
              "1 chunk(s) landed in the overflow list; no shipped container uses it and the game "
              "does not read it");

    // Ten bytes are too few for a TOC header, but the magic is what gets reported.
    testing::write_file(utoc, Bytes(10, 0));
    EXPECT_EQ(write_and_verify_container(utoc, {}, built->chunks).error(),
              utoc.string() + ": not an IoStore TOC (bad magic)");
}

TEST(OwnContainer, MarkerAnywhereInThePath) {
    // Only the path is filled in, so the decision cannot depend on the container's id or chunks.
    const auto skips = [](const char* path) {
        ue_iostore::Container c;
        c.utoc_path = path;
        return skip_own_container(c);
    };
    EXPECT_TRUE(skips("/g/Paks/pakchunk996-TALVORNREG_P.utoc"));
    EXPECT_TRUE(skips("/g/Paks/pakchunk996-TALVORNREG_P.tmp.utoc"));
    // A match in a folder name is enough, even for a container whose own file name is ordinary.
    EXPECT_TRUE(skips("/g/TALVORNREG/Paks/pakchunk0-Windows.utoc"));
    // The byte FF is not valid UTF-8, so the search has to work on paths that are not proper text.
    EXPECT_TRUE(skips("/g/\xFF/xTALVORNREGx.utoc"));
    EXPECT_FALSE(skips("/g/Paks/pakchunk0-Windows.utoc"));
    // The match is case-sensitive.
    EXPECT_FALSE(skips("/g/Paks/talvornreg.utoc"));
}

}  // namespace
}  // namespace rizu_pack

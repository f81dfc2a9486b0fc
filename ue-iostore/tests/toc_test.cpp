/*
 * Checks how a binary table of contents is parsed into a Toc and serialized back, using inputs
 * built byte by byte. The parser walks the sections in a fixed order, so a section's offset is the
 * sum of the sizes before it, and a wrong count or entry size shifts what follows. The header
 * helper writes the fixed fields, full_toc adds the sections behind them, and the tests compare
 * parsed values, the round trip, or the error for a damaged layout. Truncated input may give
 * shorter lists or an error, depending on where the cut falls and whether the TOC is signed.
 */
#include <gtest/gtest.h>

#include "test_support.hpp"
#include "ue_iostore/toc.hpp"

namespace ue_iostore {
namespace {

using testing::ByteBuilder;

// Header fields at their offsets; everything else is zero.
struct Header {
    std::uint8_t version = 5;
    // Sections begin at this offset, so it also decides how far the header is padded.
    std::uint32_t header_size = 144;
    std::uint32_t entry_count = 0;
    std::uint32_t block_count = 0;
    // The smallest accepted entry: 5 + 3 + 3 + 1 bytes. A larger value adds padding after them.
    std::uint32_t block_entry_size = 12;
    std::uint32_t method_name_count = 0;
    std::uint32_t method_name_length = 32;
    std::uint32_t block_size = 0x10000;
    std::uint32_t directory_index_size = 0;
    std::uint32_t partition_count = 1;
    std::uint64_t container_id = 0;
    std::uint8_t flags = 0;
    std::uint32_t seed_count = 0;
    std::uint64_t partition_size = 0;
    std::uint32_t overflow_count = 0;
};

// Bytes not named here, such as 17 to 19 and 64 to 79, stay zero. pad_to only grows the buffer, so
// a header_size of 99 still leaves the 100 bytes that the fields need.
ByteBuilder header(const Header& h) {
    ByteBuilder b;
    b.text(0, "-==--==--==--==-")
        .u8(16, h.version)
        .u32(20, h.header_size)
        .u32(24, h.entry_count)
        .u32(28, h.block_count)
        .u32(32, h.block_entry_size)
        .u32(36, h.method_name_count)
        .u32(40, h.method_name_length)
        .u32(44, h.block_size)
        .u32(48, h.directory_index_size)
        .u32(52, h.partition_count)
        .u64(56, h.container_id)
        .u8(80, h.flags)
        .u32(84, h.seed_count)
        .u64(88, h.partition_size)
        .u32(96, h.overflow_count)
        .pad_to(h.header_size);
    return b;
}

// A TOC with every section, laid out by offset: version 5, two entries, three blocks of 16-byte
// entries, two method names, signatures, a directory index, metas and trailing bytes.
std::vector<std::uint8_t> full_toc() {
    Header h;
    // The offsets below follow from these counts: 144 + 2 * 12 = 168 for locations, + 2 * 10 = 188
    // for seeds, + 4 + 4 = 196 for blocks, + 3 * 16 = 244 for names, + 2 * 32 = 308 for
    // signatures, + 4 + 40 = 352 for the directory index, + 10 = 362 for metas. Changing a count
    // means moving the sections after it.
    h.entry_count = 2;
    h.block_count = 3;
    h.block_entry_size = 16;
    h.method_name_count = 2;
    h.directory_index_size = 10;
    h.container_id = 0x1122334455667788;
    h.flags = TOC_FLAG_INDEXED | TOC_FLAG_SIGNED;
    h.seed_count = 1;
    h.partition_size = 1u << 30;
    h.overflow_count = 1;
    ByteBuilder b = header(h);
    // Reserved bytes get distinct values so that losing or reordering them shows. Byte 82 stays
    // zero, which is why the middle value of the second group reads as 0.
    b.u8(17, 0xA1).u8(18, 0xA2).u8(19, 0xA3).u8(81, 0xB1).u8(83, 0xB3);
    for (int i = 0; i < 16; ++i)
        b.u8(64 + i, static_cast<std::uint8_t>(i + 1));
    b.text(100, "header tail bytes");
    // chunk ids at 144
    b.u64(144, 1).be(152, 2, 2).u8(154, 0).u8(155, 5);
    // An id mixes byte orders: the 8-byte number is little-endian, while the 2-byte index is
    // big-endian, so 0x0102 is stored as 01 02.
    b.u64(156, 0xDEADBEEF).be(164, 0x0102, 2).u8(166, 7).u8(167, 1);
    // locations at 168
    b.be(168, 4096, 5).be(173, 32, 5);
    // Offset and length are 5-byte big-endian values. The largest one, 0xFFFFFFFFFF, would be
    // damaged if it passed through 32 bits.
    b.be(178, 0x12'3456'789A, 5).be(183, 0xFF'FFFF'FFFF, 5);
    // seeds at 188, overflow at 192
    b.i32(188, -1).u32(192, 0);
    // blocks at 196, 16 bytes each
    b.le(196, 0x01'0203'0405, 5).le(201, 0x1234, 3).le(204, 0x10000, 3).u8(207, 0);
    // Block fields are little-endian, unlike the locations. Filling all 24 bits of a field would
    // reveal a spill into its neighbour. Bytes 12 to 15 of the entry are padding.
    b.le(212, 0x10, 5).le(217, 0xFFFFFF, 3).le(220, 1, 3).u8(223, 1);
    b.le(228, 0xFF'FFFF'FFFF, 5).le(233, 0, 3).le(236, 0xABCDEF, 3).u8(239, 2);
    // method names at 244, 32-byte slots
    b.text(244, "Oodle").text(276, "Zlib");
    // signatures at 308: S = 8, then 8 * (3 + 2) bytes
    b.i32(308, 8);
    // Two 8-byte signatures plus one for each of the three blocks make 8 * 5 = 40 bytes.
    for (int i = 0; i < 40; ++i)
        b.u8(312 + i, static_cast<std::uint8_t>(0x50 + i));
    // directory index at 352
    b.text(352, "DIRINDEX!!");
    // metas at 362
    for (int i = 0; i < 48; ++i)
        b.u8(362 + i, static_cast<std::uint8_t>(i));
    b.text(410, "TAIL");
    return b.take();
}

TEST(ParseToc, ReadsEverySectionAtItsOffset) {
    const auto bytes = full_toc();
    auto toc = parse_toc(bytes);
    ASSERT_TRUE(toc) << to_string(toc.error());
    EXPECT_EQ(toc->version, 5);
    EXPECT_EQ(toc->reserved_after_version, (std::array<std::uint8_t, 3>{0xA1, 0xA2, 0xA3}));
    EXPECT_EQ(toc->reserved_after_flags, (std::array<std::uint8_t, 3>{0xB1, 0, 0xB3}));
    EXPECT_EQ(toc->encryption_key_id[15], 16);
    EXPECT_EQ(toc->header_size, 144u);
    // The tail is what lies between the 100 bytes of fixed fields and header_size: 144 - 100 = 44.
    EXPECT_EQ(toc->header_tail.size(), 44u);
    EXPECT_EQ(toc->container_id, 0x1122334455667788u);
    EXPECT_EQ(toc->partition_size, 1u << 30);
    EXPECT_EQ(toc->block_size, 0x10000u);

    ASSERT_EQ(toc->chunk_ids.size(), 2u);
    EXPECT_EQ(toc->chunk_ids[0], (ChunkId{1, 2, 0, 5}));
    EXPECT_EQ(toc->chunk_ids[1], (ChunkId{0xDEADBEEF, 0x0102, 7, 1}));
    ASSERT_EQ(toc->locations.size(), 2u);
    EXPECT_EQ(toc->locations[0], (ChunkLocation{4096, 32}));
    EXPECT_EQ(toc->locations[1], (ChunkLocation{0x12'3456'789A, 0xFF'FFFF'FFFF}));
    // Seeds and overflow slots stay together as raw bytes, here 4 of each.
    EXPECT_EQ(toc->perfect_hash_section,
              (std::vector<std::uint8_t>{0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0}));
    // Only the first seed_count words are decoded, so the overflow word isn't mistaken for a seed.
    EXPECT_EQ(toc_seeds(*toc), std::vector<std::int32_t>{-1});
    ASSERT_EQ(toc->blocks.size(), 3u);
    EXPECT_EQ(toc->blocks[0], (CompressionBlock{0x01'0203'0405, 0x1234, 0x10000, 0}));
    EXPECT_EQ(toc->blocks[1], (CompressionBlock{0x10, 0xFFFFFF, 1, 1}));
    EXPECT_EQ(toc->blocks[2], (CompressionBlock{0xFF'FFFF'FFFF, 0, 0xABCDEF, 2}));
    EXPECT_EQ(toc->method_names, (std::vector<std::string>{"Oodle", "Zlib"}));
    // The 4-byte size field is kept in front of the 40 signature bytes, so the first signature
    // byte is at index 4.
    EXPECT_EQ(toc->signatures.size(), 44u);
    EXPECT_EQ(toc->signatures[4], 0x50);
    EXPECT_EQ(toc->directory_index, testing::bytes_of("DIRINDEX!!"));
    EXPECT_EQ(toc->metas.size(), 48u);
    EXPECT_EQ(toc->metas[47], 47);
    EXPECT_EQ(toc->trailing, testing::bytes_of("TAIL"));
}

TEST(ParseToc, SerializesBackByteForByte) {
    const auto bytes = full_toc();
    auto toc = parse_toc(bytes);
    ASSERT_TRUE(toc);
    // This holds only if bytes without a meaning to the parser, such as reserved, tail and
    // trailing ones, are carried through too.
    EXPECT_EQ(serialize_toc(*toc), bytes);
    // And a second round changes nothing.
    auto again = parse_toc(serialize_toc(*toc));
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *toc);
}

TEST(ParseToc, SmallestHeaderRoundTrips) {
    const auto bytes = header({}).take();
    ASSERT_EQ(bytes.size(), 144u);
    auto toc = parse_toc(bytes);
    ASSERT_TRUE(toc) << to_string(toc.error());
    EXPECT_TRUE(toc->chunk_ids.empty());
    EXPECT_TRUE(toc->blocks.empty());
    EXPECT_TRUE(toc->method_names.empty());
    EXPECT_TRUE(toc->perfect_hash_section.empty());
    EXPECT_TRUE(toc->directory_index.empty());
    EXPECT_TRUE(toc->metas.empty());
    EXPECT_TRUE(toc->trailing.empty());
    EXPECT_EQ(serialize_toc(*toc), bytes);
}

TEST(ParseToc, ShortInputOrWrongMagicIsBadMagic) {
    auto bytes = header({}).take();
    // One byte less than the smallest header is reported as bad magic, not as an unexpected end,
    // although its magic is intact.
    auto short_one = std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + 143);
    EXPECT_EQ(parse_toc(short_one).error(), IoStoreError::bad_magic());
    EXPECT_EQ(parse_toc({}).error(), IoStoreError::bad_magic());
    // Changing the last of the 16 magic bytes shows that the comparison runs to its end.
    bytes[15] = '+';
    EXPECT_EQ(to_string(parse_toc(bytes).error()), "not an IoStore TOC (bad magic)");
}

TEST(ParseToc, Version3ReadsNoSeedsAndKeepsTheCount) {
    Header h;
    h.version = 3;
    h.seed_count = 5;
    h.overflow_count = 2;
    h.block_count = 1;
    // With no entries and no seed section, the block starts at 144. Honouring the counts would
    // skip (5 + 2) * 4 = 28 bytes and miss it.
    ByteBuilder b = header(h);
    b.le(144, 0x77, 5).le(149, 3, 3).le(152, 3, 3).pad_to(156);  // right after the locations
    const auto bytes = b.take();
    auto toc = parse_toc(bytes);
    ASSERT_TRUE(toc);
    EXPECT_TRUE(toc->perfect_hash_section.empty());
    EXPECT_TRUE(toc_seeds(*toc).empty());
    ASSERT_EQ(toc->blocks.size(), 1u);
    EXPECT_EQ(toc->blocks[0].offset, 0x77u);
    // The count is kept though no seeds were read, because the serializer must write the same
    // header field again.
    EXPECT_EQ(toc->seed_count, 5u);
    EXPECT_EQ(serialize_toc(*toc), bytes);
}

TEST(ParseToc, MethodNamesAreCutAndDecodedWithReplacement) {
    Header h;
    h.method_name_count = 1;
    h.method_name_length = 8;
    ByteBuilder b = header(h);
    // The name ends at the first zero byte, so the x behind it is dropped. 0xFF is not valid UTF-8
    // and becomes U+FFFD, whose encoding is EF BF BD.
    b.u8(144, 'a').u8(145, 0xFF).u8(146, 'b').u8(147, 0).u8(148, 'x').pad_to(152);
    auto toc = parse_toc(b.data());
    ASSERT_TRUE(toc);
    // The literal is split because b is a hex digit and would otherwise be read as part of the
    // \xBD escape.
    EXPECT_EQ(toc->method_names, std::vector<std::string>{"a\xEF\xBF\xBD"
                                                          "b"});

    // Slots are 8 bytes wide: the ten-letter name loses IJ, and the short one is filled up with
    // zeros.
    toc->method_names = {"ABCDEFGHIJ", "Oo"};
    const auto out = serialize_toc(*toc);
    ASSERT_EQ(out.size(), 144u + 16u);
    EXPECT_EQ(std::string(out.begin() + 144, out.begin() + 152), "ABCDEFGH");
    // The explicit length keeps the zeros, which would otherwise end the string after two
    // characters.
    EXPECT_EQ(std::string(out.begin() + 152, out.begin() + 160), std::string("Oo\0\0\0\0\0\0", 8));
    EXPECT_EQ(out[36], 2);  // method_name_count follows the list
}

TEST(ParseToc, BlockPaddingIsWrittenAsZeros) {
    Toc toc = *parse_toc(header({}).data());
    // The entry size is raised without adding padding data, so the serializer has to supply 16 -
    // 12 = 4 zero bytes itself.
    toc.block_entry_size = 16;
    toc.blocks = {{1, 2, 3, 4}};
    const auto out = serialize_toc(toc);
    ASSERT_EQ(out.size(), 160u);
    EXPECT_EQ(std::vector<std::uint8_t>(out.begin() + 144, out.end()),
              (std::vector<std::uint8_t>{1, 0, 0, 0, 0, 2, 0, 0, 3, 0, 0, 4, 0, 0, 0, 0}));
}

TEST(ParseToc, SectionsCutShortKeepWholeRecords) {
    Header h;
    // Three entries need 36 bytes of ids, but the buffer ends inside the third. The parse still
    // succeeds, keeping the two whole ids and leaving the later sections empty.
    h.entry_count = 3;
    ByteBuilder b = header(h);
    b.u64(144, 9).u64(156, 10).u8(170, 0xEE);  // two whole ids and 2 bytes of the third
    auto toc = parse_toc(b.data());
    ASSERT_TRUE(toc);
    ASSERT_EQ(toc->chunk_ids.size(), 2u);
    EXPECT_EQ(toc->chunk_ids[1].id, 10u);
    EXPECT_TRUE(toc->locations.empty());
    EXPECT_TRUE(toc->metas.empty());
}

TEST(ParseToc, RefusesLayoutsItCannotWalk) {
    struct Case {
        const char* name;
        Header h;
        std::size_t extra;  // bytes after the header
        // Written only when extra leaves room for its 4 bytes.
        std::int32_t signature_size;
        std::string text;
    };
    // Starts from a valid default header and applies one change, so a case fails for that change
    // alone.
    auto with = [](auto change) {
        Header h;
        change(h);
        return h;
    };
    // Entry sizes 0 and 11 are refused although these headers declare no blocks, so the check
    // doesn't depend on the block count.
    const Case cases[] = {
        {"header below 100", with([](Header& h) { h.header_size = 99; }), 0, 0,
         "invalid container data: TOC header size 99 is below 100"},
        {"header past the end", with([](Header& h) { h.header_size = 145; }), 0, 0,
         "unexpected end of buffer (wanted 145, have 144)"},
        {"block entry size 0", with([](Header& h) { h.block_entry_size = 0; }), 0, 0,
         "invalid container data: compression block entry size 0 is below 12"},
        {"block entry size 11", with([](Header& h) { h.block_entry_size = 11; }), 0, 0,
         "invalid container data: compression block entry size 11 is below 12"},
        {"no room for the signature size", with([](Header& h) { h.flags = TOC_FLAG_SIGNED; }), 3, 0,
         "unexpected end of buffer (wanted 4, have 3)"},
        {"negative signature size", with([](Header& h) { h.flags = TOC_FLAG_SIGNED; }), 4, -1,
         "invalid container data: negative signature size -1"},
    };
    for (const Case& c : cases) {
        ByteBuilder b = header(c.h);
        if (c.extra >= 4) b.i32(144, c.signature_size);
        auto bytes = b.take();
        // Sets the exact length, cutting as well as growing. The header of 145 bytes is cut to 144
        // here, which produces its error; the one declaring 99 is grown to 144 and so passes the
        // minimum length check.
        bytes.resize(144 + c.extra);
        auto toc = parse_toc(bytes);
        ASSERT_FALSE(toc) << c.name;
        EXPECT_EQ(to_string(toc.error()), c.text) << c.name;
    }
}

TEST(ParseToc, EveryPrefixParsesOrFailsCleanly) {
    for (bool is_signed : {true, false}) {
        auto bytes = full_toc();
        // Dropping the signed flag makes the parser read the old signature bytes as later
        // sections, so the reference below has to be parsed after this change.
        if (!is_signed) bytes[80] = TOC_FLAG_INDEXED;
        const auto whole = *parse_toc(bytes);
        for (std::size_t n = 0; n < bytes.size(); ++n) {
            auto toc = parse_toc(std::span(bytes).first(n));
            if (n < 144) {
                EXPECT_EQ(toc.error(), IoStoreError::bad_magic()) << n;
                continue;
            }
            // A signed TOC needs the signature size field (at 308) whole; any other cut leaves
            // lists that are prefixes of the whole ones.
            if (is_signed && n < 312) {
                // The error comes even when the cut lies in an earlier section: at n = 150 the ids
                // are already incomplete, and the signature size is still required.
                ASSERT_FALSE(toc) << n;
                EXPECT_EQ(toc.error().kind, IoStoreErrorKind::UnexpectedEnd) << n;
                continue;
            }
            ASSERT_TRUE(toc) << n;
            ASSERT_LE(toc->chunk_ids.size(), whole.chunk_ids.size());
            ASSERT_LE(toc->blocks.size(), whole.blocks.size());
            // Whole blocks survive a cut unchanged: at n = 230 the unsigned TOC keeps two, since
            // the second ends at 196 + 32 = 228.
            for (std::size_t i = 0; i < toc->blocks.size(); ++i) {
                EXPECT_EQ(toc->blocks[i], whole.blocks[i]);
            }
            EXPECT_LE(toc->metas.size(), whole.metas.size());
        }
    }
}

TEST(ChunkId, BytesFollowTheStoredOrder) {
    // Bytes 0 to 7 hold the id, 8 and 9 the big-endian index, and 11 the type. Reading the index
    // in little-endian order would give 512 instead of 2.
    const std::uint8_t raw[12] = {1, 0, 0, 0, 0, 0, 0, 0, 0, 2, 0, 5};
    const ChunkId id = ChunkId::from_bytes(raw);
    EXPECT_EQ(id.id, 1u);
    EXPECT_EQ(id.index, 2u);
    EXPECT_EQ(id.chunk_type, 5u);
    const auto back = id.bytes();
    EXPECT_TRUE(std::equal(back.begin(), back.end(), raw));
}

}  // namespace
}  // namespace ue_iostore

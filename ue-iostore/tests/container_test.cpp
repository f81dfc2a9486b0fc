/*
 * Checks how a .utoc is decoded into a container and how read_chunk then cuts a chunk out of the
 * blocks in the .ucas partitions. Tests describe a table of contents with TocSpec, write it to a
 * temporary folder or decode it from memory, and compare lists, bytes or exact error texts.
 * Opening reads only the .utoc; partitions are looked up by name when a chunk is read, so many
 * faults in blocks or partitions surface there and not on opening. The block decoder is also
 * tested alone, and one test uses it as the reference for chunk reads.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>

#include "container_fixture.hpp"
#include "ue_iostore/container.hpp"
#include "ue_iostore/decompress.hpp"

namespace ue_iostore {
namespace {

using testing::ByteBuilder;
using testing::DirIndexSpec;
using testing::TempDir;
using testing::TocSpec;
constexpr std::uint32_t none = DirIndexSpec::none;

// Opens a container written to a temporary folder as "c.utoc" with its partitions.
struct Written {
    TempDir dir;
    std::filesystem::path utoc;

    // Partition 0 becomes "c.ucas" and partition 1 "c_s1.ucas", the names partition_path derives
    // from "c.utoc". They must agree, or read_chunk would not find the files. An empty list writes
    // the table of contents alone.
    Written(const TocSpec& spec, const std::vector<std::vector<std::uint8_t>>& partitions) {
        utoc = dir.write("c.utoc", spec.utoc());
        for (std::size_t p = 0; p < partitions.size(); ++p) {
            dir.write(p == 0 ? "c.ucas" : "c_s" + std::to_string(p) + ".ucas", partitions[p]);
        }
    }
};

// One chunk of `length` bytes at `offset` and one stored block per piece of `data` (each padded
// to 16 bytes in the partition), block size B.
struct StoredLayout {
    TocSpec spec;
    std::vector<std::uint8_t> ucas;

    StoredLayout(std::uint32_t block_size, const std::vector<std::vector<std::uint8_t>>& pieces,
                 std::uint64_t offset, std::uint64_t length) {
        spec.block_size = block_size;
        for (const auto& piece : pieces) {
            // The block's offset is the partition size before the piece is appended, so this must
            // come before the insert. Method 0 marks the bytes as stored, hence the two equal
            // sizes.
            spec.blocks.push_back({ucas.size(), static_cast<std::uint32_t>(piece.size()),
                                   static_cast<std::uint32_t>(piece.size()), 0});
            ucas.insert(ucas.end(), piece.begin(), piece.end());
            // Rounds up to the next multiple of 16: after a 1000-byte piece, (1000 + 15) & ~15 =
            // 1008, where the next block begins.
            ucas.resize((ucas.size() + 15) & ~std::size_t{15}, 0);
        }
        spec.entries.push_back({ChunkId{42, 0, 0, 1}, offset, length});
    }
};

TEST(OpenContainer, ReadsTheListsItNeeds) {
    TocSpec spec;
    spec.version = 5;
    // Seeds, overflow entries and a signature add bytes around the lists checked below. A reader
    // that skips them by the wrong amount would decode shifted blocks, names or paths.
    spec.seed_count = 2;
    spec.overflow_count = 1;
    // A block entry uses 12 bytes; the other 4 of these 16 must be stepped over, which the check
    // on blocks[1] would reveal.
    spec.block_entry_size = 16;
    spec.flags = TOC_FLAG_INDEXED | TOC_FLAG_SIGNED;
    spec.signature_size = 20;
    spec.partition_size = 1u << 30;
    spec.entries = {{ChunkId{7, 0x0102, 0, 1}, 0, 100}, {ChunkId{8, 0, 0, 6}, 0x10000, 5}};
    spec.blocks = {{0, 100, 100, 0}, {112, 5, 5, 1}};
    spec.method_names = {"Zlib", "Oodle"};
    DirIndexSpec dir;
    dir.strings = {"Content", "A.uasset"};
    // The fields are name, first child, next sibling and first file. The root has no name, so it
    // adds nothing to the path; its child 1 is "Content", whose first file is record 0.
    dir.dirs = {{none, 1, none, none}, {0, none, none, 0}};
    dir.files = {{1, none, 1}};
    spec.directory_index = dir.bytes();
    TempDir tmp;
    const auto path = tmp.write("x.utoc", spec.utoc());

    auto c = open_container(path);
    ASSERT_TRUE(c) << to_string(c.error());
    EXPECT_EQ(c->utoc_path, path);
    // "None" is put in front of the stored names, so a block's method index can be used directly:
    // 0 is stored data and 1 is the first name in the file.
    EXPECT_EQ(c->method_names, (std::vector<std::string>{"None", "Zlib", "Oodle"}));
    ASSERT_EQ(c->chunks.size(), 2u);
    EXPECT_EQ(c->chunks[0], (ChunkEntry{0, 7, 0, 100, 0x0102, 1}));
    EXPECT_EQ(c->chunks[1], (ChunkEntry{1, 8, 0x10000, 5, 0, 6}));
    ASSERT_EQ(c->blocks.size(), 2u);
    EXPECT_EQ(c->blocks[1], (CompressionBlock{112, 5, 5, 1}));
    EXPECT_EQ(c->mount_point, "../../../");
    EXPECT_EQ(c->files, (std::unordered_map<std::string, std::uint32_t>{{"Content/A.uasset", 1}}));
    EXPECT_EQ(c->container_id, spec.container_id);
    EXPECT_EQ(c->block_size, 0x10000u);
    EXPECT_EQ(c->partition_size, 1u << 30);
    EXPECT_EQ(c->partition_count, 1u);
    EXPECT_EQ(c->version, 5);
    EXPECT_EQ(c->flags, TOC_FLAG_INDEXED | TOC_FLAG_SIGNED);
}

TEST(OpenContainer, HeaderChecksComeInOrder) {
    TempDir tmp;
    ByteBuilder b;
    // With 99 bytes the input is reported as bad magic although the magic text is in place,
    // because the length is part of the same check.
    b.text(0, TOC_MAGIC).pad_to(99);
    EXPECT_EQ(open_container(tmp.write("a.utoc", b.data())).error(), IoStoreError::bad_magic());
    // At 100 bytes the version byte at 16 is judged, and it is refused before the missing rest of
    // the header is noticed.
    b.u8(16, 1).pad_to(100);
    EXPECT_EQ(to_string(open_container(tmp.write("b.utoc", b.data())).error()),
              "TOC version 1 predates the directory index");
    auto missing = open_container(tmp.path() / "missing.utoc");
    ASSERT_FALSE(missing);
    // The system's own message and error number are part of the text, so this line depends on the
    // platform's wording for a missing file.
    EXPECT_EQ(to_string(missing.error()), "io error: No such file or directory (os error 2)");
    auto folder = open_container(tmp.path());
    ASSERT_FALSE(folder);
    EXPECT_EQ(folder.error().kind, IoStoreErrorKind::Io);
}

TEST(OpenContainer, DirectoryIndexFollowsTheFlags) {
    DirIndexSpec dir;
    dir.strings = {"f"};
    dir.dirs = {{none, none, none, 0}};
    dir.files = {{0, none, 0}};
    struct Case {
        std::uint8_t flags;
        bool with_index;
        std::size_t files;
        bool encrypted;
    };
    // The directory index is read only when the indexed flag is set and the section has bytes.
    // Encryption therefore matters only in the first case: with the encrypted flag alone the
    // container opens without files, and an index present without its flag is ignored.
    const Case cases[] = {
        {TOC_FLAG_INDEXED | TOC_FLAG_ENCRYPTED, true, 0, true},
        {TOC_FLAG_ENCRYPTED, true, 0, false},
        {TOC_FLAG_INDEXED, false, 0, false},
        {TOC_FLAG_INDEXED, true, 1, false},
        {0, true, 0, false},
    };
    for (const Case& c : cases) {
        TocSpec spec;
        spec.flags = c.flags;
        if (c.with_index) spec.directory_index = dir.bytes();
        auto opened = decode_container("x.utoc", spec.utoc());
        if (c.encrypted) {
            ASSERT_FALSE(opened);
            EXPECT_EQ(to_string(opened.error()), "directory index is encrypted; no key supplied");
            continue;
        }
        ASSERT_TRUE(opened) << int(c.flags);
        EXPECT_EQ(opened->files.size(), c.files) << int(c.flags);
    }
}

TEST(OpenContainer, RefusesSectionsBeyondTheFile) {
    auto cut = [](const TocSpec& spec, std::size_t keep) {
        auto bytes = spec.utoc();
        bytes.resize(keep);
        return bytes;
    };
    TocSpec base;
    // This one-chunk layout gives the offsets used in the cases: the header ends at 144, the
    // 12-byte chunk id at 156, the 10-byte location at 166, the 12-byte block at 178 and the
    // 32-byte method name at 210. The 34-byte directory index follows. Changing the base means
    // recomputing every cut.
    base.entries = {{ChunkId{1, 0, 0, 1}, 0, 1}};
    base.blocks = {{0, 1, 1, 0}};
    base.method_names = {"Zlib"};
    base.directory_index = DirIndexSpec{"/", {{none, none, none, none}}, {}, {}}.bytes();

    auto with = [&](auto change) {
        // Each case changes its own copy, so one change cannot leak into the next case.
        TocSpec s = base;
        change(s);
        return s;
    };
    // Overwrites four bytes, low byte first, in an already built file. This reaches values that
    // have to disagree with the real contents, such as a header size of 0xFFFF in a much shorter
    // file.
    auto patch_u32 = [](std::vector<std::uint8_t> b, std::size_t at, std::uint32_t v) {
        for (int i = 0; i < 4; ++i)
            b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
        return b;
    };
    struct Case {
        const char* name;
        std::vector<std::uint8_t> bytes;
        std::string text;
    };
    // Each text states what the reader wanted and what was left. Cutting at 150 leaves 150 - 144 =
    // 6 of the 12 id bytes. A header size or signature size pointing past the end leaves 0 bytes,
    // and must not wrap or read outside the buffer.
    const Case cases[] = {
        {"header size past the end", patch_u32(base.utoc(), 20, 0xFFFF),
         "unexpected end of buffer (wanted 12, have 0)"},
        {"chunk ids cut", cut(base, 150), "unexpected end of buffer (wanted 12, have 6)"},
        {"locations cut", cut(base, 160), "unexpected end of buffer (wanted 10, have 4)"},
        {"blocks cut", cut(base, 166 + 11), "unexpected end of buffer (wanted 12, have 11)"},
        {"method names cut", cut(base, 178 + 31), "unexpected end of buffer (wanted 32, have 31)"},
        {"directory index cut", cut(base, 210 + 30),
         "unexpected end of buffer (wanted 34, have 30)"},
        {"block entry size below 12", with([](TocSpec& s) { s.block_entry_size = 0; }).utoc(),
         "invalid container data: compression block entry size 0 is below 12"},
        {"names without width", with([](TocSpec& s) { s.method_name_length = 0; }).utoc(),
         "invalid container data: 1 compression method names in slots of 0 bytes"},
        {"signature size cut", cut(with([](TocSpec& s) { s.flags |= TOC_FLAG_SIGNED; }), 210 + 2),
         "unexpected end of buffer (wanted 4, have 2)"},
        {"negative signature size", with([](TocSpec& s) {
                                        // The signature size is a signed field at 210, straight
                                        // after the method names, and is present only with the
                                        // signed flag.
                                        s.flags |= TOC_FLAG_SIGNED;
                                        s.signature_size = -4;
                                    }).utoc(),
         "invalid container data: negative signature size -4"},
        {"signatures hide the directory index",
         patch_u32(with([](TocSpec& s) { s.flags |= TOC_FLAG_SIGNED; }).utoc(), 210, 0x40000000),
         "unexpected end of buffer (wanted 34, have 0)"},
    };
    for (const Case& c : cases) {
        auto opened = decode_container("x.utoc", c.bytes);
        ASSERT_FALSE(opened) << c.name;
        EXPECT_EQ(to_string(opened.error()), c.text) << c.name;
    }
    // The unchanged base must open; otherwise the cases could fail for a reason other than their
    // own change.
    ASSERT_TRUE(decode_container("x.utoc", base.utoc()));
}

TEST(OpenContainer, EveryPrefixFailsCleanly) {
    TocSpec spec;
    spec.version = 5;
    spec.seed_count = 1;
    spec.overflow_count = 1;
    spec.flags = TOC_FLAG_INDEXED | TOC_FLAG_SIGNED;
    spec.signature_size = 4;
    spec.entries = {{ChunkId{1, 0, 0, 1}, 0, 1}, {ChunkId{2, 0, 0, 1}, 0x10000, 1}};
    spec.blocks = {{0, 1, 1, 0}, {16, 1, 1, 1}};
    spec.method_names = {"Zlib"};
    DirIndexSpec dir;
    dir.strings = {"a"};
    dir.dirs = {{none, none, none, 0}};
    dir.files = {{0, none, 1}};
    spec.directory_index = dir.bytes();
    const auto bytes = spec.utoc();
    // The 48 bytes belong to the two chunks and come last, so a file that ends right after the
    // directory index is already enough to open.
    const std::size_t index_end = bytes.size() - 48;  // the metas are not read
    for (std::size_t n = 0; n < bytes.size(); ++n) {
        auto opened = decode_container("x.utoc", std::span(bytes).first(n));
        if (n < index_end) {
            ASSERT_FALSE(opened) << n;
            // Both kinds are expected: a prefix too short for the magic check reports bad magic,
            // and a longer one runs out inside a later section.
            EXPECT_TRUE(opened.error().kind == IoStoreErrorKind::BadMagic ||
                        opened.error().kind == IoStoreErrorKind::UnexpectedEnd)
                << n;
        } else {
            ASSERT_TRUE(opened) << n;
            // Looking up the path shows that the index was decoded correctly from the shortened
            // input, not merely that opening succeeded.
            EXPECT_EQ(opened->files.at("a"), 1u);
        }
    }
}

TEST(PartitionPath, NamesPartitionsAfterTheToc) {
    EXPECT_EQ(partition_path("/p/pakchunk0.utoc", 0), "/p/pakchunk0.ucas");
    EXPECT_EQ(partition_path("/p/pakchunk0.utoc", 1), "/p/pakchunk0_s1.ucas");
    // Only the last extension is replaced, so "a.b" survives as the stem. A path without an
    // extension simply gains one.
    EXPECT_EQ(partition_path("/p/a.b.utoc", 12), "/p/a.b_s12.ucas");
    EXPECT_EQ(partition_path("/p/plain", 0), "/p/plain.ucas");
}

TEST(ReadChunk, CutsTheChunkOutOfItsBlocks) {
    const auto block0 = testing::noise(65536, 1);
    const auto block1 = testing::noise(65536, 2);
    StoredLayout layout(65536, {block0, block1}, 70000, 10);
    Written w(layout.spec, {layout.ucas});
    auto c = open_container(w.utoc);
    ASSERT_TRUE(c);
    auto bytes = read_chunk(*c, c->chunks[0], std::nullopt, {});
    ASSERT_TRUE(bytes) << to_string(bytes.error());
    // The chunk starts in block 1, since 70000 / 65536 = 1, at 70000 - 65536 = 4464 within it, and
    // ends 10 bytes later at 4474.
    EXPECT_EQ(*bytes, std::vector<std::uint8_t>(block1.begin() + 4464, block1.begin() + 4474));
}

TEST(ReadChunk, SpansBlocksAndHonoursTheLimit) {
    const auto data = testing::noise(3 * 1000 + 5, 3);
    std::vector<std::vector<std::uint8_t>> pieces;
    // 3005 bytes make three full pieces and a last one of 5, so the final block is shorter than
    // the block size.
    for (std::size_t off = 0; off < data.size(); off += 1000) {
        pieces.emplace_back(data.begin() + off, data.begin() + std::min(off + 1000, data.size()));
    }
    StoredLayout layout(1000, pieces, 0, data.size());
    Written w(layout.spec, {layout.ucas});
    auto c = open_container(w.utoc);
    ASSERT_TRUE(c);
    EXPECT_EQ(*read_chunk(*c, c->chunks[0], std::nullopt, {}), data);
    // The limits cover nothing at all, both sides of the first block edge (999, 1000, 1001), the
    // exact chunk length and a value beyond it. A limit past the end returns the whole chunk and
    // is no error.
    for (std::uint64_t limit : {0ull, 1ull, 999ull, 1000ull, 1001ull, 3005ull, 99999ull}) {
        auto part = read_chunk(*c, c->chunks[0], limit, {});
        ASSERT_TRUE(part) << limit;
        const std::size_t n = std::min<std::size_t>(limit, data.size());
        EXPECT_EQ(*part, std::vector<std::uint8_t>(data.begin(), data.begin() + n)) << limit;
    }
}

TEST(ReadChunk, StoredBlockKeepsItsCompressedBytes) {
    TocSpec spec;
    // The block claims 8 bytes but stores 5. The read gives back those 5, without padding to the
    // chunk length of 8 and without running on into "fgh", which follows in the partition.
    spec.blocks = {{0, 5, 8, 0}};
    spec.entries = {{ChunkId{1, 0, 0, 1}, 0, 8}};
    Written w(spec, {testing::bytes_of("abcdefghijklmnop")});
    auto c = open_container(w.utoc);
    ASSERT_TRUE(c);
    EXPECT_EQ(*read_chunk(*c, c->chunks[0], std::nullopt, {}), testing::bytes_of("abcde"));
}

TEST(ReadChunk, BlocksThatClaimMoreThanTheyHoldReadWhatTheyHold) {
    // 65000 entries of 12 bytes, each claiming 16 MiB (a terabyte in all), all on the same 16
    // stored bytes: the reader must not reserve what the entries claim.
    TocSpec spec;
    spec.block_size = 0xFFFFFF;
    for (int i = 0; i < 65000; ++i)
        spec.blocks.push_back({0, 16, 0xFFFFFF, 0});
    // The claimed length is 1,090,518,975,000 bytes, just under 2^40, so the chunk spans each of
    // the 65000 blocks while the partition holds only 16 bytes.
    spec.entries = {{ChunkId{1, 0, 0, 1}, 0, 65000ull * 0xFFFFFF}};
    Written w(spec, {testing::bytes_of("0123456789abcdef")});
    auto c = open_container(w.utoc);
    ASSERT_TRUE(c);
    auto bytes = read_chunk(*c, c->chunks[0], std::nullopt, {});
    ASSERT_TRUE(bytes) << to_string(bytes.error());
    // Each entry yields the 16 bytes it stores, so the result is 1,040,000 bytes.
    EXPECT_EQ(bytes->size(), 65000u * 16);
}

TEST(ReadChunk, EmptyChunkTouchesNoFile) {
    TocSpec spec;
    // A block size of 0 would be refused for a chunk with content, and neither a block nor a
    // partition exists here. The read succeeds only if the empty length is handled before any of
    // these is looked at.
    spec.block_size = 0;
    spec.entries = {{ChunkId{1, 0, 0, 1}, 123456789, 0}};
    TempDir tmp;
    auto c = open_container(tmp.write("lonely.utoc", spec.utoc()));
    ASSERT_TRUE(c);
    auto bytes = read_chunk(*c, c->chunks[0], std::nullopt, {});
    ASSERT_TRUE(bytes);
    EXPECT_TRUE(bytes->empty());
}

TEST(ReadChunk, FindsBlocksAcrossPartitions) {
    // partition_size 1 GiB: the block at 1073741840 lies in "c_s1.ucas" at 16.
    TocSpec spec;
    spec.block_size = 16;
    spec.partition_size = 1073741824;
    spec.blocks = {{1073741840, 4, 4, 0}};
    spec.entries = {{ChunkId{1, 0, 0, 1}, 0, 4}};
    ByteBuilder s1;
    // 1073741840 - 1073741824 = 16, so the data sits 16 bytes into the second partition. Partition
    // 0 holds other text, which would show up if the wrong file were read.
    s1.text(16, "WXYZ").pad_to(32);
    Written w(spec, {testing::bytes_of("partition zero.."), s1.data()});
    auto c = open_container(w.utoc);
    ASSERT_TRUE(c);
    EXPECT_EQ(*read_chunk(*c, c->chunks[0], std::nullopt, {}), testing::bytes_of("WXYZ"));

    // partition_size 0: the same block is read from "c.ucas" at 1073741840 (a sparse file).
    spec.partition_size = 0;
    Written w0(spec, {});
    const auto ucas = w0.dir.path() / "c.ucas";
    w0.dir.write("c.ucas", {});
    // The file ends 16 bytes after the block's start, so the block fits. Extending it by resizing
    // avoids writing a gigabyte of zeros.
    std::filesystem::resize_file(ucas, 1073741856);
    {
        // The "r+b" mode keeps the resized file; a "wb" mode would cut it back to nothing.
        std::FILE* f = std::fopen(ucas.c_str(), "r+b");
        ASSERT_NE(f, nullptr);
        std::fseek(f, 1073741840, SEEK_SET);
        std::fwrite("JKLM", 1, 4, f);
        // Closing flushes the four bytes to the file, so it has to happen before the chunk is
        // read.
        std::fclose(f);
    }
    auto c0 = open_container(w0.utoc);
    ASSERT_TRUE(c0);
    EXPECT_EQ(*read_chunk(*c0, c0->chunks[0], std::nullopt, {}), testing::bytes_of("JKLM"));
}

TEST(ReadChunk, ZlibBlocksInflate) {
    const auto plain0 = testing::noise(4096, 4);
    std::vector<std::uint8_t> plain1(4096, 'z');
    // One odd byte in a uniform block makes a shifted cut visible.
    plain1[100] = 'q';
    const auto z0 = testing::zlib_compress(plain0);
    const auto z1 = testing::zlib_compress(plain1, 9);
    TocSpec spec;
    spec.block_size = 4096;
    // The upper-case spelling also checks that names read from the file are matched without regard
    // to case.
    spec.method_names = {"ZLIB"};
    std::vector<std::uint8_t> ucas = z0;
    ucas.resize((ucas.size() + 15) & ~std::size_t{15});
    // Taken after the padding, since the second block starts at the rounded offset and not where
    // the first stream ends.
    const std::uint64_t second = ucas.size();
    ucas.insert(ucas.end(), z1.begin(), z1.end());
    ucas.resize((ucas.size() + 15) & ~std::size_t{15});
    spec.blocks = {{0, static_cast<std::uint32_t>(z0.size()), 4096, 1},
                   {second, static_cast<std::uint32_t>(z1.size()), 4096, 1}};
    spec.entries = {{ChunkId{1, 0, 0, 1}, 100, 8000}};
    Written w(spec, {ucas});
    auto c = open_container(w.utoc);
    ASSERT_TRUE(c);
    auto bytes = read_chunk(*c, c->chunks[0], std::nullopt, {});
    ASSERT_TRUE(bytes) << to_string(bytes.error());
    std::vector<std::uint8_t> expected(plain0.begin() + 100, plain0.end());
    // The first block gives 4096 - 100 = 3996 bytes, so 8000 - 3996 = 4004 come from the second.
    expected.insert(expected.end(), plain1.begin(), plain1.begin() + (8000 - 3996));
    EXPECT_EQ(*bytes, expected);
}

// Partitions held in memory: partition 0 only.
class MemoryPartition final : public PartitionSource {
  public:
    explicit MemoryPartition(std::vector<std::uint8_t> bytes) : bytes_(std::move(bytes)) {}
    tl::expected<void, IoStoreError> read(std::uint64_t partition, std::uint64_t position,
                                          std::span<std::uint8_t> out) override {
        // The position is compared first because the subtraction is unsigned: for 40 bytes and
        // position 50 it would wrap to a huge value and let the read through. A short read fails
        // as a whole, with the same text the file-backed reads give.
        if (partition != 0 || position > bytes_.size() || out.size() > bytes_.size() - position) {
            return tl::unexpected(IoStoreError::io("failed to fill whole buffer"));
        }
        std::copy_n(bytes_.begin() + static_cast<std::ptrdiff_t>(position), out.size(),
                    out.begin());
        return {};
    }

  private:
    std::vector<std::uint8_t> bytes_;
};

TEST(ReadChunk, EveryCutOfMixedBlocksIsTheCutOfTheirDecodedBytes) {
    // Stored and zlib blocks side by side, with the cases where a block yields less than the
    // block size: a stored block whose stored bytes outnumber its size, one that holds fewer
    // bytes than its size, a zlib block that inflates short and one that holds more than its
    // size. Every chunk offset and length over them must read as the same cut of the blocks'
    // decoded bytes, one block after another, as decompress_block gives them.
    constexpr std::uint32_t B = 64;
    const auto text = testing::noise(B, 11);
    const std::vector<std::uint8_t> runs(3 * B, 'r');
    struct Block {
        std::string method;
        std::vector<std::uint8_t> stored;
        std::uint32_t uncompressed;
    };
    const std::vector<Block> blocks = {
        {"None", testing::noise(B, 12), B},
        {"Zlib", testing::zlib_compress(text), B},
        {"None", testing::noise(B + 9, 13), B},  // keeps B of its B + 9 bytes
        {"Zlib", testing::zlib_compress(std::span(text).first(40)), B},  // inflates to 40
        {"None", testing::noise(21, 14), B},                             // holds 21
        {"Zlib", testing::zlib_compress(runs), B},                       // holds 3 B, keeps B
        {"None", testing::noise(B, 15), B},
    };
    TocSpec spec;
    spec.block_size = B;
    spec.method_names = {"Zlib"};
    std::vector<std::uint8_t> ucas;
    std::vector<std::uint8_t> decoded;
    for (const Block& b : blocks) {
        spec.blocks.push_back({ucas.size(), static_cast<std::uint32_t>(b.stored.size()),
                               b.uncompressed, std::uint8_t(b.method == "Zlib" ? 1 : 0)});
        ucas.insert(ucas.end(), b.stored.begin(), b.stored.end());
        ucas.resize((ucas.size() + 15) & ~std::size_t{15}, 0);
        // The block decoder alone supplies the expected bytes, so this test checks how
        // read_chunk_from joins and cuts blocks, not the decoding itself.
        auto d = decompress_block(b.method, b.stored, b.uncompressed, {});
        ASSERT_TRUE(d);
        decoded.insert(decoded.end(), d->begin(), d->end());
    }
    // A placeholder entry: the loop copies the decoded chunk and sets its own offset and length on
    // the copy.
    spec.entries = {{ChunkId{1, 0, 0, 1}, 0, 0}};
    auto c = decode_container("m.utoc", spec.utoc());
    ASSERT_TRUE(c);
    MemoryPartition source(ucas);
    const std::uint64_t span = B * blocks.size();
    // Steps of 7 and 13 share no factor with 64, so starts and ends drift across positions within
    // the blocks. The bound keeps each request inside the 7 * 64 = 448 nominal bytes, hence inside
    // the block table.
    for (std::uint64_t offset = 0; offset < span; offset += 7) {
        for (std::uint64_t length = 1; offset + length <= span; length += 13) {
            ChunkEntry entry = c->chunks[0];
            entry.offset = offset;
            entry.length = length;
            auto bytes = read_chunk_from(source, *c, entry, std::nullopt, {});
            // The blocks before the chunk start may hold fewer bytes than the start needs.
            const std::uint64_t first_start = offset / B * B;
            const std::uint64_t skip = offset - first_start;
            std::uint64_t before = 0;  // decoded bytes of the blocks before the first
            for (std::uint64_t k = 0; k < offset / B; ++k) {
                auto d = decompress_block(blocks[k].method, blocks[k].stored,
                                          blocks[k].uncompressed, {});
                before += d->size();
            }
            std::uint64_t in_blocks = 0;
            for (std::uint64_t k = offset / B; k <= (offset + length - 1) / B; ++k) {
                auto d = decompress_block(blocks[k].method, blocks[k].stored,
                                          blocks[k].uncompressed, {});
                in_blocks += d->size();
            }
            // Block 4 holds only 21 bytes. At offset 315 with length 1 no other block is involved,
            // and 21 < 59 must be an error. With length 14 the range reaches block 5, giving 21 +
            // 64 = 85 bytes, and the read succeeds.
            if (in_blocks < skip) {
                ASSERT_FALSE(bytes) << offset << " " << length;
                continue;
            }
            ASSERT_TRUE(bytes) << offset << " " << length << ": " << to_string(bytes.error());
            const std::uint64_t from = before + skip;
            // Short blocks can leave less than the requested length, and then the read returns
            // what remains. If the skip uses up the blocks exactly, the result is empty and still
            // a success.
            const std::uint64_t n = std::min(length, in_blocks - skip);
            EXPECT_EQ(*bytes, std::vector<std::uint8_t>(decoded.begin() + std::ptrdiff_t(from),
                                                        decoded.begin() + std::ptrdiff_t(from + n)))
                << offset << " " << length;
        }
    }
}

TEST(DecompressBlock, DispatchesOnTheMethodName) {
    const auto plain = testing::noise(1000, 5);
    const auto z = testing::zlib_compress(plain);
    EXPECT_EQ(*decompress_block("zlib", z, 1000, {}), plain);
    EXPECT_EQ(*decompress_block("ZLib", z, 1000, {}), plain);
    // Stored data is cut at the given size.
    EXPECT_EQ(*decompress_block("None", plain, 10, {}),
              std::vector<std::uint8_t>(plain.begin(), plain.begin() + 10));
    EXPECT_EQ(decompress_block("", plain, 5000, {})->size(), 1000u);
    // The message carries the lower-case form of the name, whatever the spelling passed in.
    EXPECT_EQ(to_string(decompress_block("LZ4", plain, 10, {}).error()),
              "unsupported compression method lz4");
}

TEST(DecompressBlock, ZlibOutputIsCappedAndFaultsAreReported) {
    const auto plain = testing::noise(1000, 6);
    const auto z = testing::zlib_compress(plain);
    // More output than the block's size is cut at the size.
    EXPECT_EQ(*decompress_block("zlib", z, 300, {}),
              std::vector<std::uint8_t>(plain.begin(), plain.begin() + 300));
    // A size of 0 asks for no output and is not treated as a fault.
    EXPECT_TRUE(decompress_block("zlib", z, 0, {})->empty());
    // Less output than the block's size is not an error.
    EXPECT_EQ(*decompress_block("zlib", z, 5000, {}), plain);
    // A bomb stays within the block size.
    const auto bomb = testing::zlib_compress(std::vector<std::uint8_t>(8 << 20, 0), 9);
    EXPECT_EQ(decompress_block("zlib", bomb, 65536, {})->size(), 65536u);

    EXPECT_EQ(
        to_string(
            decompress_block("zlib", testing::bytes_of("this is not zlib"), 1000, {}).error()),
        "zlib decompress failed: incorrect header check");
    // Here the input stops before the stream's end, which is an error, unlike a complete stream
    // that merely inflates to less than the size.
    const std::vector<std::uint8_t> truncated(z.begin(), z.begin() + z.size() / 2);
    EXPECT_EQ(to_string(decompress_block("zlib", truncated, 1000, {}).error()),
              "zlib decompress failed: buffer error");
    EXPECT_EQ(decompress_block("zlib", {}, 1000, {}).error().kind, IoStoreErrorKind::Zlib);
    auto corrupt = z;
    // A zlib stream ends with a checksum of the plain data, so the fault appears only after the
    // output has been produced.
    corrupt[z.size() - 1] ^= 0xFF;  // the checksum
    EXPECT_EQ(to_string(decompress_block("zlib", corrupt, 1000, {}).error()),
              "zlib decompress failed: incorrect data check");
}

TEST(ReadChunk, RefusesWhatTheContainerCannotHold) {
    const auto data = testing::noise(64, 9);
    struct Case {
        const char* name;
        std::function<void(TocSpec&, std::vector<std::uint8_t>&)> change;
        std::string text;
    };
    // The starting layout is two stored blocks of 32 bytes and one chunk over both. Block errors
    // name the last block the range needs: offset 64 with length 64 ends at byte 127, and 127 / 32
    // = 3. For the huge length, (2^40 - 2) / 32 = 34359738367, which does not fit in 32 bits.
    const Case cases[] = {
        {"block size 0", [](TocSpec& s, auto&) { s.block_size = 0; },
         "invalid container data: compression block size is 0"},
        {"chunk past the block table", [](TocSpec& s, auto&) { s.entries[0].offset = 64; },
         "invalid container data: chunk needs compression block 3, the container has 2"},
        {"huge chunk length", [](TocSpec& s, auto&) { s.entries[0].length = 0xFF'FFFF'FFFF; },
         "invalid container data: chunk needs compression block 34359738367, the container has 2"},
        {"method without a name", [](TocSpec& s, auto&) { s.blocks[1].method = 1; },
         "invalid container data: compression method index 1 has no name"},
        {"blocks do not reach the chunk start",
         [](TocSpec& s, auto&) {
             // The chunk now lies wholly in block 0, at 20 to 24, but that block yields 4 bytes,
             // so its start cannot be reached.
             s.blocks[0].compressed_size = 4;
             s.entries[0].offset = 20;
             s.entries[0].length = 4;
         },
         "unexpected end of buffer (wanted 20, have 4)"},
        {"partition too short", [](TocSpec&, auto& ucas) { ucas.resize(40); },
         "io error: failed to fill whole buffer"},
        {"block past the partition", [](TocSpec& s, auto&) { s.blocks[1].offset = 1u << 20; },
         "io error: failed to fill whole buffer"},
        {"unsupported method",
         [](TocSpec& s, auto&) {
             s.method_names = {"lz4"};
             s.blocks[0].method = 1;
         },
         "unsupported compression method lz4"},
        // Faults are reported in block order, however the blocks' bytes are read.
        {"bad zlib block before a short partition",
         [](TocSpec& s, auto& ucas) {
             // Block 0 is noise and no zlib stream, and block 1 lies partly beyond the 40-byte
             // partition. The fault of block 0 must win, even if block 1 was fetched earlier.
             s.method_names = {"zlib"};
             s.blocks[0].method = 1;
             s.blocks[1].method = 1;
             ucas.resize(40);
         },
         "zlib decompress failed: incorrect header check"},
        {"stored block before a bad one and a short partition",
         [](TocSpec& s, auto& ucas) {
             // Block 1 has two faults: its bytes at 32 to 64 are cut at 60 and its method is
             // unsupported. The failed read is reported first, as a block's bytes are needed
             // before they are decoded.
             s.method_names = {"lz4"};
             s.blocks[1].method = 1;
             ucas.resize(60);
         },
         "io error: failed to fill whole buffer"},
    };
    for (const Case& c : cases) {
        StoredLayout layout(32,
                            {std::vector<std::uint8_t>(data.begin(), data.begin() + 32),
                             std::vector<std::uint8_t>(data.begin() + 32, data.end())},
                            0, 64);
        c.change(layout.spec, layout.ucas);
        Written w(layout.spec, {layout.ucas});
        auto container = open_container(w.utoc);
        // Opening succeeds in each case, so these faults are found by read_chunk and not by
        // open_container.
        ASSERT_TRUE(container) << c.name;
        auto bytes = read_chunk(*container, container->chunks[0], std::nullopt, {});
        ASSERT_FALSE(bytes) << c.name;
        EXPECT_EQ(to_string(bytes.error()), c.text) << c.name;
    }

    // No partition is written here, so the valid blocks cannot be fetched and the missing file is
    // reported.
    StoredLayout layout(32, {data}, 0, 32);
    TempDir tmp;
    auto c = open_container(tmp.write("nopartition.utoc", layout.spec.utoc()));
    ASSERT_TRUE(c);
    EXPECT_EQ(to_string(read_chunk(*c, c->chunks[0], std::nullopt, {}).error()),
              "io error: No such file or directory (os error 2)");
}

TEST(OpenContainersInDir, OpensUtocFilesInPathOrder) {
    TempDir tmp;
    TocSpec spec;
    // Written out of order to show that the result is sorted. The upper-case extension, the extra
    // suffix and the file in the subfolder are each left out.
    for (const char* name : {"b.utoc", "a.utoc", "c.UTOC", "d.utoc.bak"}) {
        spec.container_id = static_cast<std::uint64_t>(name[0]);
        tmp.write(name, spec.utoc());
    }
    std::filesystem::create_directory(tmp.path() / "sub");
    tmp.write("sub/e.utoc", spec.utoc());
    auto all = open_containers_in_dir(tmp.path());
    ASSERT_TRUE(all);
    ASSERT_EQ(all->size(), 2u);
    EXPECT_EQ((*all)[0].utoc_path.filename(), "a.utoc");
    EXPECT_EQ((*all)[1].utoc_path.filename(), "b.utoc");

    // A file that cannot be decoded is dropped from the result without failing the folder, whereas
    // a folder that cannot be listed is an error.
    tmp.write("a.utoc", testing::bytes_of("not a toc"));
    all = open_containers_in_dir(tmp.path());
    ASSERT_TRUE(all);
    ASSERT_EQ(all->size(), 1u);
    EXPECT_EQ((*all)[0].container_id, static_cast<std::uint64_t>('b'));

    auto missing = open_containers_in_dir(tmp.path() / "nope");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind, IoStoreErrorKind::Io);
}

}  // namespace
}  // namespace ue_iostore

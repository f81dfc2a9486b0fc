/*
 * Encodes generated data as Kraken, Mermaid and Leviathan streams and checks that each decodes
 * back to its input. A test fills a StreamOptions, which steers the encoder to one chunk kind,
 * array type, literal mode or match pattern, and hands it to round_trips with the data. Where the
 * encoding itself matters, round_trips also returns the stream, and the test checks its bytes or
 * its size. The last two tests skip the streams and check the helpers for distance codes and
 * packed lengths directly.
 */
#include <quillfen/test_encoder/corpus.hpp>
#include <quillfen/test_encoder/framing.hpp>
#include <quillfen/test_encoder/kraken_family.hpp>

#include "src/kraken_shared.hpp"
#include "test_support.hpp"

namespace quillfen::test_encoder {
namespace {

using testing::Bytes;
using testing::round_trips;

// Traces print a codec as its number, the same one that stands in a stream's second byte: 6 for
// Kraken.
constexpr Codec kraken_family[] = {Codec::Kraken, Codec::Mermaid, Codec::Leviathan};

// Only the codec differs from the defaults. Tests call this again between checks to drop the
// settings of the check before.
StreamOptions options_for(Codec c) {
    StreamOptions o;
    o.codec = c;
    return o;
}

TEST(KrakenFamily, SizesAroundChunkAndBlockEdges) {
    // Most sizes sit at an edge or one byte to either side of it: 0x20000 is a full chunk and
    // 0x40000 a full block, so 0x40001 leaves a second block of a single byte.
    const std::size_t sizes[] = {1,       8,       9,       15,      16,      17,
                                 100,     0x3FFF,  0x4000,  0x4001,  0x10000, 0x10001,
                                 0x1FFFF, 0x20000, 0x20001, 0x40000, 0x40001, 0x90000};
    for (Codec c : kraken_family)
        for (std::size_t n : sizes) {
            SCOPED_TRACE(::testing::Message() << int(c) << " size " << n);
            auto data = mixed(n, n + 1);
            EXPECT_TRUE(round_trips(data, options_for(c)));
            auto text = text_like(n, n);
            EXPECT_TRUE(round_trips(text, options_for(c)));
        }
}

TEST(KrakenFamily, StoredChunkBytes) {
    Bytes hello = {'h', 'e', 'l', 'l', 'o'};
    StreamOptions o = options_for(Codec::Kraken);
    o.kraken.chunk = ChunkKind::Stored;
    Bytes stream;
    ASSERT_TRUE(round_trips(hello, o, &stream));
    // After the two block header bytes, 00 00 07 is the quantum's size minus one: 3 bytes of chunk
    // header and 5 of data make 8. In 80 00 05 the top bit marks a chunk with its own header, and
    // 5 is the stored size.
    EXPECT_EQ(stream,
              (Bytes{0x8C, 0x06, 0x00, 0x00, 0x07, 0x80, 0x00, 0x05, 'h', 'e', 'l', 'l', 'o'}));
    // An entropy-only chunk starts with the array's own header (bit 23 clear).
    o.kraken.chunk = ChunkKind::EntropyOnly;
    ASSERT_TRUE(round_trips(hello, o, &stream));
    EXPECT_EQ(stream,
              (Bytes{0x8C, 0x06, 0x00, 0x00, 0x07, 0x00, 0x00, 0x05, 'h', 'e', 'l', 'l', 'o'}));
}

// Incompressible full blocks do not fit a compressed quantum and go raw.
TEST(KrakenFamily, IncompressibleBlocksGoRaw) {
    auto data = random_bytes(0x50000, 11);
    for (Codec c : kraken_family) {
        Bytes stream;
        ASSERT_TRUE(round_trips(data, options_for(c), &stream));
        EXPECT_EQ(stream[0], 0xCC);
        // The second block begins after 2 header bytes and 0x40000 raw bytes. 0x0C lacks the raw
        // bit of 0xCC and also the restart bit of 0x8C.
        EXPECT_EQ(stream[2 + 0x40000], 0x0C);  // the tail of 0x10000 bytes fits stored chunks
    }
}

struct ArrayCase {
    const char* name;
    ArrayOptions o;
};

std::vector<ArrayCase> array_cases() {
    // The values are positional: array type, Huffman table form, tANS table form, table log, long
    // headers. A case that sets a later one has to spell out those before it, as "tans rice 9"
    // does with Auto.
    std::vector<ArrayCase> v = {
        {"raw", {ArrayType::Raw}},
        {"huffman", {ArrayType::Huffman}},
        {"huffman split", {ArrayType::HuffmanSplit}},
        {"huffman runs", {ArrayType::Huffman, HuffmanTableForm::Runs}},
        {"huffman rice", {ArrayType::Huffman, HuffmanTableForm::Rice}},
        {"tans", {ArrayType::Tans}},
        {"tans rice 9", {ArrayType::Tans, HuffmanTableForm::Auto, TansTableForm::Rice, 9}},
        {"rle", {ArrayType::Rle}},
        {"long headers", {ArrayType::Auto, HuffmanTableForm::Auto, TansTableForm::Auto, 11, true}},
    };
    ArrayOptions rle_coded{ArrayType::Rle};
    rle_coded.rle_coded_commands = true;
    rle_coded.part_type = ArrayType::Huffman;
    v.push_back({"rle coded", rle_coded});
    ArrayOptions concat{ArrayType::Concatenated};
    concat.compound_parts = 3;
    concat.part_type = ArrayType::Huffman;
    v.push_back({"concatenated", concat});
    ArrayOptions spliced{ArrayType::Spliced};
    spliced.spliced_sources = 3;
    spliced.part_type = ArrayType::Tans;
    v.push_back({"spliced", spliced});
    // push_back copied the options, so this change leaves the "spliced" case as it was.
    spliced.spliced_packed = false;
    v.push_back({"spliced unpacked", spliced});
    return v;
}

TEST(KrakenFamily, EveryArrayTypeForEveryStream) {
    auto data = mixed(0x30000, 5);
    for (Codec c : kraken_family)
        for (const auto& ac : array_cases()) {
            SCOPED_TRACE(::testing::Message() << int(c) << " " << ac.name);
            StreamOptions o = options_for(c);
            o.kraken.literals = ac.o;
            o.kraken.chunk_array = ac.o;
            EXPECT_TRUE(round_trips(data, o)) << "literals";
            // Starting over from the defaults keeps a failure tied to the one stream named in its
            // message.
            o = options_for(c);
            o.kraken.commands = ac.o;
            EXPECT_TRUE(round_trips(data, o)) << "commands";
            o = options_for(c);
            o.kraken.offsets = ac.o;
            o.kraken.lengths = ac.o;
            o.kraken.coded_near_offsets = true;
            EXPECT_TRUE(round_trips(data, o)) << "offsets and lengths";
            o.kraken.chunk = ChunkKind::EntropyOnly;
            o.kraken.chunk_array = ac.o;
            EXPECT_TRUE(round_trips(data, o)) << "entropy-only chunks";
        }
}

TEST(KrakenFamily, LiteralModes) {
    auto data = mixed(0x28000, 9);
    auto recs = records(0x8000, 10);
    for (Codec c : kraken_family) {
        // Leviathan takes literal modes 0 to 5, the other two 0 and 1. With one or eight command
        // arrays for Leviathan alone, that makes 12 setups for it and 2 for each of the others.
        int modes = c == Codec::Leviathan ? 6 : 2;
        for (int mode = 0; mode < modes; ++mode)
            for (int arrays : {1, 8}) {
                if (arrays == 8 && c != Codec::Leviathan) continue;
                SCOPED_TRACE(::testing::Message()
                             << int(c) << " mode " << mode << " arrays " << arrays);
                StreamOptions o = options_for(c);
                o.kraken.literal_mode = mode;
                o.kraken.command_arrays = arrays;
                // Literal modes and command arrays exist only in LZ chunks, so the encoder must
                // not pick another kind.
                o.kraken.chunk = ChunkKind::Lz;
                EXPECT_TRUE(round_trips(data, o));
                EXPECT_TRUE(round_trips(recs, o));
                // Spliced blocks without sources, and with unpacked indexes.
                o.kraken.literals.spliced_sources = 0;
                o.kraken.commands.spliced_sources = 0;
                EXPECT_TRUE(round_trips(data, o));
                o.kraken.literals.spliced_sources = 20;
                o.kraken.literals.spliced_packed = false;
                o.kraken.commands.spliced_sources = 5;
                o.kraken.commands.spliced_packed = false;
                EXPECT_TRUE(round_trips(data, o));
            }
    }
}

TEST(KrakenFamily, OffsetScaling) {
    auto data = mixed(0x30000, 21);
    for (Codec c : {Codec::Kraken, Codec::Leviathan})
        for (int scaling : {0, 1, 2, 7, 128})
            for (bool short_distances : {false, true}) {
                SCOPED_TRACE(::testing::Message()
                             << int(c) << " scaling " << scaling << " short " << short_distances);
                StreamOptions o = options_for(c);
                o.kraken.offset_scaling = scaling;
                o.kraken.chunk = ChunkKind::Lz;
                o.lz.short_distances = short_distances;
                // The literal mode follows short_distances instead of having a loop of its own, so
                // both modes are covered without doubling the 20 setups.
                o.kraken.literal_mode = short_distances ? 1 : 0;
                EXPECT_TRUE(round_trips(data, o));
            }
    StreamOptions o = options_for(Codec::Mermaid);
    o.lz.short_distances = true;
    EXPECT_TRUE(round_trips(data, o));
}

TEST(KrakenFamily, ForcedPatterns) {
    for (Codec c : kraken_family)
        for (Pattern p : {Pattern::AllLiterals, Pattern::Length2Matches, Pattern::SingleLiterals}) {
            SCOPED_TRACE(::testing::Message() << int(c) << " pattern " << int(p));
            auto data = worst_case(p, 0x28000, 3);
            StreamOptions o = options_for(c);
            o.lz.pattern = p;
            o.kraken.chunk = ChunkKind::Lz;
            // A parse of literals alone saves nothing through matches, so only coded literals can
            // bring the stream below the size of the data. Stored chunks would add their headers
            // and exceed it, which is what the size check relies on.
            o.kraken.literals.type = ArrayType::Huffman;
            Bytes stream;
            EXPECT_TRUE(round_trips(data, o, &stream));
            // Every chunk is an LZ chunk (bit 23 set) rather than stored.
            EXPECT_LT(stream.size(), data.size());
        }
}

TEST(KrakenFamily, HeaderBitsTheDecoderIgnores) {
    // 0x50000 bytes make two blocks, so the restart on every block also reaches a block that is
    // not the first.
    auto data = text_like(0x50000, 2);
    for (Codec c : kraken_family) {
        StreamOptions o = options_for(c);
        o.stray_header_bits = true;
        o.use_checksums = true;
        o.restart = RestartMode::EveryBlock;
        Bytes stream;
        ASSERT_TRUE(round_trips(data, o, &stream));
        EXPECT_EQ(stream[0], 0x8C);
        // Bit 7 announces checksums and the low bits hold the codec, so Kraken gives 0x86.
        EXPECT_EQ(stream[1], 0x80 | static_cast<int>(c));
        // The quantum size fills the low 18 bits of a 24-bit header; the six bits above it are the
        // stray ones, all set here.
        EXPECT_EQ(stream[2] & 0xFC, 0xFC);
    }
}

// Matches more than 0xC00000 bytes back: Kraken and Leviathan use the far distance code and
// Mermaid the 4-byte far offsets.
TEST(KrakenFamily, VeryFarMatches) {
    // The second random piece starts 0xC40000 bytes after the first. Seed 77 repeats the first
    // piece exactly, while another seed gives noise of the same length, so the two inputs differ
    // only in whether the far match exists.
    auto make = [](std::uint64_t second_seed) {
        Bytes data = random_bytes(0x1000, 77);
        data.resize(0xC40000, 0x55);
        auto again = random_bytes(0x1000, second_seed);
        data.insert(data.end(), again.begin(), again.end());
        auto tail = text_like(0x3000, 8);
        data.insert(data.end(), tail.begin(), tail.end());
        return data;
    };
    Bytes far = make(77), fresh = make(78);
    for (Codec c : kraken_family) {
        SCOPED_TRACE(int(c));
        // Coding 0x1000 bytes of noise takes about as many bytes, so a saving above 0xF00 leaves
        // fewer than 0x100 for the match.
        Bytes with_repeat, without;
        ASSERT_TRUE(round_trips(far, options_for(c), &with_repeat));
        ASSERT_TRUE(round_trips(fresh, options_for(c), &without));
        // The repeated 4 KiB cost next to nothing: they came from one far match.
        EXPECT_LT(with_repeat.size() + 0xF00, without.size());
    }
}

TEST(KrakenFamily, ChunkKindsMixInOneQuantum) {
    // Text and noise of 0x20000 bytes each fill the two chunks of the first quantum, one
    // compressible and one not. The 0x20001 bytes of runs then give a full chunk and one of a
    // single byte.
    Bytes data = text_like(0x20000, 1);
    auto noise = random_bytes(0x20000, 2);
    data.insert(data.end(), noise.begin(), noise.end());
    auto more = byte_runs(0x20001, 3);
    data.insert(data.end(), more.begin(), more.end());
    for (Codec c : kraken_family)
        EXPECT_TRUE(round_trips(data, options_for(c)));
}

// Distance codes: 8 is code 0 with four zero bits; 8,388,359 is the largest near code; above it
// the far form starts at code 0xF0 with a 12-bit tail.
TEST(KrakenFamily, DistanceCodes) {
    auto c = distance_code(8);
    EXPECT_EQ(c.code, 0);
    EXPECT_EQ(c.bits, 0U);
    EXPECT_EQ(c.count, 4U);
    EXPECT_FALSE(c.far);
    c = distance_code(8388359);
    // Near codes fit the distance plus 248: 8 gives 256, and 8388359 gives 8388607, which is 23
    // one bits. The high nibble, 14, adds to the 4 extra bits of code 0 to make 18, and the low
    // nibble holds the lowest four bits.
    EXPECT_EQ(c.code, 0xEF);
    EXPECT_EQ(c.bits, (1U << 18) - 1);
    EXPECT_FALSE(c.far);
    c = distance_code(8388360);
    EXPECT_EQ(c.code, 0xF0);
    EXPECT_EQ(c.bits, 0U);
    EXPECT_EQ(c.count, 4U);
    EXPECT_TRUE(c.far);
    // This is not the distance's own low 12 bits: 8388360 is 0x7FFF08, which ends in 0xF08. The
    // far form subtracts a base first.
    EXPECT_EQ(c.low12, 8U);
}

// Lengths-list values 257 and 258 pack as 254 and as 255 with long value 0. The backward
// stream starts with the long-value count (1: "0" then "10"), the forward one holds the long
// value (0 + 64 in 7 bits).
TEST(KrakenFamily, PackedLengthsAndLongValues) {
    // A packed byte is the value minus 3, so 257 gives 254. 255 is the escape, whose long value
    // counts on from 258.
    auto p = detail::pack_offsets({}, {257, 258}, 0);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->lengths, (Bytes{254, 255}));
    EXPECT_EQ(p->long_values, 1U);
    // The forward bits 1000000 pad to 0x80. The backward bits 010 pad to 0x40 and stand last,
    // since that side is read from the end.
    EXPECT_EQ(p->stream, (Bytes{0x80, 0x40}));
    // Offsets alternate: even ones forward, odd ones backward; scaled codes (8 + low) << k.
    auto q = detail::pack_offsets({0, 9}, {}, 1);
    // Here v is the distance plus 8, and a code is k times 8 plus low, so distance 9 gives 1 * 8 +
    // 0 = 0x08.
    ASSERT_TRUE(q);
    // v = 8 is k 0, low 0; v = 17 is k 1, low (17 >> 1) - 8 = 0, one extra bit 1.
    EXPECT_EQ(q->codes, (Bytes{0x00, 0x08}));
    EXPECT_FALSE(detail::pack_offsets({7}, {}, 0));  // unscaled distances start at 8
}

}  // namespace
}  // namespace quillfen::test_encoder

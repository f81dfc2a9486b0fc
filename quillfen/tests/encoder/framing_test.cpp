/*
 * Pins down the bytes that frame a stream: block headers, quantum headers and whole-match
 * distances. The first tests call the header writers directly and compare exact bytes, including
 * the values at which an encoding changes length or is refused. The later ones encode complete
 * streams made of memset, raw and whole-match quanta, whose sizes and header positions can be
 * worked out by hand, and decode them again.
 */
#include <quillfen/test_encoder/corpus.hpp>
#include <quillfen/test_encoder/framing.hpp>

#include "test_support.hpp"

namespace quillfen::test_encoder {
namespace {

using testing::Bytes;
using testing::check_decode;
using testing::round_trips;

TEST(Framing, BlockHeaderBytes) {
    // The first byte is 0x0C, plus 0x80 for the first flag and 0x40 for the second. The second
    // byte is the codec number, plus 0x80 for the third flag. With all three set, Bitknit's 0x0B
    // gives 0xCC, 0x8B.
    struct Case {
        BlockHeaderFields h;
        Bytes want;
    } cases[] = {
        {{Codec::Kraken, true, false, false}, {0x8C, 0x06}},
        {{Codec::Kraken, false, true, false}, {0x4C, 0x06}},
        {{Codec::Kraken, false, false, true}, {0x0C, 0x86}},
        {{Codec::Lzna, false, false, false}, {0x0C, 0x05}},
        {{Codec::Mermaid, false, false, false}, {0x0C, 0x0A}},
        {{Codec::Bitknit, true, true, true}, {0xCC, 0x8B}},
        {{Codec::Leviathan, false, false, false}, {0x0C, 0x0C}},
    };
    for (const auto& c : cases) {
        Bytes out;
        put_block_header(out, c.h);
        EXPECT_EQ(out, c.want);
    }
}

TEST(Framing, QuantumHeaderBytes) {
    Bytes out;
    put_lzna_uncompressed_header(out);
    EXPECT_EQ(out, (Bytes{0xBF, 0xFF}));
    out.clear();
    put_lzna_memset_header(out, 0x41);
    EXPECT_EQ(out, (Bytes{0x7F, 0xFF, 0x41}));
    out.clear();
    // Sizes are stored less one, high byte first, so 1 becomes 0x0000 and 0x3FFF becomes 0x3FFE.
    // The output is not cleared between calls, so the expected bytes are the three headers in a
    // row.
    put_lzna_compressed_header(out, 1);
    put_lzna_compressed_header(out, 1, true);
    put_lzna_compressed_header(out, 0x3FFF);
    EXPECT_EQ(out, (Bytes{0x00, 0x00, 0xC0, 0x00, 0x3F, 0xFE}));
    out.clear();
    put_kraken_memset_header(out, 0x5A);
    EXPECT_EQ(out, (Bytes{0x07, 0xFF, 0xFF, 0x5A}));
    out.clear();
    put_kraken_compressed_header(out, 1);
    put_kraken_compressed_header(out, 0x3FFFF);
    put_kraken_compressed_header(out, 5, true);
    // The same rule in three bytes: 0x3FFFF is stored as 0x03FFFE, and 5 with the flag set as
    // 0xFC0004.
    EXPECT_EQ(out, (Bytes{0x00, 0x00, 0x00, 0x03, 0xFF, 0xFE, 0xFC, 0x00, 0x04}));
    EXPECT_THROW(put_kraken_compressed_header(out, 0x40000), std::invalid_argument);
    // Stored less one, 0x4000 would become 0x3FFF, the two bytes that open a whole-match header,
    // so the writer has to refuse it.
    EXPECT_THROW(put_lzna_compressed_header(out, 0x4000), std::invalid_argument);
}

// Reads a whole-match distance the way the stream reader does.
std::uint64_t read_distance(const Bytes& b) {
    // Two bytes, high byte first, cover the distances 1 to 0x8000 when the top bit is set.
    // Otherwise they are the low 15 bits of a longer distance, and groups of seven bits follow,
    // lowest first.
    std::uint64_t w = (std::uint64_t{b[0]} << 8) | b[1];
    if (w >= 0x8000) return w - 0x7FFF;
    std::uint64_t x = 0, s = 0;
    for (std::size_t i = 2;; ++i) {
        // at() throws when the terminating byte is missing, so a bad encoding fails the test and
        // is not read past its end.
        std::uint64_t c = b.at(i);
        // A byte below 0x80 means that more follow. It adds 0x80 beyond its own value, so longer
        // forms begin where shorter ones end: 0x408000 needs one extra byte and 0x408001 needs
        // two.
        if (c < 0x80) {
            x += (c + 0x80) << (s % 64);
            s += 7;
        } else {
            x += (c - 0x80) << (s % 64);
            EXPECT_EQ(i + 1, b.size());
            break;
        }
    }
    return x * 0x8000 + w + 0x8001;
}

TEST(Framing, WholeMatchDistances) {
    Bytes out;
    put_whole_match_distance(out, 1);
    EXPECT_EQ(out, (Bytes{0x80, 0x00}));
    out.clear();
    put_whole_match_distance(out, 0x8000);
    EXPECT_EQ(out, (Bytes{0xFF, 0xFF}));
    out.clear();
    put_whole_match_distance(out, 0x8001);
    EXPECT_EQ(out, (Bytes{0x00, 0x00, 0x80}));
    out.clear();
    put_lzna_whole_match_header(out, 0x4000);
    EXPECT_EQ(out, (Bytes{0x3F, 0xFF, 0xBF, 0xFF}));
    // Values on both sides of each change of length, then very large ones up to the 64-bit
    // maximum, where the arithmetic must not lose high bits.
    for (std::uint64_t d :
         {std::uint64_t{2}, std::uint64_t{0x7FFF}, std::uint64_t{0x8002}, std::uint64_t{0x10000},
          std::uint64_t{0x10001}, std::uint64_t{0x3FFFFF}, std::uint64_t{0x408000},
          std::uint64_t{0x408001}, std::uint64_t{1} << 40, (std::uint64_t{1} << 62) + 12345,
          ~std::uint64_t{0}}) {
        out.clear();
        put_whole_match_distance(out, d);
        EXPECT_EQ(read_distance(out), d) << d;
    }
}

TEST(Framing, EmptyStream) {
    // No input gives no bytes at all, not even a block header.
    auto s = encode_stream({}, StreamOptions{});
    ASSERT_TRUE(s);
    EXPECT_TRUE(s->empty());
    EXPECT_TRUE(check_decode(*s, 0));
}

// Streams that need no codec: memset quanta, raw blocks and the LZNA family's raw and
// whole-match quanta, at the block and quantum boundaries.
TEST(Framing, CodecFreeQuanta) {
    for (Codec codec :
         {Codec::Kraken, Codec::Mermaid, Codec::Leviathan, Codec::Lzna, Codec::Bitknit}) {
        for (std::size_t n : {1, 8, 9, 0x4000, 0x4001, 0x40000, 0x40001, 0x90000}) {
            SCOPED_TRACE(::testing::Message() << int(codec) << " size " << n);
            Bytes fill(n, 0x41);
            StreamOptions o;
            o.codec = codec;
            Bytes stream;
            ASSERT_TRUE(round_trips(fill, o, &stream));
            // Blocks hold 0x40000 bytes. The LZNA family divides them into quanta of 0x4000 with
            // 3-byte memset headers, while the others use one quantum per block and 4 bytes. For
            // 0x40001 bytes that is 2 blocks and 17 quanta, 55 bytes in all, against 12.
            std::size_t blocks = (n + 0x3FFFF) / 0x40000;
            std::size_t quanta = is_lzna_family(codec) ? (n + 0x3FFF) / 0x4000 : blocks;
            EXPECT_EQ(stream.size(), 2 * blocks + quanta * (is_lzna_family(codec) ? 3 : 4));

            o.uncompressed_blocks = true;
            auto data = random_bytes(n, n);
            ASSERT_TRUE(round_trips(data, o, &stream));
            // A raw block has its two header bytes and then the data, with no quantum headers in
            // between.
            EXPECT_EQ(stream.size(), 2 * blocks + n);
            EXPECT_EQ(stream[0], 0x4C | 0x80);
        }
    }
}

TEST(Framing, LznaFamilyRawAndWholeMatchQuanta) {
    // Four quanta: raw, a whole match of the first, a whole match that overlaps itself (its
    // source's tail is the zero fill), and a memset.
    Bytes data = random_bytes(0x4000, 7);
    data.insert(data.end(), data.begin(), data.end());
    std::size_t at = data.size();
    data.resize(at + 0x4000);
    // An ordinary overlapping copy would repeat this byte through the quantum. The round trip
    // holds only if source bytes not yet written count as zero.
    data[at] = data[at - 1];  // distance 1: the byte before, then the zero fill
    data.resize(data.size() + 0x4000, 0x33);
    for (Codec codec : {Codec::Lzna, Codec::Bitknit}) {
        StreamOptions o;
        o.codec = codec;
        o.quanta = {{QuantumKind::Uncompressed},
                    {QuantumKind::WholeMatch, 0x4000},
                    {QuantumKind::WholeMatch, 1},
                    {QuantumKind::Memset}};
        Bytes stream;
        ASSERT_TRUE(round_trips(data, o, &stream));
        Bytes want = {0x8C, static_cast<std::uint8_t>(codec), 0xBF, 0xFF};
        EXPECT_TRUE(std::equal(want.begin(), want.end(), stream.begin()));
        // Skips the block header, the raw quantum's header and its 0x4000 bytes, which leaves the
        // two whole matches, at distances 0x4000 and 1, and the memset.
        std::size_t tail = 4 + 0x4000;
        EXPECT_EQ(Bytes(stream.begin() + tail, stream.end()),
                  (Bytes{0x3F, 0xFF, 0xBF, 0xFF, 0x3F, 0xFF, 0x80, 0x00, 0x7F, 0xFF, 0x33}));
        // The automatic choice finds the same whole match and memset.
        o.quanta.clear();
        ASSERT_TRUE(round_trips(data, o));
        // The second quantum starts at 0x4000, so a distance of 0x4001 would reach one byte before
        // the output and encoding must fail.
        o.quanta = {{}, {QuantumKind::WholeMatch, 0x4001}};
        EXPECT_FALSE(encode_stream(data, o));
    }
}

TEST(Framing, RestartFlags) {
    // Two full blocks and a shorter third, so a flag set on the first block can be told apart from
    // one set on each block.
    Bytes data(0x90000, 0);
    StreamOptions o;
    o.codec = Codec::Lzna;
    for (auto [mode, flags] : {std::pair{RestartMode::FirstBlock, Bytes{0x8C, 0x0C, 0x0C}},
                               std::pair{RestartMode::EveryBlock, Bytes{0x8C, 0x8C, 0x8C}},
                               std::pair{RestartMode::Never, Bytes{0x0C, 0x0C, 0x0C}}}) {
        o.restart = mode;
        auto s = encode_stream(data, o);
        ASSERT_TRUE(s);
        // Memset quanta only: 2 + 16 * 3 bytes per full block.
        Bytes seen = {(*s)[0], (*s)[50], (*s)[100]};
        EXPECT_EQ(seen, flags);
    }
}

}  // namespace
}  // namespace quillfen::test_encoder

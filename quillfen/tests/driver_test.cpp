#include "quillfen/driver.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "test_util.hpp"

namespace quillfen {
namespace {

using test::Bytes;
using test::cat;
using test::repeat;

tl::expected<std::size_t, QuillfenError> run(DecoderState& state, const Bytes& in, Bytes& out) {
    return decompress_stream(state, in, out);
}

tl::expected<Bytes, QuillfenError> decode(const Bytes& in, std::size_t len) {
    DecoderState state;
    Bytes out(len, 0);
    auto r = decompress_stream(state, in, out);
    if (!r) return tl::unexpected(r.error());
    EXPECT_EQ(*r, len);
    return out;
}

Bytes iota_bytes(std::size_t n, std::uint8_t first = 0) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i)
        b[i] = std::uint8_t(first + i * 7);
    return b;
}

TEST(DecoderState, StartsEmptyWithZeroBuffers) {
    DecoderState s;
    EXPECT_FALSE(s.lzna.has_value());
    EXPECT_FALSE(s.bitknit.has_value());
    ASSERT_EQ(s.scratch.size(), 0x40000u);
    ASSERT_EQ(s.temp.size(), 0x40000u);
    EXPECT_EQ(std::count(s.scratch.begin(), s.scratch.end(), 0), 0x40000);
    EXPECT_EQ(std::count(s.temp.begin(), s.temp.end(), 0), 0x40000);
    EXPECT_EQ(s.header.decoder_type, DecoderType::Lzna);
    EXPECT_FALSE(s.header.restart_decoder || s.header.uncompressed || s.header.use_checksums);
    EXPECT_EQ(to_string(QuillfenError{}), "QuillfenError");
}

TEST(DecompressStream, EmptyOutputReadsNothing) {
    DecoderState s;
    Bytes out;
    EXPECT_EQ(run(s, {}, out).value(), 0u);
    EXPECT_EQ(run(s, {0xFF}, out).value(), 0u);
}

TEST(DecompressStream, UncompressedBlockCopiesRawBytes) {
    const Bytes raw = iota_bytes(300);
    EXPECT_EQ(decode(cat({{0x4C, 0x06}, raw}), 300).value(), raw);
    // Any codec number works for a raw block; the LZNA family reads no quantum headers either.
    EXPECT_EQ(decode(cat({{0x4C, 0x05}, raw}), 300).value(), raw);
    EXPECT_EQ(decode(cat({{0xCC, 0x8B}, raw}), 300).value(), raw);
    // Too few raw bytes.
    EXPECT_FALSE(decode(cat({{0x4C, 0x06}, iota_bytes(299)}), 300));
}

TEST(DecompressStream, BlockHeaderEveryBlockSize) {
    const Bytes first = iota_bytes(0x40000);
    // Exactly one block: no second header is read.
    EXPECT_EQ(decode(cat({{0x4C, 0x06}, first}), 0x40000).value(), first);
    // One byte more needs a second block header at 0x40000.
    auto two = decode(cat({{0x4C, 0x06}, first, {0x4C, 0x0A, 0x99}}), 0x40001);
    ASSERT_TRUE(two);
    EXPECT_EQ((*two)[0x40000], 0x99);
    EXPECT_FALSE(decode(cat({{0x4C, 0x06}, first, {0x99}}), 0x40001));
    EXPECT_FALSE(decode(cat({{0x4C, 0x06}, first}), 0x40001));
}

TEST(DecompressStream, BlockHeaderChecks) {
    const Bytes fill = {0x07, 0xFF, 0xFF, 0x41};
    struct Case {
        std::uint8_t b0, b1;
        bool ok;
    };
    const Case cases[] = {
        {0x0C, 0x06, true},  {0x8C, 0x06, true},  {0x0C, 0x86, true},  {0x0C, 0x0A, true},
        {0x0C, 0x0C, true},  {0x1C, 0x06, false}, {0x2C, 0x06, false}, {0x0D, 0x06, false},
        {0x0C, 0x07, false}, {0x0C, 0x00, false}, {0x0C, 0x04, false}, {0x0C, 0x0D, false},
    };
    for (const Case& c : cases) {
        auto r = decode(cat({{c.b0, c.b1}, fill}), 10);
        EXPECT_EQ(r.has_value(), c.ok) << int(c.b0) << " " << int(c.b1);
        if (r) {
            EXPECT_EQ(*r, repeat(0x41, 10));
        }
    }
    DecoderState s;
    Bytes out(4);
    ASSERT_TRUE(run(s, cat({{0xCC, 0x86}, {1, 2, 3, 4}}), out));
    EXPECT_EQ(s.header.decoder_type, DecoderType::Kraken);
    EXPECT_TRUE(s.header.restart_decoder);
    EXPECT_TRUE(s.header.uncompressed);
    EXPECT_TRUE(s.header.use_checksums);
    EXPECT_FALSE(decode({0x0C}, 1));
}

TEST(DecompressStream, KrakenFamilyQuantumHeaders) {
    EXPECT_EQ(decode({0x0C, 0x06, 0x07, 0xFF, 0xFF, 0x41}, 0x40000).value(), repeat(0x41, 0x40000));
    EXPECT_FALSE(decode({0x0C, 0x06, 0x03, 0xFF, 0xFF, 0x41}, 16));
    EXPECT_FALSE(decode({0x0C, 0x06, 0x0B, 0xFF, 0xFF, 0x41}, 16));
    EXPECT_FALSE(decode({0x0C, 0x06, 0xFF, 0xFF, 0xFF, 0x41}, 16));
    EXPECT_FALSE(decode({0x0C, 0x06, 0x07, 0xFF, 0xFF}, 16));
    EXPECT_FALSE(decode({0x0C, 0x06, 0x07, 0xFF}, 16));
    // A compressed quantum whose bytes are missing.
    EXPECT_FALSE(decode({0x0C, 0x06, 0x00, 0x00, 0x04, 1, 2, 3, 4}, 16));
}

TEST(DecompressStream, LznaFamilyQuantumHeaders) {
    const Bytes raw = iota_bytes(0x4000, 3);
    EXPECT_EQ(decode(cat({{0x0C, 0x05, 0xBF, 0xFF}, raw}), 0x4000).value(), raw);
    EXPECT_EQ(decode({0x0C, 0x0B, 0x7F, 0xFF, 0x41}, 0x4000).value(), repeat(0x41, 0x4000));
    EXPECT_FALSE(decode({0x0C, 0x05, 0xFF, 0xFF, 0x41}, 16));
    EXPECT_FALSE(decode({0x0C, 0x05, 0x7F, 0xFF}, 16));
    EXPECT_FALSE(decode(cat({{0x0C, 0x05, 0xBF, 0xFF}, iota_bytes(15)}), 16));
    // A quantum of 0x4000 bytes per header: two memsets fill 0x8000 bytes.
    auto two = decode({0x0C, 0x05, 0x7F, 0xFF, 0x01, 0x7F, 0xFF, 0x02}, 0x8000);
    ASSERT_TRUE(two);
    EXPECT_EQ(Bytes(two->begin(), two->begin() + 0x4000), repeat(1, 0x4000));
    EXPECT_EQ(Bytes(two->begin() + 0x4000, two->end()), repeat(2, 0x4000));
}

TEST(DecompressStream, WholeMatchIsOneBlockMove) {
    // w = 0x8000: distance 1. The quantum gets the byte before it, then what the output held
    // (zeros), not a repeated byte.
    auto r = decode({0x0C, 0x05, 0x7F, 0xFF, 0x41, 0x3F, 0xFF, 0x80, 0x00}, 0x8000);
    ASSERT_TRUE(r);
    EXPECT_EQ((*r)[0x3FFF], 0x41);
    EXPECT_EQ((*r)[0x4000], 0x41);
    EXPECT_EQ(Bytes(r->begin() + 0x4001, r->end()), repeat(0, 0x3FFF));

    // Distance 0x4000 repeats the previous quantum; 0x4001 reaches before the output.
    const Bytes raw = iota_bytes(0x4000, 9);
    auto same = decode(cat({{0x0C, 0x05, 0xBF, 0xFF}, raw, {0x3F, 0xFF, 0xBF, 0xFF}}), 0x8000);
    ASSERT_TRUE(same);
    EXPECT_EQ(Bytes(same->begin() + 0x4000, same->end()), raw);
    EXPECT_FALSE(decode(cat({{0x0C, 0x05, 0xBF, 0xFF}, raw, {0x3F, 0xFF, 0xC0, 0x00}}), 0x8000));
    EXPECT_FALSE(decode({0x0C, 0x05, 0x3F, 0xFF, 0x80, 0x00}, 0x10));
    // The distance field itself truncated.
    EXPECT_FALSE(decode(cat({{0x0C, 0x05, 0xBF, 0xFF}, raw, {0x3F, 0xFF, 0xC0}}), 0x8000));
}

TEST(DecompressStream, WholeMatchLongDistances) {
    // w < 0x8000 continues with bytes: w = 0, then 0x80 gives 0x8001.
    Bytes in = {0x0C, 0x05, 0x7F, 0xFF, 0x01, 0x7F, 0xFF, 0x02, 0x7F, 0xFF, 0x03};
    test::append(in, {0x3F, 0xFF, 0x00, 0x00, 0x80});
    auto r = decode(in, 0x10000);
    ASSERT_TRUE(r);
    EXPECT_EQ((*r)[0xC000], 0x01);
    EXPECT_EQ(Bytes(r->begin() + 0xC001, r->end()), repeat(2, 0x3FFF));
    // The list runs out of input.
    EXPECT_FALSE(decode({0x0C, 0x05, 0x7F, 0xFF, 0x01, 0x3F, 0xFF, 0x00, 0x00, 0x7F}, 0x8000));

    // Two list bytes: c = 0x00 adds 0x80, then 0x80 adds 0 at shift 7: x = 0x80, so the distance
    // is 0x80 * 0x8000 + 0 + 0x8001 = 0x408001.
    Bytes big;
    const std::size_t quanta = 0x40C000 / 0x4000;
    for (std::size_t q = 0; q < quanta; ++q) {
        if (q % 16 == 0) test::append(big, {0x0C, 0x05});
        test::append(big, {0x7F, 0xFF, std::uint8_t(q)});
    }
    test::append(big, {0x3F, 0xFF, 0x00, 0x00, 0x00, 0x80});
    auto far = decode(big, 0x410000);
    ASSERT_TRUE(far);
    EXPECT_EQ((*far)[0x40C000], 0x00);  // byte 0x3FFF, the end of quantum 0
    EXPECT_EQ((*far)[0x40C001], 0x01);  // then quantum 1
    EXPECT_EQ((*far)[0x40FFFF], 0x01);
}

TEST(DecompressStream, LznaFamilyModels) {
    // Without a restart on a fresh state the first compressed quantum fails.
    for (std::uint8_t type : {0x05, 0x0B}) {
        DecoderState s;
        Bytes out(16);
        EXPECT_FALSE(run(s, {0x0C, type, 0x80, 0x00, 0x00}, out));
        EXPECT_FALSE(s.lzna.has_value());
        EXPECT_FALSE(s.bitknit.has_value());
    }
    // A restart builds the model at the first compressed quantum and clears the flag; quanta
    // needing no codec before it leave the flag set.
    DecoderState s;
    Bytes out(0x4000);
    ASSERT_TRUE(run(s, {0x8C, 0x05, 0x7F, 0xFF, 0x00}, out));
    EXPECT_TRUE(s.header.restart_decoder);
    EXPECT_FALSE(s.lzna.has_value());
    (void)run(s, {0x8C, 0x05, 0x80, 0x00, 0x00}, out);
    EXPECT_TRUE(s.lzna.has_value());
    EXPECT_FALSE(s.header.restart_decoder);
    EXPECT_FALSE(s.bitknit.has_value());
    (void)run(s, {0x8C, 0x0B, 0x80, 0x00, 0x00}, out);
    EXPECT_TRUE(s.bitknit.has_value());
    EXPECT_TRUE(s.lzna.has_value());
    // The restart flag has no effect on Kraken-family blocks.
    ASSERT_TRUE(run(s, {0x8C, 0x06, 0x07, 0xFF, 0xFF, 0x00}, out));
    EXPECT_TRUE(s.header.restart_decoder);
}

TEST(DecompressStream, IgnoresTrailingInputAndFailsOnEveryPrefix) {
    // A Kraken memset block, then an LZNA block of a memset, a raw quantum and a whole match
    // that repeats the raw quantum.
    Bytes full = {0x0C, 0x06, 0x07, 0xFF, 0xFF, 0x41, 0x0C, 0x05, 0x7F, 0xFF, 0x42, 0xBF, 0xFF};
    test::append(full, iota_bytes(0x4000));
    test::append(full, {0x3F, 0xFF, 0xBF, 0xFF});
    const std::size_t len = 0x40000 + 0xC000;
    auto r = decode(cat({full, {1, 2, 3}}), len);
    ASSERT_TRUE(r);
    EXPECT_EQ((*r)[0x3FFFF], 0x41);
    EXPECT_EQ((*r)[0x40000], 0x42);
    EXPECT_EQ(Bytes(r->begin() + 0x48000, r->end()),
              Bytes(r->begin() + 0x44000, r->begin() + 0x48000));
    // Every strict prefix fails (the middle of the raw quantum is sampled).
    DecoderState s;
    Bytes out(len);
    for (std::size_t n = 0; n < full.size(); n += (n < 32 || n + 32 > full.size()) ? 1 : 61) {
        EXPECT_FALSE(decompress_stream(s, std::span(full).first(n), out)) << n;
    }
}

}  // namespace
}  // namespace quillfen

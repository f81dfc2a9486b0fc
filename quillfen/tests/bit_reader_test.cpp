#include "quillfen/bit_reader.hpp"

#include <gtest/gtest.h>

#include "test_util.hpp"

namespace quillfen {
namespace {

using test::Bytes;

TEST(BitReader, ForwardLimitsReadAsZero) {
    const Bytes in = {0xAB, 0xCD, 0xEF, 0x12};
    BitReader r = BitReader::forward(in, 1, 1);
    EXPECT_FALSE(r.failed);
    EXPECT_EQ(r.bits, 0u);
    EXPECT_EQ(r.position, 4u);  // three loads, all past the limit
    EXPECT_EQ(r.bitpos, 0);

    r = BitReader::forward(in, 0, 2);
    EXPECT_EQ(r.bits, 0xABCD0000u);
    EXPECT_EQ(r.read_bits(8), 0xABu);
    EXPECT_EQ(r.read_bits(12), 0xCD0u);
    EXPECT_FALSE(r.failed);

    // A limit beyond the buffer makes the first load past it fail.
    r = BitReader::forward(in, 2, 6);
    EXPECT_TRUE(r.failed);
    EXPECT_EQ(r.bits, 0xEF120000u);
    EXPECT_TRUE(BitReader::forward(in, 0, 4).refill(in));
}

TEST(BitReader, BackwardStopsAtIndexZero) {
    const Bytes in = {0x11, 0x22, 0x33, 0x44, 0x55};
    BitReader r = BitReader::backward(in, 0, 5);
    EXPECT_FALSE(r.failed);
    EXPECT_EQ(r.bits, 0x55443300u);
    EXPECT_EQ(r.position, 2u);
    r.read_bits(16);
    EXPECT_TRUE(r.refill_backward(in));
    EXPECT_EQ(r.bits, 0x33221100u);
    // Past its limit a backward stream reads zeros.
    r = BitReader::backward(in, 3, 5);
    EXPECT_EQ(r.bits, 0x55440000u);
    EXPECT_FALSE(r.failed);
    // Stepping below index 0 fails, whatever the limit.
    r = BitReader::backward(in, 0, 2);
    EXPECT_TRUE(r.failed);
}

TEST(BitReader, ReadLength) {
    // Exactly 12 zero bits, then the 19-bit value 1 followed by 18 ones.
    const Bytes in = {0x00, 0x0F, 0xFF, 0xFF, 0xE0, 0x00};
    BitReader r = BitReader::forward(in, 0, in.size());
    EXPECT_EQ(r.read_length(in), (1u << 19) - 1 - 64);
    EXPECT_FALSE(r.failed);
    const Bytes thirteen = {0x00, 0x07, 0xFF, 0xFF};
    r = BitReader::forward(thirteen, 0, thirteen.size());
    r.read_length(thirteen);
    EXPECT_TRUE(r.failed);
    // No zeros: seven bits 1xxxxxx give 0 to 63.
    const Bytes small = {0x81, 0x00, 0x00};
    r = BitReader::forward(small, 0, small.size());
    EXPECT_EQ(r.read_length(small), 0u);
}

TEST(BitReader, ReadDistanceAndWide) {
    const Bytes zeros(8, 0);
    BitReader r = BitReader::forward(zeros, 0, zeros.size());
    EXPECT_EQ(r.read_distance(zeros, 0x00), 8u);
    r = BitReader::forward(zeros, 0, zeros.size());
    EXPECT_EQ(r.read_distance(zeros, 0xF0), 8388352u);
    r = BitReader::forward(zeros, 0, zeros.size());
    EXPECT_EQ(r.read_distance(zeros, 0xEF), ((1u << 18) << 4) + 15 - 248);
    const Bytes ones(8, 0xFF);
    r = BitReader::forward(ones, 0, ones.size());
    EXPECT_EQ(r.read_distance(ones, 0xEF), 8388359u);
    // v = 0xFF with all bits set wraps around 2^32.
    r = BitReader::forward(ones, 0, ones.size());
    EXPECT_EQ(r.read_distance(ones, 0xFF), 8322815u);
    EXPECT_FALSE(r.failed);

    r = BitReader::forward(ones, 0, ones.size());
    const std::int32_t before = r.bitpos;
    EXPECT_EQ(r.read_wide(ones, 0), 0u);
    EXPECT_EQ(r.bitpos, before);
    const Bytes pattern = {0x12, 0x34, 0x56, 0xC0, 0x00, 0x00};
    r = BitReader::forward(pattern, 0, pattern.size());
    EXPECT_EQ(r.read_wide(pattern, 26), (0x123456u << 2) | 3);
    const Bytes back = {0xC0, 0x56, 0x34, 0x12};
    r = BitReader::backward(back, 0, back.size());
    EXPECT_EQ(r.read_wide_backward(back, 26), (0x123456u << 2) | 3);
}

TEST(BitReader, ExtraCount) {
    const Bytes in = {0xFF, 0xFF, 0xFF};
    BitReader r = BitReader::forward(in, 0, 3);
    EXPECT_EQ(r.read_extra_count(256), 0u);
    EXPECT_EQ(r.bitpos, 0);
    EXPECT_EQ(r.read_extra_count(1), 1u);
    EXPECT_EQ(r.bitpos, 1);
    r = BitReader::forward(in, 0, 3);
    EXPECT_EQ(r.read_extra_count(128), 255u);
    EXPECT_EQ(r.bitpos, 8);
    // s = 200: m = 57, z = 14; six bits below 14 are taken as they are.
    const Bytes low = {0b00110100, 0, 0};
    r = BitReader::forward(low, 0, 3);
    EXPECT_EQ(r.read_extra_count(200), 13u);
    EXPECT_EQ(r.bitpos, 6);
    const Bytes high = {0b00111000, 0, 0};
    r = BitReader::forward(high, 0, 3);
    EXPECT_EQ(r.read_extra_count(200), 0b0011100u - 14);
    EXPECT_EQ(r.bitpos, 7);
}

TEST(BitReader, CursorRoundTrip) {
    const Bytes in = {0xDE, 0xAD, 0xBE, 0xEF, 0x01, 0x23};
    BitReader r = BitReader::forward(in, 0, in.size());
    r.read_bits(11);
    BitCursor c = r.to_cursor();
    EXPECT_EQ(c.position, 1u);
    EXPECT_EQ(c.bitpos, 3u);
    EXPECT_EQ(c.limit, in.size());
    r.refill(in);  // bitpos now negative: the same bit must still be named
    BitCursor c2 = r.to_cursor();
    EXPECT_EQ(c2.position, 1u);
    EXPECT_EQ(c2.bitpos, 3u);
    BitReader s;
    s.limit = in.size();
    ASSERT_TRUE(s.reset_at(in, c2));
    EXPECT_EQ(s.bitpos, 3);
    EXPECT_EQ(s.read_bits(13), 0xADBEu & 0x1FFF);
}

std::vector<std::uint8_t> rice(const Bytes& in, std::size_t count, BitCursor& c) {
    std::vector<std::uint8_t> v(count, 0xEE);
    EXPECT_TRUE(c.read_rice_values(in, v));
    return v;
}

TEST(BitCursor, RiceValues) {
    Bytes in = {0x00, 0x80, 0x00};
    BitCursor c{0, in.size(), 0};
    EXPECT_EQ(rice(in, 1, c), (std::vector<std::uint8_t>{8}));
    EXPECT_EQ(c.position, 1u);  // just after the 1 bit
    EXPECT_EQ(c.bitpos, 1u);

    in = {0xFF, 0x00};
    c = {0, in.size(), 0};
    EXPECT_EQ(rice(in, 8, c), std::vector<std::uint8_t>(8, 0));
    EXPECT_EQ(c.position, 1u);
    EXPECT_EQ(c.bitpos, 0u);

    in = {0x90, 0x00};
    c = {0, in.size(), 0};
    EXPECT_EQ(rice(in, 1, c), (std::vector<std::uint8_t>{0}));
    EXPECT_EQ(c.position, 0u);
    EXPECT_EQ(c.bitpos, 1u);
    // Continuing inside the byte: 0x90 with one bit used leaves 0010000.
    EXPECT_EQ(rice(in, 1, c), (std::vector<std::uint8_t>{2}));
    EXPECT_EQ(c.bitpos, 4u);

    // Values across bytes and more than eight in one go.
    in = {0x55, 0x55, 0x01, 0x00};
    c = {0, in.size(), 0};
    EXPECT_EQ(rice(in, 9, c), (std::vector<std::uint8_t>{1, 1, 1, 1, 1, 1, 1, 1, 7}));
    EXPECT_EQ(c.position, 3u);
    EXPECT_EQ(c.bitpos, 0u);

    // A pending count above 255 carries into the second value of the byte.
    in = Bytes(32, 0);
    test::append(in, {0xC0, 0x00});
    c = {0, in.size(), 0};
    EXPECT_EQ(rice(in, 2, c), (std::vector<std::uint8_t>{0, 1}));

    // Running into the limit or the end of the buffer fails.
    in = {0x00, 0x00, 0x80};
    c = {0, 2, 0};
    std::vector<std::uint8_t> v(1);
    EXPECT_FALSE(c.read_rice_values(in, v));
    c = {0, 9, 0};
    in = {0x00, 0x00};
    EXPECT_FALSE(c.read_rice_values(in, v));
    c = {0, 9, 0};
    EXPECT_FALSE(c.read_rice_values(in, std::span<std::uint8_t>()));
}

TEST(SymbolRanges, Table) {
    const Bytes bits = {0xFF, 0xFF, 0xFF, 0xFF};
    BitReader r = BitReader::forward(bits, 0, bits.size());
    auto one = read_symbol_ranges(bits, r, 200, {});
    ASSERT_TRUE(one);
    ASSERT_EQ(one->count, 1u);
    EXPECT_EQ(one->ranges[0].first, 0);
    EXPECT_EQ(one->ranges[0].count, 200);
    r = BitReader::forward(bits, 0, bits.size());
    auto all = read_symbol_ranges(bits, r, 256, {});
    ASSERT_TRUE(all);
    EXPECT_EQ(all->ranges[0].count, 256);

    // Odd e: start at read_bits(g + 1) + 2^(g+1) - 1. g = 1 with bits 10 -> 2 + 3 = 5.
    const Bytes start = {0b10000000, 0, 0};
    r = BitReader::forward(start, 0, 3);
    const std::uint8_t g[] = {1};
    auto shifted = read_symbol_ranges(start, r, 4, g);
    ASSERT_TRUE(shifted);
    EXPECT_EQ(shifted->ranges[0].first, 5);
    EXPECT_EQ(shifted->ranges[0].count, 4);

    // A pair (a = 1, b = 0): run 2 + bit, gap 1 + bit. Bits 1 1: run 3, gap 2.
    const Bytes pair = {0b11000000, 0, 0};
    r = BitReader::forward(pair, 0, 3);
    const std::uint8_t ab[] = {1, 0};
    auto two = read_symbol_ranges(pair, r, 10, ab);
    ASSERT_TRUE(two);
    ASSERT_EQ(two->count, 2u);
    EXPECT_EQ(two->ranges[0].first, 0);
    EXPECT_EQ(two->ranges[0].count, 3);
    EXPECT_EQ(two->ranges[1].first, 5);
    EXPECT_EQ(two->ranges[1].count, 7);

    // Errors: a start field of 8, a run field of 9, a gap field of 8, all symbols used up, and
    // a last range passing symbol 255.
    const std::uint8_t bad_start[] = {8};
    const std::uint8_t bad_run[] = {9, 0};
    const std::uint8_t bad_gap[] = {0, 8};
    for (std::span<const std::uint8_t> extra :
         {std::span<const std::uint8_t>(bad_start), std::span<const std::uint8_t>(bad_run),
          std::span<const std::uint8_t>(bad_gap)}) {
        r = BitReader::forward(pair, 0, 3);
        EXPECT_FALSE(read_symbol_ranges(pair, r, 10, extra));
    }
    r = BitReader::forward(pair, 0, 3);
    EXPECT_FALSE(read_symbol_ranges(pair, r, 3, ab));
    // The last range starts at 5: 251 more symbols reach 255 exactly, 252 pass it.
    r = BitReader::forward(pair, 0, 3);
    EXPECT_TRUE(read_symbol_ranges(pair, r, 254, ab));
    r = BitReader::forward(pair, 0, 3);
    EXPECT_FALSE(read_symbol_ranges(pair, r, 255, ab));
}

// Unary values read against a bit-by-bit count, for every count of values from 1 to 24 and
// every starting bit: the bytes mix dense 1 bits (a byte ending up to eight values, with 0 to 8
// slots left in the destination) with long zero runs. Only the destination's own bytes are
// written: the bytes after it keep their guard value.
TEST(BitCursorRiceValues, AgainstBitByBitCount) {
    const Bytes in = {0xFF, 0xB6, 0x00, 0x01, 0xFF, 0x7F, 0xAA, 0x00, 0x00, 0x80, 0xFE, 0xFF,
                      0x41, 0x10, 0xFF, 0x00, 0x03, 0xFF, 0xFF, 0xC8, 0x80, 0x00, 0xFF, 0x00};
    const auto bit = [&](std::size_t p) { return (in[p / 8] >> (7 - p % 8)) & 1; };
    for (unsigned start = 0; start < 8; ++start) {
        for (std::size_t count = 1; count <= 24; ++count) {
            SCOPED_TRACE(testing::Message() << "start " << start << " count " << count);
            std::vector<std::uint8_t> expected;
            std::size_t p = start;
            for (std::size_t i = 0; i < count; ++i) {
                unsigned zeros = 0;
                while (!bit(p)) {
                    ++zeros;
                    ++p;
                }
                ++p;
                expected.push_back(std::uint8_t(zeros));
            }
            std::vector<std::uint8_t> v(count + 8, 0xEE);
            BitCursor c{0, in.size(), start};
            ASSERT_TRUE(c.read_rice_values(in, std::span(v.data(), count)));
            EXPECT_EQ(std::vector<std::uint8_t>(v.begin(), v.begin() + std::ptrdiff_t(count)),
                      expected);
            EXPECT_EQ(std::vector<std::uint8_t>(v.begin() + std::ptrdiff_t(count), v.end()),
                      std::vector<std::uint8_t>(8, 0xEE));
            EXPECT_EQ(8 * c.position + c.bitpos, p);
        }
    }
}

}  // namespace
}  // namespace quillfen

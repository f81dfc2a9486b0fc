/*
 * Pins down how BitStream reads fields and how it fails. Values are checked within a byte and
 * across byte borders. The failure tests check that a field which does not fit is reported at its
 * own start with its full width, and that the position stays there.
 */
#include "rizu_megalo/bits.hpp"

#include <array>
#include <vector>

#include <gtest/gtest.h>

namespace rizu_megalo {
namespace {

TEST(BitStream, ReadsValuesMostSignificantBitFirst) {
    const std::array<std::uint8_t, 4> v106{0x00, 0x00, 0x00, 0x6A};
    const std::array<std::uint8_t, 4> v107{0x00, 0x00, 0x00, 0x6B};
    BitStream a(v106);
    BitStream b(v107);
    EXPECT_EQ(read_bits(a, 32).value(), 106u);
    EXPECT_EQ(read_bits(b, 32).value(), 107u);

    // 0xA0 is 1010 0000, so the two reads take 101 and 000 and leave 2 bits.
    const std::array<std::uint8_t, 1> byte{0xA0};
    BitStream s(byte);
    EXPECT_EQ(read_bits(s, 3).value(), 5u);
    EXPECT_EQ(read_bits(s, 3).value(), 0u);
    EXPECT_EQ(s.position(), 6u);
}

TEST(BitStream, ReadsSixtyFourBitsAcrossNineBytes) {
    const std::array<std::uint8_t, 9> bytes{0x7F, 0x00, 0xFF, 0x12, 0x34, 0x56, 0x78, 0x9A, 0xC0};
    BitStream s(bytes);
    EXPECT_EQ(read_bits(s, 1).value(), 0u);
    // Starting at bit 1, the read touches all nine bytes: the first eight shifted left by one,
    // with the top bit of 0xC0 as the lowest bit, which makes the last digit 5 instead of 4.
    EXPECT_EQ(read_bits(s, 64).value(), 0xFE01FE2468ACF135u);
    EXPECT_EQ(read_bits(s, 7).value(), 0x40u);
    EXPECT_EQ(s.remaining(), 0u);
}

TEST(BitStream, ShortFieldFailsAtItsStartWithTheWholeWidth) {
    const std::vector<std::uint8_t> bytes(13, 0xFF);
    BitStream s(bytes);
    ASSERT_TRUE(read_bits(s, 64));
    ASSERT_TRUE(read_bits(s, 32));
    EXPECT_EQ(read_bits(s, 8).value(), 0xFFu);
    EXPECT_EQ(s.position(), 104u);

    BitStream t(bytes);
    // 97 of 104 bits are used, leaving 7 for an 8-bit read. The error names the full 8 bits, not
    // the 1 that is missing.
    ASSERT_TRUE(skip_fields(t, {64, 33}));
    const auto failed = read_bits(t, 8);
    ASSERT_FALSE(failed);
    EXPECT_EQ(to_string(failed.error()), "bitstream ended at bit 97, 8 more bit(s) wanted");
    EXPECT_EQ(t.position(), 97u);
}

TEST(BitStream, BoolAtTheEndFails) {
    const std::vector<std::uint8_t> bytes(13, 0x00);
    BitStream s(bytes);
    ASSERT_TRUE(skip_fields(s, {64, 40}));
    const auto failed = read_bool(s);
    ASSERT_FALSE(failed);
    EXPECT_EQ(to_string(failed.error()), "bitstream ended at bit 104, 1 more bit(s) wanted");
}

TEST(BitStream, EmptyStreamFailsItsFirstRead) {
    BitStream s(std::span<const std::uint8_t>{});
    const auto failed = read_bits(s, 32);
    ASSERT_FALSE(failed);
    EXPECT_EQ(to_string(failed.error()), "bitstream ended at bit 0, 32 more bit(s) wanted");
}

TEST(BitStream, SkipFieldsStopsAtTheFirstFieldThatDoesNotFit) {
    // One byte is taken first; 6 bytes then leave 40 bits and 5 bytes leave 32.
    struct Case {
        std::size_t bytes;
        std::uint64_t fail_at;
    };
    // With 40 bits left, fields 4, 1 and 32 fit and the next 32 fails at 8 + 37 = 45. With 32
    // left, only 4 and 1 fit, so the failure is at 13.
    for (const Case c : {Case{6, 8 + 37}, Case{5, 8 + 5}}) {
        const std::vector<std::uint8_t> bytes(c.bytes, 0x55);
        BitStream s(bytes);
        ASSERT_TRUE(read_bits(s, 8));
        const auto failed = skip_fields(s, {4, 1, 32, 32, 32, 5});
        ASSERT_FALSE(failed);
        EXPECT_EQ(failed.error(), eof_error(c.fail_at, 32));
        EXPECT_EQ(s.position(), c.fail_at);
    }
    const std::array<std::uint8_t, 1> byte{0xFF};
    BitStream s(byte);
    // Fields of width 0 succeed and take no bits.
    ASSERT_TRUE(skip_fields(s, {0, 3, 0, 5}));
    EXPECT_EQ(s.position(), 8u);
}

TEST(BitStream, ZeroCountRefusesAnyOtherValue) {
    // One byte covers three cases: 000 passes, 001 is refused although its bits are consumed, and
    // the last 2 bits are too few for a third count.
    const std::array<std::uint8_t, 1> byte{0b000'001'00};
    BitStream s(byte);
    EXPECT_TRUE(read_zero_count(s, 3, "player timers"));
    const auto refused = read_zero_count(s, 3, "player timers");
    ASSERT_FALSE(refused);
    EXPECT_EQ(to_string(refused.error()), "not modelled: player timers");
    EXPECT_EQ(s.position(), 6u);
    const auto short_read = read_zero_count(s, 3, "player timers");
    ASSERT_FALSE(short_read);
    EXPECT_EQ(short_read.error(), eof_error(6, 3));
}

}  // namespace
}  // namespace rizu_megalo

/*
 * Checks fixed-width loads and appends in both byte orders, a bounds-checked cursor over a byte
 * buffer, and views that treat text as bytes and back. Bytes go in through the put functions,
 * which append to a vector, and come out through a Reader that moves a position forward as reads
 * succeed. The helper counted builds length-prefixed strings from the same put functions, so the
 * byte layout is checked first and the string tests then rest on it. A failed read returns a
 * ShortRead holding the offset, the bytes wanted and the bytes left.
 */
#include "talvorn/encoding/bytes.hpp"

#include <gtest/gtest.h>

namespace talvorn::bytes {
namespace {

TEST(Loads, LittleAndBigEndian) {
    const std::uint8_t b[] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x88};
    EXPECT_EQ(load_u16_le(b), 0x0201);
    EXPECT_EQ(load_u16_be(b), 0x0102);
    EXPECT_EQ(load_u32_le(b), 0x04030201u);
    EXPECT_EQ(load_u64_le(b), 0x8807060504030201u);
    // The width is a run-time count here: five bytes give 0x0504030201, and a width of zero reads
    // nothing and yields 0.
    EXPECT_EQ(load_le(b, 5), 0x0504030201u);
    EXPECT_EQ(load_be(b, 5), 0x0102030405u);
    EXPECT_EQ(load_le(b, 0), 0u);
    // At any alignment, and with the top bit set (no sign extension).
    EXPECT_EQ(load_u32_be(b + 4), 0x05060788u);
    // An odd address must give the same value as the byte-by-byte form, here 0x02030405.
    EXPECT_EQ(load_u32_be(b + 1), load_be(b + 1, 4));
    EXPECT_EQ(load_u16_be(b + 6), 0x0788);
    EXPECT_EQ(load_u32_le(b + 3), 0x07060504u);
}

// Every read that does not fit fails with where it would have begun, what it wanted and what was
// left, and does not move; the same reads succeed with one more byte.
TEST(Reader, EndOfInputCarriesOffsetWantedAndLeft) {
    const std::vector<std::uint8_t> data(16, 0xAB);
    struct Case {
        const char* name;
        std::size_t width;
        std::function<bool(Reader&)> read;  // true when the read succeeded
    };
    const Case cases[] = {
        {"u8", 1, [](Reader& r) { return r.u8().has_value(); }},
        {"u16", 2, [](Reader& r) { return r.u16().has_value(); }},
        {"u16_be", 2, [](Reader& r) { return r.u16_be().has_value(); }},
        {"u32", 4, [](Reader& r) { return r.u32().has_value(); }},
        {"i32", 4, [](Reader& r) { return r.i32().has_value(); }},
        {"u64", 8, [](Reader& r) { return r.u64().has_value(); }},
        {"i64", 8, [](Reader& r) { return r.i64().has_value(); }},
        {"take 5", 5, [](Reader& r) { return r.take(5).has_value(); }},
        {"skip 3", 3, [](Reader& r) { return r.skip(3).has_value(); }},
    };
    for (const Case& c : cases) {
        // The bytes left run from 6 down to 0. A take of 5 fits at start 11 and ends at 16, but at
        // start 12 it finds 4 bytes and must leave the position at 12.
        for (std::size_t start = 10; start <= 16; ++start) {
            Reader r(data, start);
            const std::size_t left = 16 - start;
            const bool ok = c.read(r);
            EXPECT_EQ(ok, c.width <= left) << c.name << " at " << start;
            EXPECT_EQ(r.pos(), ok ? start + c.width : start) << c.name << " at " << start;
        }
    }
    Reader r(data, 13);
    EXPECT_EQ(r.u32().error(), (ShortRead{13, 4, 3}));
    // The failed u32 left the position at 13, so the same reader reports 13 again. The wanted
    // count must come back as the full 64-bit value, not cut to a narrower type.
    EXPECT_EQ(r.take(std::uint64_t{1} << 63).error(), (ShortRead{13, std::uint64_t{1} << 63, 3}));
    // A position past the end leaves nothing, and nothing fits there.
    Reader past(data, 40);
    // The data holds 16 bytes, so an unsigned 16 - 40 would wrap to a huge count; the result must
    // be 0.
    EXPECT_EQ(past.remaining(), 0u);
    EXPECT_EQ(past.u8().error(), (ShortRead{40, 1, 0}));
    EXPECT_TRUE(past.take(0));
}

TEST(Reader, ValuesInOrder) {
    // The widths 1, 2, 2, 4 and 8 add up to these 17 bytes, so the last read ends exactly at the
    // end.
    const std::vector<std::uint8_t> data = {0x7F, 0x34, 0x12, 0x12, 0x34, 0xFE, 0xFF, 0xFF, 0xFF,
                                            1,    2,    3,    4,    5,    6,    7,    8};
    Reader r(data);
    EXPECT_EQ(*r.u8(), 0x7F);
    EXPECT_EQ(*r.u16(), 0x1234);
    EXPECT_EQ(*r.u16_be(), 0x1234);
    EXPECT_EQ(*r.i32(), -2);
    EXPECT_EQ(*r.u64(), 0x0807060504030201u);
    EXPECT_EQ(r.remaining(), 0u);
}

// The length is passed apart from the characters so that a case can claim more than it holds. A
// positive length counts bytes and a negative one counts UTF-16 units of two bytes, low byte
// first.
std::vector<std::uint8_t> counted(std::int32_t length, std::vector<std::uint8_t> chars) {
    std::vector<std::uint8_t> out;
    put_i32(out, length);
    put_bytes(out, chars);
    return out;
}

TEST(Reader, CountedStrings) {
    struct Case {
        std::vector<std::uint8_t> bytes;
        std::string text;
    };
    // Text that cannot be decoded becomes U+FFFD instead of an error. In the last row, length -2
    // gives the units D83D and 0; the zero closes the string and leaves a high surrogate without
    // its partner.
    const Case good[] = {
        {counted(0, {}), ""},
        {counted(4, {'a', 'b', 'c', 0}), "abc"},
        {counted(3, {'a', 'b', 'c'}), "abc"},  // no closing zero: kept as it is
        {counted(3, {'a', 0, 0}), "a"},        // every closing zero dropped
        {counted(2, {0xFF, 0}), "\xEF\xBF\xBD"},
        {counted(-3, {'h', 0, 0xE9, 0, 0, 0}), "h\xC3\xA9"},
        {counted(-3, {0x3D, 0xD8, 0x00, 0xDE, 0, 0}), "\xF0\x9F\x98\x80"},
        {counted(-2, {0x3D, 0xD8, 0, 0}), "\xEF\xBF\xBD"},
    };
    for (const Case& c : good) {
        Reader r(c.bytes);
        EXPECT_EQ(r.counted_string().value(), c.text);
        // Closing zeros are left out of the text but still consumed, so the next field would start
        // in the right place.
        EXPECT_EQ(r.remaining(), 0u);
    }

    struct Bad {
        std::vector<std::uint8_t> bytes;
        ShortRead failure;
    };
    // The first row breaks off inside the length itself, so it fails at offset 2. The others have
    // read the length and fail at 6, where the characters begin. INT32_MIN means 2^31 units, or
    // 2^32 bytes, which needs 64-bit arithmetic because its negation does not fit in 32 bits.
    const Bad bad[] = {
        {{1, 0, 0}, {2, 4, 3}},
        {counted(5, {'a', 'b'}), {6, 5, 2}},
        {counted(-2, {'a', 0, 'b'}), {6, 4, 3}},
        {counted(INT32_MIN, {}), {6, std::uint64_t{1} << 32, 0}},
    };
    for (const Bad& c : bad) {
        std::vector<std::uint8_t> data = {0xEE, 0xEE};  // the string starts at offset 2
        put_bytes(data, c.bytes);
        Reader r(data, 2);
        EXPECT_EQ(r.counted_string().error(), c.failure);
        // Even when the length was read, a failure puts the position back to the start of the
        // string.
        EXPECT_EQ(r.pos(), 2u);
    }
}

TEST(Views, TextAndBytesShareTheirMemory) {
    // The explicit size keeps the zero byte and what follows it; a plain literal would end at "a".
    const std::string text("a\0\xFF", 3);
    const auto bytes = as_bytes(text);
    ASSERT_EQ(bytes.size(), 3u);
    EXPECT_EQ(static_cast<const void*>(bytes.data()), static_cast<const void*>(text.data()));
    EXPECT_EQ(bytes[2], 0xFF);
    EXPECT_EQ(as_text(bytes), text);
    EXPECT_TRUE(as_text({}).empty());

    // The buffer has its full size before the view is taken, since growing it later could move the
    // memory under the view.
    std::string buffer(2, '\0');
    auto writable = as_writable_bytes(buffer);
    writable[0] = 0x41;
    writable[1] = 0xE9;
    EXPECT_EQ(buffer, "A\xE9");
}

// What the writers put down, the reader gives back; each row also pins the bytes.
TEST(Writers, CountedStringsReadBackAsWritten) {
    struct Case {
        const char* text;
        std::vector<std::uint8_t> counted;  // put_counted_string
        std::vector<std::uint8_t> utf8;     // put_counted_utf8
    };
    // Plain ASCII is written with a positive length that includes the closing zero. Other text
    // switches put_counted_string to UTF-16 with a negative length, while put_counted_utf8 stays
    // with bytes: "h\xC3\xA9" is -3 units in one and 4 bytes in the other. Empty text is a bare 0
    // in the first form and a lone zero byte in the second.
    const Case cases[] = {
        {"", counted(0, {}), counted(1, {0})},
        {"ab", counted(3, {'a', 'b', 0}), counted(3, {'a', 'b', 0})},
        {"h\xC3\xA9", counted(-3, {'h', 0, 0xE9, 0, 0, 0}), counted(4, {'h', 0xC3, 0xA9, 0})},
        {"\xF0\x9F\x98\x80", counted(-3, {0x3D, 0xD8, 0x00, 0xDE, 0, 0}),
         counted(5, {0xF0, 0x9F, 0x98, 0x80, 0})},
    };
    for (const Case& c : cases) {
        // The byte already present shows that the writer appends and does not overwrite.
        std::vector<std::uint8_t> out = {0xEE};
        put_counted_string(out, c.text);
        EXPECT_EQ(std::vector<std::uint8_t>(out.begin() + 1, out.end()), c.counted) << c.text;
        std::vector<std::uint8_t> utf8;
        put_counted_utf8(utf8, c.text);
        EXPECT_EQ(utf8, c.utf8) << c.text;
        for (const auto* written : {&c.counted, &c.utf8}) {
            Reader r(*written);
            EXPECT_EQ(r.counted_string().value(), c.text);
            EXPECT_EQ(r.remaining(), 0u);
        }
    }
}

TEST(Writers, AppendAndPatch) {
    // The values are picked so that the output counts upwards whichever byte order a call uses;
    // the four FF bytes of -1 sit in between at offsets 9 to 12.
    std::vector<std::uint8_t> out;
    put_u8(out, 0x01);
    put_u16(out, 0x0302);
    put_u16_be(out, 0x0405);
    put_u32(out, 0x09080706);
    put_i32(out, -1);
    put_u64(out, 0x11100F0E0D0C0B0A);
    put_le(out, 0x141312, 3);
    put_be(out, 0x151617, 3);
    const std::uint8_t tail[] = {0x18};
    put_bytes(out, tail);
    put_bytes(out, {});
    const std::vector<std::uint8_t> want = {
        0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0xFF, 0xFF, 0xFF, 0xFF, 0x0A,
        0x0B, 0x0C, 0x0D, 0x0E, 0x0F, 0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18};
    EXPECT_EQ(out, want);

    patch_u32(out, 1, 0xDDCCBBAA);
    patch_le(out, 25, 0x0201, 2);
    EXPECT_EQ(load_u32_le(out.data() + 1), 0xDDCCBBAAu);
    EXPECT_EQ(out[25], 0x01);
    EXPECT_EQ(out[26], 0x02);
    // Three bytes go to offsets 9 to 11, so the neighbours at 8 and 12 must keep their values and
    // the size must not change.
    patch_be(out, 9, 0x0A0B0C, 3);
    EXPECT_EQ(load_be(out.data() + 9, 3), 0x0A0B0Cu);
    EXPECT_EQ(out[8], 0x09);
    EXPECT_EQ(out[12], 0xFF);
    EXPECT_EQ(out.size(), want.size());
}

}  // namespace
}  // namespace talvorn::bytes

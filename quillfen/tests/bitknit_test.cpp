#include "quillfen/bitknit.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace quillfen {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Initial states from 0x12345678 and 0xBEEF: a = 0x012345, b = 0x0167BEEF. Both stay above 0xFFFF
// while forced symbols leave them unchanged.
const Bytes kStates = {0x78, 0x56, 0x34, 0x12, 0xEF, 0xBE};
constexpr std::uint32_t kA = 0x012345;
constexpr std::uint32_t kB = 0x0167BEEF;

Bytes concat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

void append_le16(Bytes& out, std::uint32_t value) {
    out.push_back(static_cast<std::uint8_t>(value));
    out.push_back(static_cast<std::uint8_t>(value >> 8));
}

// An output of `size` bytes whose first `start` bytes, the ones written before the quantum,
// hold a recognisable pattern.
Bytes prefilled(std::size_t size, std::size_t start) {
    Bytes out(size, 0);
    for (std::size_t i = 0; i < start; ++i) {
        out[i] = static_cast<std::uint8_t>(i * 37 + 11);
    }
    return out;
}

// Appends `length` bytes copied forward one by one from `distance` bytes back.
void append_match(Bytes& out, std::size_t distance, std::size_t length) {
    for (std::size_t i = 0; i < length; ++i) {
        const std::uint8_t byte = out[out.size() - distance];
        out.push_back(byte);
    }
}

// A forced model: the wanted symbol spans the whole scale, so decoding it leaves the coder state
// as it was and only swaps the two states (until the model's period ends).
template <std::size_t N, unsigned Shift, std::uint16_t Bonus, std::size_t Spread>
void force(BitKnitFrequencyModel<N, Shift, Bonus, Spread>& m, std::size_t symbol) {
    for (std::size_t i = 0; i <= N; ++i) {
        m.cdf[i] = i <= symbol ? 0 : 0x8000;
    }
    m.lookup.fill(static_cast<std::uint16_t>(symbol));
}

void force_literal(BitKnitModel& m, std::size_t symbol) {
    for (auto& literal : m.literal)
        force(literal, symbol);
}

void force_distance_lsb(BitKnitModel& m, std::size_t symbol) {
    for (auto& lsb : m.distance_lsb)
        force(lsb, symbol);
}

std::uint32_t order_of(const std::array<std::uint32_t, 8>& slots) {
    std::uint32_t order = 0;
    for (std::size_t k = 0; k < 8; ++k) {
        order |= slots[k] << (3 * k);
    }
    return order;
}

TEST(BitKnitModel, StartsFromTheInitialTables) {
    const BitKnitModel m;
    EXPECT_EQ(m.recent, (std::array<std::uint32_t, 8>{1, 1, 1, 1, 1, 1, 1, 1}));
    EXPECT_EQ(m.order, 0xFAC688u);
    EXPECT_EQ(m.order, order_of({0, 1, 2, 3, 4, 5, 6, 7}));
    EXPECT_EQ(m.last_distance, 1u);

    // Literals and lengths: i * 32732 / 264 below 264, then 32468 + i.
    const BitKnitLiteralModel& lit = m.literal[3];
    const std::vector<std::pair<std::size_t, std::uint16_t>> lit_cdf = {
        {0, 0}, {1, 123}, {2, 247}, {263, 32608}, {264, 32732}, {265, 32733}, {300, 32768}};
    for (const auto& [i, value] : lit_cdf)
        EXPECT_EQ(lit.cdf[i], value) << i;
    // Bucket k of 64: the first symbol i with cdf[i + 1] > 64k.
    const std::vector<std::pair<std::size_t, std::uint16_t>> lit_lookup = {
        {0, 0}, {1, 0}, {2, 1}, {3, 1}, {100, 51}, {401, 207}, {510, 263}, {511, 263}};
    for (const auto& [k, symbol] : lit_lookup)
        EXPECT_EQ(lit.lookup[k], symbol) << k;
    EXPECT_EQ(lit.lookup.size(), 512u);
    EXPECT_EQ(lit.counter, 1024);
    for (std::uint16_t f : lit.freq)
        EXPECT_EQ(f, 1);

    // Distance low bits: i * 32768 / 40; buckets of 512.
    const BitKnitDistanceLsbModel& lsb = m.distance_lsb[0];
    EXPECT_EQ(lsb.cdf[1], 819);
    EXPECT_EQ(lsb.cdf[2], 1638);
    EXPECT_EQ(lsb.cdf[39], 31948);
    EXPECT_EQ(lsb.cdf[40], 32768);
    EXPECT_EQ(lsb.lookup.size(), 64u);
    EXPECT_EQ(lsb.lookup[1], 0);
    EXPECT_EQ(lsb.lookup[2], 1);
    EXPECT_EQ(lsb.lookup[8], 5);  // cdf[5] = 4096 = 8 * 512 does not reach into bucket 8
    EXPECT_EQ(lsb.lookup[16], 10);
    EXPECT_EQ(lsb.lookup[62], 38);
    EXPECT_EQ(lsb.lookup[63], 39);

    // Distance buckets: i * 32768 / 21.
    const BitKnitDistanceBitsModel& bits = m.distance_bits;
    EXPECT_EQ(bits.cdf[1], 1560);
    EXPECT_EQ(bits.cdf[2], 3120);
    EXPECT_EQ(bits.cdf[20], 31207);
    EXPECT_EQ(bits.cdf[21], 32768);
    EXPECT_EQ(bits.lookup[3], 0);
    EXPECT_EQ(bits.lookup[4], 1);
    EXPECT_EQ(bits.lookup[63], 20);
}

// A quantum of 4 bytes that does not start the output holds no symbols: its bytes are the low
// halves of the two initial states.
TEST(BitKnitQuantum, FourByteQuantumIsTheInitialStates) {
    struct Case {
        std::string name;
        Bytes input;
        Bytes tail;
    };
    const std::vector<Case> cases = {
        // x = 0x01234567, n = 8: a = x >> 8; b = ((x << 16 | 0xBEEF) & 0xFFFFFF) | 0x1000000.
        {"plain", kStates, {0x45, 0x23, 0xEF, 0xBE}},
        // Below 0x100000 x takes 16 more bits: x = 0xABCD1234, n = 3, a = 0x1579A246,
        // b = (0x12345678 & 0x7FFFF) | 0x80000.
        {"x refilled", {0xD3, 0xBC, 0x0A, 0x00, 0x34, 0x12, 0x78, 0x56}, {0x46, 0xA2, 0x78, 0x56}},
        // x = 0x10000, n = 15: a = 2 takes 16 more bits; x << 16 is 0 in 32 bits, so
        // b = 0x4321 | 0x80000000.
        {"a refilled", {0x0F, 0x00, 0x10, 0x00, 0xCD, 0xAB, 0x21, 0x43}, {0xCD, 0xAB, 0x21, 0x43}},
        // x = 0x01234567, n = 12: a = 0x1234 takes 16 more bits.
        {"a of 0x1234 refilled",
         {0x7C, 0x56, 0x34, 0x12, 0xAA, 0xBB, 0xCC, 0xDD},
         {0xAA, 0xBB, 0xCC, 0xDD}},
        // The smallest accepted value: x = 0x1000 << 16 | 0x2211, n = 0.
        {"0x10000", {0x00, 0x00, 0x01, 0x00, 0x11, 0x22, 0x33, 0x44}, {0x11, 0x22, 0x33, 0x44}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BitKnitModel model;
        Bytes out = prefilled(8, 4);
        const auto r = decode_bitknit_quantum(model, c.input, out, 4);
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(*r, c.input.size());
        EXPECT_EQ(out, concat(prefilled(4, 4), c.tail));
    }
}

// A first 32-bit value of 0xFFFF or less ends the quantum at once with nothing consumed, which
// the stream driver's size test then refuses.
TEST(BitKnitQuantum, SmallFirstValueConsumesNothing) {
    for (const Bytes& input : {Bytes{0xFF, 0xFF, 0x00, 0x00, 0x11, 0x22}, Bytes{0, 0, 0, 0}}) {
        BitKnitModel model;
        Bytes out(16, 0xEE);
        const auto r = decode_bitknit_quantum(model, input, out, 0);
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(*r, 0u);
        EXPECT_EQ(out, Bytes(16, 0xEE));
        EXPECT_EQ(model.literal[0].counter, 1024);
    }
}

// The first quantum of a call starts with the low byte of a, and a >> 8 is renormalised.
TEST(BitKnitQuantum, FirstQuantumStartsWithTheLowByteOfA) {
    const std::vector<Bytes> inputs = {
        // a = 0x012345: a >> 8 = 0x0123 is refilled with 0x2211.
        concat(kStates, {0x11, 0x22}),
        // x = 0x00FFFF45, n = 0: a >> 8 = 0xFFFF is refilled too; b = 0x1BEEF.
        {0x50, 0xF4, 0xFF, 0x0F, 0xEF, 0xBE, 0x11, 0x22},
    };
    for (const Bytes& input : inputs) {
        BitKnitModel model;
        Bytes out(5, 0);
        const auto r = decode_bitknit_quantum(model, input, out, 0);
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(*r, 8u);
        EXPECT_EQ(out, (Bytes{0x45, 0xEF, 0xBE, 0x11, 0x22}));
    }
}

// One literal from the initial model: slot 0x2BC = 700 lies in [619, 743), symbol 5, which is
// added to the byte 0xFE at last_distance 1 back.
TEST(BitKnitQuantum, LiteralAddsToTheByteAtTheLastDistance) {
    // a = 0x0ABC82BC, b = 0x11357.
    const Bytes input = {0xC0, 0x2B, 0xC8, 0xAB, 0x57, 0x13};
    BitKnitModel model;
    Bytes out = prefilled(13, 8);
    out[7] = 0xFE;
    const auto r = decode_bitknit_quantum(model, input, out, 8);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(*r, 6u);
    Bytes expected = prefilled(8, 8);
    expected[7] = 0xFE;
    expected.push_back(0x03);
    append_le16(expected, 0x11357);
    append_le16(expected, 0xA66ED);  // (a >> 15) * (743 - 619) + 700 - 619
    EXPECT_EQ(out, expected);
    EXPECT_EQ(model.literal[0].freq[5], 32);
    EXPECT_EQ(model.literal[0].freq[4], 1);
    EXPECT_EQ(model.literal[0].counter, 1023);
    EXPECT_EQ(model.literal[1].counter, 1024);
}

// Match lengths: symbols 256 to 287 are lengths 2 to 33; 288 to 299 read n = sym - 287 raw bits
// for 2^n + bits + 32. The match copies the previous byte (slot 0 holds distance 1).
TEST(BitKnitQuantum, MatchLengths) {
    struct Case {
        std::size_t symbol;
        Bytes extra_input;
        std::size_t length;
        std::uint32_t tail_a;
        std::uint32_t tail_b;
    };
    const std::vector<Case> cases = {
        {256, {}, 2, kA, kB},
        {287, {}, 33, kA, kB},
        // 1 raw bit from b: kB & 1 = 1.
        {288, {}, 2 + 1 + 32, kB >> 1, kA},
        // 12 raw bits from b: kB & 0xFFF = 0xEEF; kB >> 12 = 0x167B is refilled.
        {299, {0x99, 0x88}, 4096 + 0xEEF + 32, 0x167B8899, kA},
    };
    const std::size_t start = 16;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.symbol);
        BitKnitModel model;
        force_literal(model, c.symbol);
        force_distance_lsb(model, 0);
        const Bytes input = concat(kStates, c.extra_input);
        Bytes out = prefilled(start + c.length + 4, start);
        const auto r = decode_bitknit_quantum(model, input, out, start);
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(*r, input.size());
        Bytes expected = prefilled(start, start);
        append_match(expected, 1, c.length);
        append_le16(expected, c.tail_a);
        append_le16(expected, c.tail_b);
        EXPECT_EQ(out, expected);
    }
}

// Recent distances, new distances and the literal reference carried over three calls.
TEST(BitKnitQuantum, DistancesCarryAcrossCalls) {
    BitKnitModel model;
    model.recent = {10, 11, 12, 13, 14, 15, 16, 17};

    // A recent match at position 3 of the initial order uses slot 3 and moves it to the front.
    force_literal(model, 256);
    force_distance_lsb(model, 3);
    Bytes out = prefilled(26, 20);
    auto r = decode_bitknit_quantum(model, kStates, out, 20);
    ASSERT_TRUE(r.has_value());
    Bytes expected = prefilled(20, 20);
    append_match(expected, 13, 2);
    append_le16(expected, kA);
    append_le16(expected, kB);
    EXPECT_EQ(out, expected);
    EXPECT_EQ(model.order, order_of({3, 0, 1, 2, 4, 5, 6, 7}));
    EXPECT_EQ(model.last_distance, 13u);

    // A new distance from bucket 2 with 2 raw bits from b (kB & 3 = 3):
    // (32 << 2) + 32 * 3 + 10 - 39 = 195. The slot at position 6 takes it, the slot at
    // position 7 the old value of slot 6; the order stays.
    force_distance_lsb(model, 10);
    force(model.distance_bits, 2);
    out = prefilled(206, 200);
    r = decode_bitknit_quantum(model, kStates, out, 200);
    ASSERT_TRUE(r.has_value());
    expected = prefilled(200, 200);
    append_match(expected, 195, 2);
    append_le16(expected, kA);
    append_le16(expected, kB >> 2);
    EXPECT_EQ(out, expected);
    EXPECT_EQ(model.recent, (std::array<std::uint32_t, 8>{10, 11, 12, 13, 14, 15, 195, 16}));
    EXPECT_EQ(model.order, order_of({3, 0, 1, 2, 4, 5, 6, 7}));
    EXPECT_EQ(model.last_distance, 195u);

    // A literal of the next call adds to the byte 195 back.
    force_literal(model, 5);
    out = prefilled(305, 300);
    r = decode_bitknit_quantum(model, kStates, out, 300);
    ASSERT_TRUE(r.has_value());
    expected = prefilled(300, 300);
    expected.push_back(static_cast<std::uint8_t>(expected[300 - 195] + 5));
    append_le16(expected, kB);
    append_le16(expected, kA);
    EXPECT_EQ(out, expected);
}

// Buckets 16 and above take their low 16 bits directly from the input, after the coder's raw
// bits and their refill.
TEST(BitKnitQuantum, HighDistanceBucketsReadInputDirectly) {
    struct Case {
        std::string name;
        Bytes input;
        std::size_t bucket;
        std::uint32_t distance;
        std::uint32_t tail_a;
        std::uint32_t tail_b;
    };
    const std::vector<Case> cases = {
        // No raw bits (a rotation only), then 0x0001: (32 << 16) + 32 * 1 + 39 - 39.
        {"bucket 16", concat(kStates, {0x01, 0x00}), 16, (32u << 16) + 32, kA, kB},
        // a = 0x10002211, b = 0x14433. One raw bit from b (1) leaves 0xA219, refilled with
        // 0x5566; then 0x0001 from the input: (32 << 17) + 32 * (1 << 16 | 1) + 39 - 39.
        {"bucket 17",
         {0x00, 0x00, 0x01, 0x00, 0x11, 0x22, 0x33, 0x44, 0x66, 0x55, 0x01, 0x00},
         17,
         (32u << 17) + 32 * (1u << 16 | 1),
         0x10002211,
         0xA2195566},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto prepare = [&c](BitKnitModel& m) {
            force_literal(m, 256);
            force_distance_lsb(m, 39);
            force(m.distance_bits, c.bucket);
        };
        const std::size_t start = c.distance + 16;
        BitKnitModel model;
        prepare(model);
        Bytes out(start + 2 + 4, 0);
        for (std::size_t i = 0; i < start; ++i)
            out[i] = static_cast<std::uint8_t>(i * 7);
        const auto r = decode_bitknit_quantum(model, c.input, out, start);
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(*r, c.input.size());
        EXPECT_EQ(out[start], out[start - c.distance]);
        EXPECT_EQ(out[start + 1], out[start + 1 - c.distance]);
        Bytes tail(out.end() - 4, out.end());
        Bytes expected_tail;
        append_le16(expected_tail, c.tail_a);
        append_le16(expected_tail, c.tail_b);
        EXPECT_EQ(tail, expected_tail);

        // One byte closer to the output start the distance reaches before it.
        BitKnitModel near_start;
        prepare(near_start);
        Bytes short_out(c.distance - 1 + 2 + 4, 0);
        EXPECT_FALSE(
            decode_bitknit_quantum(near_start, c.input, short_out, c.distance - 1).has_value());
    }
}

// Copies behave as a forward byte-by-byte copy: a distance below the length repeats a pattern.
TEST(BitKnitQuantum, MatchCopyRepeatsShortDistances) {
    const std::vector<std::pair<std::uint32_t, std::size_t>> cases = {
        {1, 33}, {2, 33}, {3, 33},  {4, 33},  {5, 31},  {7, 33},
        {8, 33}, {9, 33}, {16, 33}, {33, 33}, {40, 10}, {64, 2}};
    const std::size_t start = 64;
    for (const auto& [distance, length] : cases) {
        SCOPED_TRACE(testing::Message() << distance << " " << length);
        BitKnitModel model;
        force_literal(model, 254 + length);
        force_distance_lsb(model, 0);
        model.recent[0] = distance;
        Bytes out = prefilled(start + length + 4, start);
        ASSERT_TRUE(decode_bitknit_quantum(model, kStates, out, start).has_value());
        Bytes expected = prefilled(start, start);
        append_match(expected, distance, length);
        EXPECT_EQ(Bytes(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(start + length)),
                  expected);
    }
}

// The 1024th symbol of a model ends its period: the symbol gets the bonus, the boundaries move
// halfway towards the running counts, the counts restart at 1 and the lookup is rebuilt. Each
// model here has seen 1023 symbols 0 before.
TEST(BitKnitQuantum, PeriodEndRebuildsTheModel) {
    BitKnitModel model;
    const auto near_end = [](auto& m) {
        m.freq[0] = 1 + 31 * 1023;
        m.counter = 1;
    };
    near_end(model.literal[0]);
    near_end(model.distance_lsb[0]);
    near_end(model.distance_bits);
    // a = 0x26FC28, b = 0x2C19EE. Slots: 31784 in [31740, 31864) for literal symbol 256; 6638 in
    // [6553, 7372) for low bits 8; then 1319 below 1560 for bucket 0: distance 1.
    const Bytes input = {0xC5, 0x50, 0xF8, 0x4D, 0xEE, 0x19, 0x27, 0x05};
    Bytes out = prefilled(22, 16);
    const auto r = decode_bitknit_quantum(model, input, out, 16);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(*r, 8u);
    Bytes expected = prefilled(16, 16);
    append_match(expected, 1, 2);
    expected.insert(expected.end(), {0xA7, 0xAB, 0xDD, 0x19});
    EXPECT_EQ(out, expected);

    const BitKnitLiteralModel& lit = model.literal[0];
    const std::vector<std::pair<std::size_t, std::uint16_t>> lit_cdf = {
        {1, 15918},   {2, 15981},   {255, 31792}, {256, 31854},
        {257, 32295}, {258, 32357}, {299, 32767}, {300, 32768}};
    for (const auto& [i, value] : lit_cdf)
        EXPECT_EQ(lit.cdf[i], value) << i;
    const std::vector<std::pair<std::size_t, std::uint16_t>> lit_lookup = {
        {0, 0}, {200, 0}, {300, 53}, {400, 155}, {500, 256}, {511, 263}};
    for (const auto& [k, symbol] : lit_lookup)
        EXPECT_EQ(lit.lookup[k], symbol) << k;

    const std::array<std::uint16_t, 41> lsb_cdf = {
        0,     16266, 16676, 17086, 17496, 17907, 18317, 18727, 19137, 20055, 20465,
        20875, 21285, 21695, 22105, 22516, 22926, 23336, 23746, 24156, 24566, 24976,
        25386, 25796, 26206, 26617, 27027, 27437, 27847, 28257, 28667, 29077, 29487,
        29897, 30307, 30718, 31128, 31538, 31948, 32358, 32768};
    EXPECT_EQ(model.distance_lsb[0].cdf, lsb_cdf);
    const std::array<std::uint16_t, 64> lsb_lookup = {
        0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,
        0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  1,  2,  3,  5,  6,  7,  8,  8,  10, 11, 12, 13,
        15, 16, 17, 18, 20, 21, 22, 23, 25, 26, 27, 28, 30, 31, 32, 33, 35, 36, 37, 38};
    EXPECT_EQ(model.distance_lsb[0].lookup, lsb_lookup);

    const std::array<std::uint16_t, 22> bits_cdf = {
        0,     17154, 17935, 18716, 19496, 20277, 21058, 21838, 22619, 23400, 24180,
        24961, 25742, 26522, 27303, 28084, 28865, 29645, 30426, 31207, 31987, 32768};
    EXPECT_EQ(model.distance_bits.cdf, bits_cdf);
    const std::array<std::uint16_t, 64> bits_lookup = {
        0, 0, 0, 0, 0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0, 0, 0,
        0, 0, 0, 0, 0,  0,  0,  0,  0,  0,  0,  0,  1,  1,  2,  3,  3,  4,  5,  5, 6, 7,
        7, 8, 9, 9, 10, 11, 11, 12, 13, 13, 14, 15, 15, 16, 17, 17, 18, 19, 19, 20};
    EXPECT_EQ(model.distance_bits.lookup, bits_lookup);

    for (const auto* m : {&model.distance_bits}) {
        EXPECT_EQ(m->counter, 1024);
        for (std::uint16_t f : m->freq)
            EXPECT_EQ(f, 1);
    }
    EXPECT_EQ(model.literal[0].counter, 1024);
    EXPECT_EQ(model.literal[0].freq[256], 1);
    EXPECT_EQ(model.distance_lsb[0].counter, 1024);
    EXPECT_EQ(model.distance_lsb[0].freq[0], 1);
}

TEST(BitKnitQuantum, MalformedQuantaFail) {
    struct Case {
        std::string name;
        Bytes input;
        std::size_t start;
        std::size_t size;
        std::function<void(BitKnitModel&)> prepare;
    };
    const auto none = [](BitKnitModel&) {};
    std::vector<Case> cases = {
        {"no input", {}, 4, 8, none},
        {"three bytes", {0x78, 0x56, 0x34}, 4, 8, none},
        {"start beyond the output", kStates, 9, 8, none},
        {"empty first quantum", kStates, 0, 0, none},
        {"literal reference before the output start", kStates, 8, 13,
         [](BitKnitModel& m) {
             force_literal(m, 5);
             m.last_distance = 9;
         }},
        {"recent match source before the output start", kStates, 20, 26,
         [](BitKnitModel& m) {
             force_literal(m, 256);
             force_distance_lsb(m, 0);
             m.recent[0] = 21;
         }},
        {"copy past the quantum end", kStates, 20, 20 + 10,
         [](BitKnitModel& m) {
             force_literal(m, 287);  // 33 bytes with 10 left
             force_distance_lsb(m, 0);
         }},
        {"match running into the last 4 bytes", kStates, 20, 20 + 5,
         [](BitKnitModel& m) {
             force_literal(m, 256);
             force_distance_lsb(m, 0);
         }},
        {"direct 16 bits missing", kStates, 0x200000 + 64, 0x200000 + 64 + 6,
         [](BitKnitModel& m) {
             force_literal(m, 256);
             force_distance_lsb(m, 39);
             force(m.distance_bits, 16);
         }},
    };
    for (std::size_t size = 0; size < 4; ++size) {
        cases.push_back(
            {"quantum of " + std::to_string(size) + " bytes", kStates, 8, 8 + size, none});
    }
    for (std::size_t size = 1; size < 5; ++size) {
        cases.push_back({"first quantum of " + std::to_string(size) + " bytes",
                         concat(kStates, {0x11, 0x22}), 0, size, none});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BitKnitModel model;
        c.prepare(model);
        Bytes out = prefilled(c.size, std::min(c.start, c.size));
        EXPECT_FALSE(decode_bitknit_quantum(model, c.input, out, c.start).has_value());
    }
}

// The slot order is worked on in a copy that only a successful quantum stores; the other model
// parts change in place.
TEST(BitKnitQuantum, FailedQuantumKeepsTheSlotOrder) {
    BitKnitModel model;
    force_literal(model, 256);
    force_distance_lsb(model, 3);
    model.recent[3] = 21;
    Bytes out = prefilled(26, 20);
    EXPECT_FALSE(decode_bitknit_quantum(model, kStates, out, 20).has_value());
    EXPECT_EQ(model.order, 0xFAC688u);
    EXPECT_EQ(model.literal[0].counter, 1023);
    EXPECT_EQ(model.distance_lsb[0].counter, 1023);
}

TEST(BitKnitQuantum, EveryStrictPrefixOfAValidQuantumFails) {
    struct Case {
        std::string name;
        Bytes input;
        std::size_t start;
        std::size_t size;
        std::function<void(BitKnitModel&)> prepare;
    };
    const auto none = [](BitKnitModel&) {};
    const std::vector<Case> cases = {
        {"initial states", {0xD3, 0xBC, 0x0A, 0x00, 0x34, 0x12, 0x78, 0x56}, 4, 8, none},
        {"a refilled", {0x0F, 0x00, 0x10, 0x00, 0xCD, 0xAB, 0x21, 0x43}, 4, 8, none},
        {"first quantum", concat(kStates, {0x11, 0x22}), 0, 5, none},
        {"literal", {0xC0, 0x2B, 0xC8, 0xAB, 0x57, 0x13}, 8, 13, none},
        {"long match with refill", concat(kStates, {0x99, 0x88}), 16, 16 + 7951 + 4,
         [](BitKnitModel& m) {
             force_literal(m, 299);
             force_distance_lsb(m, 0);
         }},
        {"direct 16 bits", concat(kStates, {0x01, 0x00}), 0x200020, 0x200020 + 6,
         [](BitKnitModel& m) {
             force_literal(m, 256);
             force_distance_lsb(m, 39);
             force(m.distance_bits, 16);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes out = prefilled(c.size, c.start);
        {
            BitKnitModel model;
            c.prepare(model);
            const auto r = decode_bitknit_quantum(model, c.input, out, c.start);
            ASSERT_TRUE(r.has_value());
            ASSERT_EQ(*r, c.input.size());
        }
        for (std::size_t n = 0; n < c.input.size(); ++n) {
            BitKnitModel model;
            c.prepare(model);
            const std::span<const std::uint8_t> prefix(c.input.data(), n);
            EXPECT_FALSE(decode_bitknit_quantum(model, prefix, out, c.start).has_value()) << n;
        }
    }
}

}  // namespace
}  // namespace quillfen

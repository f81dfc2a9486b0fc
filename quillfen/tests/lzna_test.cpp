#include "quillfen/lzna.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace quillfen {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Two coder states with plenty of high bits, so that symbols decoded from them never refill.
constexpr std::uint64_t kA = 0x9E3779B97F4A7C14;
constexpr std::uint64_t kB = 0x8C4ED2F10B6A0A00;

// A coder state in its longest form: the low nibble in the length byte, the other bits in eight
// big-endian bytes.
Bytes state_bytes(std::uint64_t value) {
    Bytes out{static_cast<std::uint8_t>(0x80 | (value & 0xF))};
    for (int shift = 56; shift >= 0; shift -= 8) {
        out.push_back(static_cast<std::uint8_t>((value >> 4) >> shift));
    }
    return out;
}

Bytes states(std::uint64_t a, std::uint64_t b) {
    Bytes out = state_bytes(a);
    const Bytes second = state_bytes(b);
    out.insert(out.end(), second.begin(), second.end());
    return out;
}

void append_le32(Bytes& out, std::uint64_t value) {
    for (int i = 0; i < 4; ++i) {
        out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
    }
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

// Forced models: the wanted symbol spans the whole scale, so decoding it leaves the coder state
// as it was and only swaps the two states. Their adaptation keeps that for forced nibbles of 4 and
// more and for forced bits; other forced nibbles hold for one symbol only.
void force(LznaNibbleModel& m, unsigned symbol) {
    for (unsigned i = 0; i < 16; ++i) {
        m.c[i] = i <= symbol ? 0 : 0x8000;
    }
}

void force(Lzna3BitModel& m, unsigned symbol) {
    for (unsigned i = 0; i < 8; ++i) {
        m.c[i] = i <= symbol ? 0 : 0x8000;
    }
}

template <unsigned K, unsigned R>
void force(LznaBitModel<K, R>& m, unsigned bit) {
    m.p = bit ? 0 : 1u << K;
}

// A model whose first operation in state 5 is a match of type t at any position.
LznaModel forced_match(unsigned t) {
    LznaModel m;
    for (std::size_t p = 0; p < 8; ++p) {
        force(m.is_literal[5][p], 1);
        force(m.type[5][p], t);
    }
    return m;
}

// A model whose first operation is a match of `length` (1 to 22) at recent[0], at `pos`.
LznaModel recent_match_model(std::size_t length, std::size_t pos) {
    if (length == 1) return forced_match(0);
    if (length == 2) return forced_match(12);
    if (length <= 10) {
        LznaModel m = forced_match(4);
        force(m.short_length_recent[0][pos & 3], static_cast<unsigned>(length - 3));
        return m;
    }
    LznaModel m = forced_match(5);
    force(m.long_length_recent.first[pos & 3], static_cast<unsigned>(length - 11));
    return m;
}

// Appends `length` bytes copied forward one by one from `distance` bytes back.
void append_match(Bytes& out, std::size_t distance, std::size_t length) {
    for (std::size_t i = 0; i < length; ++i) {
        const std::uint8_t byte = out[out.size() - distance];
        out.push_back(byte);
    }
}

TEST(LznaModel, StartsFromTheInitialTables) {
    const LznaModel m;
    EXPECT_EQ(m.recent, (std::array<std::uint32_t, 4>{1, 1, 1, 1}));
    for (std::size_t i = 0; i < 16; ++i) {
        EXPECT_EQ(m.literal[3].nomatch[15].c[i], i * 0x800);
        EXPECT_EQ(m.type[11][7].c[i], i * 0x800);
        EXPECT_EQ(m.far_distance.first_hi.c[i], i * 0x800);
    }
    for (std::size_t i = 0; i < 8; ++i) {
        EXPECT_EQ(m.medium_length.c[i], i * 0x1000);
        EXPECT_EQ(m.short_length_recent[3][3].c[i], i * 0x1000);
    }
    EXPECT_EQ(m.is_literal[11][7].p, 0x1000);
    EXPECT_EQ(m.short_length[0][3].p, 0x2000);
    EXPECT_EQ(m.near_distance[1].third[1][15].p, 0x2000);
    EXPECT_EQ(m.far_distance.third[1][30].p, 0x2000);
    EXPECT_EQ(m.low_bits[1].v.p, 0x2000);
}

// Quanta of 8 bytes that do not start the output hold no symbols: their bytes are the low 32 bits
// of the two initial states.
TEST(LznaQuantum, EightByteQuantumIsTheInitialStates) {
    struct Case {
        std::string name;
        Bytes input;
        Bytes tail;
    };
    const std::vector<Case> cases = {
        {"one length byte each", {0x05, 0x0A}, {0x05, 0, 0, 0, 0x0A, 0, 0, 0}},
        {"four bytes each",
         {0x41, 0x12, 0x34, 0x56, 0x78, 0x4F, 0xFF, 0xFF, 0xFF, 0xFF},
         {0x81, 0x67, 0x45, 0x23, 0xFF, 0xFF, 0xFF, 0xFF}},
        {"eight bytes each",
         {0x8F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x80, 1, 2, 3, 4, 5, 6, 7, 8},
         {0xFF, 0xFF, 0xFF, 0xFF, 0x80, 0x70, 0x60, 0x50}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes out = prefilled(16, 8);
        LznaModel model;
        const auto r = decode_lzna_quantum(c.input, out, 8, model);
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(*r, c.input.size());
        EXPECT_EQ(Bytes(out.begin() + 8, out.end()), c.tail);
        EXPECT_EQ(Bytes(out.begin(), out.begin() + 8), Bytes(prefilled(8, 8)));
    }
}

// The first quantum of a call starts with one raw bit: 1 for a zero byte, 0 for a literal from the
// position-0 models. With 9 bytes nothing else is decoded: the other 8 come from the states.
TEST(LznaQuantum, FirstQuantumOfNineBytes) {
    struct Case {
        std::string name;
        Bytes input;
        Bytes output;
    };
    Bytes zero_byte_input = {0x81, 0xF1, 0x23, 0x45, 0x67, 0x89, 0xAB,
                             0xCD, 0xEF, 0x44, 0x11, 0x22, 0x33, 0x44};
    // a = 0x123456789ABCDEF1 (the top nibble F of the eight bytes is dropped); the raw bit 1
    // leaves a >> 1 = 0x091A2B3C4D5E6F78 behind b = 0x112233444.
    Bytes zero_byte_output = {0x00, 0x44, 0x34, 0x23, 0x12, 0x78, 0x6F, 0x5E, 0x4D};
    // a = 0x81 F0 00 00 00 00 00 00 01: the top nibble dropped, a = 0x11 and a >> 1 = 8 must be
    // refilled with the next 4 bytes.
    Bytes refill_input = {0x81, 0xF0, 0,    0,    0,    0,    0,    0,    0x01,
                          0x44, 0x11, 0x22, 0x33, 0x44, 0xAA, 0xBB, 0xCC, 0xDD};
    Bytes refill_output = {0x00, 0x44, 0x34, 0x23, 0x12, 0xAA, 0xBB, 0xCC, 0xDD};
    // Raw bit 0 (kA is even), then from the uniform initial models: the high nibble from
    // kB & 0x7FFF = 0x0A00 is 1, the low nibble from (kA >> 1) is 7.
    Bytes literal_output = {0x17};
    append_le32(literal_output, 0x10B6A200);  // (kB >> 15) << 11 | (kB & 0x7FF)
    append_le32(literal_output, 0xCBFA560A);  // the same of kA >> 1
    const std::vector<Case> cases = {
        {"zero byte", zero_byte_input, zero_byte_output},
        {"zero byte with refill", refill_input, refill_output},
        {"literal", states(kA, kB), literal_output},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes out(9, 0xEE);
        LznaModel model;
        const auto r = decode_lzna_quantum(c.input, out, 0, model);
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(*r, c.input.size());
        EXPECT_EQ(out, c.output);
    }
}

TEST(LznaQuantum, LiteralAdaptsItsModels) {
    LznaModel model;
    Bytes out(9, 0);
    ASSERT_TRUE(decode_lzna_quantum(states(kA, kB), out, 0, model).has_value());
    // Values up to the decoded symbol move towards 8i, the others towards 0x7FD9 + 8i.
    const std::array<std::uint16_t, 16> upper = {0x0000, 0x07F0, 0x10DF, 0x18CF, 0x20BF, 0x28B0,
                                                 0x30A0, 0x3890, 0x4080, 0x4870, 0x5060, 0x5850,
                                                 0x6040, 0x6830, 0x7020, 0x7810};
    const std::array<std::uint16_t, 16> nomatch = {0x0000, 0x07F0, 0x0FE0, 0x17D0, 0x1FC0, 0x27B0,
                                                   0x2FA0, 0x3790, 0x4080, 0x4870, 0x5060, 0x5850,
                                                   0x6040, 0x6830, 0x7020, 0x7810};
    EXPECT_EQ(model.literal[0].upper[0].c, upper);
    EXPECT_EQ(model.literal[0].nomatch[1].c, nomatch);
    EXPECT_EQ(model.literal[0].lower[0].c, LznaNibbleModel{}.c);
    EXPECT_EQ(model.literal[0].upper[1].c, LznaNibbleModel{}.c);
}

// Each step is (target - c) >> 7 with an arithmetic shift: one up at a distance of 128 below the
// target, none at 127, one down at any distance from -1 to -128.
TEST(LznaQuantum, AdaptationStepsShiftArithmetically) {
    LznaModel model;
    std::array<std::uint16_t, 16>& upper = model.literal[0].upper[0].c;
    upper[1] = 8 + 100;              // at or below the slot 0x0A00: target 8
    upper[14] = 0x7FD9 + 112 - 127;  // above it: target 0x7FD9 + 8i
    upper[15] = 0x7FD9 + 120 - 128;
    Bytes out(9, 0);
    ASSERT_TRUE(decode_lzna_quantum(states(kA, kB), out, 0, model).has_value());
    EXPECT_EQ(out[0] >> 4, 1);
    EXPECT_EQ(upper[1], 8 + 99);
    EXPECT_EQ(upper[14], 0x7FD9 + 112 - 127);
    EXPECT_EQ(upper[15], 0x7FD9 + 120 - 127);

    // The 3-bit models aim at 0x7FE5 + 8i; the slot 0x1234 decodes symbol 1 here.
    const std::uint64_t a = 0x9E3779B97F4A1234;
    model = forced_match(4);
    std::array<std::uint16_t, 8>& lengths = model.short_length_recent[0][0].c;
    lengths[1] = 8 + 50;
    lengths[6] = 0x7FE5 + 48 - 127;
    lengths[7] = 0x7FE5 + 56 - 128;
    out = prefilled(32 + 4 + 8, 32);
    ASSERT_TRUE(decode_lzna_quantum(states(a, kB), out, 32, model).has_value());
    EXPECT_EQ(lengths[1], 8 + 49);
    EXPECT_EQ(lengths[6], 0x7FE5 + 48 - 127);
    EXPECT_EQ(lengths[7], 0x7FE5 + 56 - 127);
}

// A literal's high nibble comes from the model of the match byte's high nibble; its low nibble
// from the model of the match byte's low nibble while the high nibbles agree, else from the
// model of the decoded high nibble. All models of the position class (start mod 4) are forced.
TEST(LznaQuantum, LiteralModelsFollowTheMatchByte) {
    struct Case {
        unsigned hi;
        std::uint8_t byte;
    };
    const std::vector<Case> cases = {{3, 0x35}, {4, 0x47}, {0xA, 0xA7}};
    const std::size_t start = 18;
    const std::uint8_t match_byte = 0x3A;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.hi);
        LznaModel model;
        for (std::size_t p = 0; p < 4; ++p) {
            for (std::size_t i = 0; i < 16; ++i) {
                force(model.literal[p].upper[i], 1);
                force(model.literal[p].lower[i], 1);
                force(model.literal[p].nomatch[i], 1);
            }
        }
        LznaLiteralModel& lit = model.literal[start & 3];
        force(lit.upper[match_byte >> 4], c.hi);
        force(lit.lower[match_byte & 0xF], 5);
        force(lit.nomatch[c.hi], 7);
        force(model.is_literal[5][start & 7], 0);

        Bytes out = prefilled(start + 1 + 8, start);
        out[start - 1] = match_byte;
        const auto r = decode_lzna_quantum(states(kA, kB), out, start, model);
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(out[start], c.byte);
        EXPECT_EQ(out[start + 1], static_cast<std::uint8_t>(kB));  // three symbols swap
    }
}

// Walks through the state machine. Each state's models are forced to one operation, so that
// the walk from state 5 passes through the listed states; a wrong next state meets unforced
// models and decodes something else. Together the walks take every literal transition and both
// sides (below 7, 7 and above) of every match transition.
TEST(LznaQuantum, StateMachineWalks) {
    enum class Op { Literal, MatchByte, Near, Far, Recent };
    struct Step {
        std::size_t state;
        Op op;
    };
    using O = Op;
    const std::vector<std::vector<Step>> walks = {
        {{5, O::Literal},
         {2, O::MatchByte},
         {9, O::Literal},
         {6, O::Literal},
         {3, O::Literal},
         {0, O::Near},
         {7, O::Literal},
         {4, O::Literal},
         {1, O::Recent},
         {8, O::Far},
         {10, O::MatchByte},
         {11, O::Literal}},
        {{5, O::Near},
         {7, O::Far},
         {10, O::Literal},
         {4, O::Literal},
         {1, O::Literal},
         {0, O::Recent},
         {8, O::Recent},
         {11, O::MatchByte}},
        {{5, O::Recent}, {8, O::Literal}},
        {{5, O::Literal}, {2, O::Literal}, {0, O::Literal}, {0, O::Literal}},
    };
    const std::size_t start = 64;
    for (std::size_t w = 0; w < walks.size(); ++w) {
        SCOPED_TRACE(w);
        LznaModel model;
        for (std::size_t p = 0; p < 4; ++p) {
            for (std::size_t i = 0; i < 16; ++i) {
                force(model.literal[p].upper[i], 7);
                force(model.literal[p].lower[i], 7);
                force(model.literal[p].nomatch[i], 7);
            }
        }
        // Near matches: length 3 at distance 1 + 0 + 2 * 1. Far matches: length 5 at distance 33
        // from bucket 1. Each walk has at most one of each.
        force(model.near_distance[0].first, 0);
        force(model.low_bits[1].v, 0);
        force(model.low_bits[1].d[0], 1);
        force(model.medium_length, 0);
        force(model.far_distance.first_lo, 1);
        force(model.far_distance.second[0], 0);
        force(model.low_bits[0].v, 0);
        force(model.low_bits[0].d[0], 0);
        model.recent = {5, 6, 7, 8};

        std::array<std::uint32_t, 4> recent = model.recent;
        Bytes expected = prefilled(start, start);
        std::size_t symbols = 0;
        for (const Step& step : walks[w]) {
            for (std::size_t p = 0; p < 8; ++p) {
                force(model.is_literal[step.state][p], step.op == Op::Literal ? 0 : 1);
                force(model.short_length[step.state][p & 3], 0);
            }
            unsigned type = 0;
            switch (step.op) {
                case Op::Literal:
                    expected.push_back(0x77);
                    symbols += 3;
                    break;
                case Op::MatchByte:
                    append_match(expected, recent[0], 1);
                    symbols += 2;
                    break;
                case Op::Recent:
                    type = 12;
                    append_match(expected, recent[0], 2);
                    symbols += 2;
                    break;
                case Op::Near:
                    type = 1;
                    append_match(expected, 3, 3);
                    recent = {3, recent[0], recent[1], recent[2]};
                    symbols += 6;
                    break;
                case Op::Far:
                    type = 2;
                    append_match(expected, 33, 5);
                    recent = {33, recent[0], recent[1], recent[2]};
                    symbols += 7;
                    break;
            }
            for (std::size_t p = 0; p < 8; ++p) {
                force(model.type[step.state][p], type);
            }
        }
        // Every symbol swaps the two states.
        append_le32(expected, symbols % 2 ? kB : kA);
        append_le32(expected, symbols % 2 ? kA : kB);

        Bytes out = prefilled(expected.size(), start);
        const auto r = decode_lzna_quantum(states(kA, kB), out, start, model);
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(out, expected);
        EXPECT_EQ(model.recent, recent);
    }
}

// The second quantum's high nibble slot 0x1050 is symbol 2 in a fresh model but symbol 1 in the
// model the first quantum adapted.
TEST(LznaQuantum, ModelCarriesAcrossCalls) {
    const std::uint64_t b2 = 0x8C4ED2F10B6A9050;
    const Bytes second = states(kA, b2);

    LznaModel fresh;
    Bytes fresh_out(9, 0);
    ASSERT_TRUE(decode_lzna_quantum(second, fresh_out, 0, fresh).has_value());
    Bytes fresh_expected = {0x27};
    append_le32(fresh_expected, 0x10B6A850);
    append_le32(fresh_expected, 0xCBFA560A);
    EXPECT_EQ(fresh_out, fresh_expected);

    LznaModel carried;
    Bytes first_out(9, 0);
    ASSERT_TRUE(decode_lzna_quantum(states(kA, kB), first_out, 0, carried).has_value());
    Bytes carried_out(9, 0);
    ASSERT_TRUE(decode_lzna_quantum(second, carried_out, 0, carried).has_value());
    // High nibble 1 in [0x07F0, 0x10DF), low nibble 7 in [0x3790, 0x4080) of the adapted models.
    Bytes carried_expected = {0x17};
    append_le32(carried_expected, 0xEECA013B);
    append_le32(carried_expected, 0xE9E1ABDA);
    EXPECT_EQ(carried_out, carried_expected);
}

// Two symbols from the initial models: the is-literal bit 1 (kA & 0x1FFF = 0x1C14 is at least
// p = 0x1000) and the type 12 from kB' & 0x7FFF = 0x6123, a match of 2 bytes at recent[0] = 1.
TEST(LznaQuantum, RecentMatchFromTheInitialModels) {
    const std::uint64_t b = 0x8C4ED2F10B6A6123;
    LznaModel model;
    Bytes out = prefilled(26, 16);
    const auto r = decode_lzna_quantum(states(kA, b), out, 16, model);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(*r, 18u);
    Bytes expected = prefilled(16, 16);
    append_match(expected, 1, 2);
    append_le32(expected, 0xBFA53C14);  // (kA >> 13) << 12 | (kA & 0xFFF)
    append_le32(expected, 0x10B6A123);  // (b >> 15) << 11 | (b & 0x7FF)
    EXPECT_EQ(out, expected);
    EXPECT_EQ(model.is_literal[5][0].p, 0x0F80);
    EXPECT_EQ(model.type[5][0].c[12], 0x5F40);
    EXPECT_EQ(model.type[5][0].c[13], 0x6830);
    EXPECT_EQ(model.recent, (std::array<std::uint32_t, 4>{1, 1, 1, 1}));
}

TEST(LznaQuantum, RecentMatches) {
    struct Case {
        unsigned type;
        std::size_t length;
        std::array<std::uint32_t, 4> recent_after;
    };
    // Recent distances 3, 5, 7, 9 at the start.
    const std::vector<Case> cases = {
        {0, 1, {3, 5, 7, 9}},    // the match byte at recent[0]
        {12, 2, {3, 5, 7, 9}},   // recent[0] stays in front
        {13, 2, {5, 3, 7, 9}},   // recent[1]
        {14, 2, {7, 3, 5, 9}},   // recent[2]
        {15, 2, {9, 3, 5, 7}},   // recent[3]
        {6, 3, {5, 3, 7, 9}},    // recent[1], short length 3 + 0
        {8, 10, {7, 3, 5, 9}},   // recent[2], short length 3 + 7
        {11, 22, {9, 3, 5, 7}},  // recent[3], long length 11 + 11
    };
    const std::size_t start = 32;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        LznaModel model = forced_match(c.type);
        model.recent = {3, 5, 7, 9};
        const std::size_t r = c.type >= 12 ? c.type - 12 : (c.type - 4) / 2;
        if (c.type >= 4 && c.type < 12 && c.type % 2 == 0) {
            force(model.short_length_recent[r][start & 3], static_cast<unsigned>(c.length - 3));
        } else if (c.type >= 4 && c.type < 12) {
            force(model.long_length_recent.first[start & 3], static_cast<unsigned>(c.length - 11));
        }
        Bytes out = prefilled(start + c.length + 8, start);
        const auto result = decode_lzna_quantum(states(kA, kB), out, start, model);
        ASSERT_TRUE(result.has_value());
        EXPECT_EQ(*result, 18u);
        EXPECT_EQ(model.recent, c.recent_after);

        Bytes expected = prefilled(start, start);
        append_match(expected, c.recent_after[0], c.length);
        // Two symbols leave the states in place, three swap them.
        const bool swapped = c.type >= 4 && c.type < 12;
        append_le32(expected, swapped ? kB : kA);
        append_le32(expected, swapped ? kA : kB);
        EXPECT_EQ(out, expected);
    }
}

TEST(LznaQuantum, NewMatches) {
    struct Case {
        std::string name;
        std::function<void(LznaModel&)> force_path;
        unsigned type;
        std::size_t length;
        std::uint32_t distance;
        std::uint64_t tail_a;
        std::uint64_t tail_b;
    };
    const std::size_t start = 500;
    const std::vector<Case> cases = {
        {"near distance from bucket 0",
         [](LznaModel& m) {
             force(m.short_length[5][start & 3], 1);
             force(m.near_distance[1].first, 0);
             force(m.low_bits[1].v, 1);
             force(m.low_bits[1].d[1], 5);
         },
         1, 4, 1 + 1 + 2 * 5, kA, kB},
        {"near distance from bucket 2",
         [](LznaModel& m) {
             force(m.short_length[5][start & 3], 0);
             force(m.near_distance[0].first, 2);
             force(m.near_distance[0].second[1], 1);
             force(m.near_distance[0].third[1][1], 1);
             force(m.low_bits[0].v, 0);
             force(m.low_bits[0].d[0], 0);
         },
         1, 3, (7 - 1) * 32 + 1, kA, kB},
        // Bucket 4 reads 2 raw bits (kA & 3 = 0): v = 4 << 2, base (16 - 1) * 32 + 1.
        {"far distance with raw bits",
         [](LznaModel& m) {
             force(m.medium_length, 3);
             force(m.far_distance.first_lo, 4);
             force(m.far_distance.second[3], 0);
             force(m.far_distance.third[0][3], 0);
             force(m.low_bits[0].v, 1);
             force(m.low_bits[0].d[1], 2);
         },
         2, 8, 15 * 32 + 1 + 1 + 2 * 2, kB, kA >> 2},
        // s1 = 12 and s2 = 0: no extra bits, but the read of 0 raw bits still swaps the states.
        {"long length without extra bits",
         [](LznaModel& m) {
             force(m.long_length_new.first[start & 3], 12);
             force(m.long_length_new.second, 0);
             force(m.far_distance.first_lo, 0);
             force(m.low_bits[1].v, 0);
             force(m.low_bits[1].d[0], 0);
         },
         3, 13 + 12, 1, kA, kB},
        // s2 = 4: u = 3 reads 1 raw bit (kA & 1 = 0), extra = (3 << 1) - 1 + 0.
        {"long length with extra bits",
         [](LznaModel& m) {
             force(m.long_length_new.first[start & 3], 13);
             force(m.long_length_new.second, 4);
             force(m.far_distance.first_lo, 0);
             force(m.low_bits[1].v, 1);
             force(m.low_bits[1].d[1], 3);
         },
         3, 13 + 13 + 4 * 5, 1 + 1 + 2 * 3, kA >> 1, kB},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LznaModel model = forced_match(c.type);
        model.recent = {3, 5, 7, 9};
        c.force_path(model);
        Bytes out = prefilled(start + c.length + 8, start);
        const auto result = decode_lzna_quantum(states(kA, kB), out, start, model);
        ASSERT_TRUE(result.has_value());
        EXPECT_EQ(*result, 18u);
        EXPECT_EQ(model.recent, (std::array<std::uint32_t, 4>{c.distance, 3, 5, 7}));
        Bytes expected = prefilled(start, start);
        append_match(expected, c.distance, c.length);
        append_le32(expected, c.tail_a);
        append_le32(expected, c.tail_b);
        EXPECT_EQ(out, expected);
    }
}

// Far bucket 27 with raw bits 1 gives v = 2^27 + 1 and the distance (v - 1) * 32 + 1 = 2^32 + 1.
// Cut to 32 bits it would be 1, a valid distance; in full it lies before the output start.
TEST(LznaQuantum, FarDistanceBeyond32BitsFails) {
    const std::uint64_t b = 0x9E3779B97E000001;  // raw bits from the low 25 bits: 1
    LznaModel model = forced_match(2);
    force(model.medium_length, 0);
    force(model.far_distance.first_lo, 15);
    force(model.far_distance.first_hi, 12);
    force(model.far_distance.second[26], 0);
    force(model.far_distance.third[0][26], 0);
    force(model.low_bits[0].v, 0);
    force(model.low_bits[0].d[0], 0);
    const std::size_t start = 40;
    Bytes out = prefilled(start + 5 + 8, start);
    EXPECT_FALSE(decode_lzna_quantum(states(kA, b), out, start, model).has_value());
    // The last symbol of the distance was decoded (its model moved) and nothing was inserted.
    EXPECT_EQ(model.low_bits[0].d[0].c[1], 0x7FFF);
    EXPECT_EQ(model.recent, (std::array<std::uint32_t, 4>{1, 1, 1, 1}));
}

// Copies behave as a forward byte-by-byte copy: a distance below the length repeats a pattern.
TEST(LznaQuantum, MatchCopyRepeatsShortDistances) {
    const std::vector<std::pair<std::uint32_t, std::size_t>> cases = {
        {1, 22}, {2, 21},  {3, 10},  {4, 17},  {7, 22}, {8, 22},
        {9, 22}, {15, 16}, {16, 22}, {22, 22}, {30, 5}, {64, 22}};
    const std::size_t start = 64;
    for (const auto& [distance, length] : cases) {
        SCOPED_TRACE(testing::Message() << distance << " " << length);
        LznaModel model = recent_match_model(length, start);
        model.recent = {distance, 2, 3, 4};
        Bytes out = prefilled(start + length + 8, start);
        ASSERT_TRUE(decode_lzna_quantum(states(kA, kB), out, start, model).has_value());
        Bytes expected = prefilled(start, start);
        append_match(expected, distance, length);
        EXPECT_EQ(Bytes(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(start + length)),
                  expected);
    }
}

TEST(LznaQuantum, RecentDistanceCleanUp) {
    using Recent = std::array<std::uint32_t, 4>;
    const std::vector<std::pair<Recent, Recent>> cases = {
        {{0xC000, 5, 7, 9}, {5, 0xC000, 7, 9}},
        {{0xC000, 0xD000, 0xE000, 0xF000}, {4, 0xC000, 0xD000, 0xE000}},
        {{0xC000, 0xC001, 3, 9}, {3, 0xC000, 0xC001, 9}},
        {{0xFFFFFFFF, 0xC000, 0xC000, 0xBFFF}, {0xBFFF, 0xFFFFFFFF, 0xC000, 0xC000}},
        {{0xBFFF, 0xC000, 7, 9}, {0xBFFF, 0xC000, 7, 9}},
    };
    for (const auto& [before, after] : cases) {
        LznaModel model;
        model.recent = before;
        Bytes out(16, 0);
        ASSERT_TRUE(decode_lzna_quantum(states(kA, kB), out, 8, model).has_value());
        EXPECT_EQ(model.recent, after);
    }
}

TEST(LznaQuantum, MalformedQuantaFail) {
    struct Case {
        std::string name;
        Bytes input;
        std::size_t start;
        std::size_t size;
        std::function<void(LznaModel&)> prepare;
    };
    const auto none = [](LznaModel&) {};
    const Bytes valid = states(kA, kB);
    std::vector<Case> cases = {
        {"state length byte 0x90", {0x90, 1, 2, 3, 4, 5, 6, 7, 8, 9, 0x00}, 8, 16, none},
        {"state length byte 0xF0", {0x00, 0xF0}, 8, 16, none},
        {"state cut short", {0x30, 1, 2}, 8, 16, none},
        {"second state missing", {0x05}, 8, 16, none},
        {"start beyond the output", valid, 17, 16, none},
        {"empty first quantum", valid, 0, 0, none},
        {"match byte before the output start", valid, 16, 25,
         [](LznaModel& m) { m.recent[0] = 17; }},
        {"recent match source before the output start", valid, 16, 26,
         [](LznaModel& m) {
             m = forced_match(13);
             m.recent = {1, 17, 1, 1};
         }},
        {"copy past the quantum end", valid, 16, 16 + 9,
         [](LznaModel& m) {
             m = forced_match(5);
             force(m.long_length_recent.first[0], 0);  // length 11 with 9 bytes left
         }},
        {"match running into the last 8 bytes", valid, 16, 16 + 9,
         [](LznaModel& m) { m = forced_match(12); }},
        {"refill without input", states(kA, 0x10), 16, 16 + 9,
         [](LznaModel& m) { m = forced_match(0); }},
    };
    for (std::size_t size = 0; size < 8; ++size) {
        cases.push_back(
            {"quantum of " + std::to_string(size) + " bytes", valid, 8, 8 + size, none});
    }
    for (std::size_t size = 1; size < 9; ++size) {
        cases.push_back(
            {"first quantum of " + std::to_string(size) + " bytes", valid, 0, size, none});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LznaModel model;
        c.prepare(model);
        Bytes out = prefilled(c.size, std::min(c.start, c.size));
        EXPECT_FALSE(decode_lzna_quantum(c.input, out, c.start, model).has_value());
    }
}

// A recent match is moved to the front before its copy is checked; the change stays.
TEST(LznaQuantum, ModelUpdatesBeforeAFailureStay) {
    LznaModel model = forced_match(13);
    model.recent = {1, 17, 2, 3};
    Bytes out = prefilled(26, 16);
    EXPECT_FALSE(decode_lzna_quantum(states(kA, kB), out, 16, model).has_value());
    EXPECT_EQ(model.recent, (std::array<std::uint32_t, 4>{17, 1, 2, 3}));
}

TEST(LznaQuantum, EveryStrictPrefixOfAValidQuantumFails) {
    struct Case {
        std::string name;
        Bytes input;
        std::size_t start;
        std::size_t size;
        std::function<LznaModel()> model;
    };
    const auto fresh = [] { return LznaModel{}; };
    const std::vector<Case> cases = {
        {"literal first quantum", states(kA, kB), 0, 9, fresh},
        {"zero byte with refill",
         {0x81, 0xF0, 0, 0, 0, 0, 0, 0, 0x01, 0x44, 0x11, 0x22, 0x33, 0x44, 0xAA, 0xBB, 0xCC, 0xDD},
         0,
         9,
         fresh},
        {"eight byte quantum",
         {0x41, 0x12, 0x34, 0x56, 0x78, 0x4F, 0xFF, 0xFF, 0xFF, 0xFF},
         8,
         16,
         fresh},
        {"recent match", states(kA, 0x8C4ED2F10B6A6123), 16, 26, fresh},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        {
            LznaModel model = c.model();
            Bytes out = prefilled(c.size, c.start);
            const auto r = decode_lzna_quantum(c.input, out, c.start, model);
            ASSERT_TRUE(r.has_value());
            ASSERT_EQ(*r, c.input.size());
        }
        for (std::size_t n = 0; n < c.input.size(); ++n) {
            LznaModel model = c.model();
            Bytes out = prefilled(c.size, c.start);
            const std::span<const std::uint8_t> prefix(c.input.data(), n);
            EXPECT_FALSE(decode_lzna_quantum(prefix, out, c.start, model).has_value()) << n;
        }
    }
}

}  // namespace
}  // namespace quillfen

#include "quillfen/tans.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "quillfen/entropy_array.hpp"
#include "test_util.hpp"

namespace quillfen {
namespace {

using test::Buffers;
using test::Bytes;
using test::cat;
using test::coded_array;
using test::MsbBitWriter;

// Form 0 with l_bits 8: one listed symbol 'A' with delta d (in mdb bits), final symbol 'B'.
Bytes form0(unsigned delta, unsigned mdb = 1, std::uint8_t listed = 'A', std::uint8_t last = 'B',
            unsigned reserved = 0) {
    MsbBitWriter w;
    w.put(reserved, 1);
    w.put(0, 2);  // l_bits - 8
    w.put(0, 1);  // form 0
    w.put(0, 3);  // count - 1
    w.put(mdb, 4);
    w.put(listed, 8);
    w.put(delta, mdb);
    w.put(last, 8);
    return w.bytes();
}

// Decodes a tANS payload followed in the input by `pad` spare bytes.
tl::expected<Bytes, QuillfenError> decode_tans(const Bytes& payload, std::size_t decoded,
                                               BufferKind kind = BufferKind::Temp,
                                               std::size_t pad = 3) {
    Buffers b(cat({payload, Bytes(pad, 0xEE)}));
    QuantumContext ctx = b.context();
    auto r = read_tans_array(ctx, 0, payload.size(), {kind, 2}, decoded);
    if (!r) return tl::unexpected(r.error());
    EXPECT_EQ(*r, payload.size());
    Bytes& buf = b.buffer(kind);
    return Bytes(buf.begin() + 2, buf.begin() + 2 + std::ptrdiff_t(decoded));
}

TEST(Tans, FiveBytesAreTheFinalStates) {
    // 28 header bits make 4 bytes; the data bytes d0..d4 give s0 = d0, s2 = d1, s4 = d2 from the
    // front and s1 = d4, s3 = d3 from the back.
    const Bytes header = form0(1);
    ASSERT_EQ(header.size(), 4u);
    const Bytes data = {10, 11, 12, 13, 14};
    EXPECT_EQ(decode_tans(cat({header, data}), 5).value(), (Bytes{10, 14, 11, 13, 12}));
    // A whole byte between the two streams left untouched.
    EXPECT_FALSE(decode_tans(cat({header, data, {15}}), 5));
    // The initial states need eight bytes from the data start inside the input.
    EXPECT_FALSE(decode_tans(cat({header, data}), 5, BufferKind::Temp, 2));
}

TEST(Tans, StepsThroughTheTable) {
    // 'A' weight 1 sits in slot 255 (8 bits, base 0); 'B' weight 255 fills slots 0-254, where
    // slot 0 reads one bit onto base 254 and slot i reads none and moves to i - 1.
    const Bytes header = form0(1);
    // Five forward steps, no bits: B x5, final states 2.
    EXPECT_EQ(decode_tans(cat({header, {3, 3, 3, 3, 3}}), 10).value(),
              (Bytes{'B', 'B', 'B', 'B', 'B', 2, 2, 2, 2, 2}));
    // Ten steps, forward then backward.
    EXPECT_EQ(decode_tans(cat({header, {3, 3, 3, 3, 3}}), 15).value(),
              (Bytes{'B', 'B', 'B', 'B', 'B', 'B', 'B', 'B', 'B', 'B', 1, 1, 1, 1, 1}));
    // s0 = 255 emits 'A' and reads 8 bits (the byte 0x42) from the forward stream.
    EXPECT_EQ(decode_tans(cat({header, {0xFF, 7, 9, 0x42, 5, 6}}), 6).value(),
              (Bytes{'A', 0x42, 6, 7, 5, 9}));
    // The same stream with the byte missing does not meet.
    EXPECT_FALSE(decode_tans(cat({header, {0xFF, 7, 9, 5, 6}}), 6));
}

TEST(Tans, RiceCodedWeights) {
    // Form 1: Q = 0, two symbols (0 and 1), no extra values; rice values 7 and 7 with seven
    // zero bits each give weights 128 and 128.
    MsbBitWriter w;
    w.put(0, 3);
    w.put(1, 1);
    w.put(0, 3);
    w.put(1, 8);
    w.put(0, 2);
    w.put(0, 7);
    w.put(1, 1);
    w.put(0, 7);
    w.put(1, 1);
    w.put(0, 14);
    ASSERT_EQ(w.bytes().size(), 6u);
    EXPECT_EQ(decode_tans(cat({w.bytes(), {1, 2, 3, 4, 5}}), 5).value(), (Bytes{1, 5, 2, 4, 3}));
    // One symbol is refused.
    MsbBitWriter one;
    one.put(0b0001, 4);
    one.put(0, 3);
    one.put(0, 8);
    EXPECT_FALSE(decode_tans(cat({one.bytes(), Bytes(8, 1)}), 5));
}

TEST(Tans, Errors) {
    const Bytes data = {10, 11, 12, 13, 14};
    EXPECT_FALSE(decode_tans(cat({form0(1), {10, 11, 12}}), 5));          // payload of 7 bytes
    EXPECT_FALSE(decode_tans(cat({form0(1), data}), 4));                  // decoded 4
    EXPECT_FALSE(decode_tans(cat({form0(1, 1, 'A', 'B', 1), data}), 5));  // reserved bit
    EXPECT_FALSE(decode_tans(cat({form0(1, 9), data}), 5));               // mdb above l_bits
    EXPECT_FALSE(decode_tans(cat({form0(1, 0), data}), 5));               // mdb of 0
    EXPECT_FALSE(decode_tans(cat({form0(0), data}), 5));                  // running weight 0
    EXPECT_FALSE(decode_tans(cat({form0(1, 1, 'A', 'A'), data}), 5));     // repeated symbol
    EXPECT_FALSE(decode_tans(cat({form0(255, 8), data}), 5));             // final weight 1
    EXPECT_FALSE(decode_tans(cat({form0(200, 8), data}), 5));             // final below listed
    EXPECT_TRUE(decode_tans(cat({form0(128, 8), data}), 5));              // final equal to listed
    EXPECT_FALSE(decode_tans(cat({form0(254, 8), data}), 5));             // final 2, below 254
    // A data start at the payload end.
    EXPECT_FALSE(decode_tans(form0(1), 5));
}

TEST(Tans, DecodeTableSpreadsWeights) {
    TansTable t;
    t.weighted[0] = (1u << 16) | 2;
    t.weighted[1] = (2u << 16) | 254;
    t.weighted_count = 2;
    auto table = build_tans_decode_table(t, 8);
    ASSERT_TRUE(table);
    ASSERT_EQ(table->size(), 256u);
    // Symbol 1 (phase 0, weight 2): one entry in group 0 (slot 0), one in group 1 (slot 64).
    EXPECT_EQ((*table)[0].symbol, 1);
    EXPECT_EQ((*table)[0].bit_count, 7);
    EXPECT_EQ((*table)[0].base, 0);
    EXPECT_EQ((*table)[64].symbol, 1);
    EXPECT_EQ((*table)[64].base, 128);
    EXPECT_EQ((*table)[64].mask, 127u);
    // Symbol 2 (phase 2) fills the rest of every group.
    EXPECT_EQ((*table)[1].symbol, 2);
    EXPECT_EQ((*table)[1].bit_count, 1);
    EXPECT_EQ((*table)[1].base, 252);
    EXPECT_EQ((*table)[63].symbol, 2);
    EXPECT_EQ((*table)[255].symbol, 2);
    // Singles take the last slots.
    TansTable s;
    s.singles[0] = 7;
    s.single_count = 1;
    s.weighted[0] = (9u << 16) | 255;
    s.weighted_count = 1;
    auto st = build_tans_decode_table(s, 8);
    ASSERT_TRUE(st);
    EXPECT_EQ((*st)[255].symbol, 7);
    EXPECT_EQ((*st)[255].bit_count, 8);
    EXPECT_EQ((*st)[255].mask, 255u);
    EXPECT_EQ((*st)[0].base, 254);
    EXPECT_EQ((*st)[5].base, 4);
    EXPECT_EQ((*st)[5].bit_count, 0);
    // Weights past the table size spill out of it; weights short of it would leave slots
    // unfilled, which the decoder's uncleared table must never hold.
    TansTable over = s;
    over.weighted[0] = (9u << 16) | 300;
    EXPECT_FALSE(build_tans_decode_table(over, 8));
    TansTable under = s;
    under.weighted[0] = (9u << 16) | 254;
    EXPECT_FALSE(build_tans_decode_table(under, 8));
    // One symbol weighing the whole of the largest table fills every slot, and every next state
    // stays inside the table.
    TansTable whole;
    whole.weighted[0] = (3u << 16) | 2048;
    whole.weighted_count = 1;
    auto wt = build_tans_decode_table(whole, 11);
    ASSERT_TRUE(wt);
    for (std::size_t i = 0; i < wt->size(); ++i) {
        ASSERT_EQ((*wt)[i].symbol, 3) << i;
        ASSERT_LE((*wt)[i].bit_count, 11) << i;
        ASSERT_LT(std::size_t((*wt)[i].base) + (*wt)[i].mask, wt->size()) << i;
    }
}

// Every slot as the spreading rule gives it one slot at a time: x counts up from the weight
// over the symbol's share of each group, and the next state is x shifted up into
// [size, 2 * size), less the size.
TEST(Tans, DecodeTableMatchesSlotBySlotSpreading) {
    struct Case {
        unsigned l_bits;
        std::vector<std::uint32_t> weights;  // symbol i + 1 has weights[i]; singles fill the rest
    };
    const std::vector<Case> cases = {
        {8, {2, 3, 4, 5, 7, 8, 9, 16, 17, 31, 32, 33}},
        {9, {2, 2, 2, 6, 63, 64, 65, 127, 128}},
        {10, {3, 1000}},
        {11, {1024, 511, 257, 129, 65, 33, 17, 9, 2}},
        {11, {2047}},
        // Weights of at most 8, up to two slots per group, entered at every phase and run into
        // the end of each group.
        {8, {3, 3, 3, 3, 2, 2, 2, 2, 4, 4, 4, 4, 2, 3, 4, 3, 2, 4, 3, 3, 4, 2, 2, 4, 3, 2, 4}},
        {8, {2, 3, 2, 4, 3, 2, 4, 4, 3, 3, 2, 2, 4, 2, 3, 4, 4, 2, 3, 4, 2, 2, 2, 4, 4, 3, 3, 2,
             4, 3, 3, 4, 2, 3, 2, 4, 4, 4, 3, 2, 3, 2, 4, 3, 2, 3, 4, 3, 4, 2, 4, 3, 3, 4, 2, 2,
             4, 3, 3, 4, 2, 4, 3, 4, 3, 3, 4, 2, 4, 4, 2, 3, 3, 4, 4, 3, 4, 2, 3, 4, 4, 4}},
        {9, {6, 4, 7, 4, 8, 7, 8, 7, 7, 6, 2, 8, 5, 8, 3, 7, 2, 3, 2, 4, 5, 8, 3, 5, 6, 2, 6,
             3, 2, 7, 3, 5, 4, 3, 8, 8, 5, 3, 8, 8, 2, 3, 6, 6, 5, 3, 3, 2, 8, 2, 3, 8, 3, 3,
             8, 3, 4, 4, 3, 6, 7, 7, 3, 3, 7, 3, 5, 4, 2, 4, 5, 3, 3, 4, 2, 4, 4, 8, 6, 6, 2,
             6, 7, 7, 4, 2, 4, 4, 8, 4, 5, 7, 4, 3, 5, 5, 7, 3, 2, 4, 2, 7, 4, 8, 5, 2, 6}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.l_bits);
        const std::uint32_t size = 1u << c.l_bits;
        TansTable t;
        std::uint32_t used = 0;
        for (std::size_t i = 0; i < c.weights.size(); ++i) {
            t.weighted[t.weighted_count++] = std::uint32_t(i + 1) << 16 | c.weights[i];
            used += c.weights[i];
        }
        ASSERT_LE(used, size);
        for (std::uint32_t i = 0; used + i < size; ++i)
            t.singles[t.single_count++] = std::uint8_t(200 + i % 50);
        auto table = build_tans_decode_table(t, c.l_bits);
        ASSERT_TRUE(table);
        const std::uint32_t spread = size - std::uint32_t(t.single_count);
        std::array<std::uint32_t, 4> next{};
        for (unsigned j = 1; j < 4; ++j)
            next[j] = next[j - 1] + spread / 4 + (j - 1 < spread % 4 ? 1 : 0);
        std::uint32_t sum = 0;
        for (std::size_t i = 0; i < t.weighted_count; ++i) {
            const std::uint32_t w = c.weights[i];
            std::uint32_t x = w;
            for (unsigned j = 0; j < 4; ++j) {
                const std::uint32_t share = (w + ((sum - j - 1) & 3)) / 4;
                for (std::uint32_t k = 0; k < share; ++k, ++x) {
                    const TansDecodeEntry& e = (*table)[next[j]++];
                    unsigned bits = 0;
                    while ((x << bits) < size)
                        ++bits;
                    ASSERT_EQ(e.symbol, i + 1);
                    ASSERT_EQ(e.bit_count, bits) << x;
                    ASSERT_EQ(e.mask, (1u << bits) - 1) << x;
                    ASSERT_EQ(e.base, (x << bits) - size) << x;
                }
            }
            sum += w;
        }
        for (std::size_t i = 0; i < t.single_count; ++i) {
            const TansDecodeEntry& e = (*table)[spread + i];
            EXPECT_EQ(e.symbol, t.singles[i]);
            EXPECT_EQ(e.bit_count, c.l_bits);
            EXPECT_EQ(e.base, 0);
        }
    }
}

// A form-0 payload of l_bits with random stream bytes for `decoded` symbols, and the symbols
// that reading it one bit at a time gives.
struct ModelStream {
    Bytes payload;
    Bytes expected;                           // the symbols before the final states
    std::vector<std::uint32_t> final_states;  // s0..s4
};

ModelStream model_stream(unsigned l_bits,
                         const std::vector<std::pair<std::uint8_t, std::uint32_t>>& listed,
                         std::uint8_t last, std::size_t decoded, std::mt19937& rng) {
    const std::uint32_t size = 1u << l_bits;
    MsbBitWriter w;
    w.put(0, 1);  // reserved
    w.put(l_bits - 8, 2);
    w.put(0, 1);  // form 0
    w.put(unsigned(listed.size() - 1), 3);
    w.put(l_bits, 4);  // delta bits
    TansTable t;
    const auto add = [&t](std::uint32_t symbol, std::uint32_t weight) {
        if (weight == 1)
            t.singles[t.single_count++] = std::uint8_t(symbol);
        else
            t.weighted[t.weighted_count++] = symbol << 16 | weight;
    };
    std::uint32_t previous = 0, total = 0;
    for (const auto& [symbol, weight] : listed) {
        w.put(symbol, 8);
        w.put(weight - previous, l_bits);
        previous = weight;
        total += weight;
        add(symbol, weight);
    }
    w.put(last, 8);
    add(last, size - total);
    std::sort(t.singles.begin(), t.singles.begin() + std::ptrdiff_t(t.single_count));
    std::sort(t.weighted.begin(), t.weighted.begin() + std::ptrdiff_t(t.weighted_count));
    const auto table = build_tans_decode_table(t, l_bits);
    EXPECT_TRUE(table);
    if (!table) return {};

    Bytes fwd(2 * decoded + 16), bwd(2 * decoded + 16);
    for (auto& b : fwd)
        b = std::uint8_t(rng());
    for (auto& b : bwd)
        b = std::uint8_t(rng());
    std::size_t fwd_bits = 0, bwd_bits = 0;
    const auto take = [](const Bytes& from, std::size_t& at, unsigned count) {
        std::uint32_t v = 0;
        for (unsigned i = 0; i < count; ++i, ++at)
            v |= std::uint32_t(from[at / 8] >> (at % 8) & 1) << i;
        return v;
    };
    std::array<std::uint32_t, 5> s{};
    s[0] = take(fwd, fwd_bits, l_bits);
    s[2] = take(fwd, fwd_bits, l_bits);
    s[4] = take(fwd, fwd_bits, l_bits);
    s[1] = take(bwd, bwd_bits, l_bits);
    s[3] = take(bwd, bwd_bits, l_bits);
    ModelStream m;
    for (bool forward = true; m.expected.size() < decoded - 5; forward = !forward) {
        for (unsigned k = 0; k < 5 && m.expected.size() < decoded - 5; ++k) {
            const TansDecodeEntry& e = (*table)[s[k]];
            m.expected.push_back(e.symbol);
            s[k] = e.base +
                   (forward ? take(fwd, fwd_bits, e.bit_count) : take(bwd, bwd_bits, e.bit_count));
        }
    }
    for (std::uint32_t v : s)
        m.final_states.push_back(v);
    m.payload = w.bytes();
    m.payload.insert(m.payload.end(), fwd.begin(),
                     fwd.begin() + std::ptrdiff_t((fwd_bits + 7) / 8));
    m.payload.insert(m.payload.end(),
                     std::make_reverse_iterator(bwd.begin() + std::ptrdiff_t((bwd_bits + 7) / 8)),
                     bwd.rend());
    return m;
}

// Random streams decoded as the format reads them, one bit at a time: the forward stream from
// the data start upwards, the backward one from the payload end downwards, each byte from its
// low bit up. Every length from 5 symbols up runs the whole cycles of ten steps for each count
// of cycles, and the steps after them, with the last loads close to the input end (3 spare
// bytes) and far from it.
TEST(Tans, RandomStreamsDecodeAsReadBitByBit) {
    struct Case {
        std::vector<std::pair<std::uint8_t, std::uint32_t>> listed;  // symbol, weight (rising)
        std::uint8_t last;                                           // takes the rest of 256
    };
    const std::vector<Case> cases = {
        {{{'a', 1}, {'b', 1}, {'c', 2}, {'d', 3}, {'e', 5}, {'f', 8}, {'g', 13}, {'h', 21}}, 'z'},
        {{{0x80, 128}}, 0x7F},
        {{{1, 1}, {2, 1}, {3, 1}, {4, 1}, {5, 1}, {6, 1}, {7, 1}, {8, 1}}, 0xFF},
    };
    std::vector<std::size_t> lengths;
    for (std::size_t n = 5; n <= 260; ++n)
        lengths.push_back(n);
    lengths.insert(lengths.end(), {1000, 4099});
    std::mt19937 rng(11);
    for (const Case& c : cases) {
        for (const std::size_t decoded : lengths) {
            SCOPED_TRACE(::testing::Message() << c.listed.size() << " listed, " << decoded);
            const ModelStream m = model_stream(8, c.listed, c.last, decoded, rng);
            Bytes expected = m.expected;
            for (std::uint32_t v : m.final_states)
                expected.push_back(std::uint8_t(v));
            for (std::size_t pad : {3, 40}) {
                auto got = decode_tans(m.payload, decoded, BufferKind::Temp, pad);
                ASSERT_TRUE(got) << pad;
                ASSERT_EQ(*got, expected) << pad;
            }
        }
    }
}

TEST(Tans, ThroughArrayHeaderInEveryDestination) {
    // Ten steps and five final states from a 9-byte payload (a coded header needs decoded
    // larger than stored).
    const Bytes arr = coded_array(1, 15, cat({form0(1), {3, 3, 3, 3, 3}}));
    for (BufferKind kind : {BufferKind::Output, BufferKind::Scratch, BufferKind::Temp}) {
        Buffers b(cat({arr, Bytes(3, 0)}));
        QuantumContext ctx = b.context();
        auto r = read_entropy_array(ctx, {kind, 4}, 0, arr.size(), kUnbounded, 4);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->consumed, arr.size());
        Bytes& buf = b.buffer(kind);
        EXPECT_EQ(Bytes(buf.begin() + 4, buf.begin() + 19),
                  (Bytes{'B', 'B', 'B', 'B', 'B', 'B', 'B', 'B', 'B', 'B', 1, 1, 1, 1, 1}));
    }
}

// The x86-64 cycles come in two forms, with and without the BMI2 and LZCNT instructions; both
// must read the streams as the format does. The lengths run every count of whole cycles and
// the three ways into the three-cycle pass, the 8- and 11-bit tables give steps of up to 8 and
// 11 bits, and the spare bytes after the payload put the last window loads at the input end
// or away from it.
TEST(TansCycleForms, BothFormsDecodeAsReadBitByBit) {
    struct Case {
        unsigned l_bits;
        std::vector<std::pair<std::uint8_t, std::uint32_t>> listed;  // symbol, weight (rising)
        std::uint8_t last;                                           // takes the rest
    };
    const std::vector<Case> cases = {
        {8,
         {{'a', 1}, {'b', 1}, {'c', 2}, {'d', 3}, {'e', 5}, {'f', 8}, {'g', 13}, {'h', 21}},
         'z'},
        {11, {{1, 1}, {2, 1}, {3, 1}, {4, 1}, {5, 1}, {6, 1}, {7, 1}, {8, 1}}, 9},
        {11,
         {{'a', 1}, {'b', 2}, {'c', 4}, {'d', 8}, {'e', 16}, {'f', 64}, {'g', 256}, {'h', 512}},
         'z'},
        {10,
         {{0x40, 3},
          {0x41, 5},
          {0x42, 7},
          {0x43, 9},
          {0x44, 11},
          {0x45, 13},
          {0x46, 15},
          {0x47, 17}},
         0x48},
    };
    std::vector<std::size_t> lengths;
    for (std::size_t n = 5; n <= 125; ++n)
        lengths.push_back(n);
    lengths.insert(lengths.end(), {1000, 1001, 1012, 4099});
    std::mt19937 rng(29);
    // Puts the setting back however the test ends.
    struct Setting {
        bool before = detail::use_tans_bit_instructions(true);
        ~Setting() { detail::use_tans_bit_instructions(before); }
    } setting;
    std::size_t accepted = 0;
    for (const Case& c : cases) {
        for (const std::size_t decoded : lengths) {
            SCOPED_TRACE(::testing::Message() << c.l_bits << " bits, " << decoded);
            const ModelStream m = model_stream(c.l_bits, c.listed, c.last, decoded, rng);
            // Final states past a byte are refused; with 10- and 11-bit tables most streams end
            // so. The symbols before them are stored while decoding, so they are compared
            // either way.
            const bool bytes = std::all_of(m.final_states.begin(), m.final_states.end(),
                                           [](std::uint32_t v) { return v < 256; });
            Bytes expected = m.expected;
            for (std::uint32_t v : m.final_states)
                expected.push_back(std::uint8_t(v));
            for (const bool bits : {true, false}) {
                detail::use_tans_bit_instructions(bits);
                for (std::size_t pad : {3, 40}) {
                    Buffers b(cat({m.payload, Bytes(pad, 0xEE)}));
                    QuantumContext ctx = b.context();
                    auto r =
                        read_tans_array(ctx, 0, m.payload.size(), {BufferKind::Temp, 2}, decoded);
                    const Bytes& buf = b.buffer(BufferKind::Temp);
                    const Bytes symbols(buf.begin() + 2,
                                        buf.begin() + 2 + std::ptrdiff_t(decoded - 5));
                    ASSERT_EQ(symbols, m.expected) << bits << " " << pad;
                    ASSERT_EQ(bool(r), bytes) << bits << " " << pad;
                    if (!bytes) continue;
                    ++accepted;
                    EXPECT_EQ(Bytes(buf.begin() + 2, buf.begin() + 2 + std::ptrdiff_t(decoded)),
                              expected);
                }
            }
        }
    }
    // The 8-bit table's streams are all accepted, final states and all.
    EXPECT_GE(accepted, 4 * lengths.size());
}

}  // namespace
}  // namespace quillfen

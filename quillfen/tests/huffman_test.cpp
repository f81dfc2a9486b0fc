#include "quillfen/huffman.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <map>
#include <string>

#include "quillfen/entropy_array.hpp"
#include "test_util.hpp"

namespace quillfen {
namespace {

using test::append;
using test::Buffers;
using test::Bytes;
using test::cat;
using test::coded_array;
using test::LsbBitWriter;
using test::MsbBitWriter;

// A hand-chosen code: symbol -> its code bits, first bit first.
using Code = std::map<std::uint8_t, std::string>;

// The three streams of one run: output byte i comes from stream A, B, C for i mod 3 = 0, 1, 2.
// Layout: A | C | B with B's bytes reversed (it is read downward).
struct Streams {
    Bytes a, c, b_reversed;
};
Streams pack_streams(const Code& code, const Bytes& out) {
    LsbBitWriter w[3];
    for (std::size_t i = 0; i < out.size(); ++i) {
        for (char bit : code.at(out[i]))
            w[i % 3].put_bit(bit == '1');
    }
    Streams s;
    s.a = w[0].bytes();
    s.c = w[2].bytes();
    s.b_reversed = Bytes(w[1].bytes().rbegin(), w[1].bytes().rend());
    return s;
}

Bytes three_streams(const Code& code, const Bytes& out) {
    Streams s = pack_streams(code, out);
    Bytes b = {std::uint8_t(s.a.size()), std::uint8_t(s.a.size() >> 8)};
    return cat({b, s.a, s.c, s.b_reversed});
}

Bytes six_streams(const Code& code, const Bytes& out) {
    const std::size_t half = (out.size() + 1) / 2;
    Streams s1 = pack_streams(code, Bytes(out.begin(), out.begin() + std::ptrdiff_t(half)));
    Streams s2 = pack_streams(code, Bytes(out.begin() + std::ptrdiff_t(half), out.end()));
    Bytes first = {std::uint8_t(s1.a.size()), std::uint8_t(s1.a.size() >> 8)};
    first = cat({first, s1.a, s1.c, s1.b_reversed});
    Bytes b = {std::uint8_t(first.size()), std::uint8_t(first.size() >> 8),
               std::uint8_t(first.size() >> 16)};
    append(b, first);
    append(b, {std::uint8_t(s2.a.size()), std::uint8_t(s2.a.size() >> 8)});
    return cat({b, s2.a, s2.c, s2.b_reversed});
}

// Sparse code description: (symbol, length) pairs with k length bits.
Bytes sparse(const std::vector<std::pair<std::uint8_t, unsigned>>& pairs, unsigned k) {
    MsbBitWriter w;
    w.put(0, 1);  // gamma form
    w.put(0, 1);  // sparse list
    w.put(unsigned(pairs.size()), 8);
    if (pairs.size() == 1) w.put(pairs[0].first, 8);
    if (pairs.size() > 1) {
        w.put(k, 3);
        for (auto [symbol, length] : pairs) {
            w.put(symbol, 8);
            w.put(length - 1, k);
        }
    }
    return w.bytes();
}

tl::expected<Bytes, QuillfenError> decode_huffman(const Bytes& payload, std::size_t decoded,
                                                  unsigned type,
                                                  BufferKind kind = BufferKind::Temp) {
    Buffers b(payload);
    b.buffer(kind).assign(b.buffer(kind).size(), 0xEE);
    QuantumContext ctx = b.context();
    auto r = read_huffman_array(ctx, 0, payload.size(), {kind, 3}, decoded, type);
    if (!r) return tl::unexpected(r.error());
    EXPECT_EQ(*r, payload.size());
    Bytes& buf = b.buffer(kind);
    return Bytes(buf.begin() + 3, buf.begin() + 3 + std::ptrdiff_t(decoded));
}

Bytes pattern(std::size_t n, const Bytes& alphabet) {
    Bytes b(n);
    std::uint32_t x = 12345;
    for (std::size_t i = 0; i < n; ++i) {
        x = x * 1103515245 + 12345;
        b[i] = alphabet[(x >> 16) % alphabet.size()];
    }
    return b;
}

const Code kTwo = {{'x', "0"}, {'y', "1"}};
const Code kThree = {{'a', "0"}, {'b', "10"}, {'c', "11"}};

TEST(Huffman, TwoSymbolsOfLengthOne) {
    const Bytes desc = sparse({{'x', 1}, {'y', 1}}, 0);
    // The symbol stored first decodes from a 0 bit; stream A takes bit 0 of its first byte.
    // Outputs rotate A, B, C: A = 0b10 gives outputs 0 and 3, B = 0b0 outputs 1 and 4, C = 0b1
    // output 2.
    const Bytes hand = cat({desc, {0x01, 0x00, 0b10, 0b1, 0b0}});
    EXPECT_EQ(decode_huffman(hand, 5, 1).value(), (Bytes{'x', 'x', 'y', 'y', 'x'}));
    // Sizes that use only the final phase and sizes that run the bulk phase.
    for (std::size_t n : {1u, 2u, 3u, 5u, 6u, 7u, 11u, 12u, 13u, 100u, 1001u}) {
        const Bytes out = pattern(n, {'x', 'y'});
        EXPECT_EQ(decode_huffman(cat({desc, three_streams(kTwo, out)}), n, 1), out) << n;
        // The six-stream layout wants at least two bytes behind the second split size.
        if (n >= 6) {
            EXPECT_EQ(decode_huffman(cat({desc, six_streams(kTwo, out)}), n, 2), out) << n;
        }
    }
    EXPECT_FALSE(decode_huffman(cat({desc, six_streams(kTwo, pattern(5, {'x', 'y'}))}), 5, 2));
    // An odd size gives the first half one byte more.
    const Bytes odd = pattern(13, {'x', 'y'});
    EXPECT_EQ(decode_huffman(cat({desc, six_streams(kTwo, odd)}), 13, 2).value(), odd);
}

TEST(Huffman, CanonicalOrderAndBulkPhase) {
    // Lengths 1, 2, 2 with one length bit per symbol, in stored order b, a, c.
    const Bytes desc = sparse({{'b', 2}, {'a', 1}, {'c', 2}}, 1);
    for (std::size_t n : {6u, 40u, 333u, 5000u}) {
        const Bytes out = pattern(n, {'a', 'b', 'c', 'a'});
        EXPECT_EQ(decode_huffman(cat({desc, three_streams(kThree, out)}), n, 1).value(), out) << n;
        EXPECT_EQ(decode_huffman(cat({desc, six_streams(kThree, out)}), n, 2).value(), out) << n;
    }
}

TEST(Huffman, StreamsMustMeetExactly) {
    const Bytes desc = sparse({{'x', 1}, {'y', 1}}, 0);
    const Bytes out = pattern(50, {'x', 'y'});
    Bytes good = cat({desc, three_streams(kTwo, out)});
    ASSERT_TRUE(decode_huffman(good, 50, 1));
    // One byte more between the streams, or a split size off by one, or a truncated array.
    Bytes extra = good;
    extra.insert(extra.begin() + std::ptrdiff_t(desc.size() + 2 + 3), 0x00);
    EXPECT_FALSE(decode_huffman(extra, 50, 1));
    Bytes split = good;
    split[desc.size()] += 1;
    EXPECT_FALSE(decode_huffman(split, 50, 1));
    for (std::size_t n = 0; n < good.size(); ++n) {
        EXPECT_FALSE(decode_huffman(Bytes(good.begin(), good.begin() + std::ptrdiff_t(n)), 50, 1))
            << n;
    }
    // The six-stream layout needs at least six bytes of layout.
    EXPECT_FALSE(decode_huffman(cat({desc, {0, 0, 0, 0, 0}}), 2, 2));
}

// Large arrays decode two codes per lookup where both fit, and the streams drift apart: here
// stream A holds only one-bit codes and runs far ahead of B and C, whose codes take every length
// up to 11, so some pairs fit in a lookup and some do not. The streams must still meet exactly.
TEST(Huffman, LargeArraysWithStreamsOfUnevenPace) {
    Code code;
    std::vector<std::pair<std::uint8_t, unsigned>> lengths;
    for (unsigned i = 0; i < 10; ++i) {
        code[std::uint8_t('A' + i)] = std::string(i, '1') + "0";
        lengths.push_back({std::uint8_t('A' + i), i + 1});
    }
    code['L'] = std::string(10, '1') + "0";
    code['M'] = std::string(11, '1');
    lengths.push_back({'L', 11});
    lengths.push_back({'M', 11});
    const Bytes desc = sparse(lengths, 4);
    for (std::size_t n : {16384u, 16385u, 16386u, 40000u}) {
        Bytes out = pattern(
            n, {'A', 'A', 'B', 'A', 'C', 'D', 'E', 'F', 'G', 'H', 'I', 'J', 'L', 'M', 'B', 'A'});
        for (std::size_t i = 0; i < n; i += 3)
            out[i] = 'A';
        // Long codes at the end keep streams B and C apart after the pairs stop.
        for (std::size_t i = n - 120; i < n; ++i)
            out[i] = i % 3 == 0 ? 'A' : 'M';
        const Bytes three = cat({desc, three_streams(code, out)});
        EXPECT_EQ(decode_huffman(three, n, 1), out) << n;
        EXPECT_EQ(decode_huffman(cat({desc, six_streams(code, out)}), n, 2), out) << n;
        // A stream A that ends a byte early or late, and an array cut to half, are refused.
        Bytes split = three;
        split[desc.size()] += 1;
        EXPECT_FALSE(decode_huffman(split, n, 1)) << n;
        split[desc.size()] -= 2;
        EXPECT_FALSE(decode_huffman(split, n, 1)) << n;
        const Bytes cut(three.begin(), three.begin() + std::ptrdiff_t(three.size() / 2));
        EXPECT_FALSE(decode_huffman(cut, n, 1)) << n;
    }
}

// The bulk rounds are counted up front from the array's bytes and do not stop where a stream
// runs into its neighbour's bytes; such a stream must still be refused, whichever rounds (one
// code or two per lookup) decoded it, and without a read outside the array.
TEST(Huffman, StreamsRunningIntoTheirNeighboursAreRefused) {
    const Bytes desc = sparse({{'b', 2}, {'a', 1}, {'c', 2}}, 1);
    for (std::size_t n : {600u, 5000u, 40000u}) {
        const Bytes out = pattern(n, {'a', 'b', 'c', 'a'});
        const Bytes good = cat({desc, three_streams(kThree, out)});
        ASSERT_EQ(decode_huffman(good, n, 1), out) << n;
        const std::size_t split = good[desc.size()] | std::size_t(good[desc.size() + 1]) << 8;
        // Stream A given fewer bytes than it reads, or more, so that C starts inside A's
        // bytes or past its own start; and streams cut at the end, into B's bytes.
        for (std::ptrdiff_t delta : {-200, -64, -9, -3, 3, 9, 64, 200}) {
            if (std::ptrdiff_t(split) + delta < 0) continue;
            Bytes bad = good;
            const std::size_t s = std::size_t(std::ptrdiff_t(split) + delta);
            bad[desc.size()] = std::uint8_t(s);
            bad[desc.size() + 1] = std::uint8_t(s >> 8);
            EXPECT_FALSE(decode_huffman(bad, n, 1)) << n << " " << delta;
        }
        for (std::size_t cut : {1u, 8u, 60u}) {
            const Bytes bad(good.begin(), good.end() - std::ptrdiff_t(cut));
            EXPECT_FALSE(decode_huffman(bad, n, 1)) << n << " cut " << cut;
        }
    }
}

TEST(Huffman, CodeDescriptionErrors) {
    // Three symbols of length 1; an incomplete code; a length field above 4; an empty list.
    EXPECT_FALSE(
        decode_huffman(cat({sparse({{'a', 1}, {'b', 1}, {'c', 1}}, 1), Bytes(8, 0)}), 4, 1));
    EXPECT_FALSE(decode_huffman(cat({sparse({{'a', 1}, {'b', 2}}, 1), Bytes(8, 0)}), 4, 1));
    MsbBitWriter w;
    w.put(0, 2);
    w.put(2, 8);
    w.put(5, 3);
    EXPECT_FALSE(decode_huffman(cat({w.bytes(), Bytes(8, 0)}), 4, 1));
    EXPECT_FALSE(decode_huffman(Bytes(8, 0), 4, 1));
    // Both selector bits set.
    EXPECT_FALSE(decode_huffman(cat({{0xC0}, Bytes(8, 0)}), 4, 1));
    // Lengths all 11 can never fill the table.
    std::vector<std::pair<std::uint8_t, unsigned>> elevens;
    for (unsigned s = 0; s < 200; ++s)
        elevens.push_back({std::uint8_t(s), 11});
    MsbBitWriter e;
    e.put(0, 2);
    e.put(200, 8);
    e.put(4, 3);
    for (auto [s, l] : elevens) {
        e.put(s, 8);
        e.put(l - 1, 4);
    }
    EXPECT_FALSE(decode_huffman(cat({e.bytes(), Bytes(8, 0)}), 4, 1));
}

TEST(Huffman, SingleSymbolIsRefused) {
    // A one-symbol code fills the destination, then the array is refused.
    Buffers b(cat({sparse({{'q', 1}}, 0), Bytes(6, 0)}));
    QuantumContext ctx = b.context();
    EXPECT_FALSE(read_huffman_array(ctx, 0, b.input.size(), {BufferKind::Temp, 0}, 9, 1));
    EXPECT_EQ(Bytes(b.temp.begin(), b.temp.begin() + 9), Bytes(9, 'q'));
}

TEST(Huffman, RunFormLengths) {
    // Run form, f = 0, skip flag set: a run of two symbols (0 and 1) whose length deltas give
    // 1 and 1, then a zero run of 254 that ends at symbol 256.
    MsbBitWriter w;
    w.put(0, 1);     // gamma
    w.put(1, 1);     // run form
    w.put(0, 2);     // f
    w.put(1, 1);     // skip the first zero run
    w.put(0b11, 2);  // run length v = 3: two symbols
    w.put(0, 13);
    w.put(1, 1);  // v = 13: delta -7, length 8 - 7 = 1
    w.put(0, 9);
    w.put(1, 1);  // v = 9: delta -5, length 6 - 5 = 1
    w.put(0, 6);
    w.put(0xFF, 8);  // zero run v = 255
    const Code code = {{0, "0"}, {1, "1"}};
    const Bytes out = pattern(77, {0, 1});
    EXPECT_EQ(decode_huffman(cat({w.bytes(), three_streams(code, out)}), 77, 1).value(), out);

    // A run passing symbol 256 fails.
    MsbBitWriter over;
    over.put(0b0100, 4);
    over.put(0, 1);  // zero run read first: z = 0
    over.put(0, 0);
    over.put(0b11, 2);
    EXPECT_FALSE(decode_huffman(cat({over.bytes(), Bytes(10, 0)}), 4, 1));
}

// The run form of a code description for the symbols first, first + 1, ... with the given
// lengths, f extra bits per length: a zero run of `first` symbols (none, by the skip flag, for
// first = 0), the run of present symbols, and the zero run to symbol 256.
Bytes run_form(const std::vector<unsigned>& lengths, unsigned f, unsigned first) {
    MsbBitWriter w;
    w.put(0, 1);  // gamma
    w.put(1, 1);  // run form
    w.put(f, 2);
    // A count v of 2 or more: leading zeros, then v in its own bits.
    const auto count = [&](std::uint32_t v) {
        const unsigned n = unsigned(std::bit_width(v));
        w.put(0, n - 2);
        w.put(v, n);
    };
    w.put(first == 0 ? 1 : 0, 1);
    if (first != 0) count(first + 1);
    count(std::uint32_t(lengths.size()) + 1);
    std::uint32_t average = 32;
    for (unsigned length : lengths) {
        // The zigzag of the step from the running average: v / 2^f zeros, a 1, v's low f bits.
        const int d = int(length) - int((average + 2) / 4);
        const std::uint32_t v = d >= 0 ? std::uint32_t(2 * d) : std::uint32_t(-2 * d - 1);
        w.put(0, v >> f);
        w.put(1, 1);
        w.put(v & ((1u << f) - 1), f);
        average = length + (3 * average + 2) / 4;
    }
    const unsigned end = first + unsigned(lengths.size());
    if (end < 256) count(256 - end + 1);
    return w.bytes();
}

// The canonical code of those lengths: by length, then by symbol, counting up most significant
// bit first, which is the first bit in the stream.
Code canonical_code(const std::vector<unsigned>& lengths, unsigned first) {
    Code code;
    std::uint32_t next = 0;
    for (unsigned length = 1; length <= 11; ++length) {
        if (length > 1) next <<= 1;
        for (std::size_t i = 0; i < lengths.size(); ++i) {
            if (lengths[i] != length) continue;
            std::string bits;
            for (unsigned k = 0; k < length; ++k)
                bits += ((next >> (length - 1 - k)) & 1) ? '1' : '0';
            code[std::uint8_t(first + i)] = bits;
            ++next;
        }
    }
    return code;
}

// Lengths read after a long run of 11s step far from the running average, so their codes take
// up to 20 bits. With the short codes in every order, zero runs of several sizes in front and
// 0 or 1 extra bits, those reads fall at every bit position against the loads of the reader,
// and each must still see the description's own bits.
TEST(Huffman, RunFormLongLengthCodesAtEveryBitPosition) {
    std::vector<unsigned> shorts = {1, 2, 3, 4};
    std::size_t cases = 0;
    do {
        std::vector<unsigned> lengths(128, 11);
        lengths.insert(lengths.end(), shorts.begin(), shorts.end());
        for (unsigned first : {0u, 1u, 3u, 7u, 15u, 31u}) {
            for (unsigned f : {0u, 1u}) {
                SCOPED_TRACE(testing::Message()
                             << "first " << first << " f " << f << " shorts " << shorts[0]
                             << shorts[1] << shorts[2] << shorts[3]);
                const Code code = canonical_code(lengths, first);
                Bytes alphabet;
                for (unsigned i = 124; i < 132; ++i)
                    alphabet.push_back(std::uint8_t(first + i));
                const Bytes out = pattern(40, alphabet);
                const Bytes payload = cat({run_form(lengths, f, first), three_streams(code, out)});
                EXPECT_EQ(decode_huffman(payload, out.size(), 1).value(), out);
                ++cases;
            }
        }
    } while (std::next_permutation(shorts.begin(), shorts.end()));
    EXPECT_EQ(cases, 24u * 12u);
}

TEST(Huffman, RiceFormLengths) {
    const Code code = {{0, "0"}, {1, "1"}};
    const Bytes out = pattern(31, {0, 1});
    // f = 0: two symbols, no extra values; rice values 13 and 9 give lengths 1 and 1.
    MsbBitWriter w;
    w.put(0b10, 2);
    w.put(0, 2);  // f
    w.put(1, 8);  // n - 1
    w.put(0, 2);  // extra count 0
    w.put(0, 13);
    w.put(1, 1);
    w.put(0, 9);
    w.put(1, 1);
    EXPECT_EQ(decode_huffman(cat({w.bytes(), three_streams(code, out)}), 31, 1).value(), out);

    // f = 1: values 6 and 4 with low bits 1 and 1 make 13 and 9 again.
    MsbBitWriter f1;
    f1.put(0b10, 2);
    f1.put(1, 2);
    f1.put(1, 8);
    f1.put(0, 2);
    f1.put(0, 6);
    f1.put(1, 1);
    f1.put(0, 4);
    f1.put(1, 1);
    f1.put(0b11, 2);
    EXPECT_EQ(decode_huffman(cat({f1.bytes(), three_streams(code, out)}), 31, 1).value(), out);
    // Low bits that end exactly at the limit fail (the check is strict).
    EXPECT_FALSE(decode_huffman(f1.bytes(), 31, 1));
}

TEST(Huffman, TablesFromLengths) {
    std::array<std::uint8_t, 1280> symbols{};
    std::array<std::uint16_t, 12> next = kHuffmanRegionStart;
    symbols[0] = 'a';
    next[1] = 1;
    symbols[2] = 'b';
    symbols[3] = 'c';
    next[2] = 4;
    auto t = build_huffman_table(next, symbols);
    ASSERT_TRUE(t);
    // Index bits are the stream bits least significant first: xx...x0 is 'a', ..01 is 'b'.
    EXPECT_EQ(t->symbols[0b000], 'a');
    EXPECT_EQ(t->lengths[0b000], 1);
    EXPECT_EQ(t->symbols[0b01], 'b');
    EXPECT_EQ(t->symbols[0b11], 'c');
    EXPECT_EQ(t->lengths[0b11], 2);
    EXPECT_EQ(t->symbols[2046], 'a');
    // Over-full: one more length-2 symbol.
    next[2] = 5;
    EXPECT_FALSE(build_huffman_table(next, symbols));
    // 2048 slots from lengths 11 alone would need 2048 symbols.
    std::array<std::uint16_t, 12> eleven = kHuffmanRegionStart;
    eleven[11] = 1022 + 256;
    EXPECT_FALSE(build_huffman_table(eleven, symbols));
}

// Every table entry against the canonical code itself: the code whose bits (first bit least
// significant) are the low bits of the index. The cases mix every length from 1 to 11, and the
// short codes that leave fewer than 16 entries to repeat: codes that end below 16 entries,
// that jump from 2 or 4 entries to 8 or 2048, that fill exactly 16, and that end at 1024.
TEST(Huffman, TableEntriesAreTheCanonicalCodes) {
    std::vector<std::vector<unsigned>> cases = {
        {1, 1},
        {2, 2, 2, 2},
        {1, 2, 3, 3},
        {1, 3, 3, 3, 3},
        {4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4},
        {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 10},
        {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 11},
        {2, 2, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 11},
        {5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5,
         5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 6, 6},
        {3,  3,  3,  3,  3,  3, 3, 4, 11, 11, 11, 11, 11, 11, 11,
         11, 10, 10, 10, 10, 9, 9, 9, 9,  8,  8,  7,  6,  6},
    };
    // From 4 entries to 8, then straight to 2048: lengths 2, 2, 2, 3 and 256 of length 11.
    std::vector<unsigned> jump = {2, 2, 2, 3};
    jump.insert(jump.end(), 256, 11);
    cases.push_back(jump);
    for (std::size_t n = 0; n < cases.size(); ++n) {
        SCOPED_TRACE(n);
        // Symbols in the order given, each stored under its length.
        std::array<std::uint8_t, 1280> symbols{};
        std::array<std::uint16_t, 12> next = kHuffmanRegionStart;
        for (std::size_t i = 0; i < cases[n].size(); ++i)
            symbols[next[cases[n][i]]++] = std::uint8_t(0x40 + i);
        auto t = build_huffman_table(next, symbols);
        ASSERT_TRUE(t);
        // Canonical codes: by length, then in stored order, counting up most significant first.
        std::uint32_t code = 0;
        for (unsigned length = 1; length <= 11; ++length) {
            if (length > 1) code <<= 1;
            for (unsigned s = kHuffmanRegionStart[length]; s < next[length]; ++s) {
                std::uint32_t stream_bits = 0;  // the code's first bit lowest
                for (unsigned k = 0; k < length; ++k)
                    stream_bits |= ((code >> (length - 1 - k)) & 1) << k;
                for (std::uint32_t high = 0; high < (1u << (11 - length)); ++high) {
                    const std::uint32_t i = stream_bits | high << length;
                    ASSERT_EQ(t->lengths[i], length) << i;
                    ASSERT_EQ(t->symbols[i], symbols[s]) << i;
                }
                ++code;
            }
        }
        ASSERT_EQ(code, 1u << 11);
    }
}

TEST(Huffman, ThroughArrayHeaderInEveryDestination) {
    const Bytes out = pattern(500, {'a', 'b', 'c', 'a'});
    const Bytes desc = sparse({{'b', 2}, {'a', 1}, {'c', 2}}, 1);
    for (auto [type, payload] : {std::pair{2u, cat({desc, three_streams(kThree, out)})},
                                 std::pair{4u, cat({desc, six_streams(kThree, out)})}}) {
        const Bytes array = coded_array(type, out.size(), payload, false);
        for (BufferKind kind : {BufferKind::Output, BufferKind::Scratch, BufferKind::Temp}) {
            Buffers b(array);
            QuantumContext ctx = b.context();
            auto r = read_entropy_array(ctx, {kind, 11}, 0, array.size(), kUnbounded, 11);
            ASSERT_TRUE(r) << type;
            EXPECT_EQ(r->consumed, array.size());
            Bytes& buf = b.buffer(kind);
            EXPECT_EQ(Bytes(buf.begin() + 11, buf.begin() + 511), out);
        }
        // Type 2 reads three streams, type 4 six: swapping them fails.
        const Bytes swapped = coded_array(type == 2 ? 4 : 2, out.size(), payload, false);
        Buffers b(swapped);
        QuantumContext ctx = b.context();
        EXPECT_FALSE(
            read_entropy_array(ctx, {BufferKind::Temp, 0}, 0, swapped.size(), kUnbounded, 0));
    }
}

// The run form with each count f of extra bits per length, which the reader handles as a case
// of its own: lengths that step far from the running average and lengths that stay on it, with
// zero runs of several sizes in front and the present symbols ending at 255 or short of it,
// each decode with their canonical code; a length value with more leading zeros than f allows,
// and one whose 1 bit never comes, are refused.
TEST(HuffmanRunFormLengths, EveryExtraBitCount) {
    struct Case {
        const char* name;
        std::vector<unsigned> lengths;
    };
    std::vector<unsigned> steep(128, 11);
    steep.insert(steep.end(), {1, 2, 3, 4});
    const std::vector<Case> cases = {
        {"flat", std::vector<unsigned>(256, 8)},
        {"steep", steep},
        {"rising", {1, 3, 3, 3, 3}},
        {"every length", {2, 2, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 11}},
        {"falling", {11, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 2, 2}},
    };
    for (const Case& c : cases) {
        const unsigned size = unsigned(c.lengths.size());
        for (unsigned f = 0; f < 4; ++f) {
            for (unsigned first : {0u, 5u, 256u - size}) {
                if (first + size > 256) continue;
                SCOPED_TRACE(testing::Message() << c.name << " f " << f << " first " << first);
                const Code code = canonical_code(c.lengths, first);
                Bytes alphabet;
                for (unsigned i = 0; i < size; ++i)
                    alphabet.push_back(std::uint8_t(first + i));
                const Bytes out = pattern(300, alphabet);
                const Bytes payload =
                    cat({run_form(c.lengths, f, first), three_streams(code, out)});
                EXPECT_EQ(decode_huffman(payload, out.size(), 1).value(), out);
            }
        }
    }
    for (unsigned f = 0; f < 4; ++f) {
        SCOPED_TRACE(testing::Message() << "f " << f);
        const auto two_symbols = [f](unsigned zeros) {
            MsbBitWriter w;
            w.put(0, 1);  // gamma
            w.put(1, 1);  // run form
            w.put(f, 2);
            w.put(1, 1);     // no zero run first
            w.put(0b11, 2);  // a run of two symbols
            for (unsigned i = 0; i < zeros; ++i)
                w.put(0, 1);
            w.put(1, 1);
            w.put(0, f);
            w.put(0, 1);
            w.put(1, 1);
            w.put(0, f);
            w.put(0xFF, 8);
            return cat({w.bytes(), Bytes(16, 0x55)});
        };
        EXPECT_FALSE(decode_huffman(two_symbols((20 >> f) + 1), 10, 1));
        EXPECT_FALSE(decode_huffman(two_symbols(90), 10, 1));
    }
}

// The canonical code of (symbol, length) pairs in the order a description lists them: by
// length, and within a length in list order.
Code listed_code(const std::vector<std::pair<std::uint8_t, unsigned>>& pairs) {
    Code code;
    std::uint32_t next = 0;
    for (unsigned length = 1; length <= 11; ++length) {
        if (length > 1) next <<= 1;
        for (auto [symbol, l] : pairs) {
            if (l != length) continue;
            std::string bits;
            for (unsigned k = 0; k < length; ++k)
                bits += ((next >> (length - 1 - k)) & 1) ? '1' : '0';
            code[symbol] = bits;
            ++next;
        }
    }
    return code;
}

// Each description stores its symbols by length in the order it lists them, and a symbol's
// place in its length is the count of that length stored before it. Complete codes whose
// lengths come grouped, grouped the other way round and interleaved, with many symbols of one
// length (all 256 of length 8, 128 of length 8 after 64 of length 7) and one or two of each,
// decode through the run form (symbols rising) and the sparse list (symbols in a shuffled
// order), every symbol of the code in the output.
TEST(HuffmanCodeOrder, SymbolsOfEachLengthKeepTheirListedOrder) {
    using Counts = std::vector<std::pair<unsigned, unsigned>>;  // (length, count)
    const std::vector<Counts> codes = {
        {{8, 256}},
        {{7, 64}, {8, 128}},
        {{1, 1}, {2, 1}, {3, 1}, {4, 1}, {5, 1}, {6, 1}, {7, 1}, {8, 1}, {9, 1}, {10, 1}, {11, 2}},
        {{4, 8}, {5, 16}},
        {{3, 7}, {9, 64}},
        {{2, 3}, {8, 64}},
    };
    for (std::size_t ci = 0; ci < codes.size(); ++ci) {
        std::vector<std::vector<unsigned>> orders(3);
        for (auto [length, count] : codes[ci])
            orders[0].insert(orders[0].end(), count, length);
        orders[1].assign(orders[0].rbegin(), orders[0].rend());
        // Round robin over the lengths while any are left.
        Counts left = codes[ci];
        for (bool any = true; any;) {
            any = false;
            for (auto& [length, count] : left) {
                if (count == 0) continue;
                orders[2].push_back(length);
                --count;
                any = true;
            }
        }
        for (std::size_t oi = 0; oi < orders.size(); ++oi) {
            SCOPED_TRACE(testing::Message() << "code " << ci << " order " << oi);
            const std::vector<unsigned>& lengths = orders[oi];
            const std::size_t n = lengths.size();
            Bytes alphabet;
            for (std::size_t i = 0; i < n; ++i)
                alphabet.push_back(std::uint8_t(i));
            const Bytes out = pattern(40 * n, alphabet);
            if (n <= 256) {
                const unsigned first = unsigned(256 - n);
                Bytes shifted = out;
                for (auto& v : shifted)
                    v = std::uint8_t(v + first);
                const Code code = canonical_code(lengths, first);
                EXPECT_EQ(
                    decode_huffman(cat({run_form(lengths, 0, first), three_streams(code, shifted)}),
                                   shifted.size(), 1)
                        .value(),
                    shifted);
            }
            if (n <= 255) {
                // Symbols 7 apart modulo 256: each listed symbol differs from its place.
                std::vector<std::pair<std::uint8_t, unsigned>> pairs;
                for (std::size_t i = 0; i < n; ++i)
                    pairs.push_back({std::uint8_t(7 * i + 3), lengths[i]});
                Bytes listed = out;
                for (auto& v : listed)
                    v = std::uint8_t(7 * v + 3);
                EXPECT_EQ(decode_huffman(
                              cat({sparse(pairs, 4), three_streams(listed_code(pairs), listed)}),
                              listed.size(), 1)
                              .value(),
                          listed);
            }
        }
    }
}

}  // namespace
}  // namespace quillfen

#include <quillfen/test_encoder/corpus.hpp>
#include <quillfen/test_encoder/framing.hpp>

#include "test_support.hpp"

namespace quillfen::test_encoder {
namespace {

using testing::Bytes;
using testing::round_trips;

constexpr Codec lzna_family[] = {Codec::Lzna, Codec::Bitknit};

StreamOptions options_for(Codec c) {
    StreamOptions o;
    o.codec = c;
    return o;
}

Bytes tail_of(const Bytes& stream, std::size_t from) {
    return Bytes(stream.begin() + static_cast<std::ptrdiff_t>(from), stream.end());
}

// The first quantum of 9 bytes: its first byte (0, so one raw bit of 1) and the two final
// states. Reversed from the end: b's final value 2^32 | 0x08070605 was the raw read's result,
// so a started as that value shifted up by one with the bit 1 below; b started as a's final
// value 2^32 | 0x04030201.
TEST(Lzna, NineByteFirstQuantum) {
    Bytes data = {0, 1, 2, 3, 4, 5, 6, 7, 8};
    StreamOptions o = options_for(Codec::Lzna);
    o.quanta = {{QuantumKind::Compressed}};
    Bytes stream;
    ASSERT_TRUE(round_trips(data, o, &stream));
    EXPECT_EQ(stream, (Bytes{0x8C, 0x05, 0x00, 0x09, 0x4B, 0x21, 0x00, 0xE0, 0xC0, 0x41, 0x10, 0x40,
                             0x30, 0x20}));
    // Shorter than 9 bytes at the output start (8 later on) it cannot be a codec quantum.
    data.pop_back();
    ASSERT_TRUE(round_trips(data, o, &stream));
    EXPECT_EQ(tail_of(stream, 2), (Bytes{0xBF, 0xFF, 0, 1, 2, 3, 4, 5, 6, 7}));
}

// BitKnit's first quantum starts with the low byte of a; a quantum of 4 bytes later in the
// output is just the two low halves of the initial states.
TEST(Bitknit, SmallestQuanta) {
    Bytes data = {0x99, 0x11, 0x22, 0x33, 0x44};
    StreamOptions o = options_for(Codec::Bitknit);
    o.quanta = {{QuantumKind::Compressed}, {QuantumKind::Compressed}};
    Bytes stream;
    ASSERT_TRUE(round_trips(data, o, &stream));
    // Final states a = 0x12211, b = 0x14433. The raw byte was read from a, which the
    // rotation made the final b: initially a = 0x14433 << 8 | 0x99 and b = 0x12211. Then
    // n = 0 (b below 2^17), v = a << 4, and b's low half follows.
    EXPECT_EQ(tail_of(stream, 2), (Bytes{0x00, 0x05, 0x90, 0x39, 0x43, 0x14, 0x11, 0x22}));

    Bytes two = random_bytes(0x4000, 1);
    two.insert(two.end(), {0x11, 0x22, 0x33, 0x44});
    ASSERT_TRUE(round_trips(two, o, &stream));
    EXPECT_EQ(Bytes(stream.end() - 8, stream.end()),
              (Bytes{0x00, 0x05, 0x10, 0x21, 0x12, 0x00, 0x33, 0x44}));
}

TEST(Bitknit, MoveToFront) {
    std::uint32_t order = bitknit_move_to_front(0xFAC688, 3);
    unsigned want[8] = {3, 0, 1, 2, 4, 5, 6, 7};
    for (unsigned k = 0; k < 8; ++k)
        EXPECT_EQ((order >> (3 * k)) & 7, want[k]);
    EXPECT_EQ(bitknit_move_to_front(0xFAC688, 0), 0xFAC688U);
}

TEST(LznaFamily, SizesAndData) {
    const std::size_t sizes[] = {1,       4,       5,       8,      9,      10,
                                 100,     0x3FFF,  0x4000,  0x4001, 0x4008, 0x4009,
                                 0x10000, 0x40000, 0x40001, 0x48000};
    for (Codec c : lzna_family)
        for (std::size_t n : sizes) {
            SCOPED_TRACE(::testing::Message() << int(c) << " size " << n);
            for (std::uint64_t seed = 0; seed < 3; ++seed) {
                auto data = seed == 0 ? text_like(n, n) : seed == 1 ? mixed(n, n) : byte_runs(n, n);
                EXPECT_TRUE(round_trips(data, options_for(c)));
            }
        }
}

TEST(LznaFamily, ForcedPatternsAndLongMatches) {
    for (Codec c : lzna_family) {
        for (Pattern p : {Pattern::AllLiterals, Pattern::Length2Matches, Pattern::SingleLiterals}) {
            StreamOptions o = options_for(c);
            o.lz.pattern = p;
            EXPECT_TRUE(round_trips(worst_case(p, 0x9000, 5), o)) << int(c) << " " << int(p);
        }
        // A quantum that repeats the one before it (minus its last bytes): one long match.
        Bytes data = text_like(0x4000, 3);
        data.insert(data.end(), data.begin(), data.end() - 100);
        auto more = byte_runs(0x2000, 4);
        data.insert(data.end(), more.begin(), more.end());
        StreamOptions o = options_for(c);
        o.whole_match_quanta = false;
        Bytes stream;
        ASSERT_TRUE(round_trips(data, o, &stream));
        EXPECT_LT(stream.size(), 0x4000 + 0x400);
    }
}

// Distances of several MiB: LZNA's high far buckets and BitKnit's buckets 16 and up, whose
// low 16 bits are read straight from the input.
TEST(LznaFamily, VeryFarMatches) {
    Bytes data = random_bytes(0x1000, 9);
    data.resize(0x300000, 0);
    auto again = random_bytes(0x1000, 9);
    data.insert(data.end(), again.begin(), again.end());
    for (Codec c : lzna_family) {
        Bytes stream;
        ASSERT_TRUE(round_trips(data, options_for(c), &stream));
        EXPECT_LT(stream.size(), 0x1000 + 0x600);
    }
}

TEST(LznaFamily, RestartEveryBlockAndMixedQuanta) {
    auto data = mixed(0xA0000, 3);
    std::fill(data.begin() + 0x44000, data.begin() + 0x48000, 0x7E);  // a memset quantum
    for (Codec c : lzna_family) {
        StreamOptions o = options_for(c);
        o.restart = RestartMode::EveryBlock;
        EXPECT_TRUE(round_trips(data, o));
        // Raw quanta before the first compressed one leave the restart pending.
        o.restart = RestartMode::FirstBlock;
        o.quanta = {{QuantumKind::Uncompressed}, {QuantumKind::Uncompressed}};
        EXPECT_TRUE(round_trips(data, o));
    }
}

// Models carry over from call to call on one thread: a stream without restart continues
// with the model the previous call left, and fails on a fresh decoder state.
TEST(LznaFamily, ModelsCarryAcrossCalls) {
    Bytes first = text_like(0x6000, 1);
    first.insert(first.end(), 300, 'z');  // ends on distance-1 matches
    Bytes second = text_like(0x6000, 2);
    for (Codec c : lzna_family) {
        SCOPED_TRACE(int(c));
        EncoderState enc;
        check::CheckState dec;
        StreamOptions o = options_for(c);
        ASSERT_TRUE(round_trips(first, o, enc, dec));
        o.restart = RestartMode::Never;
        Bytes stream;
        ASSERT_TRUE(round_trips(second, o, enc, dec, &stream));
        EXPECT_EQ(stream[0], 0x0C);
        EXPECT_NE(stream[2], 0xBF);  // the first quantum is a codec quantum
        EXPECT_LT(stream.size(), second.size() / 2);
        Bytes out(second.size());
        check::CheckState fresh;
        EXPECT_FALSE(check::decompress(fresh, stream, out));
        // The same stream decoded after a different first call fails or differs.
        EncoderState enc2;
        check::CheckState dec2;
        ASSERT_TRUE(round_trips(text_like(0x5000, 7), options_for(c), enc2, dec2));
        auto n = check::decompress(dec2, stream, out);
        EXPECT_TRUE(!n || out != second);
    }
}

// With recent distances 0xC000, 5, 7, 9 a quantum starts from 5, 0xC000, 7, 9; with four far
// ones it starts from 4 and the three nearest of them.
TEST(Lzna, RecentDistanceCleanUp) {
    struct Case {
        std::array<std::uint32_t, 4> before, after;
    } cases[] = {{{0xC000, 5, 7, 9}, {5, 0xC000, 7, 9}},
                 {{0xC000, 0xD000, 0xE000, 0xF000}, {4, 0xC000, 0xD000, 0xE000}},
                 {{0xBFFF, 0xC000, 1, 1}, {0xBFFF, 0xC000, 1, 1}}};
    // The second call's second quantum starts with bytes repeating at distance 5, then 4.
    Bytes data = skewed_bytes(0x8000, 1);
    for (std::size_t i = 0x4000; i < 0x4040; ++i)
        data[i] = data[i - 5];
    for (std::size_t i = 0x4040; i < 0x4080; ++i)
        data[i] = data[i - 4];
    for (const auto& cs : cases)
        for (Pattern p : {Pattern::AllLiterals, Pattern::Normal}) {
            SCOPED_TRACE(::testing::Message() << cs.before[0] << " pattern " << int(p));
            EncoderState enc;
            check::CheckState dec;
            StreamOptions o = options_for(Codec::Lzna);
            o.lz.pattern = Pattern::AllLiterals;
            ASSERT_TRUE(round_trips(skewed_bytes(0x4000, 2), o, enc, dec));
            enc.lzna->recent = cs.before;
            check::set_lzna_recent(dec, cs.before);
            // The first quantum of the call goes raw (no model change); the second is coded.
            o.restart = RestartMode::Never;
            o.quanta = {{QuantumKind::Uncompressed}, {QuantumKind::Compressed}};
            o.lz.pattern = p;
            ASSERT_TRUE(round_trips(data, o, enc, dec));
            if (p == Pattern::AllLiterals) {
                EXPECT_EQ(enc.lzna->recent, cs.after);
                EXPECT_EQ(check::lzna_recent(dec), cs.after);
            }
        }
}

}  // namespace
}  // namespace quillfen::test_encoder

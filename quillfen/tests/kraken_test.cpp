#include "quillfen/kraken.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <vector>

#include "quillfen/driver.hpp"
#include "quillfen/entropy_array.hpp"
#include "test_util.hpp"

namespace quillfen {
namespace {

using test::append;
using test::Bytes;
using test::cat;
using test::coded_array;
using test::MsbBitWriter;
using test::raw_array;
using test::repeat;

Bytes be24(std::uint32_t v) {
    return {std::uint8_t(v >> 16), std::uint8_t(v >> 8), std::uint8_t(v)};
}
// A chunk header with bit 23 set.
Bytes chunk_header(unsigned mode, std::size_t size) {
    return be24(0x800000u | (mode << 19) | std::uint32_t(size));
}
// One Kraken-family block holding one quantum.
Bytes stream(std::uint8_t codec, const Bytes& quantum) {
    return cat({{0x0C, codec}, be24(std::uint32_t(quantum.size() - 1)), quantum});
}

tl::expected<Bytes, QuillfenError> decode(const Bytes& in, std::size_t len) {
    DecoderState state;
    Bytes out(len, 0);
    auto r = decompress_stream(state, in, out);
    if (!r) return tl::unexpected(r.error());
    return out;
}

Bytes letters(std::size_t n, char first = 'a') {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i)
        b[i] = std::uint8_t(first + i % 26);
    return b;
}

TEST(KrakenQuantum, StoredAndEntropyChunks) {
    const Bytes data = letters(100);
    EXPECT_EQ(decode(stream(6, cat({chunk_header(0, 100), data})), 100).value(), data);
    // Mode 1 or a size one larger is refused for a chunk as long as its output.
    EXPECT_FALSE(decode(stream(6, cat({chunk_header(1, 100), data})), 100));
    EXPECT_FALSE(decode(stream(6, cat({chunk_header(0, 101), data, {0}})), 100));
    // Bit 23 clear: the chunk is one entropy array starting at the header's first byte.
    EXPECT_EQ(decode(stream(6, raw_array(data, true)), 100).value(), data);
    EXPECT_EQ(decode(stream(10, coded_array(3, 100, {0x41}, false)), 100).value(),
              repeat(0x41, 100));
    EXPECT_FALSE(decode(stream(6, raw_array(letters(99), true)), 100));
    // A quantum whose chunks leave compressed bytes over fails in the driver.
    EXPECT_FALSE(decode(stream(6, cat({chunk_header(0, 100), data, {0}})), 100));
    // A 1-byte stored chunk needs four input bytes.
    EXPECT_EQ(decode(stream(12, cat({chunk_header(0, 1), {0x33}})), 1).value(), Bytes{0x33});
    EXPECT_FALSE(decode(cat({{0x0C, 0x06}, be24(2), chunk_header(0, 1)}), 1));
}

TEST(KrakenQuantum, ChunksOf0x20000) {
    // A quantum of 0x40000 bytes is two chunks (its compressed size stays below 0x40000).
    const Bytes a = repeat(1, 0x20000);
    Bytes q = cat({chunk_header(0, 0x20000), a, coded_array(3, 0x20000, {2}, false)});
    auto r = decode(stream(6, q), 0x40000);
    ASSERT_TRUE(r);
    EXPECT_EQ((*r)[0x1FFFF], 1);
    EXPECT_EQ((*r)[0x20000], 2);
    // 0x20001 bytes: chunks of 0x20000 and 1.
    Bytes odd = cat({chunk_header(0, 0x20000), a, chunk_header(0, 1), {7}});
    auto o = decode(stream(6, odd), 0x20001);
    ASSERT_TRUE(o);
    EXPECT_EQ((*o)[0x20000], 7);
    // A chunk longer than what is left.
    EXPECT_FALSE(decode(stream(6, cat({chunk_header(0, 0x20001), a, {7}})), 0x20001));
}

// An LZ chunk at output 0: "ABCDEFGH" raw, no literals, one command copying 16 bytes from
// offset -8, no offsets or lengths, and a 1-byte bit stream holding the long-value count 0.
Bytes repeat_chunk() {
    return cat({Bytes{'A', 'B', 'C', 'D', 'E', 'F', 'G', 'H'},
                raw_array({}, true),
                raw_array({0x38}),
                raw_array({}, true),
                raw_array({}),
                {0x80}});
}

TEST(KrakenChunk, RepeatsTheFirstBytes) {
    const Bytes body = repeat_chunk();
    ASSERT_EQ(body.size(), 20u);
    const Bytes want = cat({letters(8, 'A'), letters(8, 'A'), letters(8, 'A')});
    for (unsigned mode : {0u, 1u}) {
        EXPECT_EQ(decode(stream(6, cat({chunk_header(mode, 20), body})), 24).value(), want);
    }
    EXPECT_FALSE(decode(stream(6, cat({chunk_header(2, 20), body})), 24));
    // The literal array's first byte must have bit 7 clear: the short raw form is refused.
    Bytes short_lits = cat({letters(8, 'A'),
                            raw_array({}),
                            raw_array({0x38}),
                            raw_array({}, true),
                            raw_array({}),
                            {0x80}});
    EXPECT_FALSE(decode(stream(6, cat({chunk_header(0, 19), short_lits})), 24));
    // Every strict prefix of the stream fails.
    const Bytes full = stream(6, cat({chunk_header(0, 20), body}));
    for (std::size_t n = 0; n < full.size(); ++n) {
        DecoderState state;
        Bytes out(24);
        EXPECT_FALSE(decompress_stream(state, std::span(full).first(n), out)) << n;
    }
}

// "ABCDEFGH", then literals "xy", a match of 6 from a new offset -10, a match of 16 from the
// same offset, and the literals "1234" at the end.
Bytes offsets_chunk() {
    return cat({letters(8, 'A'),
                raw_array({'x', 'y', '1', '2', '3', '4'}, true),
                raw_array({0xD2, 0x38}),
                raw_array({0x02}, true),
                raw_array({}),
                {0x00, 0x80}});
}

Bytes expected_offsets_output(bool delta) {
    Bytes out(36, 0);
    const Bytes lits = {'x', 'y', '1', '2', '3', '4'};
    for (int i = 0; i < 8; ++i)
        out[i] = std::uint8_t('A' + i);
    for (int i = 0; i < 2; ++i)
        out[8 + i] = std::uint8_t(lits[i] + (delta ? out[i] : 0));
    for (int i = 10; i < 32; ++i)
        out[i] = out[i - 10];
    for (int i = 0; i < 4; ++i)
        out[32 + i] = std::uint8_t(lits[2 + i] + (delta ? out[22 + i] : 0));
    return out;
}

TEST(KrakenChunk, OffsetsLiteralsAndModes) {
    const Bytes body = offsets_chunk();
    EXPECT_EQ(decode(stream(6, cat({chunk_header(1, body.size()), body})), 36).value(),
              expected_offsets_output(false));
    EXPECT_EQ(decode(stream(6, cat({chunk_header(0, body.size()), body})), 36).value(),
              expected_offsets_output(true));
    // Literals left over, or too few.
    EXPECT_FALSE(decode(stream(6, cat({chunk_header(1, body.size()), body})), 37));
    EXPECT_FALSE(decode(stream(6, cat({chunk_header(1, body.size()), body})), 35));
}

TEST(KrakenChunk, OffsetsAndLengthsListsMustBeUsedUp) {
    // An offset that no command chooses (the first command fetches it as the candidate).
    Bytes unused = cat({letters(8, 'A'),
                        raw_array({}, true),
                        raw_array({0x38}),
                        raw_array({0x02}, true),
                        raw_array({}),
                        {0x00, 0x80}});
    EXPECT_FALSE(decode(stream(6, cat({chunk_header(0, unused.size()), unused})), 24));
    // Offset index 3 after the list is used up copies from offset 0: the output stays.
    Bytes zero = cat({letters(8, 'A'),
                      raw_array({}, true),
                      raw_array({0xF8}),
                      raw_array({}, true),
                      raw_array({}),
                      {0x80}});
    auto z = decode(stream(6, cat({chunk_header(0, zero.size()), zero})), 24);
    ASSERT_TRUE(z);
    EXPECT_EQ(*z, cat({letters(8, 'A'), repeat(0, 16)}));
    // A length value that no command takes.
    Bytes length = cat({letters(8, 'A'),
                        raw_array({}, true),
                        raw_array({0x38}),
                        raw_array({}, true),
                        raw_array({5}),
                        {0x80}});
    EXPECT_FALSE(decode(stream(6, cat({chunk_header(0, length.size()), length})), 24));
    // A long literal count with no length left.
    Bytes none = cat({letters(8, 'A'),
                      raw_array({}, true),
                      raw_array({0x3B}),
                      raw_array({}, true),
                      raw_array({}),
                      {0x80}});
    EXPECT_FALSE(decode(stream(6, cat({chunk_header(0, none.size()), none})), 24));
}

// Commands that copy from the cursor itself read the output as it stood before the chunk, so
// the moves may not write ahead of the cursor there, even in a long run of short commands.
TEST(KrakenChunk, CopiesFromTheCursorSeeTheOutputAsItStood) {
    // The first command takes the 0 past the empty offsets list (16 bytes from distance 0);
    // the 30 after it put 2 raw literals each and copy 16 bytes from that same distance.
    Bytes commands{0xF8};
    append(commands, repeat(0x3A, 30));
    const Bytes lits = letters(60, 'a');
    const Bytes body = cat({letters(8, 'A'),
                            raw_array(lits, true),
                            raw_array(commands),
                            raw_array({}, true),
                            raw_array({}),
                            {0x80}});
    const std::size_t size = 8 + 16 + 30 * 18;
    Bytes before(size);
    for (std::size_t i = 0; i < size; ++i)
        before[i] = std::uint8_t(0xC0 + i % 23);
    DecoderState state;
    Bytes out = before;
    ASSERT_TRUE(
        decompress_stream(state, stream(6, cat({chunk_header(1, body.size()), body})), out));
    Bytes want = cat({letters(8, 'A'), Bytes(before.begin() + 8, before.begin() + 24)});
    for (std::size_t i = 0; i < 30; ++i) {
        const std::size_t at = 24 + 18 * i;
        want.insert(want.end(), lits.begin() + 2 * i, lits.begin() + 2 * i + 2);
        want.insert(want.end(), before.begin() + at + 2, before.begin() + at + 18);
    }
    EXPECT_EQ(out, want);
}

// A one-chunk stream of commands that take no offsets from the list (8 back throughout, the
// recent offset a chunk starts with): the chunk's first 8 bytes, the literals, the commands, an
// empty offset list and the lengths list.
Bytes no_offsets_chunk(const Bytes& first, const Bytes& lits, const Bytes& commands,
                       const Bytes& lengths) {
    const Bytes body = cat({first,
                            raw_array(lits, true),
                            raw_array(commands),
                            raw_array({}, true),
                            raw_array(lengths),
                            {0x80}});
    return stream(6, cat({chunk_header(1, body.size()), body}));
}

// A long run of short commands that copy from 8 bytes back (the recent offset the chunk starts
// with): 16-byte matches repeat the 8 bytes before them, as a forward byte copy does, and a
// command that wants more literals than are left fails the chunk.
TEST(KrakenChunk, LongRunsOfShortCommandsFromEightBack) {
    const std::size_t count = 40;
    const Bytes commands = repeat(0x3A, count);  // 2 literals, a match of 16 at offset index 0
    const Bytes lits = letters(2 * count, 'a');
    const std::size_t size = 8 + 18 * count;
    Bytes want = letters(8, 'A');
    for (std::size_t i = 0; i < count; ++i) {
        want.push_back(lits[2 * i]);
        want.push_back(lits[2 * i + 1]);
        for (int k = 0; k < 16; ++k)
            want.push_back(want[want.size() - 8]);
    }
    const auto body_with = [&](const Bytes& l) {
        return cat({letters(8, 'A'),
                    raw_array(l, true),
                    raw_array(commands),
                    raw_array({}, true),
                    raw_array({}),
                    {0x80}});
    };
    const Bytes body = body_with(lits);
    EXPECT_EQ(decode(stream(6, cat({chunk_header(1, body.size()), body})), size).value(), want);
    for (std::size_t short_by : {1u, 2u, 40u}) {
        const Bytes fewer(lits.begin(), lits.end() - std::ptrdiff_t(short_by));
        const Bytes b = body_with(fewer);
        EXPECT_FALSE(decode(stream(6, cat({chunk_header(1, b.size()), b})), size)) << short_by;
    }
}

// Long runs of short commands from 8 back with a long match (length from the lengths list)
// every fifth command, the last command one too, ending at the chunk end: each list value is
// taken once and in order, and the chunk fails with the list a value short.
TEST(KrakenChunk, LongMatchesAmongShortCommandsFromEightBack) {
    const std::size_t count = 40;
    Bytes commands, lengths;
    for (std::size_t i = 0; i < count; ++i) {
        const bool long_match = i % 5 == 4 || i + 1 == count;
        // 2 literals, offset index 0; a match of 16, or one whose length the list holds.
        commands.push_back(long_match ? 0x3E : 0x3A);
        if (long_match) lengths.push_back(std::uint8_t(3 * i % 50));
    }
    const Bytes lits = letters(2 * count, 'a');
    Bytes want = letters(8, 'A');
    std::size_t next_length = 0;
    for (std::size_t i = 0; i < count; ++i) {
        want.push_back(lits[2 * i]);
        want.push_back(lits[2 * i + 1]);
        // A listed value v gives a length of v + 3 + 14.
        const std::size_t len = commands[i] == 0x3E ? lengths[next_length++] + 17u : 16u;
        for (std::size_t k = 0; k < len; ++k)
            want.push_back(want[want.size() - 8]);
    }
    EXPECT_EQ(
        decode(no_offsets_chunk(letters(8, 'A'), lits, commands, lengths), want.size()).value(),
        want);
    const Bytes fewer(lengths.begin(), lengths.end() - 1);
    EXPECT_FALSE(decode(no_offsets_chunk(letters(8, 'A'), lits, commands, fewer), want.size()));
}

// Long runs of short commands from 8 back with literal counts from the lengths list among
// them, some with a listed match length too (the literal count's value comes first), the last
// command one of them, ending at the chunk end; and the chunk fails with a literal short.
TEST(KrakenChunk, LongLiteralsAmongShortCommandsFromEightBack) {
    const std::size_t count = 60;
    Bytes commands, lengths;
    std::size_t lit_count = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const bool long_lit = i % 4 == 3 || i + 1 == count;
        const bool long_match = long_lit && i % 3 == 0;
        // Offset index 0; 2 literals or a listed count; a match of 16 or a listed length.
        commands.push_back(long_match ? 0x3F : long_lit ? 0x3B : 0x3A);
        if (long_lit) {
            // Listed counts of 3 to 48 literals.
            lengths.push_back(std::uint8_t(7 * i % 46));
            lit_count += lengths.back() + 3u;
        } else {
            lit_count += 2;
        }
        if (long_match) lengths.push_back(std::uint8_t(5 * i % 40));
    }
    const Bytes lits = letters(lit_count, 'a');
    Bytes want = letters(8, 'A');
    std::size_t next_length = 0, next_lit = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const std::size_t lit_len = commands[i] == 0x3A ? 2 : lengths[next_length++] + 3u;
        for (std::size_t k = 0; k < lit_len; ++k)
            want.push_back(lits[next_lit++]);
        const std::size_t len = commands[i] == 0x3F ? lengths[next_length++] + 17u : 16u;
        for (std::size_t k = 0; k < len; ++k)
            want.push_back(want[want.size() - 8]);
    }
    EXPECT_EQ(
        decode(no_offsets_chunk(letters(8, 'A'), lits, commands, lengths), want.size()).value(),
        want);
    const Bytes fewer(lits.begin(), lits.end() - 1);
    EXPECT_FALSE(decode(no_offsets_chunk(letters(8, 'A'), fewer, commands, lengths), want.size()));
}

// Inside a long run of short commands from 8 back, commands that take their match length, both
// their literal count and match length, or their literal count from the lengths list, the
// last of them the list's last user: the chunk decodes with the list as it should be, and
// fails with its last value missing or with a value left over.
TEST(KrakenChunk, ListedLengthsInsideARunFromEightBack) {
    const std::size_t count = 40;
    Bytes commands = repeat(0x3A, count);  // 2 literals, a match of 16 at offset index 0
    commands[10] = 0x3E;                   // listed match length
    commands[20] = 0x3F;                   // listed literal count, then listed match length
    commands[30] = 0x3B;                   // listed literal count
    const Bytes lengths = {9, 5, 30, 21};
    std::size_t lit_count = 0;
    for (std::uint8_t c : commands)
        lit_count += (c & 3) == 3 ? 0 : 2;
    lit_count += 5 + 3 + 21 + 3;
    const Bytes lits = letters(lit_count, 'a');
    Bytes want = letters(8, 'A');
    std::size_t next_length = 0, next_lit = 0;
    for (std::uint8_t c : commands) {
        const std::size_t lit_len = (c & 3) == 3 ? lengths[next_length++] + 3u : 2u;
        for (std::size_t k = 0; k < lit_len; ++k)
            want.push_back(lits[next_lit++]);
        const std::size_t len = (c & 0x3C) == 0x3C ? lengths[next_length++] + 17u : 16u;
        for (std::size_t k = 0; k < len; ++k)
            want.push_back(want[want.size() - 8]);
    }
    const auto chunk_with = [&](const Bytes& l) {
        return no_offsets_chunk(letters(8, 'A'), lits, commands, l);
    };
    EXPECT_EQ(decode(chunk_with(lengths), want.size()).value(), want);
    const Bytes shorter(lengths.begin(), lengths.end() - 1);
    Bytes longer = lengths;
    longer.push_back(7);
    for (const Bytes& l : {shorter, longer})
        EXPECT_FALSE(decode(chunk_with(l), want.size())) << l.size();
}

// Long matches from 8 back, their lengths from the lengths list, in a run of them after 0 to 2
// literals each, where the 8 bytes below each match are a run of one byte or differ from one
// in a single byte: the first 8 bytes of the chunk, and literals that break a run or restart
// it. Each match repeats the 8 bytes below it, whatever the byte just below it holds.
TEST(KrakenChunk, LongMatchesFromEightBackAfterRunsAndNearRuns) {
    struct Step {
        const char* literals;  // 0 to 2 bytes
        std::size_t match;     // 17 or more
    };
    struct Case {
        const char* name;
        const char* first;  // the chunk's first 8 bytes
        std::vector<Step> steps;
    };
    const Case cases[] = {
        {"a run throughout", "qqqqqqqq", {{"", 40}, {"q", 17}, {"qq", 100}, {"", 33}}},
        {"the first byte breaks the run", "pqqqqqqq", {{"", 17}, {"", 61}, {"q", 18}}},
        {"the last byte breaks the run", "qqqqqqqr", {{"", 29}, {"", 64}, {"r", 23}}},
        {"a literal breaks the run", "qqqqqqqq", {{"", 24}, {"r", 40}, {"rq", 31}, {"", 19}}},
        {"literals restart a run", "abcdefgh", {{"", 20}, {"zz", 17}, {"", 95}, {"zz", 48}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes commands, lengths, lits;
        Bytes want(c.first, c.first + 8);
        // Eight rounds of the steps make a run long enough for the short-command loop.
        for (int round = 0; round < 8; ++round) {
            for (const Step& s : c.steps) {
                const std::size_t lit_len = std::strlen(s.literals);
                // Offset index 0 (8 back throughout), a listed match length.
                commands.push_back(std::uint8_t(0x3C | lit_len));
                lengths.push_back(std::uint8_t(s.match - 17));
                for (std::size_t k = 0; k < lit_len; ++k) {
                    lits.push_back(std::uint8_t(s.literals[k]));
                    want.push_back(std::uint8_t(s.literals[k]));
                }
                for (std::size_t k = 0; k < s.match; ++k)
                    want.push_back(want[want.size() - 8]);
            }
        }
        EXPECT_EQ(decode(no_offsets_chunk(Bytes(c.first, c.first + 8), lits, commands, lengths),
                         want.size())
                      .value(),
                  want);
    }
}

// Listed literal counts on either side of one 16-byte block and of two, in a run of commands
// from 8 back: every literal lands once and in order, whichever way the count is moved.
TEST(KrakenChunk, ListedLiteralCountsAroundOneAndTwoBlocks) {
    const std::size_t counts[] = {3, 15, 16, 17, 31, 32, 33, 48, 16, 17};
    Bytes commands, lengths;
    std::size_t lit_count = 0;
    for (std::size_t n : counts) {
        commands.push_back(0x3B);  // a listed literal count, a match of 16 at offset index 0
        lengths.push_back(std::uint8_t(n - 3));
        lit_count += n;
    }
    const Bytes lits = letters(lit_count, 'a');
    Bytes want = letters(8, 'A');
    std::size_t next_lit = 0;
    for (std::size_t n : counts) {
        for (std::size_t k = 0; k < n; ++k)
            want.push_back(lits[next_lit++]);
        for (int k = 0; k < 16; ++k)
            want.push_back(want[want.size() - 8]);
    }
    EXPECT_EQ(
        decode(no_offsets_chunk(letters(8, 'A'), lits, commands, lengths), want.size()).value(),
        want);
}

TEST(KrakenChunk, CompressedSizeAtLeastThirteen) {
    // 12 bytes after the header: refused before anything is read.
    Bytes twelve = cat({letters(8, 'A'), raw_array({}, true), {0x80}});
    ASSERT_EQ(twelve.size(), 12u);
    EXPECT_FALSE(decode(stream(6, cat({chunk_header(0, 12), twelve})), 40));
    // 13 bytes are read (and fail later for this content).
    Bytes thirteen = cat({letters(8, 'A'), raw_array({}, true), raw_array({})});
    DecoderState state;
    QuantumContext ctx;
    Bytes in = cat({Bytes(8, 'A'),
                    raw_array({}, true),
                    raw_array({0x38}),
                    raw_array({}, true),
                    raw_array({}),
                    {0x80}});
    Bytes out(24);
    ctx.input = in;
    ctx.output = out;
    ctx.scratch = state.scratch;
    ctx.temp = state.temp;
    EXPECT_FALSE(kraken_decode_chunk(ctx, 0, 0, 12, 0, 0, 24));
    EXPECT_TRUE(kraken_decode_chunk(ctx, 0, 0, in.size(), 0, 0, 24));
}

TEST(CopyMatch, BlockSemantics) {
    Bytes out(64, 0);
    out[9] = 0x55;
    ASSERT_TRUE(copy_match(out, 10, 9, 16));
    EXPECT_EQ(out[10], 0x55);
    EXPECT_EQ(Bytes(out.begin() + 11, out.begin() + 26), repeat(0, 15));

    Bytes rep(64, 0);
    for (int i = 0; i < 8; ++i)
        rep[i] = std::uint8_t(i + 1);
    ASSERT_TRUE(copy_match(rep, 8, 0, 20));
    for (int i = 0; i < 28; ++i)
        EXPECT_EQ(rep[i], (i % 8) + 1) << i;
    EXPECT_EQ(rep[28], 0);

    // Distance 3: each 8-byte block copies the bytes as they stood before it.
    Bytes three(32, 0);
    three[0] = 1, three[1] = 2, three[2] = 3;
    ASSERT_TRUE(copy_match(three, 3, 0, 12));
    EXPECT_EQ(Bytes(three.begin(), three.begin() + 15),
              (Bytes{1, 2, 3, 1, 2, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
    // Distance 0 leaves the output as it was; a forward source reads what the output held.
    ASSERT_TRUE(copy_match(three, 4, 4, 10));
    Bytes fwd = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    ASSERT_TRUE(copy_match(fwd, 0, 2, 10));
    EXPECT_EQ(fwd, (Bytes{3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 11, 12}));
    // A source below 0, or an end past the output.
    EXPECT_FALSE(copy_match(out, 0, -1, 4));
    EXPECT_FALSE(copy_match(out, 60, 50, 5));
    EXPECT_TRUE(copy_match(out, 60, 50, 4));
    EXPECT_FALSE(copy_match(out, 10, 61, 4));
}

TEST(AddLiterals, Blocks) {
    const Bytes lits = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    // Three literals write one 8-byte block.
    Bytes out(64, 0);
    for (int i = 0; i < 8; ++i)
        out[i] = 100;
    ASSERT_TRUE(add_literals(out, lits, 8, 0, 0, 3));
    EXPECT_EQ(Bytes(out.begin() + 8, out.begin() + 17),
              (Bytes{101, 102, 103, 104, 105, 106, 107, 108, 0}));
    // Nine literals with the base 16 away: one 16-byte block reading before writing.
    Bytes far(64, 0);
    for (int i = 0; i < 16; ++i)
        far[i] = 10;
    ASSERT_TRUE(add_literals(far, lits, 16, 0, 0, 9));
    for (int i = 0; i < 16; ++i)
        EXPECT_EQ(far[16 + i], 10 + lits[i]) << i;
    EXPECT_EQ(far[32], 0);
    // Nine literals with the base 8 away: two 8-byte blocks, the second reading the first.
    Bytes near(64, 0);
    for (int i = 0; i < 8; ++i)
        near[i] = 10;
    ASSERT_TRUE(add_literals(near, lits, 8, 0, 0, 9));
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(near[8 + i], 10 + lits[i]);
    for (int i = 8; i < 16; ++i)
        EXPECT_EQ(near[8 + i], near[i] + lits[i]);
    // Literals past the end of their buffer and output bytes past the end read as zero; the
    // writes stop at the end of the output.
    Bytes edge(12, 0);
    edge[0] = 1;
    ASSERT_TRUE(add_literals(edge, std::span(lits).first(2), 6, 0, 4, 2));
    EXPECT_EQ(edge, (Bytes{1, 0, 0, 0, 0, 0, 1, 2, 0, 0, 0, 0}));
    EXPECT_FALSE(add_literals(edge, lits, 13, 0, 0, 1));
    EXPECT_TRUE(add_literals(edge, lits, 12, 0, 0, 1));
}

// Unpacks with the packed bytes given directly.
tl::expected<std::pair<std::vector<std::int32_t>, std::vector<std::int32_t>>, QuillfenError> unpack(
    const Bytes& stream_bytes, const Bytes& packed_offsets, const Bytes& packed_lengths,
    std::uint32_t scaling, const Bytes& low = {}) {
    Bytes packed = cat({packed_offsets, low, packed_lengths});
    PackedOffsetsAndLengths p;
    p.packed = packed;
    p.offsets_index = 0;
    p.offset_count = packed_offsets.size();
    p.has_low_bytes = !low.empty();
    p.low_bytes_index = packed_offsets.size();
    p.scaling = scaling;
    p.lengths_index = packed_offsets.size() + low.size();
    p.length_count = packed_lengths.size();
    std::vector<std::int32_t> offsets(p.offset_count), lengths(p.length_count);
    Bytes in = cat({{0xEE, 0xEE, 0xEE, 0xEE}, stream_bytes});
    auto r = unpack_offsets_and_lengths(in, 4, in.size(), p, offsets, lengths);
    if (!r) return tl::unexpected(r.error());
    return std::pair{offsets, lengths};
}

// The two streams: A read forward, B read backward (its bytes stored in reverse).
Bytes two_streams(const MsbBitWriter& a, const MsbBitWriter& b) {
    return cat({a.bytes(), Bytes(b.bytes().rbegin(), b.bytes().rend())});
}

// Offset codes with pseudo-random extra bits, alternately in streams A and B (B first holds a
// long-value count of 0), and the offsets they spell: plain codes below 0xF0 take (v >> 4) + 4
// bits, the others v - 0xF0 + 4 bits and 12 more; scaled codes take v >> 3 bits.
struct SpelledOffsets {
    Bytes streams;
    std::vector<std::int32_t> offsets;
};

SpelledOffsets spell_offsets(const Bytes& codes, std::uint32_t scaling, std::uint32_t& seed) {
    const auto next_bits = [&seed](unsigned count) {
        seed = seed * 1103515245u + 12345u;
        const std::uint32_t v = seed >> 1;
        return count == 0 ? 0u : v & ((count >= 31 ? 0u : 1u << count) - 1u);
    };
    MsbBitWriter a, b;
    b.put(1, 1);
    SpelledOffsets spelled;
    for (std::size_t i = 0; i < codes.size(); ++i) {
        const std::uint32_t v = codes[i];
        MsbBitWriter& w = i % 2 ? b : a;
        std::uint32_t offset;
        if (scaling != 0) {
            const unsigned k = v >> 3;
            const std::uint32_t x = next_bits(k);
            w.put(x, k);
            offset = 8u - (((8u + (v & 7)) << k) + x);
        } else if (v < 0xF0) {
            const unsigned n = (v >> 4) + 4;
            const std::uint32_t x = next_bits(n);
            w.put(x, n);
            offset = 0u - ((((1u << n) + x) << 4) + (v & 15) - 248u);
        } else {
            const unsigned n = v - 0xF0 + 4;
            const std::uint32_t x = next_bits(n), y = next_bits(12);
            w.put(x, n);
            w.put(y, 12);
            offset = 0u - ((((1u << n) + x) << 12) + y + 0x7EFF00u);
        }
        spelled.offsets.push_back(std::int32_t(offset));
    }
    spelled.streams = two_streams(a, b);
    return spelled;
}

TEST(Unpack, OffsetsAndLengths) {
    // Scaling 0: codes 0x02 (A: 4 bits) and 0x13 (B: 5 bits) give distances 10 and 51 + 16x.
    MsbBitWriter a, b;
    b.put(1, 1);  // long-value count 0
    a.put(0, 4);
    b.put(0b00001, 5);
    auto r = unpack(two_streams(a, b), {0x02, 0x13}, {0, 254}, 0);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->first, (std::vector<std::int32_t>{-10, -(((32 + 1) << 4) + 3 - 248)}));
    EXPECT_EQ(r->second, (std::vector<std::int32_t>{3, 257}));
    // Streams that do not meet: one byte too many.
    EXPECT_FALSE(unpack(cat({a.bytes(), {0}, Bytes(b.bytes().rbegin(), b.bytes().rend())}),
                        {0x02, 0x13}, {0, 254}, 0));

    // A 255 length with long value 0 gives 258; long values alternate A, B.
    MsbBitWriter la, lb;
    lb.put(0b011, 3);      // z = 1, v = 0b11: count 2
    la.put(0b1000000, 7);  // 0
    lb.put(0b1000011, 7);  // 3
    auto l = unpack(two_streams(la, lb), {}, {255, 7, 255}, 0);
    ASSERT_TRUE(l);
    EXPECT_EQ(l->second, (std::vector<std::int32_t>{258, 10, 261}));
    // Long values left over, or missing.
    EXPECT_FALSE(unpack(two_streams(la, lb), {}, {255, 7}, 0));
    EXPECT_FALSE(unpack(two_streams(la, lb), {}, {255, 255, 255}, 0));
}

TEST(Unpack, ScaledOffsets) {
    // Scaling 1: code 0xD7 (k = 26) is accepted, 0xD8 is refused.
    MsbBitWriter a, b;
    b.put(1, 1);
    a.put(0, 26);
    auto r = unpack(two_streams(a, b), {0xD7}, {}, 1);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->first[0], std::int32_t(8u - (15u << 26)));
    EXPECT_FALSE(unpack(two_streams(a, b), {0xD8}, {}, 1));
    // Scaling 3 with low bytes: offset = 3 * (8 - v) - low.
    MsbBitWriter sa, sb;
    sb.put(1, 1);
    sa.put(0b101, 3);  // code 0x18: k = 3, v = 8 * 8 + 5 = 69
    auto s = unpack(two_streams(sa, sb), {0x18}, {}, 3, {7});
    ASSERT_TRUE(s);
    EXPECT_EQ(s->first[0], 3 * (8 - 69) - 7);
}

// The codes the offset tests walk through: every byte in an unscaled list, and the codes below
// 0xD8 in a scaled one.
struct OffsetCodeSet {
    std::uint32_t scaling;
    unsigned codes;  // codes 0 to codes - 1
};
constexpr OffsetCodeSet kOffsetCodeSets[] = {{0, 256}, {1, 0xD8}};

// Every code byte, in long lists read partly where both streams are far from each other's end
// and partly where they are near it, and in lists of odd length (the last offset from A).
TEST(Unpack, EveryOffsetCode) {
    std::uint32_t seed = 12345;
    for (const OffsetCodeSet c : kOffsetCodeSets) {
        for (std::size_t count : {std::size_t(1), std::size_t(7), 3 * std::size_t(c.codes) + 1}) {
            Bytes codes;
            for (std::size_t i = 0; i < count; ++i)
                codes.push_back(std::uint8_t((i * 97 + count) % c.codes));
            const SpelledOffsets spelled = spell_offsets(codes, c.scaling, seed);
            auto r = unpack(spelled.streams, codes, {}, c.scaling);
            ASSERT_TRUE(r) << c.scaling << " " << count;
            EXPECT_EQ(r->first, spelled.offsets) << c.scaling << " " << count;
        }
    }
}

// Every code byte in each of the two streams, several times and at varying bit positions, in
// lists long enough that most of it is read far from the streams' ends: the two streams locate
// their bits differently, so a code read right in one may still be read wrong in the other.
TEST(Unpack, EveryOffsetCodeInEachStream) {
    std::uint32_t seed = 4242;
    for (const OffsetCodeSet c : kOffsetCodeSets) {
        // Pair k holds codes 37k and 37k + 101 (mod the code count): each walks through every
        // code as k does, the first in stream A and the second in stream B.
        const std::size_t pairs = 8 * std::size_t(c.codes);
        Bytes codes;
        for (std::size_t k = 0; k < pairs; ++k) {
            codes.push_back(std::uint8_t((37 * k) % c.codes));
            codes.push_back(std::uint8_t((37 * k + 101) % c.codes));
        }
        const SpelledOffsets spelled = spell_offsets(codes, c.scaling, seed);
        auto r = unpack(spelled.streams, codes, {}, c.scaling);
        ASSERT_TRUE(r) << c.scaling;
        ASSERT_EQ(r->first.size(), spelled.offsets.size());
        for (std::size_t i = 0; i < codes.size(); ++i) {
            EXPECT_EQ(r->first[i], spelled.offsets[i])
                << c.scaling << " code " << int(codes[i]) << " at " << i;
        }
    }
}

// Long runs of the widest reads in each stream: every plain code up to 0xFC after itself and
// after the others, 0xFD to 0xFF, and the widest scaled code. Long enough to be read far from
// the streams' ends as well as near them.
TEST(Unpack, WidestCodesInARow) {
    std::uint32_t seed = 777;
    struct Case {
        std::uint32_t scaling;
        std::vector<std::uint8_t> pattern;  // repeated over the list
    };
    const Case cases[] = {
        {0, {0xFC}},
        {0, {0xFC, 0xFC, 0xEF, 0xEF}},
        {0, {0xEF, 0xFC, 0xFC, 0xEF, 0x00, 0xFC}},
        {0, {0xFB, 0xFC, 0xF0, 0xFC}},
        {0, {0xFC, 0xFC, 0xFD, 0xFC, 0xFC, 0xFC}},
        {0, {0xFD}},
        {0, {0xFF, 0xFE}},
        {1, {0xD7}},
        {1, {0xD7, 0xD7, 0x00, 0xD0}},
    };
    for (const Case& c : cases) {
        for (std::size_t count : {std::size_t(5), std::size_t(400), std::size_t(401)}) {
            Bytes codes;
            for (std::size_t i = 0; i < count; ++i)
                codes.push_back(std::uint8_t(c.pattern[i % c.pattern.size()]));
            const SpelledOffsets spelled = spell_offsets(codes, c.scaling, seed);
            auto r = unpack(spelled.streams, codes, {}, c.scaling);
            ASSERT_TRUE(r) << int(c.pattern[0]) << " " << count;
            EXPECT_EQ(r->first, spelled.offsets) << int(c.pattern[0]) << " " << count;
        }
    }
}

// What the unpacking returns: the largest offset, or -8 when every offset lies below it. Plain
// codes below 0xFE always give offsets of 8 or more back; 0xFE and 0xFF may wrap past 2^31,
// and scaled codes reach nearer.
TEST(Unpack, LargestOffset) {
    struct Read {
        std::uint8_t code;
        std::uint32_t value;  // the code's stream bits
        unsigned bits;
    };
    struct Case {
        std::vector<Read> reads;
        std::uint32_t scaling;
        std::int32_t largest;
    };
    const Case cases[] = {
        {{{0x00, 0, 4}, {0x13, 7, 5}}, 0, -8},
        // 0xFE and 0xFF read their n bits and 12 more as one value.
        {{{0x05, 0, 4}, {0xFE, 0, 18 + 12}}, 0, -8},
        {{{0x05, 0, 4}, {0xFF, 0x7F810u << 12 | 0xFD, 19 + 12}, {0x20, 3, 6}}, 0, 3},
        {{{0xFE, 0x3FFFFu << 12 | 0xFFF, 18 + 12}}, 0, 0x7F810101},
        // Scaled: code 0x03 reads no bits and gives 8 - 11.
        {{{0x10, 1, 2}, {0x03, 0, 0}}, 1, -3},
        {{{0x10, 1, 2}, {0x08, 1, 1}}, 1, -8},
    };
    for (const Case& c : cases) {
        MsbBitWriter a, b;
        b.put(1, 1);
        Bytes codes;
        for (std::size_t i = 0; i < c.reads.size(); ++i) {
            codes.push_back(c.reads[i].code);
            (i % 2 ? b : a).put(c.reads[i].value, c.reads[i].bits);
        }
        // The backward stream's window loads bytes before the streams.
        const Bytes in = cat({{0xEE, 0xEE, 0xEE, 0xEE}, two_streams(a, b)});
        PackedOffsetsAndLengths p;
        p.packed = codes;
        p.offset_count = codes.size();
        p.scaling = c.scaling;
        p.lengths_index = codes.size();
        std::vector<std::int32_t> offsets(codes.size());
        auto r = unpack_offsets_and_lengths(in, 4, in.size(), p, offsets, {});
        ASSERT_TRUE(r) << int(codes.back());
        EXPECT_EQ(*r, c.largest) << int(codes.back());
    }
}

// The streams of `count` long values, value k being k * step + 5, after their count in B.
Bytes long_value_streams(std::size_t count, std::uint32_t step) {
    MsbBitWriter a, b;
    const std::uint32_t n = std::uint32_t(count) + 1;
    const unsigned z = unsigned(std::bit_width(n)) - 1;
    b.put(0, z);
    b.put(n, z + 1);
    for (std::size_t k = 0; k < count; ++k) {
        // z zeros, then the value + 64 in z + 7 bits.
        const std::uint32_t w = std::uint32_t(k) * step + 5 + 64;
        const unsigned zl = unsigned(std::bit_width(w)) - 7;
        MsbBitWriter& s = k % 2 ? b : a;
        s.put(0, zl);
        s.put(w, zl + 7);
    }
    return two_streams(a, b);
}

// Length lists of every size around the blocks of eight, with the 255s that take long values
// at each place inside a block and across blocks: the lengths, and that the long values are
// taken in order and must be used up exactly.
TEST(Unpack, LengthsAroundBlocksOfEight) {
    struct Case {
        std::size_t size;
        std::vector<std::size_t> longs;  // positions of the 255s
    };
    const Case cases[] = {
        {0, {}},    {7, {}},         {7, {6}},   {8, {}},           {8, {0}},
        {8, {7}},   {9, {8}},        {16, {}},   {16, {3, 12}},     {17, {7, 8, 16}},
        {23, {15}}, {24, {0, 1, 2}}, {25, {24}}, {31, {9, 10, 30}},
    };
    for (const Case& c : cases) {
        Bytes packed;
        std::vector<std::int32_t> expected;
        for (std::size_t j = 0; j < c.size; ++j) {
            const std::uint8_t v = std::uint8_t((j * 41 + 3) % 255);
            packed.push_back(v);
            expected.push_back(v + 3);
        }
        const auto streams = [](std::size_t count) { return long_value_streams(count, 37); };
        for (std::size_t k = 0; k < c.longs.size(); ++k) {
            packed[c.longs[k]] = 255;
            expected[c.longs[k]] = 258 + std::int32_t(k * 37 + 5);
        }
        auto r = unpack(streams(c.longs.size()), {}, packed, 0);
        ASSERT_TRUE(r) << c.size;
        EXPECT_EQ(r->second, expected) << c.size;
        // A long value left over, or one missing.
        EXPECT_FALSE(unpack(streams(c.longs.size() + 1), {}, packed, 0)) << c.size;
        if (!c.longs.empty()) {
            EXPECT_FALSE(unpack(streams(c.longs.size() - 1), {}, packed, 0)) << c.size;
        }
    }
}

// More lengths that take a long value than there can be long values: refused, with no read
// past the values that were there.
TEST(Unpack, MoreLongLengthsThanLongValues) {
    for (std::uint32_t count : {0u, 1u, 512u}) {
        MsbBitWriter a, b;
        const std::uint32_t n = count + 1;
        const unsigned z = unsigned(std::bit_width(n)) - 1;
        b.put(0, z);
        b.put(n, z + 1);
        for (std::uint32_t j = 0; j < count; ++j)
            (j % 2 ? b : a).put(0b1000000, 7);
        for (std::size_t lengths : {std::size_t(count) + 1, std::size_t(600), std::size_t(1500)}) {
            EXPECT_FALSE(unpack(two_streams(a, b), {}, Bytes(lengths, 255), 0))
                << count << " " << lengths;
        }
    }
}

TEST(Unpack, LongValueCount) {
    // Count 512 is accepted, 513 refused; the count comes from B with z zeros and z + 1 bits.
    for (std::uint32_t count : {512u, 513u}) {
        MsbBitWriter a, b;
        b.put(0, 9);
        b.put(count + 1, 10);
        for (std::uint32_t j = 0; j < count; ++j)
            (j % 2 ? b : a).put(0b1000000, 7);
        auto r = unpack(two_streams(a, b), {}, Bytes(count, 255), 0);
        EXPECT_EQ(r.has_value(), count == 512) << count;
    }
    // A backward window below 0x2000 (19 leading zero bits).
    MsbBitWriter a, b;
    b.put(0, 19);
    b.put(1, 1);
    EXPECT_FALSE(unpack(two_streams(a, b), {}, {}, 0));
}

// A command of a parse from 8 or more back: its literal count and match length, listed where
// the fields cannot hold them (3 or more literals, 17 or more bytes), and its offset index;
// with index 3, the distance of its new offset (8 or more).
struct RoomCommand {
    unsigned literals;
    unsigned match;
    unsigned index = 0;
    std::uint32_t distance = 0;
};

// The one-chunk stream of raw-literal commands, `tail` literals after them, and the output a
// forward byte copy gives. `missing_literals` and `missing_lengths` leave that many values off
// the end of the literals and of the lengths list (the output stays the one the full lists
// give).
std::pair<Bytes, Bytes> room_chunk(const std::vector<RoomCommand>& commands, std::size_t tail,
                                   std::size_t missing_literals = 0,
                                   std::size_t missing_lengths = 0) {
    MsbBitWriter a, b;
    b.put(1, 1);  // no long values
    Bytes codes, bytes, lits, lengths;
    Bytes want = letters(8, 'A');
    std::int32_t recent[3] = {-8, -8, -8};
    const auto literal = [&] {
        lits.push_back(std::uint8_t('a' + lits.size() % 26));
        want.push_back(lits.back());
    };
    for (const RoomCommand& c : commands) {
        const unsigned lit_field = c.literals >= 3 ? 3 : c.literals;
        const unsigned match_field = c.match >= 17 ? 15 : c.match - 2;
        bytes.push_back(std::uint8_t(c.index << 6 | match_field << 2 | lit_field));
        if (lit_field == 3) lengths.push_back(std::uint8_t(c.literals - 3));
        if (match_field == 15) lengths.push_back(std::uint8_t(c.match - 17));
        for (unsigned k = 0; k < c.literals; ++k)
            literal();
        std::int32_t offset;
        if (c.index == 3) {
            // distance + 248 = ((2^n + x) << 4) + low, the code ((n - 4) << 4) | low.
            const std::uint32_t t = c.distance + 248;
            const unsigned n = unsigned(std::bit_width(t >> 4)) - 1;
            codes.push_back(std::uint8_t((n - 4) << 4 | (t & 15)));
            (codes.size() % 2 ? a : b).put((t >> 4) - (1u << n), n);
            offset = -std::int32_t(c.distance);
            recent[2] = recent[1];
            recent[1] = recent[0];
        } else {
            offset = recent[c.index];
            for (unsigned k = c.index; k > 0; --k)
                recent[k] = recent[k - 1];
        }
        recent[0] = offset;
        for (unsigned k = 0; k < c.match; ++k) {
            const std::int64_t from = std::int64_t(want.size()) + offset;
            want.push_back(from >= 0 ? want[std::size_t(from)] : 0);
        }
    }
    for (std::size_t k = 0; k < tail; ++k)
        literal();
    lits.resize(lits.size() - missing_literals);
    lengths.resize(lengths.size() - missing_lengths);
    const Bytes body = cat({letters(8, 'A'), raw_array(lits, true), raw_array(bytes),
                            raw_array(codes, true), raw_array(lengths), two_streams(a, b)});
    return {stream(6, cat({chunk_header(1, body.size()), body})), want};
}

// Long runs of short commands from 8 or more back that take new offsets, with the recent ones
// taken among them: after any number of new offsets in a row each index finds the offset it
// names, and a new offset reaching before the output fails the chunk.
TEST(KrakenChunk, NewAndRecentOffsetsInARunFromEightBack) {
    struct Case {
        const char* name;
        std::vector<unsigned> indices;  // repeated over the run
    };
    const Case cases[] = {
        {"new offsets only", {3}},
        {"each recent index after one new offset", {3, 0, 3, 1, 3, 2}},
        {"recent indices after new offsets in a row", {3, 3, 3, 3, 3, 2, 1, 1, 0, 2}},
        {"two new offsets then the older ones", {3, 3, 2, 3, 3, 1, 2}},
        {"three new offsets then each older one", {3, 3, 3, 2, 3, 3, 3, 1, 3, 3, 3, 0}},
    };
    for (const Case& c : cases) {
        std::vector<RoomCommand> commands;
        std::size_t at = 8;  // where the next match starts, after its literals
        for (std::size_t i = 0; i < 60; ++i) {
            const unsigned lits = unsigned(i % 3), match = unsigned(2 + i * 7 % 15);
            at += lits;
            // New distances of 8 to 200, inside the output.
            const std::uint32_t distance =
                std::uint32_t(8 + i * 13 % std::min<std::size_t>(193, at - 7));
            commands.push_back({lits, match, c.indices[i % c.indices.size()], distance});
            at += match;
        }
        const auto [in, want] = room_chunk(commands, 0);
        EXPECT_EQ(decode(in, want.size()).value(), want) << c.name;
        // The last new offset reaches one byte before the output.
        for (std::size_t i = commands.size(); i-- > 0;) {
            if (commands[i].index != 3) continue;
            std::size_t at = 8;
            for (std::size_t j = 0; j < i; ++j)
                at += commands[j].literals + commands[j].match;
            commands[i].distance = std::uint32_t(at + commands[i].literals + 1);
            break;
        }
        const auto [bad, bad_want] = room_chunk(commands, 0);
        EXPECT_FALSE(decode(bad, want.size())) << c.name;
    }
}

// Blocks of eight lengths crowded with 255s, and 254s beside them: every lane of a block may
// take a long value, in order, whatever the lanes before it took; a 254 is a length of 257 even
// right above a 255; and a block or a last length that wants more long values than are left is
// refused.
TEST(Unpack, LongValuesInCrowdedBlocks) {
    const std::vector<std::vector<std::uint8_t>> cases = {
        {255, 255, 255, 255, 255, 255, 255, 255},
        {255, 254, 255, 254, 254, 255, 254, 255},
        {254, 255, 254, 254, 255, 255, 254, 254},
        {254, 254, 254, 254, 254, 254, 254, 255, 255, 254, 254, 254, 254, 254, 254, 254},
        {255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255},
        {0, 254, 255, 1, 255, 254, 255, 0, 254, 255, 254},
    };
    for (const auto& packed : cases) {
        std::vector<std::int32_t> expected;
        std::size_t count = 0;
        for (const std::uint8_t v : packed) {
            expected.push_back(v == 255 ? 258 + std::int32_t(count++ * 4099 + 5) : v + 3);
        }
        auto r = unpack(long_value_streams(count, 4099), {}, packed, 0);
        ASSERT_TRUE(r) << packed.size();
        EXPECT_EQ(r->second, expected) << packed.size();
        EXPECT_FALSE(unpack(long_value_streams(count - 1, 4099), {}, packed, 0)) << packed.size();
        EXPECT_FALSE(unpack(long_value_streams(count + 1, 4099), {}, packed, 0)) << packed.size();
    }
}

// Lists whose codes all read few enough bits that each stream's reads share a window, two to
// four at a time: every plain code below 0xA0, 0xB0, 0xE0 and 0xF0, and every scaled code at
// each place of a group (the first to the fourth read of each stream), runs of the widest such
// codes from every bit position, and lengths that leave pairs, a single offset or nothing after the
// groups, read far from the streams' ends and near them.
TEST(Unpack, NarrowCodesSeveralReadsPerWindow) {
    std::uint32_t seed = 9001;
    struct Case {
        std::uint32_t scaling;
        unsigned codes;                    // codes 0 to codes - 1, walked at each place
        std::vector<std::uint8_t> widest;  // a run of the widest codes, repeated
    };
    const Case cases[] = {
        {0, 0xA0, {0x9F}},
        {0, 0xA0, {0x9F, 0x00, 0x9F, 0x90, 0x9F, 0x9F, 0x9F, 0x9F}},
        {0, 0xB0, {0xAF}},
        {0, 0xE0, {0xDF}},
        {0, 0xE0, {0xDF, 0x00, 0xDF, 0xD0, 0xDF, 0xDF}},
        {0, 0xF0, {0xEF}},
        {0, 0xF0, {0xEF, 0x00, 0xEF, 0xE0}},
        {1, 0xD8, {0xD7}},
    };
    for (const Case& c : cases) {
        for (std::size_t extra = 0; extra < 8; ++extra) {
            Bytes codes;
            // Place k of group g holds code 53g + 31k: each place walks through every code.
            for (std::size_t g = 0; g < 2 * std::size_t(c.codes); ++g) {
                for (std::size_t k = 0; k < 8; ++k)
                    codes.push_back(std::uint8_t((53 * g + 31 * k) % c.codes));
            }
            // Runs of the widest codes, each after a lead of 0 to 7 pairs of 5-bit reads, which
            // start the run at every bit position and at every place of a group.
            for (std::size_t lead = 0; lead < 8; ++lead) {
                codes.insert(codes.end(), 2 * lead, std::uint8_t(c.scaling ? 0x28 : 0x10));
                for (std::size_t i = 0; i < 48; ++i)
                    codes.push_back(c.widest[i % c.widest.size()]);
            }
            codes.insert(codes.end(), extra, c.widest[0]);
            const SpelledOffsets spelled = spell_offsets(codes, c.scaling, seed);
            auto r = unpack(spelled.streams, codes, {}, c.scaling);
            ASSERT_TRUE(r) << c.scaling << " " << extra;
            ASSERT_EQ(r->first.size(), spelled.offsets.size());
            for (std::size_t i = 0; i < codes.size(); ++i) {
                EXPECT_EQ(r->first[i], spelled.offsets[i])
                    << c.scaling << " " << extra << " code " << int(codes[i]) << " at " << i;
            }
        }
    }
}

// Commands that list both their literal count and their match length, 3 to 22 literals and 17
// to 76 bytes from 8 back: parses of runs and long matches, which go without room tests where
// the chunk leaves them room.
std::vector<RoomCommand> listed_commands(std::size_t count) {
    std::vector<RoomCommand> commands;
    for (std::size_t i = 0; i < count; ++i)
        commands.push_back({unsigned(3 + i * 7 % 20), unsigned(17 + i * 11 % 60)});
    return commands;
}

// Runs of commands with listed lengths whose moves write whole blocks past their end, the last
// of them a command of each kind, with 0 to 40 literals more than the loose room test of such a
// run asks for after them: the run goes without room tests, or leaves the commands near the end
// to the tested loop. Each way the output is that of a forward byte copy, and nothing is
// written past the chunk end.
TEST(KrakenRoom, ListedRunsMeetingTheChunkEnd) {
    struct Case {
        const char* name;
        RoomCommand last;
    };
    const Case cases[] = {
        {"a match one past a 32-byte step", {3, 33}},
        {"a match from 8 back, one past two steps", {3, 65}},
        {"literals one past two blocks", {33, 17}},
        {"literals one past a block, the shortest listed match", {17, 17}},
        {"a match from a new offset", {40, 49, 3, 40}},
    };
    for (const Case& c : cases) {
        for (std::size_t run : {8u, 9u, 16u, 40u}) {
            std::vector<RoomCommand> commands = listed_commands(run - 1);
            commands.push_back(c.last);
            for (std::size_t tail = 0; tail <= 4 * run + 72; ++tail) {
                SCOPED_TRACE(testing::Message() << c.name << ", run " << run << ", tail " << tail);
                const auto [in, want] = room_chunk(commands, tail);
                EXPECT_EQ(decode(in, want.size()).value(), want);
            }
        }
    }
}

// Commands whose lengths reach one byte past the chunk or one literal past the literals, or
// that want a listed value past the end of the list, early in a long run of listed lengths, in
// its middle and at its end: each fails the chunk.
TEST(KrakenRoom, ListedLengthsOverrunByOne) {
    struct Case {
        const char* name;
        RoomCommand command;
    };
    const Case cases[] = {
        {"a listed match", {2, 40}},
        {"a listed literal count", {21, 16}},
        {"both listed", {9, 70}},
        {"both listed, from a new offset", {12, 30, 3, 20}},
    };
    for (const Case& c : cases) {
        for (std::size_t at : {0u, 5u, 60u, 119u}) {
            SCOPED_TRACE(testing::Message() << c.name << " at " << at);
            std::vector<RoomCommand> commands = listed_commands(at);
            commands.push_back(c.command);
            const std::vector<RoomCommand> rest = listed_commands(120 - at - 1);
            commands.insert(commands.end(), rest.begin(), rest.end());
            for (std::size_t tail : {0u, 300u}) {
                const auto [in, want] = room_chunk(commands, tail);
                ASSERT_EQ(decode(in, want.size()).value(), want);
                // Lengths whose sum passes the chunk end by one.
                EXPECT_FALSE(decode(in, want.size() - 1));
                // One literal short: without a tail the last command takes one literal past
                // them, whichever size the output is given.
                const auto [short_lits, short_want] = room_chunk(commands, tail, 1);
                EXPECT_FALSE(decode(short_lits, want.size()));
                if (tail == 0) {
                    EXPECT_FALSE(decode(short_lits, want.size() - 1));
                }
            }
            // The last listed value missing, the list ending with the command.
            std::vector<RoomCommand> last_listed = listed_commands(at);
            last_listed.push_back(c.command);
            last_listed.resize(120, RoomCommand{1, 16});
            const auto [no_value, no_value_want] = room_chunk(last_listed, 300, 0, 1);
            EXPECT_FALSE(decode(no_value, no_value_want.size()));
            EXPECT_EQ(decode(room_chunk(last_listed, 300).first, no_value_want.size()).value(),
                      no_value_want);
        }
    }
}

// New offsets that reach exactly to the output start and one byte before it, taken by each kind
// of command, early in a long run of listed lengths: the first is copied, the second fails the
// chunk.
TEST(KrakenRoom, SourcesAroundTheOutputStart) {
    struct Case {
        const char* name;
        unsigned literals, match;
    };
    const Case cases[] = {
        {"a short command", 2, 16},
        {"a listed literal count", 5, 16},
        {"a listed match", 1, 40},
        {"both listed", 20, 20},
    };
    for (const Case& c : cases) {
        for (std::size_t at : {0u, 3u, 30u}) {
            for (std::uint32_t below : {0u, 1u}) {
                SCOPED_TRACE(testing::Message() << c.name << " at " << at << ", " << below);
                std::vector<RoomCommand> commands = listed_commands(at);
                std::uint32_t reach = 8 + c.literals;
                for (const RoomCommand& r : commands)
                    reach += r.literals + r.match;
                commands.push_back({c.literals, c.match, 3, reach + below});
                const std::vector<RoomCommand> rest = listed_commands(100);
                commands.insert(commands.end(), rest.begin(), rest.end());
                const auto [in, want] = room_chunk(commands, 400);
                if (below == 0) {
                    EXPECT_EQ(decode(in, want.size()).value(), want);
                } else {
                    EXPECT_FALSE(decode(in, want.size()));
                }
            }
        }
    }
}

// Every set of lanes of a block of eight lengths that may hold 255s, in the first block of a
// list and in a block after others that took long values, with a 255 after the block that takes
// the next value: each 255 takes the next long value in lane order, whichever lanes hold the
// others; the lanes without a 255 add nothing, also where a value follows; and the long values
// must be used up exactly.
TEST(UnpackLongLanes, EverySetOfLanesInABlock) {
    for (const std::size_t lead : {std::size_t(0), std::size_t(8)}) {
        for (unsigned lanes = 0; lanes < 256; ++lanes) {
            Bytes packed;
            std::vector<std::int32_t> expected;
            std::size_t count = 0;
            const auto put = [&](std::uint8_t v) {
                packed.push_back(v);
                expected.push_back(v == 255 ? 258 + std::int32_t(count++ * 131 + 5) : v + 3);
            };
            // A lead block with 255s in lanes 1 and 6, then the block under test, then lengths
            // that go one by one, the first of them a 255 that takes the value after the block's.
            for (std::size_t j = 0; j < lead; ++j)
                put(j == 1 || j == 6 ? 255 : std::uint8_t(250 - j));
            for (unsigned lane = 0; lane < 8; ++lane)
                put((lanes >> lane) & 1 ? 255 : std::uint8_t(254 - lane));
            put(255);
            put(254);
            put(7);
            auto r = unpack(long_value_streams(count, 131), {}, packed, 0);
            ASSERT_TRUE(r) << lead << " " << lanes;
            EXPECT_EQ(r->second, expected) << lead << " " << lanes;
            EXPECT_FALSE(unpack(long_value_streams(count + 1, 131), {}, packed, 0))
                << lead << " " << lanes;
            if (count != 0) {
                EXPECT_FALSE(unpack(long_value_streams(count - 1, 131), {}, packed, 0))
                    << lead << " " << lanes;
            }
        }
    }
}

}  // namespace
}  // namespace quillfen

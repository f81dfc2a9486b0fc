// Mermaid and Leviathan chunks assembled by hand.

#include <gtest/gtest.h>

#include <iterator>
#include <string>
#include <vector>

#include "quillfen/driver.hpp"
#include "test_util.hpp"

namespace quillfen {
namespace {

using test::Bytes;
using test::cat;
using test::raw_array;

Bytes be24(std::uint32_t v) {
    return {std::uint8_t(v >> 16), std::uint8_t(v >> 8), std::uint8_t(v)};
}
Bytes le16(std::uint32_t v) {
    return {std::uint8_t(v), std::uint8_t(v >> 8)};
}
Bytes le24(std::uint32_t v) {
    return {std::uint8_t(v), std::uint8_t(v >> 8), std::uint8_t(v >> 16)};
}
Bytes lz_stream(std::uint8_t codec, unsigned mode, const Bytes& body) {
    const Bytes quantum = cat({be24(0x800000u | (mode << 19) | std::uint32_t(body.size())), body});
    return cat({{0x0C, codec}, be24(std::uint32_t(quantum.size() - 1)), quantum});
}
tl::expected<Bytes, QuillfenError> decode(const Bytes& in, std::size_t len) {
    DecoderState state;
    Bytes out(len, 0);
    auto r = decompress_stream(state, in, out);
    if (!r) return tl::unexpected(r.error());
    return out;
}
const Bytes kFirst = {'A', 'B', 'C', 'D', 'E', 'F', 'G', 'H'};
constexpr std::size_t kSubChunkSize = 0x10000;

// The model's match: len bytes from out[from], one at a time, so that a source overlapping the
// bytes it writes repeats its pattern.
void copy_bytewise(Bytes& out, std::size_t from, std::size_t len) {
    for (std::size_t i = 0; i < len; ++i) {
        const std::uint8_t b = out[from + i];
        out.push_back(b);
    }
}

// Mermaid: literals "xy", a short command (2 literals, new near offset 10, match 4), a short
// command reusing the offset (match 15), no far offsets, empty length stream.
Bytes mermaid_short_commands() {
    return cat(
        {kFirst, raw_array({'x', 'y'}), raw_array({0x22, 0xF8}), le16(1), le16(10), be24(0)});
}

TEST(Mermaid, ShortCommands) {
    const Bytes body = mermaid_short_commands();
    Bytes want(29, 0);
    std::copy(kFirst.begin(), kFirst.end(), want.begin());
    want[8] = 'x', want[9] = 'y';
    for (int i = 10; i < 29; ++i)
        want[i] = want[i - 10];
    EXPECT_EQ(decode(lz_stream(10, 1, body), 29).value(), want);
    // Mode 0: the first delta literals add the bytes 8 back.
    Bytes delta = want;
    delta[8] = std::uint8_t('x' + 'A'), delta[9] = std::uint8_t('y' + 'B');
    for (int i = 10; i < 29; ++i)
        delta[i] = delta[i - 10];
    EXPECT_EQ(decode(lz_stream(10, 0, body), 29).value(), delta);
    EXPECT_FALSE(decode(lz_stream(10, 2, body), 29));
    // An empty near-offset queue; a length stream with a byte left over.
    EXPECT_FALSE(decode(
        lz_stream(10, 1, cat({kFirst, raw_array({'x', 'y'}), raw_array({0x22}), le16(0), be24(0)})),
        14));
    EXPECT_FALSE(decode(lz_stream(10, 1, cat({body, {0x00}})), 29));
    const Bytes full = lz_stream(10, 1, body);
    for (std::size_t n = 0; n < full.size(); ++n) {
        DecoderState state;
        Bytes out(29);
        EXPECT_FALSE(decompress_stream(state, std::span(full).first(n), out)) << n;
    }
}

TEST(Mermaid, LongCommandsAndFarOffsets) {
    Bytes lits(64);
    for (int i = 0; i < 64; ++i)
        lits[i] = std::uint8_t(200 + i);
    // far match (c = 3, 8 bytes from offset 0), near match (c = 1, 91 bytes from 16 back), far
    // match (c = 2, 30 bytes from offset 0), literal run (c = 0, 64 literals).
    const Bytes body = cat({kFirst,
                            raw_array(lits),
                            raw_array({3, 1, 2, 0}),
                            le16(1),
                            le16(16),
                            be24(2u << 12),
                            be24(0),
                            be24(0),
                            {0, 1, 0}});
    Bytes want(201, 0);
    std::copy(kFirst.begin(), kFirst.end(), want.begin());
    for (int i = 8; i < 16; ++i)
        want[i] = want[i - 8];
    for (int i = 16; i < 107; ++i)
        want[i] = want[i - 16];
    for (int i = 107; i < 137; ++i)
        want[i] = want[i - 107];
    for (int i = 0; i < 64; ++i)
        want[137 + i] = lits[i];
    EXPECT_EQ(decode(lz_stream(10, 1, body), 201).value(), want);
    // A far offset above its limit (the chunk's distance from the output start, 0 here).
    const Bytes far = cat({kFirst,
                           raw_array(lits),
                           raw_array({3, 1, 2, 0}),
                           le16(1),
                           le16(16),
                           be24(2u << 12),
                           be24(1),
                           be24(0),
                           {0, 1, 0}});
    EXPECT_FALSE(decode(lz_stream(10, 1, far), 201));
    // A literal run longer than the literals left.
    const Bytes run = cat({kFirst,
                           raw_array(Bytes(lits.begin(), lits.begin() + 63)),
                           raw_array({3, 1, 2, 0}),
                           le16(1),
                           le16(16),
                           be24(2u << 12),
                           be24(0),
                           be24(0),
                           {0, 1, 0}});
    EXPECT_FALSE(decode(lz_stream(10, 1, run), 200));
}

// Copies from distance 0 read the output as it stood before the chunk, so the moves may not
// write ahead of the cursor there, even in a long run of short commands.
TEST(Mermaid, CopiesFromTheCursorSeeTheOutputAsItStood) {
    // 41 commands of 2 raw literals and a 15-byte match; the first takes near offset 0 and the
    // others reuse it.
    Bytes commands{0x7A};
    commands.insert(commands.end(), 40, 0xFA);
    Bytes lits(82);
    for (std::size_t i = 0; i < lits.size(); ++i)
        lits[i] = std::uint8_t('a' + i % 26);
    const Bytes body =
        cat({kFirst, raw_array(lits), raw_array(commands), le16(1), le16(0), be24(0)});
    const std::size_t size = 8 + 41 * 17;
    Bytes before(size);
    for (std::size_t i = 0; i < size; ++i)
        before[i] = std::uint8_t(0xC0 + i % 23);
    DecoderState state;
    Bytes out = before;
    ASSERT_TRUE(decompress_stream(state, lz_stream(10, 1, body), out));
    Bytes want = kFirst;
    for (std::size_t i = 0; i < 41; ++i) {
        const std::size_t at = 8 + 17 * i;
        want.insert(want.end(), lits.begin() + 2 * i, lits.begin() + 2 * i + 2);
        want.insert(want.end(), before.begin() + at + 2, before.begin() + at + 17);
    }
    EXPECT_EQ(out, want);
}

// Runs of short commands whose copies all come from 8 or more bytes back, long enough that
// the decoder moves whole blocks, checked against a byte-wise model; a literal run (command 0)
// in the middle restarts the run further on, past the largest near offset for most cases.
// The failing cases each break one rule the run must still check: a near offset reaching
// before the output start (with the list as short as the commands need, and with offsets to
// spare), a near offset list that runs out.
TEST(Mermaid, RunsOfBlockMovesKeepTheirChecks) {
    struct Case {
        const char* name;
        std::vector<std::uint16_t> near;
        bool ok;
    };
    // 6 commands of 3 literals and a 12-byte match, the first with a new near offset; 64
    // literals; 6 more, the first two with new near offsets. The literal run starts at 98.
    const std::uint8_t take = (12 << 3) | 3, reuse = 0x80 | take;
    const Bytes commands = {take, reuse, reuse, reuse, reuse, reuse, 0,
                            take, take,  reuse, reuse, reuse, reuse};
    const std::vector<Case> cases = {
        {"offsets inside the output", {8, 40, 9}, true},
        {"offsets left over", {8, 40, 9, 9, 9, 9, 9}, true},
        {"offsets that reach the output start", {11, 162, 20}, true},
        {"the first offset before the output start", {12, 40, 9}, false},
        {"a later offset before the output start", {8, 166, 9}, false},
        {"the list runs out", {8, 40}, false},
        // With an offset for every command in the list, a stretch takes them without testing
        // the list's end, and must still test where each one reaches.
        {"offsets for every command", {8, 40, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9}, true},
        {"the first of many offsets before the output start",
         {12, 40, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9},
         false},
        {"a later one of many offsets before the output start",
         {8, 166, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9},
         false},
    };
    Bytes lits(100);
    for (std::size_t i = 0; i < lits.size(); ++i)
        lits[i] = std::uint8_t('a' + i % 26);
    for (const Case& c : cases) {
        Bytes want = kFirst;
        std::size_t lit = 0, next = 0, recent = 8;
        for (std::uint8_t cmd : commands) {
            const std::size_t n = cmd == 0 ? 64 : 3;
            want.insert(want.end(), lits.begin() + lit, lits.begin() + lit + n);
            lit += n;
            if (cmd == 0) continue;
            if ((cmd & 0x80) == 0) recent = next < c.near.size() ? c.near[next++] : 8;
            const std::size_t from = want.size() - std::min(recent, want.size());
            copy_bytewise(want, from, 12);
        }
        Bytes near_bytes;
        for (std::uint16_t v : c.near)
            test::append(near_bytes, le16(v));
        const Bytes body = cat({kFirst,
                                raw_array(lits),
                                raw_array(commands),
                                le16(std::uint32_t(c.near.size())),
                                near_bytes,
                                be24(0),
                                {0}});
        auto got = decode(lz_stream(10, 1, body), want.size());
        EXPECT_EQ(got.has_value(), c.ok) << c.name;
        if (c.ok && got) {
            EXPECT_EQ(*got, want) << c.name;
        }
    }
}

// Long commands among short ones in a chunk whose copies all come from 8 or more bytes back,
// where the decoder takes them inside its run of block moves: each must still find its far
// offset and its length value, and a chunk whose far list or length stream runs out on one is
// refused. The first sub-chunk is all literals, so that the second may take far offsets up to
// its own start; the lists are their exact size, so a read past one is a fault under ASan.
TEST(Mermaid, LongCommandsInARunOfBlockMovesKeepTheirChecks) {
    struct Case {
        const char* name;
        std::vector<std::uint32_t> far;
        Bytes lengths;
        bool ok;
    };
    const std::vector<std::uint32_t> far = {1000, 40000};
    const Bytes lengths = {10, 0, 252, 3, 0};  // 10, 0 and 252 + 4 * 3
    const std::vector<Case> cases = {
        {"every list long enough", far, lengths, true},
        {"the far list one short", {1000}, lengths, false},
        {"the far list empty", {}, lengths, false},
        {"the length stream empty", far, {}, false},
        {"the length stream one value short", far, {10, 0}, false},
        {"the last length value cut short", far, {10, 0, 252, 3}, false},
        {"a length value left over", far, {10, 0, 252, 3, 0, 7}, false},
    };
    // Short commands of 2 literals and a 13-byte match around a far match of 12 (command 7), a
    // far match of a length value + 29 (2), a near match of a length value + 91 (1) and a
    // literal run of a length value + 64 (0).
    const std::uint8_t take = (13 << 3) | 2, reuse = 0x80 | take;
    const Bytes commands = {take,  reuse, reuse, reuse, 7,     reuse, reuse, 2,
                            reuse, take,  1,     reuse, reuse, 0,     reuse, reuse};
    const std::vector<std::uint16_t> near = {9, 20, 33};
    constexpr std::size_t first = kSubChunkSize - 8;  // literals of the first sub-chunk
    constexpr std::size_t trailing = 20;
    Bytes lits(first + 2 * 12 + 328 + trailing);
    for (std::size_t i = 0; i < lits.size(); ++i)
        lits[i] = std::uint8_t(i * 7 + i / 251);

    // The commands by the rules, a byte at a time.
    Bytes want = kFirst;
    want.insert(want.end(), lits.begin(), lits.begin() + first);
    {
        std::size_t lit = first, next_near = 0, next_far = 0;
        std::size_t recent = 8;
        const std::size_t values[] = {10, 0, 264};
        std::size_t next_value = 0;
        const auto copy = [&](std::size_t from, std::size_t len) {
            recent = want.size() - from;
            copy_bytewise(want, from, len);
        };
        for (const std::uint8_t c : commands) {
            if (c >= 24) {
                want.insert(want.end(), lits.begin() + lit, lits.begin() + lit + 2);
                lit += 2;
                if ((c & 0x80) == 0) recent = near[next_near++];
                copy(want.size() - recent, 13);
            } else if (c == 0) {
                const std::size_t n = values[next_value++] + 64;
                want.insert(want.end(), lits.begin() + lit, lits.begin() + lit + n);
                lit += n;
            } else if (c == 1) {
                const std::size_t len = values[next_value++] + 91;
                copy(want.size() - near[next_near++], len);
            } else {
                const std::size_t len = c >= 3 ? c + 5 : values[next_value++] + 29;
                copy(kSubChunkSize - far[next_far++], len);
            }
        }
        ASSERT_EQ(lit, lits.size() - trailing);
        want.insert(want.end(), lits.end() - trailing, lits.end());
    }

    for (const Case& c : cases) {
        Bytes near_bytes, far_bytes;
        for (const std::uint16_t v : near)
            test::append(near_bytes, le16(v));
        for (const std::uint32_t v : c.far)
            test::append(far_bytes, le24(v));
        const Bytes body = cat({kFirst, raw_array(lits), raw_array(commands),
                                le16(0),  // every command in the second sub-chunk
                                le16(std::uint32_t(near.size())), near_bytes,
                                le24(std::uint32_t(c.far.size())),  // none in the first
                                far_bytes, c.lengths});
        auto got = decode(lz_stream(10, 1, body), want.size());
        EXPECT_EQ(got.has_value(), c.ok) << c.name;
        if (c.ok && got) {
            EXPECT_EQ(*got, want) << c.name;
        }
    }
}

// Far matches of 8 to 16 bytes (commands 3 to 11) mixed with short commands of every kind in a
// run of block moves, where the near list holds an offset for every command: far offsets at
// their limit (the match from the output start) and at 8 (two 8-byte blocks from the sub-chunk
// start), far matches first, last and back to back, and the output ending on them or on
// literals. The far list ends exactly at its last far match, so the commands after it read
// past its end without taking that value; one entry short, the last far match is refused.
TEST(Mermaid, FarMatchesAmongShortCommandsInARunOfBlockMoves) {
    Bytes commands = {3, 11, 7};
    for (unsigned i = 0; i < 150; ++i) {
        commands.push_back(std::uint8_t(24 + (i * 37) % 232));
        if (i % 3 == 0) commands.push_back(std::uint8_t(3 + i % 9));
        if (i % 17 == 0) commands.push_back(std::uint8_t(11 - i % 9));
    }
    const std::size_t far_values[] = {kSubChunkSize, 8, 9, 15, 16, 1000, 40000, kSubChunkSize - 1};
    for (const bool ends_on_far : {false, true})
        for (const bool one_short : {false, true}) {
            SCOPED_TRACE(std::string(ends_on_far ? "ends on far matches" : "ends on literals") +
                         (one_short ? ", far list one short" : ""));
            Bytes cmds = commands;
            if (ends_on_far) cmds.insert(cmds.end(), {5, 11, 3});
            constexpr std::size_t first = kSubChunkSize - 8;  // literals of the first sub-chunk
            Bytes lits(first);
            for (std::size_t i = 0; i < lits.size(); ++i)
                lits[i] = std::uint8_t(i * 7 + i / 251);
            Bytes want = kFirst;
            want.insert(want.end(), lits.begin(), lits.end());
            std::vector<std::uint16_t> near;
            std::vector<std::uint32_t> far;
            std::size_t recent = 8;
            const auto copy = [&](std::size_t from, std::size_t len) {
                recent = want.size() - from;
                copy_bytewise(want, from, len);
            };
            for (const std::uint8_t c : cmds) {
                if (c < 24) {
                    far.push_back(std::uint32_t(far_values[far.size() % std::size(far_values)]));
                    copy(kSubChunkSize - far.back(), c + 5u);
                    continue;
                }
                for (unsigned i = 0; i < (c & 7u); ++i) {
                    lits.push_back(std::uint8_t(want.size() * 5 + 3));
                    want.push_back(lits.back());
                }
                if ((c & 0x80) == 0) near.push_back(std::uint16_t(8 + (near.size() * 29) % 300));
                copy((c & 0x80) == 0 ? want.size() - near.back() : want.size() - recent,
                     (c >> 3) & 15u);
            }
            if (!ends_on_far)
                for (int i = 0; i < 20; ++i) {
                    lits.push_back(std::uint8_t(0x50 + i));
                    want.push_back(lits.back());
                }
            near.resize(near.size() + cmds.size(), 8);
            if (one_short) far.pop_back();
            Bytes near_bytes, far_bytes;
            for (const std::uint16_t v : near)
                test::append(near_bytes, le16(v));
            for (const std::uint32_t v : far)
                test::append(far_bytes, le24(v));
            const Bytes body = cat({kFirst, raw_array(lits), raw_array(cmds),
                                    le16(0),  // every command in the second sub-chunk
                                    le16(std::uint32_t(near.size())), near_bytes,
                                    le24(std::uint32_t(far.size())),  // none in the first
                                    far_bytes});
            auto got = decode(lz_stream(10, 1, body), want.size());
            EXPECT_EQ(got.has_value(), !one_short);
            if (got && !one_short) EXPECT_EQ(*got, want);
        }
}

// The chunk of the near-list tests: commands that each take one literal and a new near offset
// and copy `length` bytes, then 20 trailing literals.
struct LongNearList {
    std::size_t commands;
    std::size_t length;

    Bytes command_bytes() const { return Bytes(commands, std::uint8_t((length << 3) | 1)); }
    Bytes literals() const {
        Bytes lits(commands + 20);
        for (std::size_t i = 0; i < lits.size(); ++i)
            lits[i] = std::uint8_t('a' + i % 26);
        return lits;
    }
};
constexpr LongNearList kLongNearList{21, 12};

// A near offset below 8 anywhere in a long near list: its copy reads bytes at and past the
// cursor, which must still hold the output as it stood, so no command of the chunk may write
// ahead of the cursor. The list is scanned in blocks of values with the rest one by one; the
// small offset sits in the first and last place of each block and in the rest.
TEST(Mermaid, ANearOffsetBelow8AnywhereInTheListKeepsMovesExact) {
    constexpr std::size_t kCommands = kLongNearList.commands, kLen = kLongNearList.length;
    const Bytes commands = kLongNearList.command_bytes();
    const Bytes lits = kLongNearList.literals();
    const std::size_t size = 8 + kCommands * (1 + kLen) + 20;
    Bytes before(size);
    for (std::size_t i = 0; i < size; ++i)
        before[i] = std::uint8_t(0xC0 + i % 23);
    for (const std::uint16_t small : {0, 3, 7})
        for (const std::size_t place : {0, 7, 8, 15, 16, 20}) {
            SCOPED_TRACE("offset " + std::to_string(small) + " at " + std::to_string(place));
            // The model: literals, then matches as rising 8-byte blocks, each read whole
            // before it is written, from the output as it stands (equal to a byte copy from 8
            // or more back).
            Bytes want = before;
            std::copy(kFirst.begin(), kFirst.end(), want.begin());
            std::vector<std::uint16_t> near;
            std::size_t at = 8, lit = 0;
            for (std::size_t i = 0; i < kCommands; ++i) {
                want[at++] = lits[lit++];
                const std::uint16_t d =
                    i == place ? small : std::uint16_t(std::min<std::size_t>(16, at));
                near.push_back(d);
                std::size_t k = 0;
                for (; k + 8 <= kLen; k += 8) {
                    Bytes v(want.begin() + std::ptrdiff_t(at - d + k),
                            want.begin() + std::ptrdiff_t(at - d + k + 8));
                    std::copy(v.begin(), v.end(), want.begin() + std::ptrdiff_t(at + k));
                }
                Bytes v(want.begin() + std::ptrdiff_t(at - d + k),
                        want.begin() + std::ptrdiff_t(at - d + kLen));
                std::copy(v.begin(), v.end(), want.begin() + std::ptrdiff_t(at + k));
                at += kLen;
            }
            for (std::size_t i = 0; i < 20; ++i)
                want[at++] = lits[lit++];
            ASSERT_EQ(at, size);
            Bytes near_bytes;
            for (const std::uint16_t v : near)
                test::append(near_bytes, le16(v));
            const Bytes body = cat({kFirst, raw_array(lits), raw_array(commands),
                                    le16(std::uint32_t(near.size())), near_bytes, be24(0)});
            DecoderState state;
            Bytes out = before;
            EXPECT_TRUE(decompress_stream(state, lz_stream(10, 1, body), out));
            EXPECT_EQ(out, want);
        }
}

// A near offset in a long list that reaches the output start is taken, and one that reaches a
// byte before it is refused, wherever it stands in the list: the decoder leaves out the test of
// each offset only from where the cursor is past every offset of the list, a bound taken from
// the list in blocks of values with the rest one by one.
TEST(Mermaid, ANearOffsetBeforeTheOutputStartAnywhereInTheListIsRefused) {
    constexpr std::size_t kCommands = kLongNearList.commands, kLen = kLongNearList.length;
    const Bytes commands = kLongNearList.command_bytes();
    const Bytes lits = kLongNearList.literals();
    for (const std::size_t place : {0, 4, 7, 8, 12, 15, 16, 20})
        for (const std::size_t past : {0, 1}) {
            SCOPED_TRACE("at " + std::to_string(place) + (past ? ", a byte past the start" : ""));
            Bytes want = kFirst;
            std::vector<std::uint16_t> near;
            for (std::size_t i = 0; i < kCommands; ++i) {
                want.push_back(lits[i]);
                const std::size_t d = i == place ? want.size() + past : 8;
                near.push_back(std::uint16_t(d));
                for (std::size_t j = 0; j < kLen; ++j) {
                    const std::uint8_t b = want[want.size() - std::min(d, want.size())];
                    want.push_back(b);
                }
            }
            want.insert(want.end(), lits.end() - 20, lits.end());
            Bytes near_bytes;
            for (const std::uint16_t v : near)
                test::append(near_bytes, le16(v));
            const Bytes body = cat({kFirst, raw_array(lits), raw_array(commands),
                                    le16(std::uint32_t(near.size())), near_bytes, be24(0)});
            auto got = decode(lz_stream(10, 1, body), want.size());
            EXPECT_EQ(got.has_value(), past == 0);
            if (got && past == 0) EXPECT_EQ(*got, want);
        }
}

// The near-list scan takes its values in blocks, the rest one by one. Lists of several
// lengths, with the one odd offset at the first and last place of each block of 8 and 16 and
// of the rest: an offset below 8 must keep every move exact, and one that reaches a byte before
// the output start must be refused (and one that reaches the start itself taken), wherever it
// stands.
TEST(Mermaid, TheNearListScanSeesEveryPartOfLongerLists) {
    struct Case {
        std::size_t commands;
        std::vector<std::size_t> places;
    };
    const Case cases[] = {
        {29, {0, 15, 16, 23, 24, 28}},
        {40, {0, 7, 8, 15, 16, 31, 32, 39}},
        {45, {0, 15, 16, 23, 24, 31, 32, 39, 40, 44}},
        {48, {0, 15, 16, 31, 32, 47}},
    };
    constexpr std::size_t kLen = 12;
    for (const Case& cs : cases)
        for (const std::size_t place : cs.places)
            for (const int odd : {0, 1, 2}) {  // below 8; at the start; a byte before it
                SCOPED_TRACE(std::to_string(cs.commands) + " offsets, odd one at " +
                             std::to_string(place) + ", kind " + std::to_string(odd));
                const LongNearList list{cs.commands, kLen};
                const Bytes lits = list.literals();
                // The byte-wise model of the chunk over an output that starts out filled, so
                // that a move written ahead of the cursor shows where a copy from less than 8
                // back reads it (such a copy reads 8-byte blocks as they stood before it).
                const std::size_t size = 8 + cs.commands * (1 + kLen) + 20;
                Bytes before(size);
                for (std::size_t i = 0; i < size; ++i)
                    before[i] = std::uint8_t(0x90 + i % 29);
                Bytes want = before;
                std::copy(kFirst.begin(), kFirst.end(), want.begin());
                std::vector<std::uint16_t> near;
                std::size_t at = 8;
                for (std::size_t i = 0; i < cs.commands; ++i) {
                    want[at] = lits[i];
                    ++at;
                    std::size_t d = 8;
                    if (i == place) d = odd == 0 ? 5 : at + std::size_t(odd - 1);
                    near.push_back(std::uint16_t(d));
                    if (d > at) break;  // refused; the rest of the model does not matter
                    for (std::size_t k = 0; k < kLen; k += 8) {
                        const std::size_t n = std::min<std::size_t>(8, kLen - k);
                        const Bytes v(want.begin() + std::ptrdiff_t(at - d + k),
                                      want.begin() + std::ptrdiff_t(at - d + k + n));
                        std::copy(v.begin(), v.end(), want.begin() + std::ptrdiff_t(at + k));
                    }
                    at += kLen;
                }
                near.resize(cs.commands, 8);
                const bool refused = odd == 2;
                if (!refused) {
                    for (std::size_t i = 0; i < 20; ++i)
                        want[at++] = lits[cs.commands + i];
                    ASSERT_EQ(at, size);
                }
                Bytes near_bytes;
                for (const std::uint16_t v : near)
                    test::append(near_bytes, le16(v));
                const Bytes body = cat({kFirst, raw_array(lits), raw_array(list.command_bytes()),
                                        le16(std::uint32_t(near.size())), near_bytes, be24(0)});
                DecoderState state;
                Bytes out = before;
                const bool ok = bool(decompress_stream(state, lz_stream(10, 1, body), out));
                EXPECT_EQ(ok, !refused);
                if (ok && !refused) {
                    EXPECT_EQ(out, want);
                }
            }
}

// Long near lists (150 and 200 offsets) with one odd offset wherever it stands: first, a few
// in, about every multiple of 64, some before the end and last. Each command takes `literals`
// literals and a new near offset and copies `length` bytes, and may be followed by `keeps`
// commands `keep` that keep the offset; the output starts out filled, so that a block written
// ahead of the cursor shows where a copy from under 8 back reads it. Commands of 3 bytes each
// behind ones of no bytes (whose block lies all past the cursor) leave the least room before
// the odd one; with `long_odd`, a near match of 100 bytes takes the odd offset and commands of
// 15 bytes that keep it follow, each reading bytes the one before wrote. A run of 64 literals
// some commands after the odd one and a near match of 291 bytes from 8 back at the end (so
// that the chunk is no larger than its output) bring the block moves back, which must still
// see the odd one. The odd offset is 0 or 7 back, which must keep every move exact, or
// reaches the output start, which is taken, or a byte before it, which must be refused.
TEST(Mermaid, LongNearListsKeepMovesExactAroundAnOffsetBelow8) {
    struct Case {
        std::size_t commands;
        std::size_t length;
        std::size_t literals;
        std::uint8_t keep;  // 0: none
        std::size_t keeps;
        bool long_odd;
    };
    const Case cases[] = {
        {150, 3, 1, 0, 0, false},    {150, 15, 1, 0, 0, false},  {200, 12, 1, 0, 0, false},
        {150, 3, 0, 0x80, 1, false}, {150, 4, 1, 0xF8, 2, true}, {140, 3, 0, 0xF9, 3, true},
    };
    const auto filled = [](std::size_t i) { return std::uint8_t(0x90 + i % 29); };
    for (const Case& cs : cases) {
        const std::size_t last = cs.commands - 1;
        for (const std::size_t place :
             {std::size_t(0), std::size_t(1), std::size_t(5), std::size_t(6), std::size_t(7),
              std::size_t(63), std::size_t(64), std::size_t(65), std::size_t(70), std::size_t(127),
              std::size_t(128), last - 6, last})
            for (const int odd : {0, 1, 2, 3}) {  // 0 and 7 back; at the start; before it
                SCOPED_TRACE(std::to_string(cs.commands) + " offsets of length " +
                             std::to_string(cs.length) + (cs.keep ? ", kept" : "") +
                             (cs.long_odd ? ", long" : "") + ", odd one at " +
                             std::to_string(place) + ", kind " + std::to_string(odd));
                Bytes want(8192);
                for (std::size_t i = 0; i < want.size(); ++i)
                    want[i] = filled(i);
                std::copy(kFirst.begin(), kFirst.end(), want.begin());
                Bytes lits, commands, lengths;
                std::vector<std::uint16_t> near;
                std::size_t at = 8;
                const auto literals = [&](std::size_t n) {
                    for (std::size_t i = 0; i < n; ++i) {
                        lits.push_back(std::uint8_t('a' + lits.size() % 26));
                        want[at++] = lits.back();
                    }
                };
                // Rising 8-byte blocks, each read whole before it is written.
                const auto copy = [&](std::size_t d, std::size_t len) {
                    for (std::size_t k = 0; k < len; k += 8) {
                        const std::size_t n = std::min<std::size_t>(8, len - k);
                        const Bytes v(want.begin() + std::ptrdiff_t(at - d + k),
                                      want.begin() + std::ptrdiff_t(at - d + k + n));
                        std::copy(v.begin(), v.end(), want.begin() + std::ptrdiff_t(at + k));
                    }
                    at += len;
                };
                bool refused = false;
                for (std::size_t i = 0; i < cs.commands && !refused; ++i) {
                    const bool long_one = cs.long_odd && i == place;
                    const std::size_t lit_count = long_one ? 0 : cs.literals;
                    literals(lit_count);
                    std::size_t d = std::min<std::size_t>(8 + (i * 5) % 40, at);
                    if (i == place) d = odd == 0 ? 0 : odd == 1 ? 7 : at + std::size_t(odd - 2);
                    near.push_back(std::uint16_t(d));
                    if (long_one) {
                        commands.push_back(1);
                        lengths.push_back(9);
                    } else {
                        commands.push_back(std::uint8_t((cs.length << 3) | lit_count));
                    }
                    if (d > at) {
                        refused = true;  // the rest of the model does not matter
                        break;
                    }
                    copy(d, long_one ? 100 : cs.length);
                    for (std::size_t j = 0; j < cs.keeps; ++j) {
                        commands.push_back(cs.keep);
                        literals(cs.keep & 7u);
                        copy(d, (cs.keep >> 3) & 15u);
                    }
                    if (i == place + 9) {
                        commands.push_back(0);
                        lengths.push_back(0);
                        literals(64);
                    }
                }
                if (refused) {
                    // Commands and offsets for the rest, which the decoder never reaches.
                    for (std::size_t i = near.size(); i < cs.commands; ++i) {
                        commands.push_back(std::uint8_t((cs.length << 3) | cs.literals));
                        near.push_back(8);
                    }
                } else {
                    commands.push_back(1);
                    lengths.push_back(200);
                    near.push_back(8);
                    copy(8, 291);
                    literals(20);
                }
                want.resize(at);
                Bytes near_bytes;
                for (const std::uint16_t v : near)
                    test::append(near_bytes, le16(v));
                const Bytes body =
                    cat({kFirst, raw_array(lits), raw_array(commands),
                         le16(std::uint32_t(near.size())), near_bytes, be24(0), lengths});
                Bytes out(want.size());
                for (std::size_t i = 0; i < out.size(); ++i)
                    out[i] = filled(i);
                DecoderState state;
                const bool ok = bool(decompress_stream(state, lz_stream(10, 1, body), out));
                EXPECT_EQ(ok, !refused);
                if (ok && !refused) {
                    EXPECT_EQ(out, want);
                }
            }
    }
}

// Every short command byte, from 24 to 255, in runs of block moves: each byte's literal count,
// match length and whether it takes a new near offset, checked against a byte-wise model. The
// commands run once at the start of the output (near offsets checked one by one against the
// cursor) and once in the second sub-chunk past the largest near offset, where they need no
// check; both orders of the bytes, so that each follows commands of every kind. Each with the
// near list as long as the commands need, and with offsets to spare for every command, where
// the run reads one at every command and steps past it only for a command that takes it.
TEST(Mermaid, EveryShortCommandInARunOfBlockMoves) {
    Bytes commands;
    for (unsigned c = 24; c < 256; ++c)
        commands.push_back(std::uint8_t(c));
    for (unsigned c = 255; c >= 24; --c)
        commands.push_back(std::uint8_t(c));
    // Offsets of 8 and more, some below 16 (two 8-byte blocks), some far back.
    const std::size_t distances[] = {8, 9, 15, 16, 17, 23, 31, 64, 257, 4000, 40000, 65535};
    for (const bool second : {false, true})
        for (const bool spare : {false, true}) {
            SCOPED_TRACE(std::string(second ? "second sub-chunk" : "first sub-chunk") +
                         (spare ? ", offsets to spare" : ""));
            const std::size_t start = second ? kSubChunkSize : 8;
            Bytes lits(start - 8);
            for (std::size_t i = 0; i < lits.size(); ++i)
                lits[i] = std::uint8_t(i * 13 + i / 241);
            Bytes want = kFirst;
            want.insert(want.end(), lits.begin(), lits.end());
            std::vector<std::uint16_t> near;
            std::size_t recent = 8, next = 0;
            for (const std::uint8_t c : commands) {
                for (unsigned i = 0; i < (c & 7u); ++i) {
                    lits.push_back(std::uint8_t(want.size() * 7 + 1));
                    want.push_back(lits.back());
                }
                if ((c & 0x80) == 0) {
                    recent = std::min(distances[next++ % std::size(distances)], want.size());
                    near.push_back(std::uint16_t(recent));
                }
                for (unsigned i = 0; i < ((c >> 3) & 15u); ++i) {
                    const std::uint8_t b = want[want.size() - recent];
                    want.push_back(b);
                }
            }
            for (int i = 0; i < 20; ++i) {
                lits.push_back(std::uint8_t(0xA0 + i));
                want.push_back(lits.back());
            }
            if (spare) near.resize(near.size() + commands.size(), 8);
            Bytes near_bytes;
            for (const std::uint16_t v : near)
                test::append(near_bytes, le16(v));
            const Bytes split = second ? le16(0) : Bytes{};
            const Bytes body = cat({kFirst, raw_array(lits, true), raw_array(commands), split,
                                    le16(std::uint32_t(near.size())), near_bytes, be24(0)});
            auto got = decode(lz_stream(10, 1, body), want.size());
            EXPECT_TRUE(got.has_value());
            if (got) EXPECT_EQ(*got, want);
        }
}

// A run of short commands in a chunk whose copies all come from 8 or more bytes back, where
// the near list holds an offset for every command: the decoder takes such commands up to the
// first other one and then goes on after it. The chunk has `first` commands, then `other` (a
// command below 24, or none), then `last` more; its near offsets cycle through distances from
// 8 (two 8-byte blocks below 16) up, each capped at the cursor, except the one taken at place
// `bad`, which reaches the output start (`past` 0) or the byte before it (`past` 1). In the
// second sub-chunk (after one of literals only) the cursor is past every near offset. Eight
// copies that keep their offset end the commands, so that the chunk is smaller than its output.
struct ShortCommandRun {
    bool second = false;
    std::size_t first = 0;
    int other = -1;  // a command byte below 24, or -1 for none
    std::size_t last = 0;
    std::size_t bad = std::size_t(-1);
    std::size_t past = 0;
};

struct ShortCommandRunChunk {
    Bytes body;
    Bytes want;
};

ShortCommandRunChunk short_command_run_chunk(const ShortCommandRun& run) {
    // Every command byte from 24 up appears among the first 300 of the sequence; the first one
    // keeps the offset the chunk starts with.
    const auto short_command = [](std::size_t i) {
        return std::uint8_t(i == 0 ? 0x80 | (15 << 3) : 24 + (i * 53) % 232);
    };
    Bytes cmds;
    for (std::size_t i = 0; i < run.first; ++i)
        cmds.push_back(short_command(i));
    if (run.other >= 0) cmds.push_back(std::uint8_t(run.other));
    for (std::size_t i = 0; i < run.last; ++i)
        cmds.push_back(short_command(run.first + i));
    cmds.insert(cmds.end(), 8, std::uint8_t(0x80 | (15 << 3)));
    const std::size_t start = run.second ? kSubChunkSize : 8;
    Bytes lits(start - 8);
    for (std::size_t i = 0; i < lits.size(); ++i)
        lits[i] = std::uint8_t(i * 11 + i / 239);
    Bytes want = kFirst;
    want.insert(want.end(), lits.begin(), lits.end());
    const std::size_t distances[] = {8, 9, 15, 16, 17, 23, 40, 100, 300};
    std::vector<std::uint16_t> near;
    std::vector<std::uint32_t> far;
    Bytes lengths;
    std::size_t recent = 8;
    const auto literals = [&](std::size_t n) {
        for (std::size_t i = 0; i < n; ++i) {
            lits.push_back(std::uint8_t(want.size() * 3 + 5));
            want.push_back(lits.back());
        }
    };
    for (const std::uint8_t c : cmds) {
        if (c == 0) {  // 64 literals, from a length value of 0
            lengths.push_back(0);
            literals(64);
        } else if (c < 24) {  // a far match of c + 5 bytes from 1000 bytes before its sub-chunk
            far.push_back(std::uint32_t(kSubChunkSize - 1000));
            recent = want.size() - 1000;
            copy_bytewise(want, 1000, c + 5u);
        } else {
            literals(c & 7u);
            if ((c & 0x80) == 0) {
                recent = std::min(distances[near.size() % std::size(distances)], want.size());
                if (near.size() == run.bad) recent = want.size() + run.past;
                near.push_back(std::uint16_t(recent));
            }
            if (recent <= want.size()) copy_bytewise(want, want.size() - recent, (c >> 3) & 15u);
        }
    }
    literals(20);
    near.resize(near.size() + cmds.size(), 8);
    Bytes near_bytes, far_bytes;
    for (const std::uint16_t v : near)
        test::append(near_bytes, le16(v));
    for (const std::uint32_t v : far)
        test::append(far_bytes, le24(v));
    const Bytes split = run.second ? le16(0) : Bytes{};
    ShortCommandRunChunk chunk;
    chunk.body = cat({kFirst, raw_array(lits), raw_array(cmds), split,
                      le16(std::uint32_t(near.size())), near_bytes,
                      le24(std::uint32_t(far.size())),  // all in the second sub-chunk
                      far_bytes, lengths});
    chunk.want = std::move(want);
    return chunk;
}

// Where the run stops at a command below 24 and goes on after it: as the first command, the
// second, well inside and past the first stretch, with no, one or many short commands after it
// before the closing copies; for far matches that stay in the run (3 and 11, the shortest and
// longest), a far match it leaves to the long-command code (12, and 23, the last byte below the
// short ones) and a run of literals with a length value (0).
TEST(MermaidShortCommandRun, StopsAtEachOtherCommandAndGoesOnAfterIt) {
    struct Case {
        bool second;
        int other;
    };
    const Case cases[] = {{true, 3}, {true, 11}, {true, 12}, {true, 23}, {true, 0}, {false, 0}};
    for (const Case& c : cases)
        for (const std::size_t first : {0, 1, 37, 299})
            for (const std::size_t last : {0, 1, 40}) {
                SCOPED_TRACE(std::string(c.second ? "second" : "first") + " sub-chunk, command " +
                             std::to_string(c.other) + " after " + std::to_string(first) +
                             ", before " + std::to_string(last));
                const ShortCommandRunChunk chunk =
                    short_command_run_chunk({c.second, first, c.other, last});
                auto got = decode(lz_stream(10, 1, chunk.body), chunk.want.size());
                EXPECT_TRUE(got.has_value());
                if (got) {
                    EXPECT_EQ(*got, chunk.want);
                }
            }
}

// While the cursor is below the bound on the chunk's near offsets, each offset the run takes is
// tested where it is taken: one reaching the output start is taken and one reaching a byte
// before it refused, at the run's first command, inside it, as its last before another command
// and as the first after one.
TEST(MermaidShortCommandRun, TestsWhereEachNearOffsetReaches) {
    // Of the first 20 commands, those at 1, 5, 6, 9, 10, 14, 15, 18 and 19 take new offsets
    // (0 to 8), and of the first 40 also those at 22 to 36 (9 to 15); after another command the
    // sequence goes on.
    struct Case {
        std::size_t first;
        int other;
        std::size_t bad;
    };
    const Case cases[] = {{40, -1, 0}, {40, -1, 8}, {40, -1, 15},
                          {20, 0, 8},  {20, 0, 9},  {0, 0, 0}};
    for (const Case& c : cases)
        for (const std::size_t past : {0, 1}) {
            SCOPED_TRACE("offset " + std::to_string(c.bad) + (c.other >= 0 ? " around" : "") +
                         (past ? ", a byte before the start" : ", at the start"));
            const ShortCommandRunChunk chunk = short_command_run_chunk(
                {false, c.first, c.other, c.other >= 0 ? 20u : 0u, c.bad, past});
            auto got = decode(lz_stream(10, 1, chunk.body), chunk.want.size());
            EXPECT_EQ(got.has_value(), past == 0);
            if (got && past == 0) {
                EXPECT_EQ(*got, chunk.want);
            }
        }
}

// Where the near list holds an offset for every command left, the run takes the offsets
// without testing the list's end: a list exactly as long as the commands need is taken, and one
// a value short refused, where the commands (each taking a new offset) all fit one stretch and
// where they fill it to its last command.
TEST(MermaidShortCommandRun, ANearListAValueShortIsRefused) {
    struct Case {
        std::size_t commands;
        std::size_t literals;  // after the commands: room for a stretch of them all, or not
    };
    const Case cases[] = {{20, 150}, {20, 20}, {2, 30}, {40, 900}};
    for (const Case& c : cases)
        for (const bool second : {false, true})
            for (const std::size_t short_by : {0, 1}) {
                SCOPED_TRACE(std::to_string(c.commands) + " commands, " +
                             std::to_string(c.literals) + " literals after them" +
                             (second ? ", second sub-chunk" : "") +
                             (short_by ? ", the list a value short" : ""));
                const std::size_t start = second ? kSubChunkSize : 8;
                Bytes lits(start - 8 + c.literals);
                for (std::size_t i = 0; i < lits.size(); ++i)
                    lits[i] = std::uint8_t(i * 7 + i / 253);
                Bytes want = kFirst;
                want.insert(want.end(), lits.begin(), lits.begin() + std::ptrdiff_t(start - 8));
                Bytes near_bytes;
                for (std::size_t i = 0; i < c.commands; ++i) {
                    const std::size_t d = std::min<std::size_t>(8 + i % 5, want.size());
                    if (i + short_by < c.commands) test::append(near_bytes, le16(std::uint32_t(d)));
                    copy_bytewise(want, want.size() - d, 15);
                }
                want.insert(want.end(), lits.end() - std::ptrdiff_t(c.literals), lits.end());
                const Bytes split = second ? le16(0) : Bytes{};
                const Bytes body =
                    cat({kFirst, raw_array(lits), raw_array(Bytes(c.commands, 15 << 3)), split,
                         le16(std::uint32_t(c.commands - short_by)), near_bytes, be24(0)});
                auto got = decode(lz_stream(10, 1, body), want.size());
                EXPECT_EQ(got.has_value(), short_by == 0);
                if (got && short_by == 0) {
                    EXPECT_EQ(*got, want);
                }
            }
}

// The far list of the second sub-chunk, read whole before the commands: lists of several
// lengths followed by none to three bytes of the length stream (so that the list ends at, one
// and two bytes before, and three before the chunk's end), with an offset at its limit (the
// match from the output start) or one past it at the first and last place, and one below 8 at
// the first place, where its match begins at the sub-chunk start and overlaps itself. Each
// list entry is followed by one that does not start with a zero byte.
TEST(MermaidFarList, ListsEndingAtTheChunkEndWithOffsetsAtTheLimitOrBelow8) {
    struct Case {
        const char* name;
        std::size_t place;  // of the odd offset, or past the list for none
        std::uint32_t value;
        bool ok;
    };
    const Case cases[] = {
        {"ordinary offsets", std::size_t(-1), 0, true},
        {"the first at the limit", 0, std::uint32_t(kSubChunkSize), true},
        {"the last at the limit", std::size_t(-2), std::uint32_t(kSubChunkSize), true},
        {"the first past the limit", 0, std::uint32_t(kSubChunkSize + 1), false},
        {"the last past the limit", std::size_t(-2), std::uint32_t(kSubChunkSize + 1), false},
        {"the first below 8", 0, 5, true},
        {"the first at 1", 0, 1, true},
    };
    for (const Case& c : cases)
        for (const std::size_t n : {1, 2, 5, 16})
            for (const std::size_t tail : {0, 1, 2, 3}) {
                SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(n) + " far offsets, " +
                             std::to_string(tail) + " length bytes after them");
                // A far match of 12 bytes (command 7), then one literal and a 4-byte match on
                // the same offset, n times; eight 15-byte matches on it, so that the chunk is
                // smaller than its output; then `tail` runs of 64 literals.
                Bytes cmds;
                std::vector<std::uint32_t> far;
                for (std::size_t i = 0; i < n; ++i) {
                    cmds.insert(cmds.end(), {7, 0x80 | (4 << 3) | 1});
                    const std::size_t place = c.place == std::size_t(-2) ? n - 1 : c.place;
                    far.push_back(i == place ? c.value : std::uint32_t(1000 + 77 * i));
                }
                cmds.insert(cmds.end(), 8, std::uint8_t(0x80 | (15 << 3)));
                cmds.insert(cmds.end(), tail, 0);
                constexpr std::size_t first = kSubChunkSize - 8;
                Bytes lits(first);
                for (std::size_t i = 0; i < lits.size(); ++i)
                    lits[i] = std::uint8_t(i * 13 + i / 241);
                // The model: the output as it stood before the chunk (zeros) with literals put
                // at the cursor and matches moved as rising 8-byte blocks, each read whole
                // before it is written (a byte copy where they come from 8 or more back).
                Bytes want(kSubChunkSize + 17 * n + 8 * 15 + 64 * tail + 20, 0);
                std::copy(kFirst.begin(), kFirst.end(), want.begin());
                std::copy(lits.begin(), lits.end(), want.begin() + 8);
                std::size_t at = kSubChunkSize, recent = 0;
                const auto copy = [&](std::size_t len) {
                    for (std::size_t k = 0; k < len; k += 8) {
                        const std::size_t m = std::min<std::size_t>(8, len - k);
                        const Bytes v(want.begin() + std::ptrdiff_t(at + k - recent),
                                      want.begin() + std::ptrdiff_t(at + k - recent + m));
                        std::copy(v.begin(), v.end(), want.begin() + std::ptrdiff_t(at + k));
                    }
                    at += len;
                };
                const auto literal = [&](std::uint8_t b) {
                    lits.push_back(b);
                    want[at++] = b;
                };
                for (std::size_t i = 0; i < n; ++i) {
                    recent = at - (kSubChunkSize - std::min<std::size_t>(far[i], kSubChunkSize));
                    copy(12);
                    literal(std::uint8_t(0x31 + i));
                    copy(4);
                }
                for (int k = 0; k < 8; ++k)
                    copy(15);
                while (at < want.size())
                    literal(std::uint8_t(at * 5 + 1));
                Bytes far_bytes;
                for (const std::uint32_t v : far)
                    test::append(far_bytes, le24(v));
                const Bytes body =
                    cat({kFirst, raw_array(lits), raw_array(cmds),
                         le16(0),  // every command in the second sub-chunk
                         le16(0),  // no near offsets
                         le24(std::uint32_t(far.size())), far_bytes, Bytes(tail, 0)});
                auto got = decode(lz_stream(10, 1, body), want.size());
                EXPECT_EQ(got.has_value(), c.ok);
                if (got && c.ok) {
                    EXPECT_EQ(*got, want);
                }
            }
}

// Leviathan pieces: no scaling, packed offsets (long raw form), packed lengths.
Bytes leviathan_head(const Bytes& lengths) {
    return cat({kFirst, raw_array({}, true), raw_array(lengths)});
}

TEST(Leviathan, SingleAndEightCommandArrays) {
    const Bytes lits = {'x', 'y', '1', '2', '3', '4', '5', '6', '7', '8'};
    Bytes want(55, 0);
    std::copy(kFirst.begin(), kFirst.end(), want.begin());
    want[8] = 'x', want[9] = 'y';
    for (int i = 10; i < 47; ++i)
        want[i] = want[i - 8];
    for (int i = 0; i < 8; ++i)
        want[47 + i] = lits[2 + i];
    // Commands: 2 literals + match 8 from R0 = -8; then a long match (20 + 3 + 6 = 29).
    const Bytes single =
        cat({leviathan_head({20}), raw_array(lits), raw_array({0x16, 0x07}, true), {0x80}});
    EXPECT_EQ(decode(lz_stream(12, 1, single), 55).value(), want);
    // Eight command arrays, chosen by (cursor - chunk start) mod 8: 8 -> array 0, 18 -> array 2.
    Bytes arrays = {0x80};
    for (int k = 0; k < 8; ++k) {
        test::append(arrays, k == 0   ? raw_array({0x16})
                             : k == 2 ? raw_array({0x07})
                                      : raw_array({}));
    }
    const Bytes eight = cat({leviathan_head({20}), raw_array(lits), {0x83}, arrays, {0x80}});
    EXPECT_EQ(decode(lz_stream(12, 1, eight), 55).value(), want);
    // Any other flag byte fails.
    Bytes bad = eight;
    bad[8 + 3 + 3 + 12] = 0x84;
    EXPECT_FALSE(decode(lz_stream(12, 1, bad), 55));
    // The long match may not end within the last 8 bytes when it starts before them.
    const Bytes tight =
        cat({leviathan_head({20}), raw_array({'x', 'y'}), raw_array({0x16, 0x07}, true), {0x80}});
    EXPECT_FALSE(decode(lz_stream(12, 1, tight), 47));
    EXPECT_FALSE(decode(lz_stream(12, 6, single), 55));
    const Bytes full = lz_stream(12, 1, eight);
    for (std::size_t n = 0; n < full.size(); ++n) {
        DecoderState state;
        Bytes out(55);
        EXPECT_FALSE(decompress_stream(state, std::span(full).first(n), out)) << n;
    }
}

// A literal field of 3 takes its count from the front of the lengths list and a match field
// of 7 its length from the back, one value each; either fails once the list is used up, the
// long match also as the first command. Mode 1: 8 trailing literals end the chunk (a long
// match stays 8 bytes clear of its end).
TEST(Leviathan, LengthsComeFromBothEndsOfTheList) {
    struct Case {
        Bytes lengths;
        Bytes commands;
        std::size_t literals, match;  // of the one command; 0 and 0 where it fails
    };
    const Case cases[] = {
        {{20, 40}, {0x1F}, 23, 49},
        {{0, 20}, {0x1F}, 3, 29},
        {{20}, {0x1F}, 0, 0},              // the literal run took the only value
        {{}, {0x07}, 0, 0},                // none for the first command's match
        {{}, {0x1F}, 0, 0},                // nor for its literal run
        {{20}, {0x07, 0x07, 0x07}, 0, 0},  // the first match took the only value
        {{1, 9, 5}, {0x1F}, 0, 0},         // a value left over
    };
    for (const Case& c : cases) {
        const bool ok = c.match != 0;
        const std::size_t size = ok ? 8 + c.literals + c.match + 8 : 64;
        Bytes lits(ok ? c.literals + 8 : 40);
        for (std::size_t i = 0; i < lits.size(); ++i)
            lits[i] = std::uint8_t('a' + i % 26);
        const Bytes body =
            cat({leviathan_head(c.lengths), raw_array(lits), raw_array(c.commands, true), {0x80}});
        auto got = decode(lz_stream(12, 1, body), size);
        if (!ok) {
            EXPECT_FALSE(got) << c.lengths.size() << " lengths";
            continue;
        }
        Bytes want = kFirst;
        want.insert(want.end(), lits.begin(), lits.begin() + std::ptrdiff_t(c.literals));
        for (std::size_t i = 0; i < c.match; ++i)
            want.push_back(want[want.size() - 8]);
        want.insert(want.end(), lits.end() - 8, lits.end());
        ASSERT_TRUE(got) << c.literals;
        EXPECT_EQ(*got, want) << c.literals;
    }
}

// A long chunk of commands that each take a new offset (8 to 23 back, with 2 literals and
// short or long matches), then one that takes an older one from the seven recent offsets: the
// recent offsets survive however many new ones went in front of them (60 here; runs long
// enough to make the decoder move them back are in RecentOffsetsAcrossLongRunsOfNewOnes), and
// a long match fails when the lengths list is one value short. Offset codes 0x00 to 0x0F with
// all-zero bits give offsets -8 to -23; the bit stream holds only the 1 of a zero count of long
// lengths.
TEST(Leviathan, RecentOffsetsAfterManyNewOnes) {
    constexpr std::size_t count = 60;  // new offsets
    constexpr std::size_t trailing = 40;
    Bytes codes, commands, lengths, lits;
    std::vector<std::int32_t> offsets;
    for (std::size_t i = 0; i < count; ++i) {
        codes.push_back(std::uint8_t((i * 5) % 16));
        offsets.push_back(-8 - std::int32_t((i * 5) % 16));
        const bool long_match = i % 4 == 3;
        commands.push_back(std::uint8_t(0xF0 | (long_match ? 7 : i % 7)));
        if (long_match) lengths.push_back(std::uint8_t(10 + i % 9));
    }
    for (std::size_t i = 0; i < 2 * count + 2 + trailing; ++i)
        lits.push_back(std::uint8_t(i * 7 + i / 5));
    const std::size_t stream_bytes =
        (4 * ((count + 1) / 2) + 7) / 8 + (1 + 4 * (count / 2) + 7) / 8;
    Bytes bits(stream_bytes, 0);
    bits.back() = 0x80;

    // The commands by the rules.
    const auto expected = [&](const Bytes& all) {
        Bytes out = kFirst;
        std::vector<std::int32_t> recent(7, -8);
        std::size_t lit = 0, next = 0, back = lengths.size();
        for (const std::uint8_t c : all) {
            out.insert(out.end(), lits.begin() + std::ptrdiff_t(lit),
                       lits.begin() + std::ptrdiff_t(lit + 2));
            lit += 2;
            const unsigned k = c >> 5;
            const std::int32_t off = k == 7 ? offsets[next++] : recent[k];
            recent.erase(recent.begin() + (k == 7 ? 6 : k));
            recent.insert(recent.begin(), off);
            const std::size_t len = (c & 7) == 7 ? lengths[--back] + 3u + 6u : (c & 7) + 2u;
            for (std::size_t n = 0; n < len; ++n)
                out.push_back(out[std::size_t(std::int64_t(out.size()) + off)]);
        }
        out.insert(out.end(), lits.end() - trailing, lits.end());
        return out;
    };
    for (const unsigned j : {0u, 1u, 4u, 6u}) {
        // The last command: index j, 2 literals, a 5-byte match.
        Bytes all = commands;
        all.push_back(std::uint8_t((j << 5) | (2 << 3) | 3));
        const Bytes body = cat({kFirst, raw_array(codes, true), raw_array(lengths), raw_array(lits),
                                raw_array(all, true), bits});
        const Bytes want = expected(all);
        auto got = decode(lz_stream(12, 1, body), want.size());
        ASSERT_TRUE(got) << j;
        EXPECT_EQ(*got, want) << j;
        const Bytes fewer(lengths.begin() + 1, lengths.end());
        const Bytes short_body = cat({kFirst, raw_array(codes, true), raw_array(fewer),
                                      raw_array(lits), raw_array(all, true), bits});
        EXPECT_FALSE(decode(lz_stream(12, 1, short_body), want.size())) << j;
    }
}

// The arrays of a Leviathan chunk of runs of commands that each take a new offset (the i-th
// with offset code code(i), 2 literals, a short match or, every fourth, a listed length), each
// run followed by the command pick(r), then kTrailingLiterals literals. The codes read all-zero
// bits; the bit stream holds them and the 1 of a zero count of long lengths.
constexpr std::size_t kTrailingLiterals = 40;
struct NewOffsetRuns {
    Bytes codes, commands, lengths, lits, bits;
};
template <class Code, class Pick>
NewOffsetRuns new_offset_runs(const std::vector<std::size_t>& runs, Code code, Pick pick) {
    NewOffsetRuns t;
    std::size_t count = 0;  // new offsets
    for (std::size_t r = 0; r < runs.size(); ++r) {
        for (std::size_t i = 0; i < runs[r]; ++i, ++count) {
            t.codes.push_back(code(count));
            const bool long_match = count % 4 == 3;
            t.commands.push_back(std::uint8_t(0xF0 | (long_match ? 7 : count % 7)));
            if (long_match) t.lengths.push_back(std::uint8_t(10 + count % 9));
        }
        t.commands.push_back(pick(r));
    }
    for (std::size_t i = 0; i < 2 * t.commands.size() + kTrailingLiterals; ++i)
        t.lits.push_back(std::uint8_t(i * 7 + i / 5));
    t.bits.assign((4 * ((count + 1) / 2) + 7) / 8 + (1 + 4 * (count / 2) + 7) / 8, 0);
    t.bits.back() = 0x80;
    return t;
}

// Runs of a few new offsets, each followed by a command that picks one of the seven recent
// offsets, so that a pick sees new offsets and the first ones of the chunk side by side.
TEST(Leviathan, RecentOffsetsAfterShortRunsOfNewOnes) {
    for (const std::size_t run : {1u, 2u, 3u, 6u, 7u, 8u}) {
        const NewOffsetRuns t = new_offset_runs(
            std::vector<std::size_t>(7, run),
            [](std::size_t i) { return std::uint8_t((i * 5) % 16); },
            [](std::size_t j) { return std::uint8_t((j << 5) | (2 << 3) | (j % 7)); });
        const Bytes &codes = t.codes, &commands = t.commands, &lengths = t.lengths, &lits = t.lits,
                    &bits = t.bits;

        // The commands by the rules.
        Bytes want = kFirst;
        std::vector<std::int32_t> recent(7, -8);
        std::size_t lit = 0, next = 0, back = lengths.size();
        for (const std::uint8_t c : commands) {
            want.insert(want.end(), lits.begin() + std::ptrdiff_t(lit),
                        lits.begin() + std::ptrdiff_t(lit + 2));
            lit += 2;
            const unsigned k = c >> 5;
            const std::int32_t off = k == 7 ? -8 - std::int32_t(codes[next++]) : recent[k];
            recent.erase(recent.begin() + (k == 7 ? 6 : k));
            recent.insert(recent.begin(), off);
            const std::size_t len = (c & 7) == 7 ? lengths[--back] + 3u + 6u : (c & 7) + 2u;
            for (std::size_t n = 0; n < len; ++n)
                want.push_back(want[std::size_t(std::int64_t(want.size()) + off)]);
        }
        want.insert(want.end(), lits.end() - kTrailingLiterals, lits.end());

        const Bytes body = cat({kFirst, raw_array(codes, true), raw_array(lengths), raw_array(lits),
                                raw_array(commands, true), bits});
        auto got = decode(lz_stream(12, 1, body), want.size());
        ASSERT_TRUE(got) << run;
        EXPECT_EQ(*got, want) << run;
    }
}

// Long runs of new offsets (up to a thousand and more, so that the decoder runs out of room for
// the recent offsets and moves them, in a run or between runs) and short ones, each followed by
// a command that picks one of the seven recent offsets, the deeper ones after the shorter runs,
// with raw literals and with delta literals (which add to the byte at the last offset). Offset
// codes 0x00 to 0x0F with all-zero bits give offsets -8 to -23.
TEST(Leviathan, RecentOffsetsAcrossLongRunsOfNewOnes) {
    const std::vector<std::size_t> runs = {1019, 5, 890, 3, 700, 1};
    for (const unsigned mode : {0u, 1u}) {
        const NewOffsetRuns t = new_offset_runs(
            runs, [](std::size_t i) { return std::uint8_t((i * 5 + i / 16) % 16); },
            [](std::size_t r) { return std::uint8_t(((6 - r % 7) << 5) | (2 << 3) | (r % 7)); });
        const Bytes &codes = t.codes, &commands = t.commands, &lengths = t.lengths, &lits = t.lits,
                    &bits = t.bits;

        // The commands by the rules.
        Bytes want = kFirst;
        std::vector<std::int32_t> recent(7, -8);
        std::int32_t last = -8;
        std::size_t lit = 0, next = 0, back = lengths.size();
        const auto literal = [&] {
            const std::uint8_t v = lits[lit++];
            want.push_back(mode == 0 ? std::uint8_t(v + want[want.size() - std::size_t(-last)])
                                     : v);
        };
        for (const std::uint8_t c : commands) {
            literal();
            literal();
            const unsigned k = c >> 5;
            const std::int32_t off = k == 7 ? -8 - std::int32_t(codes[next++]) : recent[k];
            recent.erase(recent.begin() + (k == 7 ? 6 : k));
            recent.insert(recent.begin(), off);
            last = off;
            const std::size_t len = (c & 7) == 7 ? lengths[--back] + 3u + 6u : (c & 7) + 2u;
            for (std::size_t n = 0; n < len; ++n)
                want.push_back(want[std::size_t(std::int64_t(want.size()) + off)]);
        }
        while (lit < lits.size())
            literal();

        const Bytes body = cat({kFirst, raw_array(codes, true), raw_array(lengths), raw_array(lits),
                                raw_array(commands, true), bits});
        auto got = decode(lz_stream(12, mode, body), want.size());
        ASSERT_TRUE(got) << mode;
        EXPECT_EQ(*got, want) << mode;
    }
}

TEST(Leviathan, DeltaPosition4Literals) {
    // Mode 3: four literal arrays from a spliced block without sources; the literal at x comes
    // from array (x - chunk start) mod 4 plus the byte at x - 8.
    const Bytes a0 = {1, 2, 3}, a1 = {4, 5, 6}, a2 = {7, 8}, a3 = {9, 10};
    const Bytes block = cat({{0x80}, raw_array(a0), raw_array(a1), raw_array(a2), raw_array(a3)});
    const Bytes body = cat({leviathan_head({30}), block, raw_array({0x17}, true), {0x80}});
    Bytes want(57, 0);
    std::copy(kFirst.begin(), kFirst.end(), want.begin());
    std::size_t next[4] = {0, 0, 0, 0};
    const Bytes* arr[4] = {&a0, &a1, &a2, &a3};
    auto lit = [&](int x) { want[x] = std::uint8_t((*arr[x & 3])[next[x & 3]++] + want[x - 8]); };
    lit(8);
    lit(9);
    for (int i = 10; i < 49; ++i)
        want[i] = want[i - 8];
    for (int x = 49; x < 57; ++x)
        lit(x);
    EXPECT_EQ(decode(lz_stream(12, 3, body), 57).value(), want);
}

}  // namespace
}  // namespace quillfen

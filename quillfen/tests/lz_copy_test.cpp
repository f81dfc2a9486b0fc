// The match copies of the command loops against a byte-by-byte model, for every distance and
// length where their ways of moving bytes differ.

#include "../src/lz_copy.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace quillfen {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Bytes that differ from their neighbours, so that a byte taken from the wrong place shows.
Bytes noise(std::size_t n) {
    Bytes b(n);
    std::uint32_t x = 0x9E3779B9u;
    for (auto& v : b) {
        x = x * 1664525u + 1013904223u;
        v = std::uint8_t(x >> 24);
    }
    return b;
}

// The forward byte copy: what a match from at least 8 bytes back means.
void forward_copy(Bytes& b, std::size_t dst, std::size_t distance, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i)
        b[dst + i] = b[dst + i - distance];
}

using BlockCopy = void (*)(std::uint8_t*, const std::uint8_t*, std::size_t, std::size_t);

struct BlockCase {
    const char* name;
    BlockCopy copy;
    std::size_t past;  // how far past the match it may write
};

// Every byte below d + n is the forward copy's, and nothing is written further than `past`
// bytes beyond the match.
TEST(LzCopy, BlockCopiesRepeatTheSourceAndStayInTheirRoom) {
    const BlockCase cases[] = {
        {"copy_match_blocks", detail::copy_match_blocks, 15},
        {"copy_match_blocks_wide", detail::copy_match_blocks_wide, 31},
    };
    constexpr std::size_t d = 64;
    const Bytes start = noise(d + 200 + 64);
    for (const BlockCase& c : cases) {
        for (std::size_t distance = 8; distance <= 64; ++distance) {
            for (std::size_t n = 1; n <= 200; ++n) {
                Bytes want = start;
                forward_copy(want, d, distance, n);
                Bytes got = start;
                c.copy(got.data() + d, got.data() + d - distance, n, distance);
                SCOPED_TRACE(testing::Message()
                             << c.name << " distance " << distance << " length " << n);
                ASSERT_TRUE(
                    std::equal(got.begin(), got.begin() + std::ptrdiff_t(d + n), want.begin()));
                ASSERT_TRUE(std::equal(got.begin() + std::ptrdiff_t(d + n + c.past), got.end(),
                                       start.begin() + std::ptrdiff_t(d + n + c.past)));
            }
        }
    }
}

// A match from 8 back stores a run of the byte below it before the 8 bytes below it confirm the
// pattern: runs, patterns that differ from a run in one byte at either end or in the middle,
// and noise, for every length it takes. Every byte below d + n is the forward copy's, and
// nothing is written more than 31 bytes past the match or below d.
TEST(LzCopy, MatchFrom8StoresARunOrTheTruePattern) {
    struct Case {
        const char* name;
        std::uint8_t before[8];  // the 8 bytes below d
    };
    const Case cases[] = {
        {"run", {7, 7, 7, 7, 7, 7, 7, 7}},
        {"first byte differs", {6, 7, 7, 7, 7, 7, 7, 7}},
        {"middle byte differs", {7, 7, 7, 0x87, 7, 7, 7, 7}},
        {"byte below the last differs", {7, 7, 7, 7, 7, 7, 8, 7}},
        {"last byte differs", {7, 7, 7, 7, 7, 7, 7, 0}},
        {"noise", {0x31, 0xC4, 0x02, 0xFF, 0x5A, 0x9E, 0x10, 0x77}},
    };
    constexpr std::size_t d = 64, room = 31;
    for (const Case& c : cases) {
        Bytes start = noise(d + 200 + room + 16);
        std::copy(c.before, c.before + 8, start.begin() + std::ptrdiff_t(d - 8));
        for (std::size_t n = 17; n <= 200; ++n) {
            Bytes want = start;
            forward_copy(want, d, 8, n);
            Bytes got = start;
            detail::copy_match_from_8(got.data() + d, n);
            SCOPED_TRACE(testing::Message() << c.name << " length " << n);
            ASSERT_TRUE(std::equal(got.begin(), got.begin() + std::ptrdiff_t(d + n), want.begin()));
            ASSERT_TRUE(std::equal(got.begin() + std::ptrdiff_t(d + n + room), got.end(),
                                   start.begin() + std::ptrdiff_t(d + n + room)));
        }
    }
}

// The selects of the command loops: any set bit of the mask in x picks a, else b, for bits
// above the low byte and values whose upper halves and signs must come through whole.
TEST(LzCopy, SelectBitsPicksByAnyBitOfTheMask) {
    struct Case {
        std::uint32_t x, mask;
        bool picks_a;
    };
    const Case cases[] = {
        {0, 1, false},
        {1, 1, true},
        {2, 1, false},
        {2, 2, true},
        {3, 2, true},
        {1, 3, true},
        {2, 3, true},
        {4, 3, false},
        {0x100, 0xFF, false},
        {0x100, 0x100, true},
        {0x80000000u, 0x80000000u, true},
        {0x7FFFFFFFu, 0x80000000u, false},
    };
    const std::int32_t a32 = -0x12345678, b32 = 0x7EDCBA98;
    const std::uint64_t a64 = 0xF00DFACE12345678ull, b64 = 0x0123456789ABCDEFull;
    const std::int64_t an = -0x1122334455667788ll, bn = 0x7FFFFFFFFFFFFFFFll;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "x " << c.x << " mask " << c.mask);
        EXPECT_EQ(detail::select_bits(c.x, c.mask, a32, b32), c.picks_a ? a32 : b32);
        EXPECT_EQ(detail::select_bits(c.x, c.mask, a64, b64), c.picks_a ? a64 : b64);
        EXPECT_EQ(detail::select_bits(c.x, c.mask, an, bn), c.picks_a ? an : bn);
    }
}

}  // namespace
}  // namespace quillfen

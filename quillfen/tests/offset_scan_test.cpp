// The scans that choose the command loops' block moves, against a byte-by-byte count and a
// plain maximum.

#include "../src/offset_scan.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace quillfen {
namespace {

using Bytes = std::vector<std::uint8_t>;

std::size_t count_at_least(const Bytes& b, std::size_t from, std::size_t count,
                           std::uint8_t least) {
    return std::size_t(std::count_if(b.begin() + std::ptrdiff_t(from),
                                     b.begin() + std::ptrdiff_t(from + count),
                                     [least](std::uint8_t v) { return v >= least; }));
}

// Counts of every length up to a few blocks and past the point where the per-lane counts are
// added up (255 blocks of 16), from every start inside a block, over bytes that sit on both
// sides of each threshold, and over bytes that all take, so that a lane's count reaches 255.
TEST(OffsetScan, CandidateTakes) {
    struct Case {
        const char* name;
        std::vector<std::uint8_t> values;  // repeated over the bytes
    };
    const Case cases[] = {
        {"edges", {0xBF, 0xC0, 0xDF, 0xE0, 0xFF, 0x00, 0x7F, 0xC1, 0xE1, 0x3F, 0xDE}},
        {"all take", {0xFF}},
        {"none take", {0xBF}},
    };
    for (const Case& c : cases) {
        Bytes b(2 * 255 * 16 + 64);
        for (std::size_t i = 0; i < b.size(); ++i)
            b[i] = c.values[(i * 7 + i / 13) % c.values.size()];
        std::vector<std::size_t> counts;
        for (std::size_t n = 0; n <= 50; ++n)
            counts.push_back(n);
        for (std::size_t n :
             {255 * 16 - 1, 255 * 16, 255 * 16 + 1, 255 * 16 + 17, 2 * 255 * 16, 2 * 255 * 16 + 33})
            counts.push_back(n);
        for (unsigned bits : {2u, 3u}) {
            const std::uint8_t least = std::uint8_t(0xFF << (8 - bits));
            for (std::size_t from = 0; from < 16; ++from) {
                for (std::size_t n : counts) {
                    if (from + n > b.size()) continue;
                    EXPECT_EQ(detail::count_candidate_takes(b.data() + from, n, bits),
                              count_at_least(b, from, n, least))
                        << c.name << " bits " << bits << " from " << from << " count " << n;
                }
            }
        }
    }
}

}  // namespace
}  // namespace quillfen

/*
 * Writes the bit-level pieces of a code table's symbol list: how many extra values there are, the
 * ranges of present symbols, and the joining of separately built bit strings.
 */
#include "code_helpers.hpp"

#include <algorithm>

namespace quillfen::test_encoder::detail {

// s must be 1 to 256. For s = 3 there are 2m = 6 possible counts, y is 3 and z is 2: counts 0 and
// 1 take two bits, and 2 to 5 become 4 to 7 in three bits.
void put_extra_count(MsbBitWriter& w, unsigned s, unsigned e) {
    if (s == 256) return;
    unsigned m = std::min(s, 257 - s);
    unsigned y = bit_length(2 * m - 1);
    unsigned z = (1U << y) - 2 * m;
    if (e < z)
        w.put(e, y - 1);
    else
        w.put(e + z, y);
}

// present must be non-empty and strictly ascending, as a repeated symbol would make gap1 zero. A
// first symbol of 5 gives g1 = 6 and g = 1, with the field 2 in two bits.
void symbol_range_code(std::span<const std::uint8_t> present, std::vector<unsigned>& extras,
                       std::vector<std::pair<std::uint32_t, unsigned>>& bits) {
    struct Run {
        unsigned start, count;
    };
    std::vector<Run> runs;
    for (auto s : present) {
        if (!runs.empty() && runs.back().start + runs.back().count == s)
            ++runs.back().count;
        else
            runs.push_back({s, 1});
    }
    // An initial gap (odd extra count): start = bits(g + 1) + 2^(g + 1) - 1.
    if (runs.front().start > 0) {
        std::uint32_t g1 = runs.front().start + 1;
        unsigned g = bit_length(g1) - 2;
        extras.push_back(g);
        bits.push_back({g1 - (1U << (g + 1)), g + 1});
    }
    // Each range but the last: its length bits(a) + 2^a, then the gap bits(b + 1) + 2^(b+1) - 1.
    for (std::size_t i = 0; i + 1 < runs.size(); ++i) {
        std::uint32_t r = runs[i].count;
        unsigned a = bit_length(r) - 1;
        std::uint32_t gap1 = runs[i + 1].start - (runs[i].start + runs[i].count) + 1;
        unsigned b = bit_length(gap1) - 2;
        extras.push_back(a);
        extras.push_back(b);
        bits.push_back({r - (1U << a), a});
        bits.push_back({gap1 - (1U << (b + 1)), b + 1});
    }
}

void append_bits(MsbBitWriter& to, const MsbBitWriter& from) {
    for (std::size_t i = 0; i < from.bit_count(); ++i)
        to.put_bit((from.bytes()[i / 8] >> (7 - i % 8)) & 1U);
}

}  // namespace quillfen::test_encoder::detail

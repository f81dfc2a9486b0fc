#include "quillfen/bit_reader.hpp"

#include <bit>

#include "bytes.hpp"

namespace quillfen {
namespace {

using detail::fail;

// For a nonzero byte, the 0-bit counts before each of its 1 bits (most significant first): the
// j-th count sits in the nibble at position 0, 2, 4, 6, 1, 3, 5, 7 for j = 0 to 7, so that the
// low nibbles of the four bytes hold counts 0-3 and the high nibbles counts 4-7. With fewer than
// eight 1 bits the top nibble holds the 0 bits after the last 1 bit.
constexpr std::array<std::uint32_t, 256> make_rice_table() {
    std::array<std::uint32_t, 256> t{};
    constexpr unsigned nibble[8] = {0, 2, 4, 6, 1, 3, 5, 7};
    for (unsigned b = 1; b < 256; ++b) {
        std::uint32_t v = 0;
        unsigned j = 0;
        std::uint32_t zeros = 0;
        for (int bit = 7; bit >= 0; --bit) {
            if ((b >> bit) & 1) {
                v |= zeros << (4 * nibble[j]);
                ++j;
                zeros = 0;
            } else {
                ++zeros;
            }
        }
        if (j < 8) v |= zeros << 28;
        t[b] = v;
    }
    return t;
}

constexpr std::array<std::uint32_t, 256> kRiceTable = make_rice_table();

// The number of 1 bits of each byte: the values a byte ends. A table, as a popcount without a
// target that has the instruction is a library call.
constexpr std::array<std::uint8_t, 256> kOnes = [] {
    std::array<std::uint8_t, 256> t{};
    for (unsigned b = 0; b < 256; ++b)
        t[b] = std::uint8_t(std::popcount(b));
    return t;
}();

void write_bytes(std::uint8_t* out, std::uint32_t v, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i)
        out[i] = std::uint8_t(v >> (8 * i));
}

}  // namespace

tl::expected<void, QuillfenError> BitCursor::read_rice_values(std::span<const std::uint8_t> in,
                                                              std::span<std::uint8_t> dest) {
    // The bytes that may be read: below both the limit and the end of `in`.
    const std::size_t stop = limit < in.size() ? limit : in.size();
    if (position >= stop) return fail();
    std::uint32_t b = in[position] & (0xFFu >> bitpos);
    std::uint32_t pending = 0u - bitpos;  // the cleared bits are counted back out
    std::uint8_t* out = dest.data();
    std::size_t remaining = dest.size();
    for (;;) {
        if (b == 0) {
            pending += 8;
        } else {
            const std::uint32_t t = kRiceTable[b];
            if (remaining >= 8) {
                // All eight slots a byte may end lie inside dest: two whole words.
                detail::store_le32(out, pending + (t & 0x0F0F0F0F));
                detail::store_le32(out + 4, (t >> 4) & 0x0F0F0F0F);
            } else {
                write_bytes(out, pending + (t & 0x0F0F0F0F), remaining < 4 ? remaining : 4);
                if (remaining > 4) write_bytes(out + 4, (t >> 4) & 0x0F0F0F0F, remaining - 4);
            }
            const std::size_t k = kOnes[b];
            if (k >= remaining) {
                // The last value ends inside this byte: drop the 1 bits of values not needed.
                for (std::size_t i = 0; i < k - remaining; ++i)
                    b &= b - 1;
                if (b & 1) {
                    ++position;
                    bitpos = 0;
                } else if (b == 0) {
                    return fail();
                } else {
                    bitpos = 8 - unsigned(std::countr_zero(b));
                }
                return {};
            }
            out += k;
            remaining -= k;
            pending = t >> 28;
        }
        if (position + 1 >= stop) return fail();
        ++position;
        b = in[position];
    }
}

tl::expected<SymbolRanges, QuillfenError> read_symbol_ranges(std::span<const std::uint8_t> in,
                                                             BitReader& reader, unsigned s,
                                                             std::span<const std::uint8_t> extra) {
    SymbolRanges result;
    const std::size_t e = extra.size();
    std::size_t next = 0;
    std::uint32_t symbol = 0;
    std::uint32_t used = 0;
    if (e & 1) {
        if (!reader.refill(in)) return fail();
        const unsigned g = extra[next++];
        if (g >= 8) return fail();
        symbol = reader.read_bits(g + 1) + (1u << (g + 1)) - 1;
    }
    while (next < e) {
        if (!reader.refill(in)) return fail();
        const unsigned a = extra[next];
        const unsigned b = extra[next + 1];
        next += 2;
        if (a > 8 || b >= 8) return fail();
        const std::uint32_t run = reader.read_bits(a) + (1u << a);
        const std::uint32_t gap = reader.read_bits(b + 1) + (1u << (b + 1)) - 1;
        // Values above 255 are only ever seen on the way to the final check, which fails.
        result.ranges[result.count++] = {std::uint16_t(symbol), std::uint16_t(run)};
        used += run;
        symbol += run + gap;
    }
    if (reader.failed) return fail();
    if (symbol >= 256 || used >= s || symbol + (s - used) > 256) return fail();
    result.ranges[result.count++] = {std::uint16_t(symbol), std::uint16_t(s - used)};
    return result;
}

}  // namespace quillfen

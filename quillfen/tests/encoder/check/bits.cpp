/*
 * Supplies the bounds-checked byte loads, buffer copies and bit readers that the array and LZ
 * decoders build on. A BitReader keeps its next bits at the top of a 32-bit word and can run
 * forwards or backwards through the input; the value readers take bits and then refill it. A
 * BitCursor names an exact byte and bit instead, and to_cursor and reset_at convert between the
 * two so that unary values can be read bytewise in between.
 */
#include <algorithm>
#include <bit>
#include <cstring>

#include "internal.hpp"

namespace quillfen::test_encoder::check {

// At most four bytes fit the result.
std::uint32_t in_le(const Context& c, std::size_t i, int bytes) {
    require(i <= c.input.size() && static_cast<std::size_t>(bytes) <= c.input.size() - i);
    std::uint32_t v = 0;
    for (int k = 0; k < bytes; ++k)
        v |= static_cast<std::uint32_t>(c.input[i + k]) << (8 * k);
    return v;
}

std::uint32_t in_be(const Context& c, std::size_t i, int bytes) {
    require(i <= c.input.size() && static_cast<std::size_t>(bytes) <= c.input.size() - i);
    std::uint32_t v = 0;
    for (int k = 0; k < bytes; ++k)
        v = (v << 8) | c.input[i + k];
    return v;
}

// Bytes past the end read as zero, so a load near the end of the input does not fail.
std::uint32_t read_u32_padded(const Context& c, std::size_t i) {
    std::uint32_t v = 0;
    for (int k = 0; k < 4; ++k)
        if (i + k < c.input.size()) v |= static_cast<std::uint32_t>(c.input[i + k]) << (8 * k);
    return v;
}

void copy_input(Context& c, std::size_t from, Kind to_kind, std::size_t to, std::size_t n) {
    auto dst = c.buffer(to_kind);
    require(from <= c.input.size() && n <= c.input.size() - from);
    require(to <= dst.size() && n <= dst.size() - to);
    if (n) std::memcpy(dst.data() + to, c.input.data() + from, n);
}

// Both kinds may name the same buffer, so the move has to allow overlap.
void copy_buffers(Context& c, Kind from_kind, std::size_t from, Kind to_kind, std::size_t to,
                  std::size_t n) {
    auto src = c.buffer(from_kind);
    auto dst = c.buffer(to_kind);
    require(from <= src.size() && n <= src.size() - from);
    require(to <= dst.size() && n <= dst.size() - to);
    if (n) std::memmove(dst.data() + to, src.data() + from, n);
}

// bitpos 24 means that no bits are loaded; a refill brings it to zero or below, which leaves at
// least 24 valid bits.
BitReader forward_reader(std::span<const std::uint8_t> in, std::size_t start, std::size_t end) {
    BitReader r{start, end, 0, 24};
    refill(r, in);
    return r;
}

// position starts one past the last byte and moves down, with limit as the lowest byte that may be
// used.
BitReader backward_reader(std::span<const std::uint8_t> in, std::size_t start, std::size_t end) {
    BitReader r{end, start, 0, 24};
    refill_backward(r, in);
    return r;
}

void refill(BitReader& r, std::span<const std::uint8_t> in) {
    while (r.bitpos > 0) {
        if (r.position < r.limit) {
            require(r.position < in.size());
            r.bits |= static_cast<std::uint32_t>(in[r.position]) << r.bitpos;
        }
        // Past the limit zeros are supplied but position still advances, so an overrun remains
        // visible to the caller.
        r.bitpos -= 8;
        r.position += 1;
    }
}

void refill_backward(BitReader& r, std::span<const std::uint8_t> in) {
    while (r.bitpos > 0) {
        require(r.position > 0);
        std::size_t i = r.position - 1;
        if (i >= r.limit) {
            require(i < in.size());
            r.bits |= static_cast<std::uint32_t>(in[i]) << r.bitpos;
        }
        r.bitpos -= 8;
        r.position = i;
    }
}

// Takes bits without refilling, so the caller must have enough loaded. Zero is handled first
// because a shift by 32 is undefined.
std::uint32_t read_bits(BitReader& r, int n) {
    if (n == 0) return 0;
    require(r.bitpos + n <= 24);
    std::uint32_t v = r.bits >> (32 - n);
    r.bits = n == 32 ? 0 : r.bits << n;
    r.bitpos += n;
    return v;
}

namespace {

void refill_dir(BitReader& r, std::span<const std::uint8_t> in, bool backward) {
    if (backward)
        refill_backward(r, in);
    else
        refill(r, in);
}

}  // namespace

// The count of leading zeros sets the width. With none, seven bits from 64 to 127 give 0 to 63;
// with one, eight bits give 64 to 191.
std::uint32_t read_length(BitReader& r, std::span<const std::uint8_t> in, bool backward) {
    int z = std::countl_zero(r.bits);
    require(z <= 12);
    r.bits <<= z;
    r.bitpos += z;
    // Up to 12 zeros and 19 value bits exceed the guaranteed 24, so the reader is refilled between
    // them.
    refill_dir(r, in, backward);
    std::uint32_t w = read_bits(r, z + 7);
    refill_dir(r, in, backward);
    return w - 64;
}

// v holds the bit count in its high nibble and the lowest four bits of the distance in the low
// one. v = 0 with zero bits gives 16 * 16 - 248 = 8.
std::uint32_t read_distance(BitReader& r, std::span<const std::uint8_t> in, unsigned v,
                            bool backward) {
    if (v < 0xF0) {
        int n = static_cast<int>(v >> 4) + 4;
        std::uint32_t x = read_bits(r, n);
        std::uint32_t result = (((1U << n) + x) * 16) + (v & 0xF) - 248;
        refill_dir(r, in, backward);
        return result;
    }
    int n = static_cast<int>(v - 0xF0) + 4;
    std::uint32_t x = read_bits(r, n);
    // Up to 19 bits are gone at this point, too many to take 12 more without a refill.
    refill_dir(r, in, backward);
    std::uint32_t y = read_bits(r, 12);
    std::uint32_t result = (((1U << n) + x) * 4096) + y + 0x7EFF00;
    refill_dir(r, in, backward);
    return result;
}

// Widths above 24 are read in two pieces, high part first, because a refill guarantees no more
// than 24 bits.
std::uint32_t read_wide(BitReader& r, std::span<const std::uint8_t> in, int n, bool backward) {
    if (n <= 24) {
        std::uint32_t v = read_bits(r, n);
        refill_dir(r, in, backward);
        return v;
    }
    std::uint32_t h = read_bits(r, 24);
    refill_dir(r, in, backward);
    std::uint32_t l = read_bits(r, n - 24);
    refill_dir(r, in, backward);
    return (h << (n - 24)) + l;
}

// Reads a value below 2m in truncated binary: for s = 3 there are six values, so 00 and 01 mean 0
// and 1 in two bits and 100 to 111 mean 2 to 5 in three. s must be at least 1, and up to eight
// bits must already be loaded.
std::uint32_t read_extra_count(BitReader& r, unsigned s) {
    if (s == 256) return 0;
    unsigned m = std::min(s, 257 - s);
    int y = std::bit_width(2 * m - 1);
    std::uint32_t z = (1U << y) - 2 * m;
    std::uint32_t p = r.bits >> (32 - y);
    if ((p >> 1) < z) {
        read_bits(r, y - 1);
        return p >> 1;
    }
    read_bits(r, y);
    return p - z;
}

BitCursor to_cursor(const BitReader& r) {
    BitCursor c;
    // Steps back over loaded bytes that still hold unread bits. With bitpos 5 there are 19 bits
    // left, so the cursor lands three bytes back at bit 5.
    c.position = r.position - static_cast<std::size_t>((31 - r.bitpos) / 8);
    c.bitpos = static_cast<unsigned>(((r.bitpos % 8) + 8) % 8);
    c.limit = r.limit;
    return c;
}

// Reloads from the cursor's byte, then discards the bits used within it; the reader keeps its own
// limit.
void reset_at(BitReader& r, std::span<const std::uint8_t> in, const BitCursor& c) {
    r.position = c.position;
    r.bits = 0;
    r.bitpos = 24;
    refill(r, in);
    r.bits <<= c.bitpos;
    r.bitpos = static_cast<int>(c.bitpos);
}

namespace {

// Per-byte table of the unary reader: the zero counts before each 1 bit of the byte (from the
// most significant bit) in nibble groups 0, 2, 4, 6, 1, 3, 5, 7, and the zeros after the last
// 1 bit in the top group when the byte has fewer than eight 1 bits.
std::uint32_t rice_table(std::uint8_t b) {
    static constexpr int group[8] = {0, 2, 4, 6, 1, 3, 5, 7};
    std::uint32_t t = 0;
    int zeros = 0, j = 0;
    for (int bit = 7; bit >= 0; --bit) {
        if ((b >> bit) & 1) {
            t |= static_cast<std::uint32_t>(zeros) << (4 * group[j]);
            ++j;
            zeros = 0;
        } else {
            ++zeros;
        }
    }
    if (j < 8) t |= static_cast<std::uint32_t>(zeros) << 28;
    return t;
}

}  // namespace

// Each value is the number of zeros before a 1 bit, and a count may span bytes. count must be at
// least 1; on return the cursor stands just after the last 1 bit used.
void read_rice_values(BitCursor& c, std::span<const std::uint8_t> in, std::uint8_t* dst,
                      std::size_t count) {
    require(c.position < c.limit && c.position < in.size());
    std::uint32_t b = in[c.position] & (0xFFU >> c.bitpos);
    // The masked-off bits look like zeros to the table, so the first count starts negative to
    // cancel them.
    std::uint32_t pending = 0U - c.bitpos;
    std::size_t remaining = count;
    for (;;) {
        if (b == 0) {
            pending += 8;
        } else {
            std::uint32_t t = rice_table(static_cast<std::uint8_t>(b));
            // The carried zeros belong to the first value of this byte, which sits in the lowest
            // lane.
            std::uint32_t lo = pending + (t & 0x0F0F0F0F);
            // Up to eight values are written even when the byte holds fewer, but never past count;
            // later rounds overwrite the surplus.
            for (std::size_t k = 0; k < std::min<std::size_t>(remaining, 4); ++k)
                dst[k] = static_cast<std::uint8_t>(lo >> (8 * k));
            if (remaining > 4) {
                std::uint32_t hi = (t >> 4) & 0x0F0F0F0F;
                for (std::size_t k = 0; k < std::min<std::size_t>(remaining - 4, 4); ++k)
                    dst[4 + k] = static_cast<std::uint8_t>(hi >> (8 * k));
            }
            std::size_t k = static_cast<std::size_t>(std::popcount(b));
            if (k >= remaining) {
                // Clears the 1 bits beyond the last wanted value, so the lowest one left marks
                // where reading stopped.
                for (std::size_t drop = k - remaining; drop > 0; --drop)
                    b &= b - 1;
                if (b & 1) {
                    c.position += 1;
                    c.bitpos = 0;
                } else {
                    require(b != 0);
                    c.bitpos = 8 - static_cast<unsigned>(std::countr_zero(b));
                }
                return;
            }
            dst += k;
            remaining -= k;
            // Zeros after the last 1 bit carry over into the next value.
            pending = t >> 28;
        }
        require(c.position + 1 != c.limit && c.position + 1 < in.size());
        c.position += 1;
        b = in[c.position];
    }
}

// Reads alternating runs of used symbols and gaps; extras gives the bit counts and s the number of
// symbols. With s = 10, extras 2 and 0, and bits 01 and 1, the run is 5 and the gap 2, giving
// ranges (0, 5) and (7, 5).
std::vector<SymbolRange> read_symbol_ranges(std::span<const std::uint8_t> in, BitReader& r,
                                            unsigned s, unsigned e, const std::uint8_t* extras) {
    std::vector<SymbolRange> ranges;
    unsigned cur = 0, used = 0, k = 0;
    // An odd count means a gap comes first; otherwise the first range starts at symbol 0.
    if (e & 1) {
        refill(r, in);
        unsigned g = extras[k++];
        require(g < 8);
        cur = read_bits(r, static_cast<int>(g + 1)) + (1U << (g + 1)) - 1;
    }
    for (unsigned p = 0; p < (e >> 1); ++p) {
        refill(r, in);
        unsigned a = extras[k++];
        unsigned b = extras[k++];
        require(a <= 8 && b < 8);
        unsigned run = read_bits(r, static_cast<int>(a)) + (1U << a);
        unsigned gap = read_bits(r, static_cast<int>(b + 1)) + (1U << (b + 1)) - 1;
        ranges.push_back({cur, run});
        used += run;
        cur += run + gap;
    }
    // The last run has no code of its own: it takes the symbols left over, which must be at least
    // one and fit below 256.
    require(cur < 256 && used < s && cur + (s - used) <= 256);
    ranges.push_back({cur, s - used});
    return ranges;
}

}  // namespace quillfen::test_encoder::check

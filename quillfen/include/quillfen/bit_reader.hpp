#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

#include <tl/expected.hpp>

#include "quillfen/error.hpp"
#include "talvorn/encoding/bytes.hpp"

namespace quillfen {

// A byte position with a bit offset, for runs of unary-coded values decoded a byte at a time.
struct BitCursor {
    std::size_t position = 0;  // byte holding the next unread bit
    std::size_t limit = 0;     // first byte that may not be read
    unsigned bitpos = 0;       // bits of the byte at `position` already consumed (0 to 7)

    // Reads dest.size() unary values (each the count of 0 bits before the next 1 bit) into dest
    // and leaves the cursor just after the 1 bit that ended the last one. Fails when the values
    // run into the limit or the end of `in`.
    tl::expected<void, QuillfenError> read_rice_values(std::span<const std::uint8_t> in,
                                                       std::span<std::uint8_t> dest);
};

// A 32-bit window over a byte stream read most significant bit first, refilled a byte at a time
// forward (rising indices) or backward (falling indices). Bytes beyond the limit read as zero.
//
// Errors are sticky: a refill that must load a byte outside `in`, a backward refill that steps
// below index 0, an over-long length code or a read past the window's 24-bit budget sets
// `failed` and the reader goes on with zero bits, so a hot loop checks `failed` once at its end.
// Reads never consume more than the window holds, so a failed reader stays well defined.
struct BitReader {
    std::size_t position = 0;  // forward: next byte to load; backward: one past it
    std::size_t limit = 0;     // forward: first byte not loaded; backward: lowest byte loaded
    std::uint32_t bits = 0;    // next unread bit is bit 31
    std::int32_t bitpos = 24;  // 24 minus the number of valid bits in `bits`
    bool failed = false;

    // A reader over in[start, end), refilled once (three bytes loaded).
    static BitReader forward(std::span<const std::uint8_t> in, std::size_t start, std::size_t end) {
        BitReader r;
        r.position = start;
        r.limit = end;
        r.refill(in);
        return r;
    }
    static BitReader backward(std::span<const std::uint8_t> in, std::size_t start,
                              std::size_t end) {
        BitReader r;
        r.position = end;
        r.limit = start;
        r.refill_backward(in);
        return r;
    }

    // Loads bytes until 24 to 31 bits are valid. Returns false (and sets `failed`) on an error.
    // Where the four bytes ahead lie inside both the limit and `in`, the bytes are taken with
    // one load; otherwise byte by byte.
    bool refill(std::span<const std::uint8_t> in) {
        if (bitpos <= 0) return !failed;
        const std::size_t stop = limit < in.size() ? limit : in.size();
        if (__builtin_expect(position < stop && stop - position >= 4, 1)) {
            const std::uint32_t w = talvorn::bytes::load_u32_be(in.data() + position);
            const unsigned k = unsigned(bitpos + 7) >> 3;  // bytes to load, 1 to 3
            bits |= (w & (~std::uint32_t(0) << (32 - 8 * k))) >> (24 - bitpos);
            bitpos -= std::int32_t(8 * k);
            position += k;
            return !failed;
        }
        return refill_bytes(in);
    }
    bool refill_backward(std::span<const std::uint8_t> in) {
        if (bitpos <= 0) return !failed;
        const std::size_t top = position < in.size() ? position : in.size();
        if (__builtin_expect(position == top && top >= 4 && top - 4 >= limit, 1)) {
            // in[position - 1] becomes the top byte
            const std::uint32_t w = talvorn::bytes::load_u32_le(in.data() + position - 4);
            const unsigned k = unsigned(bitpos + 7) >> 3;
            bits |= (w & (~std::uint32_t(0) << (32 - 8 * k))) >> (24 - bitpos);
            bitpos -= std::int32_t(8 * k);
            position -= k;
            return !failed;
        }
        return refill_backward_bytes(in);
    }
    bool refill_bytes(std::span<const std::uint8_t> in) {
        while (bitpos > 0) {
            if (position < limit) {
                if (position >= in.size()) {
                    failed = true;
                } else {
                    bits |= std::uint32_t(in[position]) << bitpos;
                }
            }
            bitpos -= 8;
            ++position;
        }
        return !failed;
    }
    bool refill_backward_bytes(std::span<const std::uint8_t> in) {
        while (bitpos > 0) {
            if (position == 0) {
                failed = true;  // a backward stream may not step below index 0
            } else {
                const std::size_t i = position - 1;
                if (i >= limit) {
                    if (i >= in.size()) {
                        failed = true;
                    } else {
                        bits |= std::uint32_t(in[i]) << bitpos;
                    }
                }
                position = i;
            }
            bitpos -= 8;
        }
        return !failed;
    }
    template <bool Backward>
    bool refill_in(std::span<const std::uint8_t> in) {
        return Backward ? refill_backward(in) : refill(in);
    }

    // The next n bits (0 to 24), without refill.
    std::uint32_t read_bits(unsigned n) {
        if (n == 0) return 0;
        if (bitpos + std::int32_t(n) > 24) {
            failed = true;
            return 0;
        }
        const std::uint32_t v = bits >> (32 - n);
        bits <<= n;
        bitpos += std::int32_t(n);
        return v;
    }
    std::uint32_t peek_bits(unsigned n) const { return n == 0 ? 0 : bits >> (32 - n); }

    // Length code: z leading zeros (at most 12), then z + 7 bits w; the value is w - 64.
    template <bool Backward>
    std::uint32_t read_length_in(std::span<const std::uint8_t> in) {
        const unsigned z = unsigned(std::countl_zero(bits));
        if (z > 12) {
            failed = true;
            return 0;
        }
        read_bits(z);
        refill_in<Backward>(in);
        const std::uint32_t w = read_bits(z + 7);
        refill_in<Backward>(in);
        return w - 64;
    }
    std::uint32_t read_length(std::span<const std::uint8_t> in) {
        return read_length_in<false>(in);
    }
    std::uint32_t read_length_backward(std::span<const std::uint8_t> in) {
        return read_length_in<true>(in);
    }

    // Distance code for code byte v (0 to 255); the arithmetic wraps in 32 bits. The first field
    // is taken without a refill: the caller's last refill provides it.
    template <bool Backward>
    std::uint32_t read_distance_in(std::span<const std::uint8_t> in, std::uint32_t v) {
        if (v < 0xF0) {
            const unsigned n = (v >> 4) + 4;
            const std::uint32_t x = read_bits(n);
            const std::uint32_t r = (((std::uint32_t(1) << n) + x) << 4) + (v & 0xF) - 248;
            refill_in<Backward>(in);
            return r;
        }
        const unsigned n = v - 0xF0 + 4;
        const std::uint32_t x = read_bits(n);
        refill_in<Backward>(in);
        const std::uint32_t y = read_bits(12);
        const std::uint32_t r = (((std::uint32_t(1) << n) + x) << 12) + y + 0x7EFF00;
        refill_in<Backward>(in);
        return r;
    }
    std::uint32_t read_distance(std::span<const std::uint8_t> in, std::uint32_t v) {
        return read_distance_in<false>(in, v);
    }
    std::uint32_t read_distance_backward(std::span<const std::uint8_t> in, std::uint32_t v) {
        return read_distance_in<true>(in, v);
    }

    // The next n bits (0 to 32), refilling in between and after.
    template <bool Backward>
    std::uint32_t read_wide_in(std::span<const std::uint8_t> in, unsigned n) {
        if (n <= 24) {
            const std::uint32_t v = read_bits(n);
            refill_in<Backward>(in);
            return v;
        }
        const std::uint32_t h = read_bits(24);
        refill_in<Backward>(in);
        const std::uint32_t l = read_bits(n - 24);
        refill_in<Backward>(in);
        return (h << (n - 24)) + l;
    }
    std::uint32_t read_wide(std::span<const std::uint8_t> in, unsigned n) {
        return read_wide_in<false>(in, n);
    }
    std::uint32_t read_wide_backward(std::span<const std::uint8_t> in, unsigned n) {
        return read_wide_in<true>(in, n);
    }

    // Truncated binary count for a symbol count s (1 to 256), read without refill.
    std::uint32_t read_extra_count(unsigned s) {
        if (s >= 256) return 0;
        const unsigned m = s < 257 - s ? s : 257 - s;
        const unsigned y = unsigned(std::bit_width(2 * m - 1));
        const unsigned z = (1u << y) - 2 * m;
        const std::uint32_t p = peek_bits(y);
        if ((p >> 1) < z) {
            read_bits(y - 1);
            return p >> 1;
        }
        read_bits(y);
        return p - z;
    }

    // The byte and bit of the next unread bit of a forward reader.
    BitCursor to_cursor() const {
        BitCursor c;
        c.position = position - std::size_t((31 - bitpos) / 8);
        c.bitpos = unsigned(bitpos & 7);
        c.limit = limit;
        return c;
    }

    // Restarts the reader at a cursor: three bytes loaded, the consumed bits shifted out. No
    // refill follows the shift; the next user refills first.
    bool reset_at(std::span<const std::uint8_t> in, const BitCursor& c) {
        position = c.position;
        bits = 0;
        bitpos = 24;
        refill(in);
        bits <<= c.bitpos;
        bitpos = std::int32_t(c.bitpos);
        return !failed;
    }
};

// A run of present symbols: the first symbol and the number of symbols.
struct SymbolRange {
    std::uint16_t first;
    std::uint16_t count;
};

// The ranges past `count` are left uncleared: they are never read, and a clear of the whole
// list costs about as much as reading a small array's code description.
struct SymbolRanges {
    std::array<SymbolRange, 129> ranges;
    std::size_t count = 0;
};

// Reads which byte symbols are present from `extra` (the e Rice values that follow the s code
// values) and the reader's refinement bits. The ranges' counts add up to s and their symbols
// rise strictly, all below 256.
tl::expected<SymbolRanges, QuillfenError> read_symbol_ranges(std::span<const std::uint8_t> in,
                                                             BitReader& reader, unsigned s,
                                                             std::span<const std::uint8_t> extra);

}  // namespace quillfen

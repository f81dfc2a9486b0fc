#include "quillfen/kraken.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "bytes.hpp"
#include "lz_copy.hpp"
#include "offset_scan.hpp"
#include "quillfen/bit_reader.hpp"
#include "quillfen/entropy_array.hpp"

namespace quillfen {
namespace {

using detail::fail;

constexpr std::size_t kChunkSize = 0x20000;

inline bool range_fits(std::size_t size, std::size_t index, std::size_t count) {
    return index <= size && count <= size - index;
}

}  // namespace

tl::expected<void, QuillfenError> add_literals(std::span<std::uint8_t> output,
                                               std::span<const std::uint8_t> literals,
                                               std::size_t d, std::size_t l, std::int64_t b,
                                               std::size_t count) {
    if (count == 0) return {};
    // Bases come from matches whose sources lay inside the output; a base below it cannot arise.
    if (b < 0) return fail();
    if (!detail::add_literal_blocks(output.data(), output.size(), literals.data(), literals.size(),
                                    d, l, std::size_t(b), count)) {
        return fail();
    }
    return {};
}

tl::expected<void, QuillfenError> copy_match(std::span<std::uint8_t> output, std::size_t d,
                                             std::int64_t s, std::size_t length) {
    // The source may not lie before the output, and both ranges must end inside it.
    if (s < 0) return fail();
    const std::size_t src = std::size_t(s);
    const std::size_t top = std::max(src, d);
    if (top > output.size() || length > output.size() - top) return fail();
    detail::lz_copy(output.data(), d, src, length);
    return {};
}

namespace {

// The two bit streams of the offsets and lengths, read most significant bit first: the forward
// one over in[start, end) and then zero bits, the backward one over in[end - 1], in[end - 2],
// ..., in[start] and then zero bits. A stream is a count of consumed bits over its bytes; the
// next 57 or more bits are one 8-byte load. This equals the refilled 24-bit window of
// BitReader here: every read of the unpacking fits the 24 or more bits that window holds after
// a refill, the forward window cannot fail inside the input, and the backward one fails only
// where it would step below input index 0, which `backward_failed` tells from the count.
template <bool Backward>
class UnpackStream {
  public:
    UnpackStream(const std::uint8_t* in, std::size_t start, std::size_t end)
        : in_(in), start_(start), end_(end) {}

    // The next 64 stream bits, of which at least 57 are valid; bits past the stream are zero.
    std::uint64_t window() const {
        const std::uint64_t byte = consumed_ >> 3;
        const unsigned shift = unsigned(consumed_ & 7);
        const std::size_t size = end_ - start_;
        if (__builtin_expect(byte + 8 <= size, 1)) {
            const std::uint64_t w = Backward
                                        ? detail::load_le64(in_ + end_ - byte - 8)
                                        : __builtin_bswap64(detail::load_le64(in_ + start_ + byte));
            return w << shift;
        }
        std::uint64_t w = 0;
        for (std::uint64_t j = byte; j < byte + 8 && j < size; ++j) {
            const std::uint8_t v = Backward ? in_[end_ - 1 - j] : in_[start_ + j];
            w |= std::uint64_t(v) << (56 - 8 * (j - byte));
        }
        return w << shift;
    }
    void consume(unsigned n) { consumed_ += n; }
    std::uint64_t consumed() const { return consumed_; }
    void set_consumed(std::uint64_t n) { consumed_ = n; }

  private:
    const std::uint8_t* in_;
    std::size_t start_;
    std::size_t end_;
    std::uint64_t consumed_ = 0;
};

// The top n bits of w, n from 0 to 63.
inline std::uint32_t top_bits(std::uint64_t w, unsigned n) {
    return std::uint32_t((w >> 1) >> (63 - n));
}

// Length code: z leading zeros (at most 12), then z + 7 bits w; the value is w - 64. More
// zeros set `bad`.
template <bool Backward>
inline std::uint32_t read_length(UnpackStream<Backward>& st, bool& bad) {
    const std::uint64_t w = st.window();
    if ((w >> 51) == 0) {
        bad = true;
        return 0;
    }
    const unsigned z = unsigned(std::countl_zero(w));
    st.consume(2 * z + 7);
    return top_bits(w << z, z + 7) - 64;
}

// How one offset code byte reads its offset: the offset is `neg_base` minus the next `count`
// stream bits, shifted left by `left`. For a plain distance code v below 0xF0 the (v >> 4) + 4
// bits sit above the code's low 4 bits; from 0xF0 on, the v - 0xF0 + 4 bits and the 12 that
// follow them read as one value. With a scaling, code c reads c >> 3 bits (at most 26, checked
// before). The arithmetic wraps in 32 bits, the same as it would spelled out per code.
//
// The shifted bits come from the 8 bytes that hold the stream's next bit, at its bit `sh` (0
// to 7) from the top: one shift right by `right` - sh brings the count + left bits after it to
// the bottom, and `mask` keeps them with the lowest `left` cleared. Plain codes read 8 or more
// bits, so the shift is below 64; a scaled code may read none, so its shift applies to the
// bytes shifted by 1 first. The base and mask are 32 bits wide, so that each is an operand of
// the arithmetic as it is loaded; they sit in 8-byte entries, the count in a table of 8-byte
// entries and the shifts in byte tables after them, so that every field is one load (or an
// operand) from a single base with the code byte as its index, with no multiply of the index.
struct OffsetCode {
    std::uint32_t neg_base;
    std::uint32_t mask;
};

struct OffsetCodes {
    std::array<OffsetCode, 256> entry;
    // 64 bits wide, so that a stream's count adds it straight from the table.
    std::array<std::uint64_t, 256> count;
    std::array<std::uint8_t, 256> right;
    // right - 7, for a stream whose bit within the byte is read inverted, 7 - sh.
    std::array<std::uint8_t, 256> right_inverted;
    // neg_base - mask, for a read from the inverted window: the masked bits b read inverted are
    // mask - b, so that the offset is this plus them, one addition from the table.
    std::array<std::uint32_t, 256> inverted_base;
};

template <bool Scaled>
constexpr OffsetCodes kOffsetCodes = [] {
    OffsetCodes t{};
    for (std::uint32_t v = 0; v < 256; ++v) {
        std::uint32_t base = 0;
        unsigned count = 0, left = 0;
        if (Scaled) {
            // 8 - (((8 + (v & 7)) << k) + bits); codes with k above 26 never get here.
            count = std::min(v >> 3, 26u);
            base = ((8u + (v & 7)) << count) - 8u;
        } else if (v < 0xF0) {
            // ((2^n + bits) << 4) + (v & 15) - 248.
            count = (v >> 4) + 4;
            base = (std::uint32_t(1) << (count + 4)) + (v & 0xF) - 248u;
            left = 4;
        } else {
            // ((2^n + bits) << 12) + next 12 bits + 0x7EFF00.
            count = v - 0xF0 + 4 + 12;
            base = (std::uint32_t(1) << count) + 0x7EFF00u;
        }
        const std::uint32_t mask =
            std::uint32_t((std::uint64_t(1) << (count + left)) - 1) & ~((1u << left) - 1);
        t.entry[v] = OffsetCode{0u - base, mask};
        t.right[v] = std::uint8_t((Scaled ? 63u : 64u) - count - left);
        t.count[v] = count;
        t.right_inverted[v] = std::uint8_t(t.right[v] - 7);
        t.inverted_base[v] = 0u - base - mask;
    }
    return t;
}();

// The offset of code byte v from the 8 bytes w that hold the stream's next bit, at bit sh from
// the top.
template <bool Scaled>
QUILLFEN_HOT_INLINE std::int32_t decode_offset(const OffsetCodes& t, unsigned v, std::uint64_t w,
                                               unsigned sh) {
    const std::uint32_t bits = std::uint32_t((Scaled ? w >> 1 : w) >> (t.right[v] - sh));
    return std::int32_t(t.entry[v].neg_base - (bits & t.entry[v].mask));
}

// The same with the stream's bit given inverted, as 7 - sh.
template <bool Scaled>
QUILLFEN_HOT_INLINE std::int32_t decode_offset_inverted(const OffsetCodes& t, unsigned v,
                                                        std::uint64_t w, unsigned inverted_sh) {
    const std::uint32_t bits =
        std::uint32_t((Scaled ? w >> 1 : w) >> (t.right_inverted[v] + inverted_sh));
    return std::int32_t(t.entry[v].neg_base - (bits & t.entry[v].mask));
}

// The bits of both streams consumed, the backward count kept inverted, nb = ~fb: its
// arithmetic shift by 3 is -(fb / 8) - 1, so that its load address is a base plus that, with
// no subtraction, and nb & 7 is 7 - fb % 8.
struct StreamCounts {
    std::uint64_t forward;
    std::int64_t backward_inverted;
};

// g++ keeps the values of the loop over the offset pairs in registers where it stands inside
// read_offsets; clang++ only in a function of its own, with nothing else live.
#if defined(__clang__)
#define QUILLFEN_OFFSET_PAIRS __attribute__((noinline))
#else
#define QUILLFEN_OFFSET_PAIRS __attribute__((always_inline)) inline
#endif

// `count` offsets (even) of a run whose loads all lie inside the input, even ones from the
// forward stream over fwd[] and odd ones from the backward stream, whose 8 bytes below its
// next bit start at bwd + (nb >> 3).
template <bool Scaled>
QUILLFEN_OFFSET_PAIRS StreamCounts read_offset_pairs(const std::uint8_t* fwd,
                                                     const std::uint8_t* bwd,
                                                     const std::uint8_t* codes, std::size_t count,
                                                     std::int32_t* offs, StreamCounts at) {
    const OffsetCodes& table = kOffsetCodes<Scaled>;
    std::uint64_t fa = at.forward;
    std::int64_t nb = at.backward_inverted;
    for (std::size_t i = 0; i != count; i += 2) {
        const unsigned va = codes[i], vb = codes[i + 1];
        const std::uint64_t wa = __builtin_bswap64(detail::load_le64(fwd + (fa >> 3)));
        const std::uint64_t wb = detail::load_le64(bwd + (nb >> 3));
        offs[i] = decode_offset<Scaled>(table, va, wa, unsigned(fa & 7));
        offs[i + 1] = decode_offset_inverted<Scaled>(table, vb, wb, unsigned(nb & 7));
        fa += table.count[va];
        nb -= table.count[vb];
    }
    return {fa, nb};
}

// The same `Reads` pairs at a time, where each stream's next `Reads` reads fit one window with
// the stream's bit in its first byte: up to 7 bits before them, their bits, and for plain codes
// the 4 bits after the last that its shift brings down, at most 64 (the caller tells). Each
// read's bits follow the one before inside the window, which loads at the stream's next bit as
// the pairs' do. The backward count carries the distance from fwd to bwd in bytes, so that both
// streams load from fwd, and the loop counts up to 0 from -count, so that few values stay live.
//
// Every code here is a plain one below 0xF0, whose shift keeps its 4 low bits (64 - count - 4),
// or a scaled one, read from the window shifted by 1 (63 - count). A read's shift is then
// `top` (60 or 63) less the stream's bit in the window and the counts of the reads up to it:
// one running value that each code's count is subtracted from, which is the shift itself.
// The windows are inverted, so that a read adds its bits to its code's base (the bits of a
// read lie inside the window, so they are the stream's bits inverted), with no subtraction.
template <bool Scaled, unsigned Reads>
__attribute__((noinline)) StreamCounts read_offset_groups(const std::uint8_t* fwd,
                                                          const std::uint8_t* bwd,
                                                          const std::uint8_t* codes,
                                                          std::size_t count, std::int32_t* offs,
                                                          StreamCounts at) {
    const OffsetCodes& table = kOffsetCodes<Scaled>;
    constexpr std::uint64_t top = Scaled ? 63 : 60;
    const std::int64_t bias = 8 * (bwd - fwd);
    std::uint64_t fa = at.forward;
    std::int64_t nb = at.backward_inverted + bias;
    const std::uint8_t* const codes_end = codes + count;
    std::int32_t* const offs_end = offs + count;
    for (std::ptrdiff_t i = -std::ptrdiff_t(count); i != 0; i += 2 * Reads) {
        // Each stream's reads in turn, so that few values are live at once.
        {
            std::uint64_t wa = ~__builtin_bswap64(detail::load_le64(fwd + (fa >> 3)));
            if (Scaled) wa >>= 1;
            std::uint64_t shift = top - (fa & 7);
#pragma GCC unroll 4
            for (unsigned r = 0; r < Reads; ++r) {
                const unsigned v = codes_end[i + 2 * r];
                shift -= table.count[v];
                offs_end[i + 2 * r] = std::int32_t(
                    table.inverted_base[v] + (std::uint32_t(wa >> shift) & table.entry[v].mask));
            }
            // The count follows from the last shift (the compiler would add the counts anew).
            asm("" : "+r"(shift));
            fa = (fa & ~std::uint64_t(7)) + (top - shift);
        }
        {
            // The inverted count's low 3 bits are 7 less the stream's bit.
            std::uint64_t wb = ~detail::load_le64(fwd + (nb >> 3));
            if (Scaled) wb >>= 1;
            std::uint64_t shift = (top - 7) + std::uint64_t(nb & 7);
#pragma GCC unroll 4
            for (unsigned r = 0; r < Reads; ++r) {
                const unsigned v = codes_end[i + 2 * r + 1];
                shift -= table.count[v];
                offs_end[i + 2 * r + 1] = std::int32_t(
                    table.inverted_base[v] + (std::uint32_t(wb >> shift) & table.entry[v].mask));
            }
            asm("" : "+r"(shift));
            nb = (nb & ~std::int64_t(7)) + std::int64_t(shift - (top - 7));
        }
    }
    return {fa, nb - bias};
}

#undef QUILLFEN_OFFSET_PAIRS

// The offsets, even ones from the forward stream and odd ones from the backward stream.
//
// A read takes at most 31 bits, so while both streams have 8 bytes plus 4 for each read ahead
// of them inside the input, the windows load without a test: the pairs of a run are counted
// once from where both streams stand, and only the last few pairs test each load.
//
// Where the codes read few bits, the pairs of a run go several at a time, each stream's reads
// from one window: `reads` (1 to 4) is how many fit. The group's later loads are not made, so
// the counted pairs cover them as well.
template <bool Scaled>
__attribute__((noinline)) void read_offsets(const std::uint8_t* in, std::size_t start,
                                            std::size_t end, const std::uint8_t* codes,
                                            std::size_t count, std::int32_t* offs,
                                            std::uint64_t& forward_bits,
                                            std::uint64_t& backward_bits, unsigned reads) {
    const OffsetCodes& table = kOffsetCodes<Scaled>;
    const std::size_t size = end - start;
    const std::uint8_t* const fwd = in + start;
    const std::uint8_t* const bwd = in + end - 7;
    std::uint64_t fa = forward_bits, fb = backward_bits;
    std::size_t i = 0;
    while (i + 1 < count) {
        const std::uint64_t ahead = std::max(fa, fb) >> 3;
        std::size_t pairs = ahead + 8 <= size ? (size - 8 - ahead) / 4 + 1 : 0;
        pairs = std::min(pairs, (count - i) / 2);
        if (pairs == 0) {
            // Near the end of the input: one pair through the tested loads, whose windows
            // start at the next bit.
            UnpackStream<false> a(in, start, end);
            UnpackStream<true> b(in, start, end);
            a.set_consumed(fa);
            b.set_consumed(fb);
            const unsigned va = codes[i], vb = codes[i + 1];
            offs[i] = decode_offset<Scaled>(table, va, a.window(), 0);
            offs[i + 1] = decode_offset<Scaled>(table, vb, b.window(), 0);
            fa += table.count[va];
            fb += table.count[vb];
            i += 2;
            continue;
        }
        StreamCounts n = {fa, ~std::int64_t(fb)};
        if (reads == 4 && pairs >= 4) {
            const std::size_t groups = pairs / 4;
            n = read_offset_groups<Scaled, 4>(fwd, bwd, codes + i, 8 * groups, offs + i, n);
            i += 8 * groups;
            pairs -= 4 * groups;
        }
        if (reads == 3 && pairs >= 3) {
            const std::size_t groups = pairs / 3;
            n = read_offset_groups<Scaled, 3>(fwd, bwd, codes + i, 6 * groups, offs + i, n);
            i += 6 * groups;
            pairs -= 3 * groups;
        }
        if (reads >= 2 && pairs >= 2) {
            const std::size_t groups = pairs / 2;
            n = read_offset_groups<Scaled, 2>(fwd, bwd, codes + i, 4 * groups, offs + i, n);
            i += 4 * groups;
            pairs -= 2 * groups;
        }
        if (pairs != 0) {
            n = read_offset_pairs<Scaled>(fwd, bwd, codes + i, 2 * pairs, offs + i, n);
            i += 2 * pairs;
        }
        fa = n.forward;
        fb = ~std::uint64_t(n.backward_inverted);
    }
    if (i < count) {
        UnpackStream<false> a(in, start, end);
        a.set_consumed(fa);
        const unsigned va = codes[i];
        offs[i] = decode_offset<Scaled>(table, va, a.window(), 0);
        fa += table.count[va];
    }
    forward_bits = fa;
    backward_bits = fb;
}

// The largest of the code bytes, which the compiler keeps 16 bytes at a time.
__attribute__((noinline)) std::uint8_t largest_code(const std::uint8_t* codes, std::size_t count) {
    std::uint8_t top = 0;
    for (std::size_t i = 0; i < count; ++i)
        top = codes[i] > top ? codes[i] : top;
    return top;
}

// The eight lengths of the bytes of w, low byte first: each byte plus 3, widened in two
// registers of four where there is SSE2.
QUILLFEN_HOT_INLINE void store_widened_lengths(std::int32_t* out, std::uint64_t w) {
#if defined(__SSE2__)
    const __m128i zero = _mm_setzero_si128();
    const __m128i three = _mm_set1_epi32(3);
    const __m128i halves = _mm_unpacklo_epi8(_mm_cvtsi64_si128(std::int64_t(w)), zero);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out),
                     _mm_add_epi32(_mm_unpacklo_epi16(halves, zero), three));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 4),
                     _mm_add_epi32(_mm_unpackhi_epi16(halves, zero), three));
#else
    for (unsigned k = 0; k < 8; ++k)
        out[k] = std::int32_t(((w >> (8 * k)) & 0xFF) + 3);
#endif
}

}  // namespace

tl::expected<std::int32_t, QuillfenError> unpack_offsets_and_lengths(
    std::span<const std::uint8_t> input, std::size_t start, std::size_t end,
    const PackedOffsetsAndLengths& p, std::span<std::int32_t> offsets,
    std::span<std::int32_t> lengths) {
    const std::size_t packed_size = p.packed.size();
    if (!range_fits(packed_size, p.offsets_index, p.offset_count) ||
        !range_fits(packed_size, p.lengths_index, p.length_count) ||
        (p.has_low_bytes && !range_fits(packed_size, p.low_bytes_index, p.offset_count)) ||
        offsets.size() != p.offset_count || lengths.size() != p.length_count) {
        return fail();
    }
    // The bit stream must lie inside the input.
    if (start > end || end > input.size()) return fail();
    UnpackStream<false> a(input.data(), start, end);
    UnpackStream<true> b(input.data(), start, end);

    // The number of long values, from the backward stream: z zero bits (at most 18), then a
    // (z + 1)-bit value whose first bit is the 1 that ended them.
    std::uint32_t long_count = 0;
    {
        const std::uint64_t w = b.window();
        if ((w >> 45) == 0) return fail();
        const unsigned z = unsigned(std::countl_zero(w));
        long_count = top_bits(w << z, z + 1) - 1;
        b.consume(2 * z + 1);
    }

    const std::uint8_t* codes = p.packed.data() + p.offsets_index;
    const std::size_t oc = p.offset_count;
    std::int32_t* offs = offsets.data();
    std::uint64_t forward_bits = a.consumed();
    std::uint64_t backward_bits = b.consumed();
    // The largest offset, at most -8: plain codes mostly show it is -8 without a look at the
    // offsets.
    std::int32_t nearest = -8;
    if (p.scaling == 0) {
        // Codes below 0xF0 read (v >> 4) + 4 bits, and the shift of the last read of a window
        // brings down 4 bits after it: four reads fit where the codes are below 0xA0 (13 bits
        // at most, 7 + 4 * 13 + 4 <= 64), three where they are below 0xE0 (17), two where they
        // are below 0xF0 (18). Codes from 0xF0 on read 16 or more.
        //
        // A code below 0xFE gives an offset of 8 or more back (the distances of codes from 0xF0
        // stay below 2^31, those below it below 2^23); only 0xFE and 0xFF can wrap past 2^31.
        const std::uint8_t top = largest_code(codes, oc);
        const unsigned reads = top < 0xA0 ? 4 : top < 0xE0 ? 3 : top < 0xF0 ? 2 : 1;
        read_offsets<false>(input.data(), start, end, codes, oc, offs, forward_bits, backward_bits,
                            reads);
        if (top >= 0xFE) nearest = detail::nearest_offset(offsets);
    } else {
        // A scaled code reads v >> 3 bits, which may be at most 26: two fit a window.
        for (std::size_t i = 0; i < oc; ++i) {
            if ((codes[i] >> 3) > 26) return fail();
        }
        read_offsets<true>(input.data(), start, end, codes, oc, offs, forward_bits, backward_bits,
                           2);
        if (p.scaling >= 2 && p.has_low_bytes) {
            const std::uint8_t* low = p.packed.data() + p.low_bytes_index;
            for (std::size_t j = 0; j < oc; ++j) {
                offs[j] = std::int32_t(p.scaling * std::uint32_t(offs[j]) - low[j]);
            }
        }
        nearest = detail::nearest_offset(offsets);
    }
    a.set_consumed(forward_bits);
    b.set_consumed(backward_bits);

    if (long_count > 512) return fail();
    // One entry more than the most long values: the lengths read the entry after the last
    // value, set to 0, where they take none.
    std::array<std::uint32_t, 513> long_values;
    bool bad = false;
    {
        std::uint32_t j = 0;
        for (; j + 1 < long_count; j += 2) {
            long_values[j] = read_length(a, bad);
            long_values[j + 1] = read_length(b, bad);
        }
        if (j < long_count) long_values[j] = read_length(a, bad);
    }
    if (bad) return fail();
    long_values[long_count] = 0;
    // The backward window loads bytes until 24 bits are ahead; one below input index 0 fails.
    if (b.consumed() + 24 > 8 * std::uint64_t(end)) return fail();
    // Each side names the first byte its stream did not use; the two must be the same byte.
    if (start + (a.consumed() + 7) / 8 != end - (b.consumed() + 7) / 8) return fail();

    const std::uint8_t* packed_lengths = p.packed.data() + p.lengths_index;
    std::int32_t* out_lengths = lengths.data();
    const std::size_t length_count = p.length_count;
    std::uint32_t used = 0;
    // Eight at a time: the lengths of a block as one widening of its bytes, then, where the
    // block holds 255s (each takes the next long value), every lane adds the next long value
    // under a mask of its 255 or nothing, without a branch on the 255s, which follow the data.
    // A block with more 255s than long values left fails before any lane reads a value. The
    // last few lengths go one by one.
    constexpr std::uint64_t low7 = 0x7F7F7F7F7F7F7F7Full;
    std::size_t j = 0;
    for (; j + 8 <= length_count; j += 8) {
        const std::uint64_t w = detail::load_le64(packed_lengths + j);
        store_widened_lengths(out_lengths + j, w);
        // Bit 7 of each byte that is 255: exactly those, with no carries between the bytes.
        const std::uint64_t x = ~w;
        const std::uint64_t longs = ~(((x & low7) + low7) | x | low7);
        if (longs == 0) continue;
        const std::uint32_t n = std::uint32_t((((longs >> 7) * 0x0101010101010101ull) >> 56));
        if (n > long_count - used) return fail();
        const std::uint32_t* values = long_values.data() + used;
        std::uint32_t k = 0;
#pragma GCC unroll 8
        for (unsigned lane = 0; lane < 8; ++lane) {
            // All ones where the lane's byte is 255, from its bit 7 moved to the top.
            const std::uint32_t take = std::uint32_t(std::int64_t(longs << (56 - 8 * lane)) >> 63);
            out_lengths[j + lane] += std::int32_t(values[k] & take);
            k -= take;
        }
        used += n;
    }
    for (; j < length_count; ++j) {
        const std::uint32_t v = packed_lengths[j];
        const std::uint32_t take = v == 255 ? 1u : 0u;
        out_lengths[j] = std::int32_t(v + 3 + (long_values[used] & (0u - take)));
        used += take;
        if (used > long_count) return fail();
    }
    if (used != long_count) return fail();
    return nearest;
}

tl::expected<std::size_t, QuillfenError> decode_quantum(QuantumContext& ctx,
                                                        ChunkDecoder decode_chunk) {
    std::span<const std::uint8_t> in = ctx.input;
    if (ctx.output_end > ctx.output.size() || ctx.input_pos > in.size()) return fail();
    while (ctx.output_pos < ctx.output_end) {
        const std::size_t chunk = std::min(ctx.output_end - ctx.output_pos, kChunkSize);
        if (in.size() - ctx.input_pos < 4) return fail();
        const std::uint32_t h = detail::load_be24(in.data() + ctx.input_pos);
        if ((h & 0x800000) == 0) {
            // The whole chunk is one entropy-coded array starting at these bytes.
            auto r = read_entropy_array(ctx, {BufferKind::Output, ctx.output_pos}, ctx.input_pos,
                                        in.size(), chunk, 0);
            if (!r) return tl::unexpected(r.error());
            if (r->decoded != chunk) return fail();
            ctx.input_pos += r->consumed;
        } else {
            ctx.input_pos += 3;
            const std::size_t size = h & 0x7FFFF;
            const unsigned mode = (h >> 19) & 0xF;
            if (size > in.size() - ctx.input_pos) return fail();
            if (size < chunk) {
                auto r = decode_chunk(ctx, mode, ctx.input_pos, size, 0, ctx.output_pos, chunk);
                if (!r) return tl::unexpected(r.error());
            } else if (size == chunk && mode == 0) {
                std::memcpy(ctx.output.data() + ctx.output_pos, in.data() + ctx.input_pos, size);
            } else {
                return fail();
            }
            ctx.input_pos += size;
        }
        ctx.output_pos += chunk;
    }
    return ctx.input_pos;
}

namespace {

// The decoded arrays of one Kraken LZ chunk and the output range its commands fill.
struct KrakenCommands {
    std::uint8_t* out = nullptr;
    std::size_t out_size = 0;
    const std::uint8_t* literals = nullptr;  // scratch from index 0
    std::size_t literal_count = 0;
    std::size_t literal_buffer_size = 0;  // scratch size: delta literals read up to it
    const std::uint8_t* commands = nullptr;
    std::size_t command_count = 0;
    const std::int32_t* offsets = nullptr;
    std::size_t offset_count = 0;
    const std::int32_t* lengths = nullptr;
    std::size_t length_count = 0;
    bool far_offsets = false;  // every offset of the list lies 8 or more bytes back
    std::size_t start = 0;     // output index of the first command
    std::size_t end = 0;       // chunk end, inside the output
};

// The state of a Kraken command loop that the fast inner loop takes over and hands back.
struct KrakenRunState {
    const std::uint8_t* cmd;
    std::size_t d;
    const std::uint8_t* lit;
    const std::int32_t* next_offset;  // the candidate, in the offsets list
    std::int32_t r0, r1, r2;
    const std::int32_t* next_length;  // taken over by the far run only
};

// The offset of a command with offset index k (0 to 3), without a branch. The chosen offset
// moves to the front of the recent ones r0, r1, r2; index 3 takes the candidate and drops the
// oldest, and the next value of the list becomes the candidate (the 0 after the list, at
// `last`, once it is used up).
//
// The candidate is loaded whatever k is (the list always holds it), and the choice is a
// two-level select on the bits of k: a load that only some k take lets the compiler select
// between the addresses of r0, r1, r2 and the list instead, which keeps the recent offsets in
// memory and puts a store-to-load round trip on every command's path.
QUILLFEN_HOT_INLINE std::int32_t choose_offset(unsigned k, std::int32_t& r0, std::int32_t& r1,
                                               std::int32_t& r2, const std::int32_t*& next_offset,
                                               const std::int32_t* last) {
    std::int32_t candidate = *next_offset;
    // The load stays ahead of the choice (the compiler would move it into a branch on k).
    asm("" : "+r"(candidate));
    const std::int32_t low = detail::select_bits(k, 1, r1, r0);
    const std::int32_t high = detail::select_bits(k, 1, candidate, r2);
    const std::int32_t chosen = detail::select_bits(k, 2, high, low);
    r2 = detail::select_bits(k, 2, r1, r2);
    r1 = detail::select_bits(k, 3, r0, r1);
    r0 = chosen;
    next_offset += k == 3 ? 1 : 0;
    next_offset = next_offset < last ? next_offset : last;
    return chosen;
}

// The literal count and match length of command c: a literal field of 3 and a match field of
// 15 take their values from the lengths list in turn. False when the list runs out.
QUILLFEN_HOT_INLINE bool command_lengths(std::uint32_t c, const std::int32_t*& next_length,
                                         const std::int32_t* lengths_end, std::size_t& lit_len,
                                         std::size_t& match_len) {
    lit_len = c & 3;
    if (__builtin_expect(lit_len == 3, 0)) {
        if (next_length == lengths_end) return false;
        lit_len = std::uint32_t(*next_length++);
    }
    match_len = ((c >> 2) & 15) + 2;
    if (__builtin_expect(match_len == 17, 0)) {
        if (next_length == lengths_end) return false;
        match_len = std::size_t(std::uint32_t(*next_length++) + 14u);
    }
    return true;
}

// The command bytes whose literal count or match length comes from the lengths list (a
// literal field of 3 or a match field of 15): one lookup instead of two field tests.
constexpr std::array<std::uint8_t, 256> kLongCommand = [] {
    std::array<std::uint8_t, 256> t{};
    for (unsigned c = 0; c < 256; ++c)
        t[c] = (c & 3) == 3 || (c & 0x3C) == 0x3C ? 1 : 0;
    return t;
}();

// For the short commands (literal count and match length in the byte) that take the offsets
// list's candidate (offset index 3), the match length; 0 for the other commands.
constexpr std::array<std::uint8_t, 256> kShortTakeLength = [] {
    std::array<std::uint8_t, 256> t{};
    for (unsigned c = 0xC0; c < 256; ++c)
        t[c] = kLongCommand[c] == 0 ? std::uint8_t(((c >> 2) & 15) + 2) : 0;
    return t;
}();

// The block moves of the far run's commands with listed lengths (see run_short_kraken_commands):
// 32 bytes a step, as two 16-byte blocks in rising order, in loops that are not unrolled, so
// that a move of a few dozen bytes is a step or two and not the set-up of an unrolled loop and
// its remainder. Both write whole steps from d on, up to 31 bytes past n.
//
// n literals from a buffer that does not overlap the destination; the source is read to the
// end of the last step too.
QUILLFEN_HOT_INLINE void copy_long_literals(std::uint8_t* d, const std::uint8_t* s, std::size_t n) {
    std::size_t j = 0;
#pragma GCC unroll 1
    do {
        detail::copy16(d + j, s + j);
        detail::copy16(d + j + 16, s + j + 16);
        j += 32;
    } while (j < n);
}

// A match from s, `distance` (8 or more) bytes before d. From 16 or more back each block reads
// only bytes below its own destination, all final by then; nearer, see detail::copy_near_match.
QUILLFEN_HOT_INLINE void copy_long_match(std::uint8_t* d, const std::uint8_t* s, std::size_t n,
                                         std::size_t distance) {
    if (__builtin_expect(distance < 16, 0)) {
        if (n > 16) {
            if (distance == 8) {
                detail::copy_match_from_8(d, n);
                return;
            }
            detail::copy_near_match(d, s, n, distance);
            return;
        }
        detail::copy8(d, s);
        detail::copy8(d + 8, s + 8);
        return;
    }
    // The steps of the literal move: each 16-byte block is loaded after the one before it is
    // stored, so from 16 back it reads bytes already final.
    copy_long_literals(d, s, n);
}

// Raw-literal commands whose literal count and match length sit in the byte (count 0 to 2,
// length 2 to 16), at most n of them, where the caller has checked that n such commands can
// not pass the chunk end (18 bytes each at most). Stops at the first other command, and at one
// that would take more literals than are left (lit_end), leaving it to the caller; returns
// false on an error. A function of its own so that its state stays in registers.
//
// Without Far, the moves are exact and the match source is checked against the output. With
// Far, every copy of the chunk comes from 8 or more bytes back (see run_far_kraken_commands)
// and the caller has also checked that the literal buffer holds 8 bytes from each literal
// position of the run: then the literals are one 8-byte move and the match two 8-byte moves in
// rising order, the second reading at most the bytes the first wrote, which is the result of a
// forward byte copy without a branch on the length or the distance, and only a source below
// the output needs a check. The far run also takes commands whose literal count or match
// length comes from the lengths list, where the command's moves leave 16 bytes to the chunk
// end (`end`) and its literals 16 to the literal buffer's end (`lit_buffer_end`): their moves
// write whole blocks (see detail::copy_literal_blocks and copy_match_blocks), and the count of
// commands that keep to both ends is taken again after them. Before, a listed literal count
// ended the run, and text parses have one every hundred commands or so.
//
// Planned (with Far) marks a stretch that planned_room has measured: every command of it keeps
// its moves 32 bytes inside the chunk and its literal reads 32 bytes inside the literal buffer.
// Its listed-length commands then test neither end nor the lengths left, and the run is not
// counted again; taking more literals than the count is still refused, once, at the run's end.
template <bool Far, bool Planned = false>
__attribute__((noinline)) bool run_short_kraken_commands(
    KrakenRunState& st, std::size_t n, std::uint8_t* op, std::size_t out_size,
    const std::uint8_t* lit_end, const std::int32_t* offsets_last, [[maybe_unused]] std::size_t end,
    [[maybe_unused]] const std::int32_t* lengths_end,
    [[maybe_unused]] const std::uint8_t* lit_buffer_end) {
    const std::uint8_t* cmd = st.cmd;
    std::size_t d = st.d;
    const std::uint8_t* lit = st.lit;
    const std::int32_t* next_offset = st.next_offset;
    std::int32_t r0 = st.r0, r1 = st.r1, r2 = st.r2;
    [[maybe_unused]] const std::int32_t* next_length = st.next_length;
    bool ok = true;
    [[maybe_unused]] std::uint8_t sink[2];  // where the stores of a command without literals go
    for (; n != 0; --n) {
        const std::uint32_t c = *cmd;
        const std::size_t lit_len = c & 3;
        if constexpr (Far) {
            const std::size_t take_len = kShortTakeLength[c];
            if (__builtin_expect(take_len != 0, 1)) {
                // The common command of a text parse: a short one at the list's next offset,
                // mostly in runs. The far run's chunk takes no more candidates than the list
                // holds (see kraken_decode_chunk), so the list's pointer needs no clamp here.
                // Inside a run the recent offsets are the list's last values taken, so the
                // run leaves them alone and sets them once it ends: moving them down on every
                // command costs g++ a register, and it spills one of them.
                const std::int32_t* const first_taken = next_offset;
                std::size_t ll = lit_len;
                std::size_t ml = take_len;
                for (;;) {
                    ++cmd;
                    detail::copy8(op + d, lit);
                    lit += ll;
                    d += ll;
                    const std::int32_t chosen = *next_offset++;
                    const std::int64_t src = std::int64_t(d) + chosen;
                    if (__builtin_expect(src < 0, 0)) return false;
                    detail::copy8(op + d, op + src);
                    detail::copy8(op + d + 8, op + src + 8);
                    d += ml;
                    // n counts this command until the outer loop's step.
                    if (n == 1) break;
                    const std::uint32_t next = *cmd;
                    ml = kShortTakeLength[next];
                    if (ml == 0) break;
                    ll = next & 3;
                    --n;
                }
                const std::size_t taken = std::size_t(next_offset - first_taken);
                if (taken >= 3) {
                    r2 = next_offset[-3];
                    r1 = next_offset[-2];
                } else if (taken == 2) {
                    r2 = r0;
                    r1 = next_offset[-2];
                } else {
                    r2 = r1;
                    r1 = r0;
                }
                r0 = next_offset[-1];
                continue;
            }
            if (__builtin_expect(kLongCommand[c] != 0, 0)) {
                // Lengths from the lengths list, the literal count before the match length,
                // taken by selects: which of the two fields is listed follows the data. The
                // list holds one value more after its end (see kraken_decode_chunk), so both
                // loads stay inside it once the count of listed values is checked.
                const std::int32_t* nl = next_length;
                const unsigned listed_lit = lit_len == 3 ? 1 : 0;
                const unsigned listed_match = (c & 0x3C) == 0x3C ? 1 : 0;
                if constexpr (!Planned) {
                    if (std::size_t(lengths_end - nl) < listed_lit + listed_match) break;
                }
                std::uint32_t first = std::uint32_t(nl[0]);
                std::uint32_t second = std::uint32_t(nl[listed_lit]);
                // The loads stay ahead of the selects (see choose_offset).
                asm("" : "+r"(first), "+r"(second));
                const std::size_t long_lit =
                    detail::select_bits(listed_lit, 1, std::size_t(first), lit_len);
                const std::size_t match_len = detail::select_bits(
                    listed_match, 1, std::size_t(second) + 14u, std::size_t((c >> 2) & 15) + 2);
                nl += listed_lit + listed_match;
                // Lengths are below 2^20, so the sums cannot wrap.
                if constexpr (!Planned) {
                    if (std::ptrdiff_t(long_lit) > lit_end - lit ||
                        long_lit + match_len + 32 > end - d ||
                        long_lit + 32 > std::size_t(lit_buffer_end - lit)) {
                        break;
                    }
                }
                next_length = nl;
                ++cmd;
                // Mostly a few literals: one block, and the steps only for more than 16.
                detail::copy16(op + d, lit);
                if (__builtin_expect(long_lit > 16, 0))
                    copy_long_literals(op + d + 16, lit + 16, long_lit - 16);
                lit += long_lit;
                d += long_lit;
                const std::int32_t chosen =
                    choose_offset(c >> 6, r0, r1, r2, next_offset, offsets_last);
                const std::int64_t src = std::int64_t(d) + chosen;
                if (__builtin_expect(src < 0, 0)) {
                    ok = false;
                    break;
                }
                copy_long_match(op + d, op + src, match_len, std::size_t(-chosen));
                d += match_len;
                // The commands left (n - 1 after this one) must still find 8 literal bytes
                // ahead of each literal position, and stay inside the chunk. They are counted
                // again only where they no longer would: mostly they still do, and a multiply
                // and two compares cost less than the divisions.
                if constexpr (!Planned) {
                    const std::size_t left = n - 1;
                    const std::size_t room = std::size_t(lit_buffer_end - lit);
                    if (__builtin_expect(18 * left > end - d || 2 * left + 8 > room, 0)) {
                        n = std::min({n, (end - d) / 18 + 1, room >= 8 ? (room - 8) / 2 + 1 : 1});
                    }
                }
                continue;
            }
        } else if (kLongCommand[c] != 0 || lit_len > std::size_t(lit_end - lit)) {
            break;
        }
        ++cmd;
        const std::size_t match_len = ((c >> 2) & 15) + 2;
        if constexpr (Far) {
            detail::copy8(op + d, lit);
        } else {
            // 0 to 2 literals without a branch: bytes 0 and lit_len - 1, or both to the sink.
            std::uint8_t* const p = lit_len != 0 ? op + d : sink;
            const std::size_t j = (lit_len - 1) & 1;
            const std::uint8_t a = lit[0], b = lit[j];
            p[0] = a;
            p[j] = b;
        }
        lit += lit_len;
        d += lit_len;
        const std::int32_t chosen = choose_offset(c >> 6, r0, r1, r2, next_offset, offsets_last);
        const std::int64_t src = std::int64_t(d) + chosen;
        if constexpr (Far) {
            if (__builtin_expect(src < 0, 0)) {
                ok = false;
                break;
            }
            detail::copy8(op + d, op + src);
            detail::copy8(op + d + 8, op + src + 8);
        } else if (__builtin_expect(chosen <= -16, 1)) {
            if (src < 0) {
                ok = false;
                break;
            }
            detail::copy_disjoint_short(op + d, op + src, match_len);
        } else {
            if (std::uint64_t(src) > out_size - match_len) {
                ok = false;
                break;
            }
            detail::lz_copy(op, d, std::size_t(src), match_len);
        }
        d += match_len;
    }
    // The far run tests the literal count once, here: a short command that took literals past
    // the count has failed the chunk, and until then the moves kept to the literal buffer and
    // the chunk, whose bounds the run's count was taken against.
    if constexpr (Far) ok = ok && lit <= lit_end;
    st = KrakenRunState{cmd, d, lit, next_offset, r0, r1, r2, next_length};
    return ok;
}

// The number of the next commands, at most `count`, over which the far run needs no room
// tests, or 0 for fewer than 8. A command writes at most 18 bytes and takes at most 2 literals
// besides the values it takes from the lengths list (a listed literal count in place of its
// field, a listed match length less 14 in place of 16), and at most two of those: n commands
// take no more than the next 2n values of the list, all of them 0 or more. So where 18n bytes
// and 2n literals, each with the sum of those values, leave 32 bytes to the chunk end (out_room
// bytes from the cursor) and to the literal buffer's end (lit_room from the literal position),
// every command of the n keeps its moves, up to 31 bytes past its own end, inside both: cursor
// and literal position only grow. With 2n values or more left in the list, each command finds
// the values it lists there too. `sums` holds the running sums of the lengths list from the
// next value on (sums[j] adds the j values before the j-th), for j up to lengths_left. Tried
// at the commands left and at halves of them, so a chunk takes a few stretches, each a test.
std::size_t planned_room(std::size_t count, const std::uint64_t* sums, std::size_t lengths_left,
                         std::size_t out_room, std::size_t lit_room) {
    for (std::size_t n = std::min(count, lengths_left / 2); n >= 8; n /= 2) {
        const std::uint64_t listed = sums[2 * n] - sums[0];
        if (18 * n + listed + 32 <= out_room && 2 * n + listed + 32 <= lit_room) return n;
    }
    return 0;
}

// The command loop for raw literals when every copy of the chunk comes from 8 or more bytes
// back (see kraken_decode_chunk). Then each byte below the cursor is final when it is read and
// no read of the chunk looks at or past the cursor, so where the chunk and the literal buffer
// leave 16 bytes to spare the moves write whole blocks from the cursor on: the bytes past the
// command they write are rewritten by the commands that follow before anything reads them.
// Checks and errors are those of run_kraken_commands.
__attribute__((noinline)) tl::expected<void, QuillfenError> run_far_kraken_commands(
    const KrakenCommands& t) {
    std::uint8_t* const op = t.out;
    const std::size_t end = t.end;
    std::size_t d = t.start;
    if (d > end) return fail();
    const std::uint8_t* lit = t.literals;
    const std::uint8_t* const lit_end = t.literals + t.literal_count;
    const std::uint8_t* const lit_buffer_end = t.literals + t.literal_buffer_size;
    const std::uint8_t* cmd = t.commands;
    const std::uint8_t* const cmd_end = t.commands + t.command_count;
    const std::int32_t* next_offset = t.offsets;
    const std::int32_t* const offsets_last = t.offsets + t.offset_count;
    const std::int32_t* next_length = t.lengths;
    const std::int32_t* const lengths_end = t.lengths + t.length_count;
    std::int32_t r0 = -8, r1 = -8, r2 = -8;
    // Where one command in four or more takes a listed value (runs of bytes, long matches),
    // stretches that planned_room measures go without room tests. Elsewhere listed values are
    // rare, the tests cost little, and a stretch would end within a few hundred commands.
    const bool plan = t.command_count <= 4 * t.length_count;
    std::unique_ptr<std::uint64_t[]> sums;
    if (plan) {
        // The running sums of the lengths list, for planned_room.
        sums = std::make_unique_for_overwrite<std::uint64_t[]>(t.length_count + 1);
        sums[0] = 0;
        for (std::size_t j = 0; j < t.length_count; ++j)
            sums[j + 1] = sums[j] + std::uint32_t(t.lengths[j]);
    }
    while (cmd != cmd_end) {
        const std::size_t planned =
            plan ? planned_room(std::size_t(cmd_end - cmd), sums.get() + (next_length - t.lengths),
                                std::size_t(lengths_end - next_length), end - d,
                                std::size_t(lit_buffer_end - lit))
                 : 0;
        if (planned != 0) {
            const std::uint8_t* const planned_end = cmd + planned;
            KrakenRunState st{cmd, d, lit, next_offset, r0, r1, r2, next_length};
            const bool ok = run_short_kraken_commands<true, true>(st, planned, op, t.out_size,
                                                                  lit_end, offsets_last, end,
                                                                  lengths_end, lit_buffer_end);
            cmd = st.cmd, d = st.d, lit = st.lit, next_offset = st.next_offset;
            next_length = st.next_length;
            r0 = st.r0, r1 = st.r1, r2 = st.r2;
            if (!ok) return fail();
            if (cmd == planned_end) continue;
        }
        {
            const std::size_t lit_room = std::size_t(lit_buffer_end - lit);
            const std::size_t n = std::min({std::size_t(cmd_end - cmd), (end - d) / 18,
                                            lit_room >= 8 ? (lit_room - 8) / 2 : 0});
            if (n >= 8) {
                KrakenRunState st{cmd, d, lit, next_offset, r0, r1, r2, next_length};
                const bool ok = run_short_kraken_commands<true>(
                    st, n, op, t.out_size, lit_end, offsets_last, end, lengths_end, lit_buffer_end);
                cmd = st.cmd, d = st.d, lit = st.lit, next_offset = st.next_offset;
                next_length = st.next_length;
                r0 = st.r0, r1 = st.r1, r2 = st.r2;
                if (!ok) return fail();
                if (cmd == cmd_end) break;
            }
        }
        const std::uint32_t c = *cmd++;
        std::size_t lit_len, match_len;
        if (!command_lengths(c, next_length, lengths_end, lit_len, match_len)) return fail();
        if (lit_len > std::size_t(lit_end - lit) || lit_len + match_len > end - d) return fail();
        const bool blocks = lit_len + match_len + 16 <= end - d &&
                            lit_len + 16 <= std::size_t(lit_buffer_end - lit);
        if (__builtin_expect(blocks, 1)) {
            detail::copy_literal_blocks(op + d, lit, lit_len);
        } else {
            detail::copy_disjoint(op + d, lit, lit_len);
        }
        lit += lit_len;
        d += lit_len;
        const std::int32_t chosen = choose_offset(c >> 6, r0, r1, r2, next_offset, offsets_last);
        // chosen is -8 or less: the source ends before the destination's end.
        const std::int64_t src = std::int64_t(d) + chosen;
        if (__builtin_expect(src < 0, 0)) return fail();
        if (__builtin_expect(blocks, 1)) {
            detail::copy_match_blocks(op + d, op + src, match_len, std::size_t(-chosen));
        } else {
            detail::lz_copy(op, d, std::size_t(src), match_len);
        }
        d += match_len;
    }
    if (next_offset != offsets_last || next_length != lengths_end) return fail();
    const std::size_t rest = end - d;
    if (rest != std::size_t(lit_end - lit)) return fail();
    detail::copy_disjoint(op + d, lit, rest);
    return {};
}

// The command loop, one instance for raw and one for delta literals.
//
// The chunk fails at its end unless the commands stay inside it and use no more literals than
// the array holds; cursor and literal position only grow, so a command that breaks either rule
// fails at once. With that checked per command, the literal run and the match destination lie
// inside the output and the literals inside scratch, and only the match source needs its own
// check.
template <bool Raw>
__attribute__((noinline)) tl::expected<void, QuillfenError> run_kraken_commands(
    const KrakenCommands& t) {
    std::uint8_t* const op = t.out;
    const std::size_t out_size = t.out_size;
    const std::size_t end = t.end;
    std::size_t d = t.start;
    if (d > end) return fail();
    const std::uint8_t* lit = t.literals;
    const std::uint8_t* const lit_end = t.literals + t.literal_count;
    const std::uint8_t* cmd = t.commands;
    const std::uint8_t* const cmd_end = t.commands + t.command_count;
    // The offsets list carries a 0 after its last value: the candidate once it is used up.
    const std::int32_t* next_offset = t.offsets;
    const std::int32_t* const offsets_last = t.offsets + t.offset_count;
    const std::int32_t* next_length = t.lengths;
    const std::int32_t* const lengths_end = t.lengths + t.length_count;
    // r0 is also the last offset, the base of delta literals.
    std::int32_t r0 = -8, r1 = -8, r2 = -8;
    while (cmd != cmd_end) {
        if constexpr (Raw) {
            const std::size_t n = std::min(
                {std::size_t(cmd_end - cmd), std::size_t(lit_end - lit) / 2, (end - d) / 18});
            if (n >= 16) {
                KrakenRunState st{cmd, d, lit, next_offset, r0, r1, r2, next_length};
                const bool ok = run_short_kraken_commands<false>(
                    st, n, op, out_size, lit_end, offsets_last, end, lengths_end, nullptr);
                cmd = st.cmd, d = st.d, lit = st.lit, next_offset = st.next_offset;
                r0 = st.r0, r1 = st.r1, r2 = st.r2;
                if (!ok) return fail();
                if (cmd == cmd_end) break;
            }
        }
        const std::uint32_t c = *cmd++;
        std::size_t lit_len, match_len;
        if (!command_lengths(c, next_length, lengths_end, lit_len, match_len)) return fail();
        // Lengths are below 2^20, so the sum cannot wrap.
        if (lit_len > std::size_t(lit_end - lit) || lit_len + match_len > end - d) return fail();
        if constexpr (Raw) {
            if (lit_len != 0) {
                if (lit_len < 3) {
                    op[d] = lit[0];
                    op[d + lit_len - 1] = lit[lit_len - 1];
                } else {
                    detail::copy_disjoint(op + d, lit, lit_len);
                }
            }
        } else if (lit_len != 0) {
            const std::int64_t base = std::int64_t(d) + r0;
            if (base < 0 || !detail::add_literal_blocks(
                                op, out_size, t.literals, t.literal_buffer_size, d,
                                std::size_t(lit - t.literals), std::size_t(base), lit_len)) {
                return fail();
            }
        }
        lit += lit_len;
        d += lit_len;
        const std::int32_t chosen = choose_offset(c >> 6, r0, r1, r2, next_offset, offsets_last);
        const std::int64_t src = std::int64_t(d) + chosen;
        if (std::uint64_t(src) > out_size - match_len) return fail();
        if (__builtin_expect(chosen <= -16 && match_len <= 16, 1)) {
            // The common match: short, and far enough back not to overlap.
            detail::copy_disjoint_short(op + d, op + src, match_len);
        } else {
            detail::lz_copy(op, d, std::size_t(src), match_len);
        }
        d += match_len;
    }
    // A candidate fetched but never chosen counts as left over, so the list is used up only
    // when every value of it was chosen.
    if (next_offset != offsets_last || next_length != lengths_end) return fail();
    const std::size_t rest = end - d;
    if (rest != std::size_t(lit_end - lit)) return fail();
    if constexpr (Raw) {
        detail::copy_disjoint(op + d, lit, rest);
        return {};
    } else {
        if (rest == 0) return {};
        const std::int64_t base = std::int64_t(d) + r0;
        if (base < 0 ||
            !detail::add_literal_blocks(op, out_size, t.literals, t.literal_buffer_size, d,
                                        std::size_t(lit - t.literals), std::size_t(base), rest)) {
            return fail();
        }
        return {};
    }
}

}  // namespace

tl::expected<void, QuillfenError> kraken_decode_chunk(QuantumContext& ctx, unsigned mode,
                                                      std::size_t s, std::size_t n,
                                                      std::size_t output_start, std::size_t o,
                                                      std::size_t len) {
    std::span<const std::uint8_t> in = ctx.input;
    std::span<std::uint8_t> out = ctx.output;
    std::span<std::uint8_t> scratch = ctx.scratch;
    if (mode > 1 || n < 13 || !range_fits(in.size(), s, n)) return fail();
    const std::size_t e = s + n;
    if (o == output_start) {
        if (!range_fits(in.size(), s, 8) || !range_fits(out.size(), o, 8)) return fail();
        std::memcpy(out.data() + o, in.data() + s, 8);
        s += 8;
    }
    // The literal array's first byte must have bit 7 clear, whatever its form.
    if (s >= in.size() || (in[s] & 0x80) != 0) return fail();

    auto lit = read_entropy_array(ctx, {BufferKind::Scratch, 0}, s, e, len, 0);
    if (!lit) return tl::unexpected(lit.error());
    s += lit->consumed;
    const std::size_t lc = lit->decoded;
    auto cmd = read_entropy_array(ctx, {BufferKind::Scratch, lc}, s, e, len, lc);
    if (!cmd) return tl::unexpected(cmd.error());
    s += cmd->consumed;
    const std::size_t cc = cmd->decoded;
    if (e - s < 3) return fail();

    PackedOffsetsAndLengths packed;
    packed.packed = scratch;
    if (in[s] & 0x80) {
        packed.scaling = in[s] - 127u;
        s += 1;
    }
    packed.offsets_index = lc + cc;
    auto offs = read_entropy_array(ctx, {BufferKind::Scratch, packed.offsets_index}, s, e, cc,
                                   packed.offsets_index);
    if (!offs) return tl::unexpected(offs.error());
    s += offs->consumed;
    packed.offset_count = offs->decoded;
    std::size_t next = packed.offsets_index + packed.offset_count;
    if (packed.scaling >= 2) {
        auto low =
            read_entropy_array(ctx, {BufferKind::Scratch, next}, s, e, packed.offset_count, next);
        if (!low) return tl::unexpected(low.error());
        if (low->decoded != packed.offset_count) return fail();
        s += low->consumed;
        packed.has_low_bytes = true;
        packed.low_bytes_index = next;
        next += packed.offset_count;
    }
    packed.lengths_index = next;
    auto lens = read_entropy_array(ctx, {BufferKind::Scratch, next}, s, e, len / 4, next);
    if (!lens) return tl::unexpected(lens.error());
    s += lens->consumed;
    packed.length_count = lens->decoded;

    // One list: the offsets, a 0 after them (see run_kraken_commands), the lengths and a 0
    // after them (see run_short_kraken_commands). The unpacking writes every other entry
    // before anything reads it.
    auto lists = std::make_unique_for_overwrite<std::int32_t[]>(packed.offset_count + 1 +
                                                                packed.length_count + 1);
    lists[packed.offset_count] = 0;
    lists[packed.offset_count + 1 + packed.length_count] = 0;
    const std::span<std::int32_t> offsets(lists.get(), packed.offset_count);
    const std::span<std::int32_t> lengths(lists.get() + packed.offset_count + 1,
                                          packed.length_count);
    auto unpacked = unpack_offsets_and_lengths(in, s, e, packed, offsets, lengths);
    if (!unpacked) return tl::unexpected(unpacked.error());

    if (!range_fits(out.size(), o, len) || !range_fits(scratch.size(), lc, cc)) return fail();
    KrakenCommands run;
    run.out = out.data();
    run.out_size = out.size();
    run.literals = scratch.data();
    run.literal_count = lc;
    run.literal_buffer_size = scratch.size();
    run.commands = scratch.data() + lc;
    run.command_count = cc;
    run.offsets = offsets.data();
    run.offset_count = offsets.size();
    run.lengths = lengths.data();
    run.length_count = lengths.size();
    // The recent offsets start at -8, so when every listed offset lies 8 or more back and no
    // command takes the 0 past the list's end, the whole chunk copies from 8 or more back.
    run.far_offsets = *unpacked <= -8 &&
                      detail::count_candidate_takes(scratch.data() + lc, cc, 2) <= offsets.size();
    run.start = o == output_start ? o + 8 : o;
    run.end = o + len;
    if (mode == 0) return run_kraken_commands<false>(run);
    return run.far_offsets ? run_far_kraken_commands(run) : run_kraken_commands<true>(run);
}

}  // namespace quillfen

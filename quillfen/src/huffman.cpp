#include "quillfen/huffman.hpp"

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "bytes.hpp"
#include "quillfen/bit_reader.hpp"

namespace quillfen {
namespace {

using detail::fail;

constexpr std::array<std::uint16_t, 2048> make_bit_reversal() {
    std::array<std::uint16_t, 2048> r{};
    for (unsigned i = 0; i < 2048; ++i) {
        unsigned v = 0;
        for (unsigned b = 0; b < 11; ++b)
            v |= ((i >> b) & 1) << (10 - b);
        r[i] = std::uint16_t(v);
    }
    return r;
}
constexpr std::array<std::uint16_t, 2048> kReverse11 = make_bit_reversal();

// The symbols stored so far per code length, each store taking the count of its length as the
// symbol's place in the length's region. With counters in memory, each symbol of a run of equal
// lengths waits for the last one's count to come back from its store; here the counts are the
// 16-bit lanes of two vector registers (lengths 0-7 and 8-15), added to with one-hot vectors, and
// a count is read from a copy stored for the purpose, which nothing later waits on.
#if defined(__SSE2__)
struct LengthCounts {
    // For each length, a 1 in its lane.
    alignas(16) static constexpr std::array<std::array<std::uint16_t, 16>, 12> kUnit = [] {
        std::array<std::array<std::uint16_t, 16>, 12> u{};
        for (unsigned length = 0; length < 12; ++length)
            u[length][length] = 1;
        return u;
    }();

    __m128i low = _mm_setzero_si128();
    __m128i high = _mm_setzero_si128();

    // The count of `length` (1 to 11) before this symbol; counts the symbol.
    unsigned take(unsigned length) {
        alignas(16) std::uint16_t c[16];
        _mm_store_si128(reinterpret_cast<__m128i*>(c), low);
        _mm_store_si128(reinterpret_cast<__m128i*>(c + 8), high);
        const std::uint16_t* unit = kUnit[length].data();
        low = _mm_add_epi16(low, _mm_load_si128(reinterpret_cast<const __m128i*>(unit)));
        high = _mm_add_epi16(high, _mm_load_si128(reinterpret_cast<const __m128i*>(unit + 8)));
        return c[length];
    }
    std::array<std::uint16_t, 16> counts() const {
        alignas(16) std::array<std::uint16_t, 16> c;
        _mm_store_si128(reinterpret_cast<__m128i*>(c.data()), low);
        _mm_store_si128(reinterpret_cast<__m128i*>(c.data() + 8), high);
        return c;
    }
};
#else
struct LengthCounts {
    std::array<std::uint16_t, 16> c{};
    unsigned take(unsigned length) { return c[length]++; }
    std::array<std::uint16_t, 16> counts() const { return c; }
};
#endif

// Symbols stored per code length, in the order the code description names them. Only the
// slots stored are read, so the symbols are left uncleared: a clear of 1280 bytes per array
// costs as much as reading the description of a small one. A description stores at most 256
// symbols, so a length's region plus its count stays below 1280.
struct CodeLengths {
    std::array<std::uint8_t, 1280> symbols_by_length;
    std::array<std::uint16_t, 12> next_slot = kHuffmanRegionStart;

    void store(LengthCounts& counts, unsigned symbol, unsigned length) {
        symbols_by_length[kHuffmanRegionStart[length] + counts.take(length)] = std::uint8_t(symbol);
    }
    // The end of each length's region once every symbol is stored.
    void finish(const LengthCounts& counts) {
        const std::array<std::uint16_t, 16> c = counts.counts();
        for (unsigned length = 1; length <= 11; ++length)
            next_slot[length] = std::uint16_t(kHuffmanRegionStart[length] + c[length]);
    }
};

std::int32_t zigzag(std::uint32_t v) {
    return (v & 1) ? -std::int32_t((v + 1) / 2) : std::int32_t(v / 2);
}

std::int32_t floor_div4(std::int32_t v) {
    return v >= 0 ? v / 4 : -((-v + 3) / 4);
}

// The bits of in[0, end) most significant first, from an absolute bit position; bytes from end
// on read as zero. A window loaded at the position holds the next bits at its top; the reads
// shift it on, and a read that may need more bits than it holds loads it afresh, so the values
// of a description do not each wait for a load at their position.
struct MsbBits {
    // The most bits one read of a description takes: a length of the runs form with no extra
    // bits (20 leading zeros, the 1 bit).
    static constexpr unsigned kLongestRead = 21;

    const std::uint8_t* in;
    std::size_t end;
    std::size_t loaded;   // the bit position, from in[0] on, of the top of w at its last load
    std::uint64_t w = 0;  // the bits from pos() on, at the top
    unsigned held = 0;    // the bits of w that are the stream's (the rest are zero)
    unsigned full = 0;    // held at the last load

    // Bits read from in[0] on. Kept as the load's position and the bits taken since, so that a
    // read only shifts the window and counts down what it holds.
    std::size_t pos() const { return loaded + (full - held); }

    // Makes kLongestRead or more bits available at the top of w.
    void need() {
        if (held >= kLongestRead) return;
        const std::size_t at = pos();
        const std::size_t byte = at >> 3;
        std::uint64_t v = 0;
        if (byte < end && end - byte >= 8) {
            v = __builtin_bswap64(detail::load_le64(in + byte));
        } else {
            for (std::size_t i = 0; i < 8; ++i) {
                if (byte < end && i < end - byte) v |= std::uint64_t(in[byte + i]) << (56 - 8 * i);
            }
        }
        w = v << (at & 7);
        held = 64 - unsigned(at & 7);
        full = held;
        loaded = at;
    }
    // Takes n bits (at most kLongestRead since the last need()).
    void skip(unsigned n) {
        w <<= n;
        held -= n;
    }
    // The top n bits (1 to kLongestRead), taken.
    std::uint32_t take(unsigned n) {
        const std::uint32_t v = std::uint32_t(w >> (64 - n));
        skip(n);
        return v;
    }
};

// The runs of present symbols from the first run on, with F extra bits per length: a template
// on F so that its shifts and the bound on the leading zeros are constants. Returns the count of
// symbols stored, or 0 for a malformed description.
template <unsigned F>
unsigned read_length_runs(MsbBits& bits, CodeLengths& cl, bool skip) {
    // A length value has at most 20 >> F leading zeros: its window is at least this.
    constexpr std::uint64_t threshold = std::uint64_t(0x80000000u >> (20 >> F)) << 32;
    LengthCounts counts;
    std::uint32_t symbol = 0;
    std::uint32_t total = 0;
    std::uint32_t average = 32;
    for (;;) {
        if (!skip) {
            bits.need();
            if ((bits.w >> 56) == 0) return 0;
            const unsigned z = unsigned(std::countl_zero(bits.w));
            bits.skip(z);
            symbol += bits.take(z + 2) - 1;
            if (symbol > 255) break;
        }
        skip = false;
        bits.need();
        if ((bits.w >> 56) == 0) return 0;
        const unsigned zr = unsigned(std::countl_zero(bits.w));
        bits.skip(zr);
        const std::uint32_t k = bits.take(zr + 2) - 1;
        if (symbol + k > 256) return 0;
        total += k;
        for (const std::uint32_t run_end = symbol + k; symbol != run_end; ++symbol) {
            bits.need();
            const std::uint64_t w = bits.w;
            if (w < threshold) return 0;
            const unsigned z = unsigned(std::countl_zero(w));
            // The z zeros, the 1 bit and F bits x: the value is x + z * 2^F, the top
            // z + F + 1 bits of the window less the 1 bit, plus z - 1 times 2^F.
            const unsigned n = z + F + 1;
            const std::uint32_t v = std::uint32_t(w >> (64 - n)) + ((z - 1) << F);
            bits.skip(n);
            // The length moves from the running average by the zigzag of v.
            const std::int32_t d = std::int32_t((v >> 1) ^ (0u - (v & 1)));
            const std::int32_t length = d + std::int32_t((average + 2) / 4);
            if (std::uint32_t(length - 1) > 10) return 0;
            average = std::uint32_t(length) + (3 * average + 2) / 4;
            cl.store(counts, symbol, unsigned(length));
        }
        if (symbol == 256) break;
    }
    if (symbol != 256 || total < 2) return 0;
    cl.finish(counts);
    return total;
}

// The lengths in either gamma-coded form. The reader's window only ever held bits of the array
// or zeros past its end, and every read is at most 21 bits after a refill, so the lengths are a
// function of the zero-padded bits alone: they are read through a window of their own, and the
// reader restarts after the last bit read.
tl::expected<unsigned, QuillfenError> read_huffman_lengths_gamma(std::span<const std::uint8_t> in,
                                                                 BitReader& br, CodeLengths& cl) {
    const BitCursor start = br.to_cursor();
    MsbBits bits{in.data(), br.limit, 8 * start.position + start.bitpos};
    const auto finish = [&](unsigned count) -> tl::expected<unsigned, QuillfenError> {
        const std::size_t pos = bits.pos();
        const BitCursor at{pos >> 3, br.limit, unsigned(pos & 7)};
        if (!br.reset_at(in, at)) return fail();
        return count;
    };
    bits.need();
    if (bits.take(1) == 0) {
        // Sparse list of (symbol, length) pairs.
        const unsigned n = bits.take(8);
        if (n == 0) return fail();
        if (n == 1) {
            cl.symbols_by_length[0] = std::uint8_t(bits.take(8));
            return finish(1);
        }
        bits.need();
        const unsigned k = bits.take(3);
        if (k > 4) return fail();
        LengthCounts counts;
        for (unsigned i = 0; i < n; ++i) {
            bits.need();
            const unsigned symbol = unsigned(bits.w >> 56);
            const unsigned length = k == 0 ? 1 : unsigned((bits.w << 8) >> (64 - k)) + 1;
            bits.skip(8 + k);
            if (length > 11) return fail();
            cl.store(counts, symbol, length);
        }
        cl.finish(counts);
        return finish(n);
    }

    // Runs of present symbols with delta-coded lengths.
    const unsigned f = bits.take(2);
    const bool skip = bits.take(1) != 0;
    unsigned total = 0;
    switch (f) {
        case 0:
            total = read_length_runs<0>(bits, cl, skip);
            break;
        case 1:
            total = read_length_runs<1>(bits, cl, skip);
            break;
        case 2:
            total = read_length_runs<2>(bits, cl, skip);
            break;
        default:
            total = read_length_runs<3>(bits, cl, skip);
            break;
    }
    if (total == 0) return fail();
    return finish(total);
}

tl::expected<unsigned, QuillfenError> read_huffman_lengths_rice(std::span<const std::uint8_t> in,
                                                                BitReader& br, CodeLengths& cl) {
    const unsigned f = br.read_bits(2);
    const unsigned n = br.read_bits(8) + 1;
    const unsigned e = br.read_extra_count(n);
    if (br.failed) return fail();

    BitCursor cursor = br.to_cursor();
    // Uncleared: the values are stored in [0, n + e) and the 8 bytes after them cleared, which
    // covers every byte the low bits below are read with. The extra count is below 256 and
    // below 128 from n = 193 on, so n + e is at most 447.
    std::array<std::uint8_t, 512> values;
    if (n + e > values.size() - 8) return fail();
    auto rice = cursor.read_rice_values(in, std::span(values.data(), n + e));
    if (!rice) return tl::unexpected(rice.error());
    std::memset(values.data() + n + e, 0, 8);

    if (f > 0) {
        // f low bits per value; the bits must end strictly before the limit.
        const std::size_t bits = cursor.bitpos + std::size_t(f) * n;
        const std::size_t bytes = (bits + 7) / 8;
        if (cursor.position >= cursor.limit || bytes >= cursor.limit - cursor.position) {
            return fail();
        }
        const std::uint64_t field_mask = (1u << f) - 1;
        for (std::size_t g = 0; g * 8 < n; ++g) {
            const std::size_t p = cursor.position + f * g;
            if (p > in.size() || in.size() - p < 4) return fail();
            const std::uint32_t word = detail::load_be32(in.data() + p) << cursor.bitpos;
            const std::uint32_t group = word >> (32 - 8 * f);
            std::uint64_t low = 0;
            for (unsigned j = 0; j < 8; ++j) {
                low |= ((group >> (f * (7 - j))) & field_mask) << (8 * j);
            }
            // The eight values shift as one word, so a value's high bits carry into the next.
            const std::uint64_t w = (detail::load_le64(values.data() + 8 * g) << f) + low;
            for (unsigned j = 0; j < 8 && 8 * g + j < n; ++j) {
                values[8 * g + j] = std::uint8_t(w >> (8 * j));
            }
        }
        cursor.position += bits / 8;
        cursor.bitpos = unsigned(bits % 8);
    }
    if (!br.reset_at(in, cursor)) return fail();

    std::array<std::uint8_t, 256> lengths;  // uncleared: the first n are stored, and only they read
    std::int32_t sum = 30;
    for (unsigned i = 0; i < n; ++i) {
        const std::int32_t d = zigzag(values[i]);
        const unsigned length = unsigned(d + floor_div4(sum) + 1) & 0xFF;
        if (length < 1 || length > 11) return fail();
        lengths[i] = std::uint8_t(length);
        sum += d;
    }
    auto ranges =
        read_symbol_ranges(in, br, n, std::span<const std::uint8_t>(values.data() + n, e));
    if (!ranges) return tl::unexpected(ranges.error());
    unsigned next = 0;
    LengthCounts counts;
    for (std::size_t r = 0; r < ranges->count; ++r) {
        const SymbolRange range = ranges->ranges[r];
        for (unsigned s = 0; s < range.count; ++s)
            cl.store(counts, range.first + s, lengths[next++]);
    }
    cl.finish(counts);
    return n;
}

// The state of the bulk rounds, per stream: the bits held in a 64-bit window, next bit lowest,
// their count, and the byte position of the next load. Streams A and C load upwards from their
// position; stream B loads the 8 bytes below its position, its bits taken from the top byte
// down and each byte from its low bit up. A round first fills each window to 56 or more bits,
// enough for five codes of at most 11 bits, with one 8-byte load, moving the stream by at most
// 7 bytes. The load's address is known a round ahead, so the round's codes wait only for the OR
// of the loaded bits.
struct HuffmanWindows {
    std::size_t a, b, c;
    std::uint64_t wa, wb, wc;
    unsigned na, nb, nc;
};

// n rounds of fifteen codes, five per stream, stored from `out` on; the caller has checked that
// every load and store of them lies inside the array and the destination. A function of its
// own so that the windows and the table stay in registers: the streams are held as pointers
// and both halves of the table are reached from one base, which leaves no value of the loop
// to spill.
__attribute__((noinline)) void run_huffman_rounds(HuffmanWindows& st, std::uint8_t* out,
                                                  const std::uint8_t* ip, const HuffmanTable& table,
                                                  std::size_t n) {
    const std::uint8_t* pa = ip + st.a;
    const std::uint8_t* pb = ip + st.b - 8;
    const std::uint8_t* pc = ip + st.c;
    std::uint64_t wa = st.wa, wb = st.wb, wc = st.wc;
    unsigned na = st.na, nb = st.nb, nc = st.nc;
    // The symbols follow the lengths in the table, at a fixed displacement.
    static_assert(offsetof(HuffmanTable, symbols) == 2048);
    const std::uint8_t* t = reinterpret_cast<const std::uint8_t*>(&table);
    const auto take = [t](std::uint8_t* at, std::uint64_t& w, unsigned& held) {
        const std::size_t i = std::size_t(w & 0x7FF);
        const unsigned len = t[i];
        w >>= len;
        held -= len;
        // Kept one subtraction per code: g++ otherwise sums the five lengths of a round at its
        // end, which holds them all and spills them.
        asm("" : "+r"(held));
        *at = t[2048 + i];
    };
    for (std::uint8_t* const end = out + 15 * n; out != end; out += 15) {
        wa |= detail::load_le64(pa) << na;
        pa += (63 - na) >> 3;
        na |= 56;
        wb |= __builtin_bswap64(detail::load_le64(pb)) << nb;
        pb -= (63 - nb) >> 3;
        nb |= 56;
        wc |= detail::load_le64(pc) << nc;
        pc += (63 - nc) >> 3;
        nc |= 56;
        // The pointers step here: clang otherwise keeps the steps aside for the round's end,
        // which leaves too few registers and spills a window.
        asm("" : "+r"(pa), "+r"(pb), "+r"(pc));
        for (int k = 0; k < 5; ++k) {
            take(out + 3 * k, wa, na);
            take(out + 3 * k + 1, wb, nb);
            take(out + 3 * k + 2, wc, nc);
        }
    }
    st = HuffmanWindows{std::size_t(pa - ip),
                        std::size_t(pb + 8 - ip),
                        std::size_t(pc - ip),
                        wa,
                        wb,
                        wc,
                        na,
                        nb,
                        nc};
}

// The state of the rounds with two codes per lookup: each stream as a bit position in the
// input, and an output position per stream. Streams A and C count bits read upwards; stream B
// counts down, so position p lies in byte p / 8 upwards and (p - 1) / 8 downwards.
struct HuffmanPairRounds {
    std::size_t a, b, c;
    std::uint8_t *oa, *ob, *oc;
};

// n rounds of five lookups per stream in the pair table, whose entries hold the bits taken in
// the low byte, the one or two symbols in the next two and the output advance in the top one;
// the caller has checked the loads and stores of all of them.
//
// Each stream's turn loads 8 bytes at its position, shifts out the bits already read and sets
// the top bit as a marker: 57 or more bits are left below it, enough for five lookups of at most
// 11 bits each. The lookups shift the marker down with the bits, so its leading zeros then count
// the bits read, and no count is kept per lookup.
__attribute__((noinline)) void run_huffman_pair_rounds(HuffmanPairRounds& ro,
                                                       const std::uint8_t* ip,
                                                       const std::uint32_t* pairs, std::size_t n) {
    std::size_t pa = ro.a, pb = ro.b, pc = ro.c;
    std::uint8_t *oa = ro.oa, *ob = ro.ob, *oc = ro.oc;
    constexpr std::uint64_t marker = std::uint64_t(1) << 63;
    const auto take = [pairs](std::uint64_t& w, std::uint8_t*& o) {
        const std::uint32_t e = pairs[w & 0x7FF];
        w >>= (e & 63);
        o[0] = std::uint8_t(e >> 8);
        o[3] = std::uint8_t(e >> 16);
        o += e >> 24;
    };
    for (; n != 0; --n) {
        std::uint64_t wa = (detail::load_le64(ip + (pa >> 3)) >> (pa & 7)) | marker;
        std::uint64_t wb =
            (__builtin_bswap64(detail::load_le64(ip + ((pb + 7) >> 3) - 8)) >> (-pb & 7)) | marker;
        std::uint64_t wc = (detail::load_le64(ip + (pc >> 3)) >> (pc & 7)) | marker;
        for (int k = 0; k < 5; ++k) {
            take(wa, oa);
            take(wb, ob);
            take(wc, oc);
        }
        pa += unsigned(__builtin_clzll(wa));
        pb -= unsigned(__builtin_clzll(wb));
        pc += unsigned(__builtin_clzll(wc));
    }
    ro = HuffmanPairRounds{pa, pb, pc, oa, ob, oc};
}

struct HuffmanStreams {
    std::ptrdiff_t out = 0;
    std::ptrdiff_t out_end = 0;
    std::ptrdiff_t forward = 0;   // stream A, upward
    std::ptrdiff_t middle = 0;    // stream C, upward
    std::ptrdiff_t backward = 0;  // stream B, downward
    std::ptrdiff_t split = 0;
};

tl::expected<void, QuillfenError> run_huffman_decoder(const HuffmanStreams& st,
                                                      std::span<const std::uint8_t> in,
                                                      const HuffmanTable& table,
                                                      const std::uint32_t* pairs,
                                                      std::span<std::uint8_t> dst) {
    std::ptrdiff_t a = st.forward;
    std::ptrdiff_t c = st.middle;
    std::ptrdiff_t b = st.backward;
    std::ptrdiff_t out = st.out;
    const std::ptrdiff_t out_end = st.out_end;
    if (a > c) return fail();
    // A middle stream starting past the backward one fails after the first step or at the
    // final check whatever the streams hold.
    if (c > b) return fail();
    const std::uint8_t* ip = in.data();
    std::uint8_t* op = dst.data();
    const std::uint8_t* lengths = table.lengths.data();
    const std::uint8_t* symbols = table.symbols.data();
    std::uint32_t bits_a = 0, bits_b = 0, bits_c = 0;
    std::int32_t count_a = 0, count_b = 0, count_c = 0;

    auto decode = [lengths, symbols](std::uint32_t& bits, std::int32_t& count) {
        const std::uint32_t i = bits & 0x7FF;
        const unsigned n = lengths[i];
        bits >>= n;
        count -= std::int32_t(n);
        return symbols[i];
    };

    // Back from bit positions to byte positions; a position's byte, if partly read, is held in
    // the bit buffer with the bits still to read.
    const auto to_bytes = [&](std::size_t pa, std::size_t pb, std::size_t pc) {
        a = std::ptrdiff_t((pa + 7) >> 3);
        count_a = std::int32_t(-pa & 7);
        bits_a = count_a == 0 ? 0 : std::uint32_t(ip[a - 1] >> (8 - count_a));
        b = std::ptrdiff_t(pb >> 3);
        count_b = std::int32_t(pb & 7);
        bits_b = count_b == 0 ? 0 : std::uint32_t(ip[b] >> (8 - count_b));
        c = std::ptrdiff_t((pc + 7) >> 3);
        count_c = std::int32_t(-pc & 7);
        bits_c = count_c == 0 ? 0 : std::uint32_t(ip[c - 1] >> (8 - count_c));
    };
    // The windows of the bulk rounds start from the bits the streams hold and give back whole
    // bytes after them; the bits above the count are the stream's next bits in place, so the
    // later loads OR in the same values.
    const auto to_windows = [&] {
        return HuffmanWindows{
            std::size_t(a), std::size_t(b),    std::size_t(c),    bits_a,           bits_b,
            bits_c,         unsigned(count_a), unsigned(count_b), unsigned(count_c)};
    };
    const auto from_windows = [&](const HuffmanWindows& w) {
        a = std::ptrdiff_t(w.a - (w.na >> 3));
        count_a = std::int32_t(w.na & 7);
        bits_a = std::uint32_t(w.wa);
        b = std::ptrdiff_t(w.b + (w.nb >> 3));
        count_b = std::int32_t(w.nb & 7);
        bits_b = std::uint32_t(w.wb);
        c = std::ptrdiff_t(w.c - (w.nc >> 3));
        count_c = std::int32_t(w.nc & 7);
        bits_c = std::uint32_t(w.wc);
    };
    // Rounds that keep every load inside [lo, hi), the array's bytes, for streams A and C
    // loading from byte f and below (f the later of the two) and stream B from the 8 bytes
    // below g: a round's load starts at most 7 bytes further on than the round before.
    const std::size_t lo = std::size_t(st.forward);
    const std::size_t hi = std::size_t(st.backward);
    const auto rounds_in_input = [lo, hi](std::size_t f, std::size_t g) {
        if (f > hi || hi - f < 8 || g < lo + 8 || g > hi) return std::size_t(0);
        return std::min((hi - 8 - f) / 7 + 1, (g - 8 - lo) / 7 + 1);
    };

    if (pairs != nullptr && out_end - out >= 31) {
        // Bulk phase with two codes per lookup where both fit in the 11 bits looked at. The
        // streams no longer move in step: each has its own output position, three bytes apart
        // per symbol, and a lookup stores its second symbol three bytes on whether or not it
        // decoded one (a single leaves a byte its stream overwrites next). A round of five
        // lookups per stream stores at most 30 bytes past a stream's position. The streams that
        // fell behind then catch up one symbol at a time.
        std::uint8_t* const base = op + out;
        HuffmanPairRounds ro{8 * std::size_t(a) - std::size_t(count_a),
                             8 * std::size_t(b) + std::size_t(count_b),
                             8 * std::size_t(c) - std::size_t(count_c),
                             base,
                             base + 1,
                             base + 2};
        const std::uint8_t* const o_limit = op + out_end - 30;
        for (;;) {
            const std::uint8_t* const o = std::max(ro.oa, std::max(ro.ob, ro.oc));
            if (o >= o_limit) break;
            const std::size_t n =
                std::min(std::size_t(o_limit - o - 1) / 30 + 1,
                         rounds_in_input(std::max(ro.a, ro.c) >> 3, (ro.b + 7) >> 3));
            if (n == 0) break;
            run_huffman_pair_rounds(ro, ip, pairs, n);
        }
        to_bytes(ro.a, ro.b, ro.c);
        std::uint8_t* const oa = ro.oa;
        std::uint8_t* const ob = ro.ob;
        std::uint8_t* const oc = ro.oc;
        // Symbols decoded per stream; all three catch up with the one furthest ahead, which
        // the loop conditions keep short of the end. The steps are those of the final phase.
        const std::ptrdiff_t ka = (oa - base) / 3;
        const std::ptrdiff_t kb = (ob - base - 1) / 3;
        const std::ptrdiff_t kc = (oc - base - 2) / 3;
        const std::ptrdiff_t k = std::max(ka, std::max(kb, kc));
        // Stream A stays below C's position and C below B's; B reads downwards from its
        // position, the byte below it alone where only that one is left to C.
        const auto catch_up = [&](std::ptrdiff_t& p, const std::ptrdiff_t& limit,
                                  std::uint32_t& bits, std::int32_t& count, std::ptrdiff_t from,
                                  std::ptrdiff_t lane) {
            for (std::ptrdiff_t i = from; i < k; ++i) {
                const std::ptrdiff_t gap = limit - p;
                if (gap >= 2) {
                    bits |= detail::load_le16(ip + p) << count;
                } else if (gap == 1) {
                    bits |= std::uint32_t(ip[p]) << count;
                }
                base[3 * i + lane] = decode(bits, count);
                p += (7 - count) >> 3;
                count &= 7;
                if (p > limit) return false;
            }
            return true;
        };
        if (!catch_up(a, c, bits_a, count_a, ka, 0)) return fail();
        for (std::ptrdiff_t i = kb; i < k; ++i) {
            const std::ptrdiff_t gap = b - c;
            if (gap >= 2) {
                bits_b |= detail::load_be16(ip + b - 2) << count_b;
            } else if (gap == 1) {
                bits_b |= std::uint32_t(ip[c]) << count_b;
            }
            base[3 * i + 1] = decode(bits_b, count_b);
            b -= (7 - count_b) >> 3;
            count_b &= 7;
            if (c > b) return fail();
        }
        if (!catch_up(c, b, bits_c, count_c, kc, 2)) return fail();
        out += 3 * k;
    }
    {
        // Bulk phase: rounds of five codes per stream, counted up front so that no round's
        // load leaves the array's bytes and no round's stores leave the destination. A stream
        // that runs into its neighbour's bytes still fails in the checked phases below or at
        // the final test that the streams meet, as positions only move one way.
        HuffmanWindows w = to_windows();
        for (;;) {
            const std::size_t n =
                std::min(std::size_t(out_end - out) / 15, rounds_in_input(std::max(w.a, w.c), w.b));
            if (n == 0) break;
            run_huffman_rounds(w, op + out, ip, table, n);
            out += std::ptrdiff_t(15 * n);
        }
        from_windows(w);
    }
    if (b - c >= 4 && out_end - out >= 6) {
        // Bulk phase: the loop conditions keep all three 4-byte loads inside [a, b), and the
        // six byte stores inside the destination.
        const std::ptrdiff_t out_limit = out_end - 5;
        std::ptrdiff_t bl = b - 4;
        while (out < out_limit && a <= c && c <= bl) {
            bits_a |= detail::load_le32(ip + a) << count_a;
            a += (31 - count_a) >> 3;
            count_a |= 24;
            bits_b |= detail::load_be32(ip + bl) << count_b;
            bl -= (31 - count_b) >> 3;
            count_b |= 24;
            bits_c |= detail::load_le32(ip + c) << count_c;
            c += (31 - count_c) >> 3;
            count_c |= 24;
            std::uint8_t* o = op + out;
            o[0] = decode(bits_a, count_a);
            o[1] = decode(bits_b, count_b);
            o[2] = decode(bits_c, count_c);
            o[3] = decode(bits_a, count_a);
            o[4] = decode(bits_b, count_b);
            o[5] = decode(bits_c, count_c);
            out += 6;
        }
        a -= count_a >> 3;
        count_a &= 7;
        b = bl + 4 + (count_b >> 3);
        count_b &= 7;
        c -= count_c >> 3;
        count_c &= 7;
    }

    // Final phase, one byte per stream per step; a <= c <= b holds at every step's start.
    while (out < out_end) {
        const std::ptrdiff_t gap_a = c - a;
        if (gap_a >= 2) {
            bits_a |= detail::load_le16(ip + a) << count_a;
        } else if (gap_a == 1) {
            bits_a |= std::uint32_t(ip[a]) << count_a;
        }
        op[out++] = decode(bits_a, count_a);
        a += (7 - count_a) >> 3;
        count_a &= 7;
        if (out < out_end) {
            const std::ptrdiff_t gap = b - c;
            if (gap >= 2) {
                bits_b |= detail::load_be16(ip + b - 2) << count_b;
                bits_c |= detail::load_le16(ip + c) << count_c;
            } else if (gap == 1) {
                bits_b |= std::uint32_t(ip[c]) << count_b;
                bits_c |= std::uint32_t(ip[c]) << count_c;
            }
            op[out++] = decode(bits_b, count_b);
            b -= (7 - count_b) >> 3;
            count_b &= 7;
            if (out < out_end) {
                op[out++] = decode(bits_c, count_c);
                c += (7 - count_c) >> 3;
                count_c &= 7;
            }
        }
        if (a > c || c > b) return fail();
    }
    if (a != st.split || c != b) return fail();
    return {};
}

// Repeats the first `filled` entries of both halves of a decode table up to `size` (powers of
// two, filled < size): entry i becomes entry i mod filled, as copying them one size up until
// `size` does. The copies move 16 bytes at a time, in place of block moves of each size, whose
// start-up costs dominate for tables of small arrays. Entries from `size` to 16 may be stored
// too; the later steps of the table's build store them again.
void repeat_entries(std::uint8_t* lengths, std::uint8_t* symbols, std::size_t filled,
                    std::size_t size) {
    if (filled < 16) {
        for (std::size_t i = filled; i < 16; ++i) {
            lengths[i] = lengths[i - filled];
            symbols[i] = symbols[i - filled];
        }
        filled = 16;
    }
    for (std::size_t i = filled; i < size; i += 16) {
        std::memcpy(lengths + i, lengths + i - filled, 16);
        std::memcpy(symbols + i, symbols + i - filled, 16);
    }
}

// Fills the decode table. The code must fill the 11-bit code space exactly, with at most 258
// codes of length 11 (checked before anything is written). The table is built by doubling:
// after the codes of length L are in place, the first 2^L entries hold every code of length
// L or less at the index its bits form (least significant first), and copying them one size
// up leaves open exactly the slots of the longer codes. Each code is then one store, and the
// rest is block copies, where a slot-by-slot fill of 2048 entries would cost as much for an
// array of a few hundred bytes as for one of 100 KiB.
bool fill_huffman_table(const std::array<std::uint16_t, 12>& next_slot,
                        const std::array<std::uint8_t, 1280>& symbols_by_length,
                        HuffmanTable& table) {
    std::array<std::size_t, 12> count;  // uncleared: every length's count is stored
    count[0] = 0;
    std::size_t space = 0;  // code space taken, in units of 2^-11
    for (unsigned length = 1; length <= 11; ++length) {
        count[length] = std::size_t(next_slot[length] - kHuffmanRegionStart[length]);
        space += count[length] << (11 - length);
        if (space > 2048) return false;
    }
    if (space != 2048 || count[11] > 258) return false;
    std::uint8_t* lengths = table.lengths.data();
    std::uint8_t* symbols = table.symbols.data();
    std::size_t counter = 0;  // the next code, as the first of its 11-bit extensions
    std::size_t filled = 0;   // table entries valid so far: 2^L after length L
    for (unsigned length = 1; length <= 11; ++length) {
        const std::size_t c = count[length];
        if (c == 0) continue;
        const std::size_t size = std::size_t(1) << length;
        if (filled != 0) repeat_entries(lengths, symbols, filled, size);
        filled = size;
        const std::size_t step = std::size_t(1) << (11 - length);
        const std::uint8_t* s = symbols_by_length.data() + kHuffmanRegionStart[length];
        for (std::size_t j = 0; j < c; ++j) {
            // The code's bits in stream order, in the low `length` bits of the index.
            const std::size_t at = kReverse11[counter];
            lengths[at] = std::uint8_t(length);
            symbols[at] = s[j];
            counter += step;
        }
    }
    if (filled < 2048) repeat_entries(lengths, symbols, filled, 2048);
    return true;
}

// Arrays from this size on decode with two codes per lookup where they fit; below it, the
// pair table would cost more to build than it saves.
constexpr std::size_t kPairTableMinSize = 16 * 1024;

// For each 11-bit index, the codes it starts with: length | first symbol << 8 | second symbol
// << 16 | 3 * symbols << 24, where the length covers both codes when the second one ends
// inside the 11 bits too. The second code's bits above the first are the index shifted down,
// zero-filled from the top: a code of length L is determined by the low L bits of the index,
// so its table entry is right whenever it is short enough to lie inside the valid bits.
void fill_pair_table(const HuffmanTable& t, std::uint32_t* pairs) {
    for (std::uint32_t i = 0; i < 2048; ++i) {
        const std::uint32_t l1 = t.lengths[i];
        const std::uint32_t r = i >> l1;
        const std::uint32_t l2 = t.lengths[r];
        const std::uint32_t symbols = std::uint32_t(t.symbols[i]) << 8 | std::uint32_t(t.symbols[r])
                                                                             << 16;
        pairs[i] = l1 + l2 <= 11 ? (l1 + l2) | symbols | 6u << 24 : l1 | symbols | 3u << 24;
    }
}

}  // namespace

tl::expected<HuffmanTable, QuillfenError> build_huffman_table(
    const std::array<std::uint16_t, 12>& next_slot,
    const std::array<std::uint8_t, 1280>& symbols_by_length) {
    HuffmanTable table;
    if (!fill_huffman_table(next_slot, symbols_by_length, table)) return fail();
    return table;
}

tl::expected<std::size_t, QuillfenError> read_huffman_array(QuantumContext& ctx, std::size_t start,
                                                            std::size_t size, Pointer dest,
                                                            std::size_t decoded_size,
                                                            unsigned type) {
    std::span<const std::uint8_t> in = ctx.input;
    std::span<std::uint8_t> dst = buffer_of(ctx, dest.kind);
    if (start > in.size() || size > in.size() - start || dest.index > dst.size() ||
        decoded_size > dst.size() - dest.index) {
        return fail();
    }
    const std::size_t end = start + size;
    BitReader br = BitReader::forward(in, start, end);
    CodeLengths cl;
    tl::expected<unsigned, QuillfenError> symbol_count = fail();
    if (br.read_bits(1) == 0) {
        symbol_count = read_huffman_lengths_gamma(in, br, cl);
    } else if (br.read_bits(1) == 0) {
        symbol_count = read_huffman_lengths_rice(in, br, cl);
    }
    if (!symbol_count || br.failed) return fail();
    const std::size_t data = br.position - std::size_t((24 - br.bitpos) / 8);
    if (*symbol_count == 1) {
        // A one-symbol code fills the destination and is then refused: the count it reports
        // never equals the stored size.
        std::memset(dst.data() + dest.index, cl.symbols_by_length[0], decoded_size);
        return fail();
    }
    HuffmanTable lut;
    if (!fill_huffman_table(cl.next_slot, cl.symbols_by_length, lut)) return fail();
    // Uncleared: filled whole before use.
    std::uint32_t pair_table[2048];
    const std::uint32_t* pairs = nullptr;
    if (decoded_size >= kPairTableMinSize) {
        fill_pair_table(lut, pair_table);
        pairs = pair_table;
    }
    if (data > end) return fail();
    const auto at = [](std::size_t v) { return std::ptrdiff_t(v); };
    const std::uint8_t* ip = in.data();
    if (type == 1) {
        if (end - data < 3) return fail();
        const std::size_t s = detail::load_le16(ip + data);
        HuffmanStreams st{at(dest.index), at(dest.index + decoded_size),
                          at(data + 2),   at(data + 2 + s),
                          at(end),        at(data + 2 + s)};
        auto r = run_huffman_decoder(st, in, lut, pairs, dst);
        if (!r) return tl::unexpected(r.error());
        return size;
    }
    const std::size_t p = data;
    if (end - p < 6) return fail();
    const std::size_t m = detail::load_le24(ip + p);
    if (m > end - (p + 3)) return fail();
    const std::size_t l = detail::load_le16(ip + p + 3);
    if (l + 2 > end - (p + 5)) return fail();
    const std::size_t q = p + 3 + m;
    if (end - q < 3) return fail();
    const std::size_t r = detail::load_le16(ip + q);
    if (r + 2 > end - (q + 2)) return fail();
    const std::size_t half = (decoded_size + 1) / 2;
    HuffmanStreams first{at(dest.index), at(dest.index + half), at(p + 5), at(p + 5 + l),
                         at(q),          at(p + 5 + l)};
    auto r1 = run_huffman_decoder(first, in, lut, pairs, dst);
    if (!r1) return tl::unexpected(r1.error());
    HuffmanStreams second{
        at(dest.index + half), at(dest.index + decoded_size), at(q + 2), at(q + 2 + r), at(end),
        at(q + 2 + r)};
    auto r2 = run_huffman_decoder(second, in, lut, pairs, dst);
    if (!r2) return tl::unexpected(r2.error());
    return size;
}

}  // namespace quillfen

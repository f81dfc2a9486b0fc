/*
 * Decodes quanta of an adaptive LZ format whose symbols come from two interleaved range-coder
 * states. Coder takes symbols and raw bits from the current state, swaps the states after each
 * step and adapts the frequency tables. decode_bitknit_quantum turns these symbols into delta
 * literals and matches. The BitknitModel carries the tables, recent distances and last distance
 * from one quantum to the next, so quanta must be decoded in order with the same model.
 */
#include <algorithm>
#include <array>

#include "internal.hpp"

namespace quillfen::test_encoder::check {

namespace {

// Adaptive table over a range of 32768: symbol i owns the values from cdf[i] up to but not
// including cdf[i + 1]. freq gathers counts for the next rebuild, due when counter reaches zero.
struct Freq {
    unsigned n = 0, shift = 0, bonus = 0;
    std::vector<std::uint16_t> cdf, freq, lookup;
    std::uint16_t counter = 1024;

    // Each entry holds the symbol that owns the lowest value of its bucket, so a search from there
    // only has to move forwards.
    void rebuild_lookup() {
        lookup.assign(std::size_t{1} << (15 - shift), 0);
        unsigned i = 0;
        for (std::size_t k = 0; k < lookup.size(); ++k) {
            while (cdf[i + 1] - 1U < (k << shift))
                ++i;
            lookup[k] = static_cast<std::uint16_t>(i);
        }
    }
};

Freq make(unsigned n, unsigned shift, unsigned bonus, bool literal) {
    Freq f;
    f.n = n;
    f.shift = shift;
    f.bonus = bonus;
    f.cdf.resize(n + 1);
    // The first 264 literal symbols share 32732 about evenly and the last 36 get one value each,
    // ending at 32468 + 300 = 32768.
    for (unsigned i = 0; i <= n; ++i)
        f.cdf[i] = static_cast<std::uint16_t>(literal ? (i < 264 ? i * 32732 / 264 : 32468 + i)
                                                      : i * 32768 / n);
    f.freq.assign(n, 1);
    f.rebuild_lookup();
    return f;
}

}  // namespace

struct BitknitModel {
    std::uint32_t recent[8];
    // Eight 3-bit slot numbers, the most recent rank in the lowest bits. Reordering changes these
    // and leaves the distances in place.
    std::uint32_t order;
    std::uint32_t last_distance;
    Freq literal[4];
    Freq distance_lsb[4];
    Freq distance_bits;
};

// Deletion happens here because the model is a complete type in this file.
void ModelDeleter::operator()(BitknitModel* m) const {
    delete m;
}

std::unique_ptr<BitknitModel, ModelDeleter> new_bitknit_model() {
    std::unique_ptr<BitknitModel, ModelDeleter> m(new BitknitModel);
    std::fill(std::begin(m->recent), std::end(m->recent), 1U);
    // This is the identity order: rank 0 names slot 0, up to rank 7 naming slot 7.
    m->order = 0xFAC688;
    m->last_distance = 1;
    for (auto& l : m->literal)
        l = make(300, 6, 725, true);
    for (auto& d : m->distance_lsb)
        d = make(40, 9, 985, false);
    m->distance_bits = make(21, 9, 1004, false);
    return m;
}

namespace {

struct Coder {
    std::span<const std::uint8_t> in;
    std::size_t ip = 0;
    std::uint32_t a = 0, b = 0;

    std::uint32_t u16() {
        require(in.size() - ip >= 2);
        std::uint32_t v = in[ip] | (std::uint32_t{in[ip + 1]} << 8);
        ip += 2;
        return v;
    }
    // Tops the state up with 16 bits when it falls below 0x10000, then swaps, so the next step
    // uses the other state.
    void renorm(std::uint32_t x) {
        if (x <= 0xFFFF) x = (x << 16) | u16();
        a = b;
        b = x;
    }
    unsigned symbol(Freq& f) {
        std::uint32_t v = a & 0x7FFF;
        unsigned s = f.lookup[v >> f.shift];
        unsigned j = s + 1;
        while (f.cdf[j] <= v)
            ++j;
        unsigned i = j - 1;
        // Computed before the adaptation below, which may replace the cdf values this state was
        // coded with.
        std::uint32_t x = (a >> 15) * (f.cdf[i + 1] - f.cdf[i]) + v - f.cdf[i];
        f.freq[i] = static_cast<std::uint16_t>(f.freq[i] + 31);
        if (--f.counter == 0) {
            hit("bitknit.period_end");
            f.counter = 1024;
            f.freq[i] = static_cast<std::uint16_t>(f.freq[i] + f.bonus);
            std::uint32_t sum = 0;
            for (unsigned k = 0; k < f.n; ++k) {
                sum += f.freq[k];
                // Moves halfway to the new counts. For literals they sum to 300 + 1024 * 31 + 725
                // = 32769, and averaging with 32768 rounds down to 32768, so the range is kept.
                // Counts start at 1, so no symbol loses its last value.
                f.cdf[k + 1] = static_cast<std::uint16_t>((f.cdf[k + 1] + sum) / 2);
            }
            std::fill(f.freq.begin(), f.freq.end(), std::uint16_t{1});
            f.rebuild_lookup();
        }
        renorm(x);
        return i;
    }
    // Even a request for zero bits swaps the two states.
    std::uint32_t raw(unsigned n) {
        std::uint32_t v = a & ((1U << n) - 1);
        renorm(a >> n);
        return v;
    }
};

}  // namespace

// out spans everything decoded so far plus this quantum, which starts at pos and ends at
// out.size(). Returns the input bytes used, or 0 with the output and model untouched if the first
// word is below 0x10000.
std::size_t decode_bitknit_quantum(BitknitModel& m, std::span<const std::uint8_t> in,
                                   std::span<std::uint8_t> out, std::size_t pos) {
    std::size_t end = out.size();
    Coder c{in};
    require(in.size() >= 4);
    std::uint32_t v = in[0] | (std::uint32_t{in[1]} << 8) | (std::uint32_t{in[2]} << 16) |
                      (std::uint32_t{in[3]} << 24);
    c.ip = 4;
    if (v < 0x10000) return 0;
    std::uint64_t x = v >> 4;
    if (v < 0x100000) x = (x << 16) | c.u16();
    unsigned n = v & 0xF;
    std::uint64_t a = x >> n;
    if (a < 0x10000) a = (a << 16) | c.u16();
    std::uint64_t w = c.u16();
    std::uint64_t mask = (std::uint64_t{0x10000} << n) - 1;
    c.a = static_cast<std::uint32_t>(a);
    // The low n bits of x and 16 fresh bits form the second state under an added leading one: x =
    // 0xABCDEF with n = 4 gives a = 0xABCDE and b = 0x1F followed by the 16 bits.
    c.b = static_cast<std::uint32_t>((((x << 16) | w) & mask) | (std::uint64_t{0x10000} << n));
    // The very first byte is stored directly, since a literal is a difference from an earlier
    // byte.
    if (pos == 0) {
        require(end >= 1);
        out[0] = static_cast<std::uint8_t>(c.a);
        c.renorm(c.a >> 8);
        pos = 1;
    }
    std::uint32_t order = m.order;
    // The last four bytes are left out because they are taken from the final states.
    while (pos + 4 < end) {
        unsigned sym = c.symbol(m.literal[pos % 4]);
        if (sym < 256) {
            hit("bitknit.literal");
            require(m.last_distance <= pos);
            out[pos] = static_cast<std::uint8_t>(sym + out[pos - m.last_distance]);
            ++pos;
            continue;
        }
        std::size_t length;
        hit(sym <= 287 ? "bitknit.match_short_length" : "bitknit.match_long_length");
        if (sym <= 287) {
            length = sym - 254;
        } else {
            unsigned k = sym - 287;
            // Lengths continue from the short form's maximum of 287 - 254 = 33: symbol 288 gives
            // 34 or 35.
            length = (std::size_t{1} << k) + c.raw(k) + 32;
        }
        unsigned d = c.symbol(m.distance_lsb[pos % 4]);
        std::uint32_t distance;
        hit(d < 8 ? (d == 0 ? "bitknit.recent_0" : "bitknit.recent_other")
                  : "bitknit.new_distance");
        if (d < 8) {
            unsigned slot = (order >> (3 * d)) & 7;
            distance = m.recent[slot];
            std::uint32_t below = order & ((1U << (3 * d)) - 1);
            std::uint32_t above = order & ~((1U << (3 * (d + 1))) - 1);
            // Moves the chosen slot to the front: rank 2 turns the order 0, 1, 2, 3 into 2, 0, 1,
            // 3.
            order = above | (below << 3) | slot;
        } else {
            unsigned g = c.symbol(m.distance_bits);
            std::uint32_t r = c.raw(g & 15);
            if (g >= 16) {
                hit("bitknit.distance_direct_bits");
                r = (r << 16) | c.u16();
            }
            // The smallest case, g = 0 and d = 8, gives 32 + 8 - 39 = 1.
            distance = (32U << g) + 32 * r + d - 39;
            unsigned s6 = (order >> 18) & 7, s7 = (order >> 21) & 7;
            // A new distance enters at rank 6 rather than at the front. The old rank 6 moves to
            // rank 7, whose distance is dropped.
            m.recent[s7] = m.recent[s6];
            m.recent[s6] = distance;
        }
        require(distance <= pos && length <= end - pos);
        // Copying byte by byte lets a match overlap its own output and repeat it.
        for (std::size_t i = 0; i < length; ++i, ++pos)
            out[pos] = out[pos - distance];
        m.last_distance = distance;
    }
    require(end >= 4 && pos == end - 4);
    out[end - 4] = static_cast<std::uint8_t>(c.a);
    out[end - 3] = static_cast<std::uint8_t>(c.a >> 8);
    out[end - 2] = static_cast<std::uint8_t>(c.b);
    out[end - 1] = static_cast<std::uint8_t>(c.b >> 8);
    m.order = order;
    return c.ip;
}

}  // namespace quillfen::test_encoder::check

/*
 * Decodes a tANS-coded byte array. A header gives the table size and the symbol weights,
 * read_table turns them into weight lists, and build_table expands these into one entry per state.
 * The main loop then runs five states in turn over two bit streams, one read forward from the
 * header and one backward from the array's end. Both streams must meet at the same byte, and the
 * five final states are themselves the last five output bytes.
 */
#include <algorithm>
#include <bit>

#include "internal.hpp"

namespace quillfen::test_encoder::check {

namespace {

// Weight-one symbols are kept apart because build_table places them at the top of the table,
// outside the spreading of the other weights.
struct TansTable {
    std::vector<std::uint8_t> singles;
    std::vector<std::uint32_t> weighted;  // (symbol << 16) | weight
};

// One decoding step: output symbol, take bit_count bits from the stream, and add them to base to
// get the next state.
struct Entry {
    std::uint32_t mask = 0;
    std::uint16_t base = 0;
    std::uint8_t bit_count = 0;
    std::uint8_t symbol = 0;
};

// Reads the weights in one of two forms. In both, the weights must add up to 1 << l_bits, because
// each unit of weight owns one state in the table.
TansTable read_table(std::span<const std::uint8_t> in, BitReader& r, int l_bits) {
    const std::uint32_t total = 1U << l_bits;
    TansTable t;
    refill(r, in);
    bool seen[256] = {false};
    auto add = [&](unsigned sym, std::uint32_t w) {
        if (w == 1)
            t.singles.push_back(static_cast<std::uint8_t>(sym));
        else
            t.weighted.push_back((sym << 16) | w);
    };
    if (read_bits(r, 1) == 0) {
        hit("tans.explicit");
        unsigned count = read_bits(r, 3) + 1;
        unsigned delta_bits = read_bits(r, 4);
        require(delta_bits >= 1 && static_cast<int>(delta_bits) <= l_bits);
        std::uint32_t running = 0, sum = 0;
        for (unsigned i = 0; i < count; ++i) {
            refill(r, in);
            unsigned sym = read_bits(r, 8);
            // Weights are stored as increases, so they never fall. With l_bits 8, steps of 1, 3
            // and 20 give weights 1, 4 and 24, and the last symbol takes the remaining 227.
            running += read_bits(r, static_cast<int>(delta_bits));
            require(running != 0 && !seen[sym]);
            seen[sym] = true;
            add(sym, running);
            sum += running;
        }
        refill(r, in);
        unsigned last = read_bits(r, 8);
        require(!seen[last]);
        // This must come before the subtraction, which would wrap around if the sum were larger
        // than the total.
        require(sum <= total);
        std::uint32_t w = total - sum;
        require(w >= running && w >= 2);
        add(last, w);
        // Symbols arrive in weight order here. Sorting puts them in symbol order, since the symbol
        // is in the high bits of a weighted word, and build_table hands out states in list order.
        std::sort(t.singles.begin(), t.singles.end());
        std::sort(t.weighted.begin(), t.weighted.end());
        return t;
    }
    hit("tans.rice");
    unsigned q = read_bits(r, 3);
    unsigned n = read_bits(r, 8) + 1;
    require(n >= 2);
    unsigned x = read_extra_count(r, n);
    BitCursor cur = to_cursor(r);
    std::vector<std::uint8_t> rice(528, 0);
    // The first n values give each symbol's count of extra bits; the x values after them are used
    // to read the symbol ranges.
    read_rice_values(cur, in, rice.data(), n + x);
    reset_at(r, in, cur);
    auto ranges = read_symbol_ranges(in, r, n, x, rice.data() + n);
    int average = 6;
    unsigned k = 0;
    std::uint32_t sum = 0;
    for (const auto& range : ranges) {
        for (unsigned sym = range.first; sym < range.first + range.count; ++sym) {
            refill(r, in);
            unsigned nextra = q + rice[k++];
            require(nextra <= 15);
            // With q 2 and a rice value of 1, three bits are read; if they are 5, v is 5 + 8 - 4 =
            // 9.
            int v = static_cast<int>(read_bits(r, static_cast<int>(nextra)) + (1U << nextra) -
                                     (1U << q));
            int a4 = average >> 2;
            int limit = 2 * a4;
            // Small values are folded around a running average, held times four, so that weights
            // near it get the smallest codes. With a4 at 2, the values 0, 1, 2, 3, 4 become 2, 1,
            // 3, 0, 4. Larger ones stay as they are.
            if (v <= limit) v = (v % 2 == 0) ? a4 + (v >> 1) : a4 - (v + 1) / 2;
            average += std::min(limit, v) - a4;
            std::uint32_t w = static_cast<std::uint32_t>(v + 1);
            add(sym, w);
            sum += w;
        }
    }
    require(sum == total);
    return t;
}

std::vector<Entry> build_table(const TansTable& t, int l_bits) {
    const std::uint32_t total = 1U << l_bits;
    std::vector<Entry> table(total);
    std::uint32_t a = static_cast<std::uint32_t>(t.singles.size());
    require(a <= total);
    std::uint32_t rest = total - a;
    if (a) hit("tans.weight_one");
    // A weight-one state keeps nothing of itself: the next state is made wholly of l_bits fresh
    // bits.
    for (std::uint32_t i = 0; i < a; ++i)
        table[rest + i] = {total - 1, 0, static_cast<std::uint8_t>(l_bits), t.singles[i]};
    std::uint32_t fill[4], end[4];
    std::uint32_t at = 0;
    // The other states are divided into four nearly equal runs, the first ones taking the
    // remainder: 254 states become runs of 64, 64, 63 and 63.
    for (std::uint32_t j = 0; j < 4; ++j) {
        fill[j] = at;
        at += (rest >> 2) + (j < (rest & 3) ? 1 : 0);
        end[j] = at;
    }
    std::uint32_t weight_before = 0;
    for (std::uint32_t word : t.weighted) {
        std::uint32_t w = word & 0xFFFF;
        std::uint8_t sym = static_cast<std::uint8_t>(word >> 16);
        std::uint32_t phase = weight_before & 3;
        std::uint32_t k = 0;
        for (std::uint32_t j = 0; j < 4; ++j) {
            // Deals the w states round the four runs, starting where the previous symbol stopped.
            // A weight of 5 at phase 0 gives 2, 1, 1, 1; at phase 1 the extra one goes to the
            // second run.
            std::uint32_t y = (w + ((phase - j - 1) & 3)) >> 2;
            for (std::uint32_t i = 0; i < y; ++i, ++k) {
                std::uint32_t x = w + k;
                // Here x runs from w to 2w - 1, and bc is the shift that brings it up to the table
                // size. With l_bits 8 and x 5, bc is 6 and base is 64, so the next state is 64 to
                // 127. Together a symbol's entries cover each next state once.
                int bc = l_bits - (std::bit_width(x) - 1);
                require(fill[j] < end[j] && fill[j] < total);
                table[fill[j]++] = {(1U << bc) - 1,
                                    static_cast<std::uint16_t>((x << bc) & (total - 1)),
                                    static_cast<std::uint8_t>(bc), sym};
            }
        }
        weight_before += w;
    }
    return table;
}

}  // namespace

std::size_t read_tans_array(Context& c, std::size_t start, std::size_t size, Kind kind,
                            std::size_t dst, std::size_t decoded) {
    auto in = c.input;
    require(size >= 8 && decoded >= 5);
    std::size_t e = start + size;
    BitReader r = forward_reader(in, start, e);
    require(read_bits(r, 1) == 0);
    int l_bits = static_cast<int>(read_bits(r, 2)) + 8;
    static const char* const logs[] = {"tans.log8", "tans.log9", "tans.log10", "tans.log11"};
    hit(logs[l_bits - 8]);
    TansTable t = read_table(in, r, l_bits);
    // Gives back the whole bytes the header reader had buffered but not used, so the forward
    // stream starts at the next byte.
    std::size_t p0 = r.position - static_cast<std::size_t>((24 - r.bitpos) / 8);
    require(p0 < e);
    auto table = build_table(t, l_bits);
    std::size_t stop = dst + decoded - 5;
    require(p0 + 8 <= in.size() && e >= 4 && e <= in.size());
    const std::uint32_t m = (1U << l_bits) - 1;
    auto le32 = [&](std::size_t p) {
        std::uint32_t v = 0;
        for (int k = 0; k < 4; ++k)
            if (p + k < in.size()) v |= std::uint32_t{in[p + k]} << (8 * k);
        return v;
    };
    std::uint32_t f = le32(p0);
    std::uint32_t h = (std::uint32_t{in[e - 4]} << 24) | (std::uint32_t{in[e - 3]} << 16) |
                      (std::uint32_t{in[e - 2]} << 8) | in[e - 1];
    std::uint32_t s[5];
    s[0] = f & m;
    s[1] = h & m;
    s[2] = (f >> l_bits) & m;
    s[3] = (h >> l_bits) & m;
    // Three 11-bit states need 33 bits, one more than f holds, so the fifth state may take its top
    // bit from the next word.
    std::uint64_t g =
        (std::uint64_t{f} >> (2 * l_bits)) | (std::uint64_t{le32(p0 + 4)} << (32 - 2 * l_bits));
    s[4] = static_cast<std::uint32_t>(g & m);
    std::uint64_t fwd_all = std::uint64_t{f} | (std::uint64_t{le32(p0 + 4)} << 32);
    int fwd_used = 3 * l_bits, bwd_used = 2 * l_bits;
    std::size_t fpos = p0 + static_cast<std::size_t>((fwd_used + 7) / 8);
    int fcount = 8 * ((fwd_used + 7) / 8) - fwd_used;
    std::uint64_t fbuf = (fwd_all >> fwd_used) & ((std::uint64_t{1} << fcount) - 1);
    std::size_t bpos = e - static_cast<std::size_t>((bwd_used + 7) / 8);
    int bcount = 8 * ((bwd_used + 7) / 8) - bwd_used;
    std::uint64_t bbuf = (std::uint64_t{h} >> bwd_used) & ((std::uint64_t{1} << bcount) - 1);

    auto dest = c.buffer(kind);
    require(fpos <= bpos);
    std::size_t out = dst;
    // Tops the buffer up to at least 24 bits, enough for two steps of at most 11. With fcount 7,
    // three bytes are added and the count becomes 31. Bits loaded above the count are harmless, as
    // the next refill ORs the same values over them.
    auto refill_forward = [&] {
        fbuf |= std::uint64_t{le32(fpos)} << fcount;
        fpos += static_cast<std::size_t>((31 - fcount) >> 3);
        fcount |= 24;
    };
    auto refill_back = [&] {
        require(bpos >= 4 && bpos <= in.size());
        std::uint32_t w = (std::uint32_t{in[bpos - 4]} << 24) |
                          (std::uint32_t{in[bpos - 3]} << 16) | (std::uint32_t{in[bpos - 2]} << 8) |
                          in[bpos - 1];
        bbuf |= std::uint64_t{w} << bcount;
        bpos -= static_cast<std::size_t>((31 - bcount) >> 3);
        bcount |= 24;
    };
    auto step = [&](int k, std::uint64_t& buf, int& count) {
        require(s[k] <= m);
        const Entry& en = table[s[k]];
        require(out < dest.size());
        dest[out++] = en.symbol;
        count -= en.bit_count;
        s[k] = static_cast<std::uint32_t>(buf & en.mask) + en.base;
        buf >>= en.bit_count;
    };
    while (out < stop) {
        bool done = false;
        for (int i = 0; i < 10 && !done; ++i) {
            int k = i % 5;
            if (i < 5) {
                if (k % 2 == 0) refill_forward();
                step(k, fbuf, fcount);
            } else {
                if (k % 2 == 0) refill_back();
                step(k, bbuf, bcount);
            }
            done = out >= stop;
        }
    }
    // After taking back whole unused bytes, both streams must have stopped at the same place,
    // which shows that no byte was skipped or read twice.
    require(fpos - static_cast<std::size_t>(fcount >> 3) ==
            bpos + static_cast<std::size_t>(bcount >> 3));
    require(stop + 5 <= dest.size());
    for (int k = 0; k < 5; ++k) {
        // A final state stands for an output byte, so with tables larger than 256 states it can be
        // out of range.
        require(s[k] < 256);
        dest[stop + k] = static_cast<std::uint8_t>(s[k]);
    }
    return size;
}

}  // namespace quillfen::test_encoder::check

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

#include "internal.hpp"

namespace quillfen::test_encoder::check {

namespace {

constexpr std::array<unsigned, 12> region_start = {0,  0,   2,   6,   14,  30,
                                                   62, 126, 254, 510, 766, 1022};

struct Symbols {
    std::array<std::uint8_t, 1280> by_length{};
    std::array<unsigned, 12> next_slot = region_start;
    void store(unsigned sym, unsigned len) {
        require(next_slot[len] < by_length.size());
        by_length[next_slot[len]++] = static_cast<std::uint8_t>(sym);
    }
};

int unzigzag(std::uint32_t v) {
    return (v & 1) ? -static_cast<int>((v + 1) / 2) : static_cast<int>(v / 2);
}

unsigned lengths_gamma(std::span<const std::uint8_t> in, BitReader& r, Symbols& sy) {
    if (read_bits(r, 1) == 0) {
        hit("huffman.sparse");
        unsigned n = read_bits(r, 8);
        require(n != 0);
        if (n == 1) {
            sy.by_length[0] = static_cast<std::uint8_t>(read_bits(r, 8));
            return 1;
        }
        unsigned k = read_bits(r, 3);
        require(k <= 4);
        for (unsigned i = 0; i < n; ++i) {
            refill(r, in);
            unsigned sym = read_bits(r, 8);
            unsigned len = read_bits(r, static_cast<int>(k)) + 1;
            require(len <= 11);
            sy.store(sym, len);
        }
        return n;
    }
    hit("huffman.runs");
    unsigned f = read_bits(r, 2);
    std::uint32_t t = 0x80000000U >> (20 >> f);
    refill(r, in);
    bool skip = read_bits(r, 1);
    unsigned cur = 0, total = 0;
    int average = 32;
    for (;;) {
        if (!skip) {
            require((r.bits >> 24) != 0);
            int z = std::countl_zero(r.bits);
            std::uint32_t v = read_bits(r, 2 * z + 2);
            cur += v - 1;
            if (cur > 255) break;
        }
        skip = false;
        refill(r, in);
        require((r.bits >> 24) != 0);
        int z = std::countl_zero(r.bits);
        std::uint32_t v = read_bits(r, 2 * z + 2);
        unsigned k = v - 1;
        require(cur + k <= 256);
        refill(r, in);
        total += k;
        for (unsigned i = 0; i < k; ++i) {
            require(r.bits >= t);
            int zz = std::countl_zero(r.bits);
            std::uint32_t x = read_bits(r, zz + static_cast<int>(f) + 1);
            int vv = static_cast<int>(x) + (zz - 1) * (1 << f);
            int len = unzigzag(static_cast<std::uint32_t>(vv)) + (average + 2) / 4;
            require(len >= 1 && len <= 11);
            refill(r, in);
            average = len + (3 * average + 2) / 4;
            sy.store(cur, static_cast<unsigned>(len));
            ++cur;
        }
        if (cur == 256) break;
    }
    require(cur == 256 && total >= 2);
    return total;
}

unsigned lengths_rice(std::span<const std::uint8_t> in, BitReader& r, Symbols& sy) {
    hit("huffman.rice");
    unsigned f = read_bits(r, 2);
    unsigned n = read_bits(r, 8) + 1;
    unsigned e = read_extra_count(r, n);
    BitCursor cur = to_cursor(r);
    std::array<std::uint8_t, 512> values{};
    read_rice_values(cur, in, values.data(), n + e);
    if (f > 0) {
        hit("huffman.rice_low_bits");
        std::size_t bits_needed = cur.bitpos + f * n;
        require(cur.limit >= cur.position && (bits_needed + 7) / 8 < cur.limit - cur.position);
        // Groups of eight values take 8f bits each, starting at the cursor's bit offset.
        for (unsigned g = 0; g * 8 < n; ++g) {
            std::size_t byte = cur.position + g * f;
            require(byte + 4 <= in.size());
            std::uint32_t word = (std::uint32_t{in[byte]} << 24) |
                                 (std::uint32_t{in[byte + 1]} << 16) |
                                 (std::uint32_t{in[byte + 2]} << 8) | in[byte + 3];
            for (unsigned i = 0; i < 8 && g * 8 + i < n; ++i) {
                unsigned at = cur.bitpos + i * f;
                std::uint32_t low = (word << at) >> (32 - f);
                values[g * 8 + i] = static_cast<std::uint8_t>((values[g * 8 + i] << f) | low);
            }
        }
        std::size_t end_bit = cur.bitpos + std::size_t{f} * n;
        cur.position += end_bit / 8;
        cur.bitpos = static_cast<unsigned>(end_bit % 8);
    }
    reset_at(r, in, cur);
    std::vector<unsigned> lengths(n);
    int sum = 30;
    for (unsigned k = 0; k < n; ++k) {
        int d = unzigzag(values[k]);
        int len = ((d + sum / 4 + 1) % 256 + 256) % 256;
        require(len >= 1 && len <= 11);
        lengths[k] = static_cast<unsigned>(len);
        sum += d;
    }
    auto ranges = read_symbol_ranges(in, r, n, e, values.data() + n);
    unsigned k = 0;
    for (const auto& range : ranges)
        for (unsigned s = range.first; s < range.first + range.count; ++s)
            sy.store(s, lengths[k++]);
    return n;
}

struct Table {
    std::array<std::uint8_t, 2048> length;
    std::array<std::uint8_t, 2048> symbol;
};

Table build_table(const Symbols& sy) {
    std::array<std::uint8_t, 2064> len{}, sym{};
    unsigned counter = 0;
    for (unsigned l = 1; l <= 10; ++l) {
        unsigned cnt = sy.next_slot[l] - region_start[l];
        if (!cnt) continue;
        unsigned step = 1U << (11 - l);
        require(counter + cnt * step <= 2048);
        std::fill_n(len.begin() + counter, cnt * step, static_cast<std::uint8_t>(l));
        for (unsigned j = 0; j < cnt; ++j)
            std::fill_n(sym.begin() + counter + j * step, step, sy.by_length[region_start[l] + j]);
        counter += cnt * step;
    }
    unsigned cnt = sy.next_slot[11] - region_start[11];
    if (cnt) {
        require(counter + cnt <= 2064 && cnt <= 258);
        std::fill_n(len.begin() + counter, cnt, 11);
        std::copy_n(sy.by_length.begin() + region_start[11], cnt, sym.begin() + counter);
        counter += cnt;
    }
    require(counter == 2048);
    Table t;
    for (unsigned i = 0; i < 2048; ++i) {
        unsigned r = 0;
        for (unsigned b = 0; b < 11; ++b)
            r |= ((i >> b) & 1) << (10 - b);
        t.length[i] = len[r];
        t.symbol[i] = sym[r];
    }
    return t;
}

struct Streams {
    std::size_t out, out_end;
    std::size_t a, c, b;  // forward, middle, backward positions
    std::size_t split;
    std::uint32_t bits[3] = {0, 0, 0};  // A, B, C
    int count[3] = {0, 0, 0};
};

int floor_div8(int v) {
    return v >= 0 ? v / 8 : -((-v + 7) / 8);
}
int mod8(int v) {
    return ((v % 8) + 8) % 8;
}

void run_decoder(Streams& s, Context& ctx, Kind kind, const Table& t) {
    auto in = ctx.input;
    auto dst = ctx.buffer(kind);
    auto decode = [&](int k) {
        std::uint32_t i = s.bits[k] & 0x7FF;
        int n = t.length[i];
        std::uint8_t sym = t.symbol[i];
        s.bits[k] >>= n;
        s.count[k] -= n;
        return sym;
    };
    auto le32 = [&](std::size_t p) {
        require(p + 4 <= in.size());
        return std::uint32_t{in[p]} | (std::uint32_t{in[p + 1]} << 8) |
               (std::uint32_t{in[p + 2]} << 16) | (std::uint32_t{in[p + 3]} << 24);
    };
    auto be32 = [&](std::size_t p) {
        require(p + 4 <= in.size());
        return (std::uint32_t{in[p]} << 24) | (std::uint32_t{in[p + 1]} << 16) |
               (std::uint32_t{in[p + 2]} << 8) | in[p + 3];
    };
    require(s.a <= s.c);
    if (s.b >= s.c + 4 && s.out_end - s.out >= 6) {
        std::size_t out_limit = s.out_end - 5;
        std::size_t b_limit = s.b - 4;
        while (s.out < out_limit && s.a <= s.c && s.c <= b_limit) {
            hit("huffman.bulk");
            std::uint32_t wa = le32(s.a), wb = be32(b_limit), wc = le32(s.c);
            s.bits[0] |= wa << s.count[0];
            s.a += static_cast<std::size_t>((31 - s.count[0]) / 8);
            s.count[0] |= 24;
            s.bits[1] |= wb << s.count[1];
            b_limit -= static_cast<std::size_t>((31 - s.count[1]) / 8);
            s.count[1] |= 24;
            s.bits[2] |= wc << s.count[2];
            s.c += static_cast<std::size_t>((31 - s.count[2]) / 8);
            s.count[2] |= 24;
            std::uint8_t six[8] = {0};
            six[0] = decode(0);
            six[1] = decode(1);
            six[2] = decode(2);
            six[3] = decode(0);
            six[4] = decode(1);
            six[5] = decode(2);
            require(s.out < dst.size());
            std::memcpy(dst.data() + s.out, six, std::min<std::size_t>(8, dst.size() - s.out));
            s.out += 6;
        }
        s.a -= static_cast<std::size_t>(s.count[0] / 8);
        s.count[0] %= 8;
        s.b = b_limit + 4 + static_cast<std::size_t>(s.count[1] / 8);
        s.count[1] %= 8;
        s.c -= static_cast<std::size_t>(s.count[2] / 8);
        s.count[2] %= 8;
    }
    while (s.out < s.out_end) {
        std::size_t gap = s.c - s.a;
        if (gap >= 2)
            s.bits[0] |= (std::uint32_t{in[s.a]} | (std::uint32_t{in[s.a + 1]} << 8)) << s.count[0];
        else if (gap == 1)
            s.bits[0] |= std::uint32_t{in[s.a]} << s.count[0];
        require(s.out < dst.size());
        dst[s.out++] = decode(0);
        s.a += static_cast<std::size_t>(floor_div8(7 - s.count[0]));
        s.count[0] = mod8(s.count[0]);
        if (s.out < s.out_end) {
            std::size_t between = s.b - s.c;
            if (between >= 2) {
                s.bits[1] |= ((std::uint32_t{in[s.b - 2]} << 8) | in[s.b - 1]) << s.count[1];
                s.bits[2] |= (std::uint32_t{in[s.c]} | (std::uint32_t{in[s.c + 1]} << 8))
                             << s.count[2];
            } else if (between == 1) {
                hit("huffman.one_byte_between");
                s.bits[1] |= std::uint32_t{in[s.c]} << s.count[1];
                s.bits[2] |= std::uint32_t{in[s.c]} << s.count[2];
            }
            require(s.out < dst.size());
            dst[s.out++] = decode(1);
            s.b -= static_cast<std::size_t>(floor_div8(7 - s.count[1]));
            s.count[1] = mod8(s.count[1]);
            if (s.out < s.out_end) {
                require(s.out < dst.size());
                dst[s.out++] = decode(2);
                s.c += static_cast<std::size_t>(floor_div8(7 - s.count[2]));
                s.count[2] = mod8(s.count[2]);
            }
        }
        require(s.a <= s.c && s.c <= s.b);
    }
    require(s.a == s.split && s.c == s.b);
}

}  // namespace

std::size_t read_huffman_array(Context& c, std::size_t start, std::size_t size, Kind kind,
                               std::size_t dst, std::size_t decoded, int type) {
    auto in = c.input;
    std::size_t end = start + size;
    BitReader r = forward_reader(in, start, end);
    Symbols sy;
    unsigned n;
    if (read_bits(r, 1) == 0) {
        n = lengths_gamma(in, r, sy);
    } else {
        require(read_bits(r, 1) == 0);
        n = lengths_rice(in, r, sy);
    }
    std::size_t p = r.position - static_cast<std::size_t>((24 - r.bitpos) / 8);
    // A one-symbol code is refused (the choice left open to decoders).
    require(n >= 2);
    Table t = build_table(sy);
    require(end <= in.size());
    if (type == 1) {
        require(end >= p && end - p >= 3);
        std::size_t split = p + 2 + (in[p] | (std::size_t{in[p + 1]} << 8));
        Streams s{dst, dst + decoded, p + 2, split, end, split};
        run_decoder(s, c, kind, t);
        return size;
    }
    require(end >= p && end - p >= 6);
    std::size_t m = in[p] | (std::size_t{in[p + 1]} << 8) | (std::size_t{in[p + 2]} << 16);
    require(m <= end - (p + 3));
    std::size_t l = in[p + 3] | (std::size_t{in[p + 4]} << 8);
    require(l + 2 <= end - (p + 5));
    std::size_t q = p + 3 + m;
    require(end - q >= 3);
    std::size_t rr = in[q] | (std::size_t{in[q + 1]} << 8);
    require(rr + 2 <= end - (q + 2));
    std::size_t h = (decoded + 1) / 2;
    Streams first{dst, dst + h, p + 5, p + 5 + l, q, p + 5 + l};
    run_decoder(first, c, kind, t);
    Streams second{dst + h, dst + decoded, q + 2, q + 2 + rr, end, q + 2 + rr};
    run_decoder(second, c, kind, t);
    return size;
}

}  // namespace quillfen::test_encoder::check

/*
 * Decodes an LZNA quantum with adaptive models and two coder states that take turns. Coder turns
 * input bytes into symbols and adjusts the model entry behind each one; decode_lzna_quantum uses
 * those symbols to choose between literals, new distances and recent ones. LznaModel outlives a
 * single call, so its probabilities and recent distances carry over from one quantum to the next.
 * Symbols must be read in exactly this order, since every read changes both the states and the
 * model. The final states supply the last 8 output bytes.
 */
#include <algorithm>
#include <array>

#include "internal.hpp"

namespace quillfen::test_encoder::check {

namespace {

using Nibble = std::array<std::uint16_t, 16>;
using Three = std::array<std::uint16_t, 8>;

struct LongLength {
    Nibble first[4], second, third;
};
struct NearDistance {
    Nibble first;
    std::uint16_t second[16];
    std::uint16_t third[2][16];
};
struct FarDistance {
    Nibble first_lo, first_hi;
    std::uint16_t second[31];
    std::uint16_t third[2][31];
};
struct LowBits {
    Nibble d[2];
    std::uint16_t v;
};
struct Literal {
    Nibble upper[16], lower[16], nomatch[16];
};

}  // namespace

// Tables are indexed by the parse state (12 values) and by low bits of the output position, so the
// statistics follow both recent history and alignment.
struct LznaModel {
    std::uint32_t recent[4];
    Literal literal[4];
    std::uint16_t is_literal[12][8];
    Nibble type[12][8];
    std::uint16_t short_length[12][4];
    Three short_length_recent[4][4];
    Three medium_length;
    LongLength long_length_new, long_length_recent;
    NearDistance near_distance[2];
    FarDistance far_distance;
    LowBits low_bits[2];
};

void ModelDeleter::operator()(LznaModel* m) const {
    delete m;
}

// Builds a model in which the symbols of each table are equally likely. Plain new leaves these
// arrays uninitialised, so any field added to the model must be filled here as well.
std::unique_ptr<LznaModel, ModelDeleter> new_lzna_model() {
    std::unique_ptr<LznaModel, ModelDeleter> m(new LznaModel);
    auto nib = [](Nibble& n) {
        // Entries are cumulative starts on a scale of 0x8000: 16 symbols of 0x800 each, or 8 of
        // 0x1000 in the table below.
        for (int i = 0; i < 16; ++i)
            n[i] = static_cast<std::uint16_t>(i * 0x800);
    };
    auto three = [](Three& n) {
        for (int i = 0; i < 8; ++i)
            n[i] = static_cast<std::uint16_t>(i * 0x1000);
    };
    std::fill(std::begin(m->recent), std::end(m->recent), 1U);
    for (auto& l : m->literal)
        for (int i = 0; i < 16; ++i)
            nib(l.upper[i]), nib(l.lower[i]), nib(l.nomatch[i]);
    // This is one half on the 13-bit scale used for these flags; the 0x2000 values below are one
    // half on a 14-bit scale.
    for (auto& row : m->is_literal)
        std::fill(std::begin(row), std::end(row), std::uint16_t{0x1000});
    for (auto& row : m->type)
        for (auto& n : row)
            nib(n);
    for (auto& row : m->short_length)
        std::fill(std::begin(row), std::end(row), std::uint16_t{0x2000});
    for (auto& row : m->short_length_recent)
        for (auto& n : row)
            three(n);
    three(m->medium_length);
    for (auto* l : {&m->long_length_new, &m->long_length_recent}) {
        for (auto& n : l->first)
            nib(n);
        nib(l->second);
        nib(l->third);
    }
    for (auto& nd : m->near_distance) {
        nib(nd.first);
        std::fill(std::begin(nd.second), std::end(nd.second), std::uint16_t{0x2000});
        for (auto& row : nd.third)
            std::fill(std::begin(row), std::end(row), std::uint16_t{0x2000});
    }
    nib(m->far_distance.first_lo);
    nib(m->far_distance.first_hi);
    std::fill(std::begin(m->far_distance.second), std::end(m->far_distance.second),
              std::uint16_t{0x2000});
    for (auto& row : m->far_distance.third)
        std::fill(std::begin(row), std::end(row), std::uint16_t{0x2000});
    for (auto& lb : m->low_bits) {
        nib(lb.d[0]);
        nib(lb.d[1]);
        lb.v = 0x2000;
    }
    return m;
}

void set_lzna_recent(CheckState& state, const std::array<std::uint32_t, 4>& recent) {
    std::copy(recent.begin(), recent.end(), state.lzna->recent);
}

std::array<std::uint32_t, 4> lzna_recent(const CheckState& state) {
    std::array<std::uint32_t, 4> r{};
    std::copy(state.lzna->recent, state.lzna->recent + 4, r.begin());
    return r;
}

namespace {

// Holds two coder states. Symbols are decoded from a, and each renorm swaps the states, so even a
// read of zero bits changes which one is used next.
struct Coder {
    std::span<const std::uint8_t> in;
    std::size_t ip = 0;
    std::uint64_t a = 0, b = 0;

    std::uint8_t byte() {
        require(ip < in.size());
        return in[ip++];
    }
    // The first byte gives the number of further bytes in its high nibble and the state's lowest
    // four bits in its low nibble. Bytes 25 01 02 (hex) give 0x1025.
    std::uint64_t initial() {
        std::uint8_t c = byte();
        unsigned n = c >> 4;
        require(n <= 8);
        std::uint64_t v = 0;
        for (unsigned i = 0; i < n; ++i)
            v = (v << 8) | byte();
        return (v << 4) | (c & 0xF);
    }
    // Refills x with four little-endian bytes once it drops below 2^31, then queues it behind the
    // other state.
    void renorm(std::uint64_t x) {
        if (x < (std::uint64_t{1} << 31)) {
            require(in.size() - ip >= 4);
            std::uint64_t w = in[ip] | (std::uint64_t{in[ip + 1]} << 8) |
                              (std::uint64_t{in[ip + 2]} << 16) | (std::uint64_t{in[ip + 3]} << 24);
            ip += 4;
            x = (x << 32) | w;
        }
        a = b;
        b = x;
    }
    template <std::size_t N>
    unsigned cumulative(std::array<std::uint16_t, N>& c, int top) {
        std::uint32_t v = a & 0x7FFF;
        unsigned j = 0;
        while (j < N && c[j] <= v)
            ++j;
        unsigned s = j - 1;
        std::uint32_t lo = c[s], hi = j == N ? 0x8000U : c[j];
        // The new state must use the range as it was before the loop below adapts it.
        std::uint64_t x = (a >> 15) * (hi - lo) + v - lo;
        for (unsigned i = 0; i < N; ++i) {
            // Starts above v move up and the rest move down, by 1/128 of the gap. In a fresh
            // nibble table v = 0x900 picks symbol 1, and its range grows from 0x800-0x1000 to
            // 0x7F0-0x10DF.
            int target = c[i] > v ? top + 8 * static_cast<int>(i) : 8 * static_cast<int>(i);
            std::int16_t diff = static_cast<std::int16_t>(target - c[i]);
            c[i] = static_cast<std::uint16_t>(c[i] + (diff >> 7));
        }
        renorm(x);
        return s;
    }
    unsigned nibble(Nibble& c) { return cumulative(c, 0x7FD9); }
    unsigned three(Three& c) { return cumulative(c, 0x7FE5); }
    // p is the share of result 0 out of 2^k, and r sets how fast it adapts. With k = 13, r = 5 and
    // p = 0x1000, a 0 raises p to 0x1080 and a 1 lowers it to 0xF80.
    unsigned bit(std::uint16_t& p, unsigned k, unsigned r) {
        std::uint64_t m = (std::uint64_t{1} << k) - 1;
        std::uint64_t x;
        unsigned result;
        if ((a & m) < p) {
            x = p * (a >> k) + (a & m);
            p = static_cast<std::uint16_t>(p + (((1U << k) - p) >> r));
            result = 0;
        } else {
            x = ((1U << k) - p) * (a >> k) + (a & m) - p;
            p = static_cast<std::uint16_t>(p - (p >> r));
            result = 1;
        }
        renorm(x);
        return result;
    }
    std::uint64_t raw(unsigned n) {
        std::uint64_t v = a & ((std::uint64_t{1} << n) - 1);
        renorm(a >> n);
        return v;
    }
};

// Returns 0 to 11 directly. From 12 up, s1 supplies the remainder modulo 4 and extra the number of
// further fours, so the values run on without gaps.
std::uint32_t long_length(Coder& c, LongLength& l, std::size_t pos) {
    std::uint32_t s1 = c.nibble(l.first[pos % 4]);
    if (s1 < 12) return s1;
    std::uint32_t s2 = c.nibble(l.second);
    hit("lzna.long_length_extra");
    if (s2 >= 15) hit("lzna.long_length_third");
    std::uint32_t t = s2 < 15 ? s2 : 15 + c.nibble(l.third);
    std::uint32_t extra = 0;
    if (t == 0) {
        // This yields no bits but still swaps the states, as the other branch does, and so must
        // stay.
        c.raw(0);
    } else {
        std::uint32_t u = t - 1, n = u >> 1;
        std::uint32_t raw = static_cast<std::uint32_t>(c.raw(n));
        // t = 3 covers extra 3-4 and t = 4 covers 5-6. With s1 = 13, t = 3 and raw bit 1, extra is
        // 4 and the result 29.
        extra = ((2 + (u & 1)) << n) - 1 + raw;
    }
    return s1 + 4 * extra;
}

// Turns bucket g into a distance of at least 1. Exactly one of third and third16 may be null,
// because near and far tables differ in width.
std::uint64_t distance_tail(Coder& c, LznaModel& m, std::uint16_t* second,
                            std::uint16_t (*third)[31], std::uint16_t (*third16)[16], unsigned g) {
    std::uint64_t base;
    int set;
    if (g == 0) {
        base = 1;
        set = 1;
    } else {
        unsigned f = c.bit(second[g - 1], 14, 6);
        std::uint64_t v = 2 + f;
        if (g >= 2) v = 2 * v + c.bit(third ? third[f][g - 1] : third16[f][g - 1], 14, 6);
        if (g >= 3) v = (v << (g - 2)) + c.raw(g - 2);
        // v lies between 2^g and 2^(g+1) - 1, and each v covers 32 distances. With g = 2, f = 1
        // and a next bit of 0, v is 6 and base 161; l = 1 and n = 4 then give 170.
        base = (v - 1) * 32 + 1;
        set = 0;
    }
    LowBits& lb = m.low_bits[set];
    unsigned l = c.bit(lb.v, 14, 6);
    unsigned n = c.nibble(lb.d[l]);
    return base + l + 2 * n;
}

}  // namespace

// Decodes from pos to the end of out and returns the number of input bytes used. Earlier output
// must still be in out, since matches reach back into it.
std::size_t decode_lzna_quantum(std::span<const std::uint8_t> in, std::span<std::uint8_t> out,
                                std::size_t pos, LznaModel& m) {
    // States below 7 follow a literal or the quantum start, and 7 to 11 follow a match. A run of
    // literals after state 7 goes through 4 and 1 to 0.
    static constexpr int lit_next[12] = {0, 0, 0, 0, 1, 2, 3, 4, 5, 6, 4, 5};
    std::size_t end = out.size();
    auto& recent = m.recent;
    // Brings the first recent distance below 0xC000 to the front. If there is none, the oldest is
    // dropped and 4 takes the front place.
    if (recent[0] >= 0xC000) {
        hit("lzna.recent_clean_up");
        int k = 1;
        while (k < 4 && recent[k] >= 0xC000)
            ++k;
        if (k < 4) {
            std::rotate(recent, recent + k, recent + k + 1);
        } else {
            std::rotate(recent, recent + 3, recent + 4);
            recent[0] = 4;
        }
    }
    Coder c{in};
    c.a = c.initial();
    c.b = c.initial();
    int state = 5;
    // The very first byte has no earlier byte to predict it, so the tables for a predicted zero
    // are used.
    if (pos == 0) {
        require(end >= 1);
        if (c.raw(1) == 1) {
            hit("lzna.first_byte_zero");
            out[0] = 0;
        } else {
            Literal& lit = m.literal[0];
            unsigned hi = c.nibble(lit.upper[0]);
            unsigned lo = c.nibble(hi == 0 ? lit.lower[0] : lit.nomatch[hi]);
            out[0] = static_cast<std::uint8_t>(16 * hi + lo);
        }
        pos = 1;
    }
    // Keeps end - 8 from wrapping below zero.
    require(end >= 8);
    while (pos < end - 8) {
        std::uint32_t dist = recent[0];
        require(dist <= pos);
        unsigned mb = out[pos - dist];
        if (c.bit(m.is_literal[state][pos % 8], 13, 5) == 0) {
            Literal& lit = m.literal[pos % 4];
            unsigned hi = c.nibble(lit.upper[mb >> 4]);
            // The low nibble is predicted from the match byte only while the high nibble agreed
            // with it; otherwise the decoded high nibble picks the table.
            unsigned lo = c.nibble(hi == (mb >> 4) ? lit.lower[mb & 15] : lit.nomatch[hi]);
            hit(hi == (mb >> 4) ? "lzna.literal_same_high" : "lzna.literal_other_high");
            out[pos++] = static_cast<std::uint8_t>(16 * hi + lo);
            state = lit_next[state];
            continue;
        }
        unsigned t = c.nibble(m.type[state][pos % 8]);
        bool low_state = state < 7;
        std::uint64_t length, distance;
        static const char* const types[] = {
            "lzna.type0",        "lzna.type1",       "lzna.type2",        "lzna.type3",
            "lzna.recent_short", "lzna.recent_long", "lzna.recent_short", "lzna.recent_long",
            "lzna.recent_short", "lzna.recent_long", "lzna.recent_short", "lzna.recent_long",
            "lzna.recent_2",     "lzna.recent_2",    "lzna.recent_2",     "lzna.recent_2"};
        hit(types[t]);
        if (t >= 4)
            hit(t >= 12 ? (t == 15 ? "lzna.recent_index_3" : "lzna.recent_index_low")
                        : ((t - 4) / 2 == 3 ? "lzna.recent_index_3" : "lzna.recent_index_low"));
        // Type 0 is a one-byte match at the front recent distance, so the list stays as it is.
        if (t == 0) {
            out[pos++] = static_cast<std::uint8_t>(mb);
            state = low_state ? 9 : 11;
            continue;
        }
        if (t <= 3) {
            if (t == 1) {
                unsigned s = c.bit(m.short_length[state][pos % 4], 14, 4);
                length = 3 + s;
                // The length bit also selects the distance table, keeping matches of 3 and 4
                // apart.
                NearDistance& nd = m.near_distance[s];
                unsigned g = c.nibble(nd.first);
                distance = distance_tail(c, m, nd.second, nullptr, nd.third, g);
            } else {
                if (t == 2)
                    length = 5 + c.three(m.medium_length);
                else
                    length = 13 + long_length(c, m.long_length_new, pos);
                FarDistance& fd = m.far_distance;
                unsigned g = c.nibble(fd.first_lo);
                if (g == 15) {
                    hit("lzna.far_bucket_high");
                    g = 15 + c.nibble(fd.first_hi);
                }
                distance = distance_tail(c, m, fd.second, fd.third, nullptr, g);
            }
            state = low_state ? 7 : 10;
        } else {
            // Types 12-15 are two-byte matches at recent index t - 12. Types 4-11 pair up by
            // index, even for short and odd for long: t = 9 is index 2 with length 11 or more.
            unsigned r = t >= 12 ? t - 12 : (t - 4) / 2;
            std::rotate(recent, recent + r, recent + r + 1);
            distance = recent[0];
            if (t >= 12)
                length = 2;
            else if (t % 2 == 0)
                length = 3 + c.three(m.short_length_recent[r][pos % 4]);
            else
                length = 11 + long_length(c, m.long_length_recent, pos);
            state = low_state ? 8 : 11;
        }
        require(distance <= pos && length <= end - pos);
        // Copying byte by byte lets a match overlap itself, so distance 1 repeats the previous
        // byte.
        for (std::uint64_t i = 0; i < length; ++i, ++pos)
            out[pos] = out[pos - distance];
        // A new distance pushes out the oldest. Recent ones were already moved to the front before
        // the copy.
        if (t <= 3) {
            std::rotate(recent, recent + 3, recent + 4);
            recent[0] = static_cast<std::uint32_t>(distance);
        }
    }
    // A match that ran into the last 8 bytes fails here, because those bytes come from the low
    // halves of the two states, a first.
    require(pos == end - 8);
    for (int i = 0; i < 4; ++i) {
        out[end - 8 + i] = static_cast<std::uint8_t>(c.a >> (8 * i));
        out[end - 4 + i] = static_cast<std::uint8_t>(c.b >> (8 * i));
    }
    return c.ip;
}

}  // namespace quillfen::test_encoder::check

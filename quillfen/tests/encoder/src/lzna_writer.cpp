/*
 * Encodes one LZNA quantum by turning a greedy parse into a list of probability events and handing
 * that list to a two-state rANS encoder. QuantumCoder replays the tokens in decoding order, and
 * Events records each symbol's interval before adapting the model, so any change in the order of
 * calls changes the later probabilities. The model and its recent distances carry over from
 * quantum to quantum. The work is done on a copy that replaces the caller's model only on success.
 */
#include <quillfen/test_encoder/lzna_writer.hpp>

#include <algorithm>
#include <bit>
#include <limits>

#include "lz_parse.hpp"
#include "rans_writer.hpp"

namespace quillfen::test_encoder {

using detail::LzToken;
using detail::RansEvent;

// Builds the starting state with symbols equally likely: 16 steps of 0x800 or 8 steps of 0x1000
// both span 0x8000.
LznaModel LznaModel::fresh() {
    LznaModel m;
    auto nibble = [](LznaNibbleModel& n) {
        for (int i = 0; i < 16; ++i)
            n.c[i] = static_cast<std::uint16_t>(i * 0x800);
    };
    auto three = [](Lzna3BitModel& n) {
        for (int i = 0; i < 8; ++i)
            n.c[i] = static_cast<std::uint16_t>(i * 0x1000);
    };
    // Distance 1 needs a byte before the current one, which is why the first byte of the output is
    // coded apart from the main loop.
    m.recent = {1, 1, 1, 1};
    for (auto& l : m.literal) {
        for (auto& n : l.upper)
            nibble(n);
        for (auto& n : l.lower)
            nibble(n);
        for (auto& n : l.nomatch)
            nibble(n);
    }
    // Half of 1 << 13, the scale used for these bits in run. The other bit models start at 0x2000,
    // half of 1 << 14.
    for (auto& row : m.is_literal)
        for (auto& b : row)
            b.p = 0x1000;
    for (auto& row : m.type)
        for (auto& n : row)
            nibble(n);
    for (auto& row : m.short_length)
        for (auto& b : row)
            b.p = 0x2000;
    for (auto& row : m.short_length_recent)
        for (auto& n : row)
            three(n);
    three(m.medium_length);
    for (auto* l : {&m.long_length_new, &m.long_length_recent}) {
        for (auto& n : l->first)
            nibble(n);
        nibble(l->second);
        nibble(l->third);
    }
    for (auto& nd : m.near_distance) {
        nibble(nd.first);
        for (auto& b : nd.second)
            b.p = 0x2000;
        for (auto& row : nd.third)
            for (auto& b : row)
                b.p = 0x2000;
    }
    nibble(m.far_distance.first_lo);
    nibble(m.far_distance.first_hi);
    for (auto& b : m.far_distance.second)
        b.p = 0x2000;
    for (auto& row : m.far_distance.third)
        for (auto& b : row)
            b.p = 0x2000;
    for (auto& lb : m.low_bits) {
        nibble(lb.d[0]);
        nibble(lb.d[1]);
        lb.v.p = 0x2000;
    }
    return m;
}

namespace {

// Next state after a literal. States 7 to 11 follow a match, and three literals in a row lead from
// any state back to 0, for example 7, 4, 1, 0.
constexpr int lit_next[12] = {0, 0, 0, 0, 1, 2, 3, 4, 5, 6, 4, 5};

// Records the coded events of a quantum in decoding order while updating the model the way
// the decoder will.
class Events {
  public:
    std::vector<RansEvent> list;

    void nibble(LznaNibbleModel& m, unsigned s) { cumulative(m.c.data(), 16, 0x7FD9, s); }
    void three(Lzna3BitModel& m, unsigned s) { cumulative(m.c.data(), 8, 0x7FE5, s); }
    // p is the share of a 0 bit out of 1 << k. At k 13, rate 5 and p 4096, coding a 0 raises p to
    // 4224 and a 1 lowers it to 3968. The rounded-down steps never bring p to either end, so both
    // values stay codable.
    void bit(LznaBitModel& m, unsigned k, unsigned rate, unsigned b) {
        const std::uint32_t one = 1U << k;
        if (b == 0) {
            list.push_back({0, m.p, static_cast<std::uint8_t>(k)});
            m.p = static_cast<std::uint16_t>(m.p + ((one - m.p) >> rate));
        } else {
            list.push_back({m.p, one - m.p, static_cast<std::uint8_t>(k)});
            m.p = static_cast<std::uint16_t>(m.p - (m.p >> rate));
        }
    }
    // A uniform n-bit value, with one slot out of 1 << n and no model to adapt. With n 0 it
    // carries no information.
    void raw(std::uint32_t value, unsigned n) {
        list.push_back({value, 1, static_cast<std::uint8_t>(n)});
    }

  private:
    // The decoder's update moves every boundary above the symbol towards the top and every
    // other one towards the bottom, by 1/128 of the way.
    void cumulative(std::uint16_t* c, unsigned n, int top, unsigned s) {
        // The interval has to be read before the loop below moves the boundaries, since the
        // decoder looks the symbol up in the old table.
        std::uint32_t lo = c[s];
        std::uint32_t hi = s + 1 < n ? c[s + 1] : 0x8000U;
        list.push_back({lo, hi - lo, 15});
        for (unsigned i = 0; i < n; ++i) {
            int target = i > s ? top + 8 * static_cast<int>(i) : 8 * static_cast<int>(i);
            int ci = c[i];
            // The 8 * i in the targets keeps neighbouring boundaries at least 8 apart, so no
            // symbol loses its interval. Coding symbol 0 in a fresh nibble model moves c[1] from
            // 2048 to 2287. The rounding stops upward moves up to 127 short of the target, which
            // keeps the last boundary below 0x8000.
            c[i] = static_cast<std::uint16_t>(ci + ((target - ci) >> 7));
        }
    }
};

// Mirrors bucket: the near form has a single nibble for the bucket number, so 15 is the highest it
// can hold and 2097120 the farthest distance.
bool near_distance_fits(std::uint32_t d) {
    if (d <= 32) return true;
    std::uint32_t v = ((d - 1) >> 5) + 1;
    return std::bit_width(v) - 1 <= 15;
}

struct LznaPolicy {
    std::size_t min_new = 3, min_recent = 2;
    // Keeps the bucket number at 26 or less, so the second nibble in far_distance is at most 11.
    std::size_t max_distance = std::numeric_limits<std::uint32_t>::max() >> 1;
    std::size_t loop_end = 0;
    std::array<std::uint32_t, 4> recent{};

    std::size_t max_length(std::size_t pos) const { return loop_end - pos; }
    std::size_t length_cap(std::size_t, std::uint32_t) const {
        return std::numeric_limits<std::size_t>::max();
    }
    void recents(std::vector<std::uint32_t>& out) const {
        out.assign(recent.begin(), recent.end());
    }
    bool accept(std::size_t, std::size_t, const LzToken& t, bool) const {
        // Recent matches have codes for every length from 2 up, so distance limits matter only for
        // new ones. min_new keeps those at 3 bytes or more, which the length codes in run rely on.
        bool is_recent = std::find(recent.begin(), recent.end(), t.distance) != recent.end();
        // New 3- and 4-byte matches take a near distance, which reaches about 2^21 back.
        return is_recent || t.length >= 5 || near_distance_fits(t.distance);
    }
    // Must reorder the list exactly as run does later. Otherwise a match accepted here as recent
    // could be coded there as new, where a 2-byte length has no code.
    void emit(const LzToken& t) {
        auto it = std::find(recent.begin(), recent.end(), t.distance);
        if (it != recent.end()) {
            std::rotate(recent.begin(), it, it + 1);
        } else {
            std::rotate(recent.begin(), recent.end() - 1, recent.end());
            recent[0] = t.distance;
        }
    }
};

class QuantumCoder {
  public:
    QuantumCoder(LznaModel& m, std::span<const std::uint8_t> data) : m_(m), data_(data) {}

    Events ev;

    void literal(std::size_t pos, unsigned mb, bool first_byte) {
        auto& lit = m_.literal[first_byte ? 0 : pos % 4];
        unsigned b = data_[pos];
        unsigned hi = b >> 4, lo = b & 15;
        if (first_byte) {
            ev.nibble(lit.upper[0], hi);
            ev.nibble(hi == 0 ? lit.lower[0] : lit.nomatch[hi], lo);
            return;
        }
        // The match byte mb predicts the literal. For byte 0x41 and mb 0x47, upper[4] codes 4 and
        // then lower[7] codes 1. With mb 0x57 the high nibble misses, so upper[5] codes 4 and
        // nomatch[4] codes 1.
        ev.nibble(lit.upper[mb >> 4], hi);
        ev.nibble(hi == (mb >> 4) ? lit.lower[mb & 15] : lit.nomatch[hi], lo);
    }

    void long_length(LznaLongLengthModel& l, std::size_t pos, std::uint32_t v) {
        if (v < 12) {
            ev.nibble(l.first[pos % 4], v);
            return;
        }
        // The low two bits of v - 12 choose one of the symbols 12 to 15, and the rest goes into
        // extra. For v 30 this gives s1 14 and extra 4.
        std::uint32_t s1 = 12 + ((v - 12) & 3);
        std::uint32_t extra = (v - s1) / 4;
        ev.nibble(l.first[pos % 4], s1);
        std::uint32_t t = 0, n = 0, raw = 0;
        if (extra > 0) {
            // Adding 1 makes e1 at least 2, so n cannot go negative. It is split into a size, the
            // bit below its leading one and n raw bits: extra 4 gives e1 5, n 1, t 3 and raw 1.
            // The value t 0 is left to mean no extra.
            std::uint32_t e1 = extra + 1;
            n = static_cast<std::uint32_t>(std::bit_width(e1)) - 2;
            std::uint32_t bit = (e1 >> n) - 2;
            t = 2 * n + bit + 1;
            raw = e1 - ((2 + bit) << n);
        }
        ev.nibble(l.second, std::min<std::uint32_t>(t, 15));
        if (t >= 15) ev.nibble(l.third, t - 15);
        ev.raw(raw, n);
    }

    template <std::size_t N>
    void distance_tail(LznaBitModel (&second)[N], LznaBitModel (&third)[2][N], unsigned g,
                       std::uint32_t v, std::uint32_t d) {
        // The leading one of v is implied by g, so only the bits below it are written: two through
        // models, the rest raw. Distance 1500 gives v 47 and g 5, hence bits 0 and 1, then raw 7
        // in 3 bits.
        if (g >= 1) {
            unsigned b1 = (v >> (g - 1)) & 1;
            ev.bit(second[g - 1], 14, 6, b1);
            if (g >= 2) ev.bit(third[b1][g - 1], 14, 6, (v >> (g - 2)) & 1);
            if (g >= 3) ev.raw(v & ((1U << (g - 2)) - 1), g - 2);
        }
        // The five bits dropped by the shift in bucket. For distance 1500 they are 27, coded as
        // bit 1 and then nibble 13. Distances up to 32 have a low_bits set of their own.
        std::uint32_t low = (d - 1) & 31;
        auto& lb = m_.low_bits[g == 0 ? 1 : 0];
        ev.bit(lb.v, 14, 6, low & 1);
        ev.nibble(lb.d[low & 1], low >> 1);
    }

    static unsigned bucket(std::uint32_t d, std::uint32_t& v) {
        if (d <= 32) {
            v = 0;
            return 0;
        }
        // The added 1 makes v at least 2 for distances above 32, so bucket 0 stays reserved for
        // the near ones: 33 gives v 2 and bucket 1.
        v = ((d - 1) >> 5) + 1;
        return static_cast<unsigned>(std::bit_width(v)) - 1;
    }

    void near_distance(unsigned set, std::uint32_t d) {
        std::uint32_t v;
        unsigned g = bucket(d, v);
        auto& nd = m_.near_distance[set];
        // Needs g of at most 15, which the policy ensures by refusing 3- and 4-byte matches that
        // near_distance_fits rejects.
        ev.nibble(nd.first, g);
        distance_tail(nd.second, nd.third, g, v, d);
    }

    void far_distance(std::uint32_t d) {
        std::uint32_t v;
        unsigned g = bucket(d, v);
        auto& fd = m_.far_distance;
        // Buckets 0 to 14 fit in one nibble. The value 15 announces a second one, so bucket 15 is
        // written as 15 and 0.
        ev.nibble(fd.first_lo, std::min(g, 15U));
        if (g >= 15) ev.nibble(fd.first_hi, g - 15);
        distance_tail(fd.second, fd.third, g, v, d);
    }

    // Codes the ops that rebuild [pos, end) from the parse; false if a match byte would lie
    // before the output start.
    bool run(std::size_t pos, std::size_t loop_end, const detail::LzParse& parse) {
        // Every quantum starts in this state, whatever the last one ended in. The model's
        // probabilities and recent distances do carry over.
        int state = 5;
        auto& recent = m_.recent;
        std::size_t at = pos;
        // A literal equal to the match byte is coded as the one-byte match (type 0).
        auto literal_run = [&](std::size_t n) {
            for (std::size_t i = 0; i < n; ++i, ++at) {
                if (recent[0] > at) return false;
                unsigned mb = data_[at - recent[0]];
                // This choice is forced by the data, so a literal from the parse may be coded as a
                // match. It leaves the recent distances unchanged but moves to a match state.
                if (data_[at] == mb) {
                    ev.bit(m_.is_literal[state][at % 8], 13, 5, 1);
                    ev.nibble(m_.type[state][at % 8], 0);
                    state = state < 7 ? 9 : 11;
                } else {
                    ev.bit(m_.is_literal[state][at % 8], 13, 5, 0);
                    literal(at, mb, false);
                    state = lit_next[state];
                }
            }
            return true;
        };
        for (const LzToken& t : parse.tokens) {
            if (!literal_run(t.literals)) return false;
            if (recent[0] > at) return false;
            // A 1 announces a match and a 0 a literal, despite the model's name.
            ev.bit(m_.is_literal[state][at % 8], 13, 5, 1);
            auto it = std::find(recent.begin(), recent.end(), t.distance);
            bool before7 = state < 7;
            if (it != recent.end()) {
                unsigned r = static_cast<unsigned>(it - recent.begin());
                // Types 4 to 15 combine the recent slot with the length class. In slot 1, length 7
                // gives type 6 followed by the 3-bit value 4, length 2 gives type 13 and length 11
                // gives type 7.
                unsigned type = t.length == 2 ? 12 + r : t.length <= 10 ? 4 + 2 * r : 5 + 2 * r;
                ev.nibble(m_.type[state][at % 8], type);
                std::rotate(recent.begin(), it, it + 1);
                if (t.length >= 3 && t.length <= 10)
                    ev.three(m_.short_length_recent[r][at % 4], t.length - 3);
                else if (t.length >= 11)
                    long_length(m_.long_length_recent, at, t.length - 11);
                state = before7 ? 8 : 11;
            } else {
                if (t.length <= 4) {
                    ev.nibble(m_.type[state][at % 8], 1);
                    // Length 3 gives 0 and length 4 gives 1. The value also selects the
                    // near-distance set, so the length has to be coded first.
                    unsigned s = t.length - 3;
                    ev.bit(m_.short_length[state][at % 4], 14, 4, s);
                    near_distance(s, t.distance);
                } else if (t.length <= 12) {
                    ev.nibble(m_.type[state][at % 8], 2);
                    ev.three(m_.medium_length, t.length - 5);
                    far_distance(t.distance);
                } else {
                    ev.nibble(m_.type[state][at % 8], 3);
                    long_length(m_.long_length_new, at, t.length - 13);
                    far_distance(t.distance);
                }
                // The oldest distance moves to the front and is then overwritten, which drops it
                // from the list.
                std::rotate(recent.begin(), recent.end() - 1, recent.end());
                recent[0] = t.distance;
                state = before7 ? 7 : 10;
            }
            // Advanced only after the match is coded, because the length and type contexts use the
            // position where it starts.
            at += t.length;
        }
        if (!literal_run(parse.trailing)) return false;
        return at == loop_end;
    }

  private:
    LznaModel& m_;
    std::span<const std::uint8_t> data_;
};

// The initial-state form: a byte (n << 4) | (v & 15), then v >> 4 in n bytes, big-endian.
void put_initial_state(std::vector<std::uint8_t>& out, std::uint64_t v) {
    std::uint64_t high = v >> 4;
    // Rounds the bits of v >> 4 up to whole bytes. For v 0x123456789, n is 4 and the bytes are 49
    // 12 34 56 78. A v below 16 takes just one byte.
    unsigned n = (static_cast<unsigned>(std::bit_width(high)) + 7) / 8;
    out.push_back(static_cast<std::uint8_t>((n << 4) | (v & 15)));
    for (unsigned i = n; i-- > 0;)
        out.push_back(static_cast<std::uint8_t>(high >> (8 * i)));
}

}  // namespace

// Returns nullopt for a quantum that is too short, for a distance reaching before the output
// start, or for a result above 0x3FFF bytes. In these cases model and counts keep their values.
std::optional<std::vector<std::uint8_t>> encode_lzna_quantum(LznaModel& model, MatchFinder& mf,
                                                             std::size_t pos, std::size_t length,
                                                             const LzOptions& lz,
                                                             LzCounts* counts) {
    auto data = mf.data();
    const std::size_t end = pos + length;
    // The last 8 bytes are carried by the final states, and the first quantum also needs one byte
    // for its separate first literal.
    if (length < 8 || (pos == 0 && length < 9)) return std::nullopt;
    LznaModel m = model;
    // The decoder's clean-up of far recent distances at the start of every quantum.
    if (m.recent[0] >= 0xC000) {
        auto it =
            std::find_if(m.recent.begin() + 1, m.recent.end(), [](auto d) { return d < 0xC000; });
        if (it != m.recent.end()) {
            std::rotate(m.recent.begin(), it, it + 1);
        } else {
            std::rotate(m.recent.begin(), m.recent.end() - 1, m.recent.end());
            m.recent[0] = 4;
        }
    }
    QuantumCoder coder(m, data);
    std::size_t at = pos;
    if (pos == 0) {
        // One raw bit tells whether the first byte is zero. Only a non-zero byte is followed by a
        // literal, coded without a match byte.
        if (data[0] == 0) {
            coder.ev.raw(1, 1);
        } else {
            coder.ev.raw(0, 1);
            coder.literal(0, 0, true);
        }
        at = 1;
    }
    // The parse and the coder both stop here, so no match runs into the 8 bytes held by the final
    // states.
    const std::size_t loop_end = end - 8;
    LznaPolicy policy;
    policy.loop_end = loop_end;
    policy.recent = m.recent;
    policy.min_new = 3;
    auto parse = detail::greedy_parse(mf, at, loop_end, policy, lz);
    if (!coder.run(at, loop_end, parse)) return std::nullopt;

    auto le32 = [&](std::size_t p) {
        // Each byte is widened to 64 bits before it is shifted, so the sum stays within the low 32
        // bits, below the bit set at 32 in each final state.
        return std::uint64_t{data[p]} | (std::uint64_t{data[p + 1]} << 8) |
               (std::uint64_t{data[p + 2]} << 16) | (std::uint64_t{data[p + 3]} << 24);
    };
    // The last 8 bytes of the quantum are the low halves of the two final states.
    auto rans =
        detail::rans_encode<32>(coder.ev.list, (std::uint64_t{1} << 32) | le32(end - 8),
                                (std::uint64_t{1} << 32) | le32(end - 4), std::uint64_t{1} << 31);
    // The two initial states come first, then the 32-bit words with their low byte first.
    std::vector<std::uint8_t> out;
    put_initial_state(out, rans.initial_a);
    put_initial_state(out, rans.initial_b);
    for (std::uint32_t w : rans.words)
        for (int i = 0; i < 4; ++i)
            out.push_back(static_cast<std::uint8_t>(w >> (8 * i)));
    if (out.size() > 0x3FFF) return std::nullopt;
    model = m;
    parse.count_into(counts);
    return out;
}

}  // namespace quillfen::test_encoder

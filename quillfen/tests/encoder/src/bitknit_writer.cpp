/*
 * Turns one quantum of input into BitKnit bytes. The stretch is first parsed greedily into
 * literals and matches, then replayed in order as a list of rANS events whose probabilities come
 * from adaptive models. The list is coded towards final states that carry the last four bytes, and
 * the two resulting initial states are packed in front of the words. The model carries over from
 * one quantum to the next, so quanta must be encoded in stream order.
 */
#include <quillfen/test_encoder/bitknit_writer.hpp>

#include <algorithm>
#include <bit>
#include <limits>

#include "lz_parse.hpp"
#include "rans_writer.hpp"

namespace quillfen::test_encoder {

using detail::LzToken;
using detail::RansEvent;

// The cdf stays fixed between rebuilds; a rebuild moves it halfway to the counts gathered since
// the last one. Over 1024 updates the counts sum to 32769, for example 300 + 1024 * 31 + 725 for
// literals, so the top entry stays (32768 + 32769) / 2 = 32768. Counts restart at 1, which keeps
// the width of an unseen symbol above zero.
void BitknitFrequencyModel::update(std::size_t symbol) {
    freq[symbol] = static_cast<std::uint16_t>(freq[symbol] + 31);
    if (--counter != 0) return;
    counter = 1024;
    freq[symbol] = static_cast<std::uint16_t>(freq[symbol] + bonus);
    std::uint32_t f = 0;
    for (std::size_t k = 0; k < freq.size(); ++k) {
        f += freq[k];
        cdf[k + 1] = static_cast<std::uint16_t>((cdf[k + 1] + f) / 2);
    }
    std::fill(freq.begin(), freq.end(), std::uint16_t{1});
}

namespace {

// Literal models share 32732 evenly among 264 symbols and give the last 36 a width of 1; the
// others split 32768 evenly. Both end at 32768, the 15-bit total that Events::symbol codes with.
BitknitFrequencyModel make_model(std::size_t n, std::uint16_t bonus, bool literal) {
    BitknitFrequencyModel m;
    m.cdf.resize(n + 1);
    m.freq.assign(n, 1);
    m.bonus = bonus;
    for (std::size_t i = 0; i <= n; ++i) {
        if (literal)
            m.cdf[i] = static_cast<std::uint16_t>(i < 264 ? i * 32732 / 264 : 32468 + i);
        else
            m.cdf[i] = static_cast<std::uint16_t>(i * 32768 / n);
    }
    return m;
}

}  // namespace

// Position k is the 3-bit field at bit 3k. Positions below the chosen one move up by one and those
// above stay: octal 76543210 with position 2 becomes 76543102.
std::uint32_t bitknit_move_to_front(std::uint32_t order, unsigned position) {
    std::uint32_t slot = (order >> (3 * position)) & 7;
    std::uint32_t below = order & ((1U << (3 * position)) - 1);
    std::uint32_t above = order & ~((1U << (3 * (position + 1))) - 1);
    return above | (below << 3) | slot;
}

BitknitModel BitknitModel::fresh() {
    BitknitModel m;
    m.recent.fill(1);
    m.order = 0xFAC688;
    m.last_distance = 1;
    for (auto& l : m.literal)
        l = make_model(300, 725, true);
    for (auto& d : m.distance_lsb)
        d = make_model(40, 985, false);
    m.distance_bits = make_model(21, 1004, false);
    return m;
}

namespace {

unsigned slot_at(std::uint32_t order, unsigned position) {
    return (order >> (3 * position)) & 7;
}

std::uint32_t move_to_front(std::uint32_t order, unsigned position) {
    return bitknit_move_to_front(order, position);
}

struct BitknitPolicy {
    std::size_t min_new = 3, min_recent = 2;
    // The largest distance plus 31 is 2^26 - 1, which shifted right by 5 has 21 bits and so takes
    // symbol 20, the last one in distance_bits.
    std::size_t max_distance = (std::size_t{1} << 26) - 32;
    std::size_t loop_end = 0;
    std::array<std::uint32_t, 8> recent{};
    std::uint32_t order = 0;

    std::size_t max_length(std::size_t pos) const {
        // 8223 - 32 = 8191 has 13 bits, which gives length symbol 287 + 12 = 299, the last one of
        // the literal model.
        return std::min<std::size_t>(loop_end - pos, 8223);
    }
    std::size_t length_cap(std::size_t, std::uint32_t) const {
        return std::numeric_limits<std::size_t>::max();
    }
    void recents(std::vector<std::uint32_t>& out) const {
        out.clear();
        for (unsigned k = 0; k < 8; ++k)
            out.push_back(recent[slot_at(order, k)]);
    }
    bool accept(std::size_t, std::size_t, const LzToken&, bool) const { return true; }
    void emit(const LzToken& t) { apply(recent, order, t.distance); }

    // The model's bookkeeping for a match of distance d; returns the position used (8: new).
    static unsigned apply(std::array<std::uint32_t, 8>& recent, std::uint32_t& order,
                          std::uint32_t d) {
        // A hit only reorders the slots. A new distance leaves order alone: it drops the distance
        // at position 7, moves the one at position 6 there and enters at position 6, not at the
        // front.
        for (unsigned k = 0; k < 8; ++k)
            if (recent[slot_at(order, k)] == d) {
                order = move_to_front(order, k);
                return k;
            }
        recent[slot_at(order, 7)] = recent[slot_at(order, 6)];
        recent[slot_at(order, 6)] = d;
        return 8;
    }
};

class Events {
  public:
    std::vector<RansEvent> list;
    void symbol(BitknitFrequencyModel& m, std::size_t s) {
        // The range is read before the update, since a decoder can adapt only once it knows the
        // symbol.
        list.push_back({m.cdf[s], static_cast<std::uint32_t>(m.cdf[s + 1] - m.cdf[s]), 15});
        m.update(s);
    }
    void raw(std::uint32_t v, unsigned n) { list.push_back({v, 1, static_cast<std::uint8_t>(n)}); }
    void direct(std::uint32_t v) { list.push_back({v, 1, 0, true}); }
};

}  // namespace

std::optional<std::vector<std::uint8_t>> encode_bitknit_quantum(BitknitModel& model,
                                                                MatchFinder& mf, std::size_t pos,
                                                                std::size_t length,
                                                                const LzOptions& lz,
                                                                LzCounts* counts) {
    auto data = mf.data();
    const std::size_t end = pos + length;
    if (length < 4 || (pos == 0 && length < 5)) return std::nullopt;
    // All adaptation happens on this copy, so that an early return leaves the caller's model
    // untouched.
    BitknitModel m = model;
    Events ev;
    std::size_t at = pos;
    // The very first byte has no earlier byte to be a difference from, so it goes out as raw bits.
    if (pos == 0) {
        ev.raw(data[0], 8);
        at = 1;
    }
    const std::size_t loop_end = end - 4;
    BitknitPolicy policy;
    policy.loop_end = loop_end;
    policy.recent = m.recent;
    policy.order = m.order;
    policy.min_new = detail::shortest_new_match(lz.pattern);
    auto parse = detail::greedy_parse(mf, at, loop_end, policy, lz);

    auto literals = [&](std::size_t n) {
        for (std::size_t i = 0; i < n; ++i, ++at) {
            if (m.last_distance > at) return false;
            ev.symbol(m.literal[at % 4],
                      static_cast<std::uint8_t>(data[at] - data[at - m.last_distance]));
        }
        return true;
    };
    for (const LzToken& t : parse.tokens) {
        if (!literals(t.literals)) return std::nullopt;
        std::uint32_t len = t.length;
        if (len <= 33) {
            ev.symbol(m.literal[at % 4], len + 254);
        } else {
            std::uint32_t v = len - 32;
            unsigned n = static_cast<unsigned>(std::bit_width(v)) - 1;
            ev.symbol(m.literal[at % 4], 287 + n);
            ev.raw(v - (1U << n), n);
        }
        std::uint32_t order = m.order;
        unsigned k = BitknitPolicy::apply(m.recent, order, t.distance);
        if (k < 8) {
            ev.symbol(m.distance_lsb[at % 4], k);
        } else {
            // For distance 100, d31 is 131: its low five bits, 3, give symbol 11, and hi is 4, so
            // g is 2 and r is 0.
            std::uint32_t d31 = t.distance + 31;
            std::uint32_t hi = d31 >> 5;
            unsigned g = static_cast<unsigned>(std::bit_width(hi)) - 1;
            std::uint32_t r = hi - (1U << g);
            ev.symbol(m.distance_lsb[at % 4], 8 + (d31 & 31));
            ev.symbol(m.distance_bits, g);
            // From g = 16 on, the low 16 bits of r go out as a direct word and just the g - 16
            // bits above them as raw bits.
            if (g >= 16) {
                ev.raw(r >> 16, g & 15);
                ev.direct(r & 0xFFFF);
            } else {
                ev.raw(r, g);
            }
        }
        m.order = order;
        m.last_distance = t.distance;
        at += t.length;
    }
    if (!literals(parse.trailing)) return std::nullopt;
    if (at != loop_end) return std::nullopt;

    // The last 4 bytes of the quantum are the low halves of the two final states.
    std::uint64_t fa = 0x10000U | data[end - 4] | (std::uint32_t{data[end - 3]} << 8);
    std::uint64_t fb = 0x10000U | data[end - 2] | (std::uint32_t{data[end - 1]} << 8);
    auto rans = detail::rans_encode<16>(ev.list, fa, fb, 0x10000);
    // Initial states: b's top set bit gives n (b in [2^(16+n), 2^(17+n))); its low 16 + n
    // bits come from x and the word w; a is x >> n, extended by a word when below 2^16.
    std::uint32_t a = static_cast<std::uint32_t>(rans.initial_a);
    std::uint32_t b = static_cast<std::uint32_t>(rans.initial_b);
    unsigned n = static_cast<unsigned>(std::bit_width(b)) - 17;
    std::uint32_t x_low = (b >> 16) & ((1U << n) - 1);
    std::uint32_t w = b & 0xFFFF;
    std::vector<std::uint8_t> out;
    auto put16 = [&](std::uint32_t v) {
        out.push_back(static_cast<std::uint8_t>(v));
        out.push_back(static_cast<std::uint8_t>(v >> 8));
    };
    // With a = 0x12345 and b = 0x2ABCD, n is 1, x_low is 0 and x is 0x2468A, so the bytes are A1
    // 68 24 00 and then CD AB for w.
    std::uint64_t x = (std::uint64_t{a} << n) | x_low;
    bool split_a = x >= (std::uint64_t{1} << 32);
    if (split_a) x = (std::uint64_t{a >> 16} << n) | x_low;
    if (x >= (std::uint64_t{1} << 28)) {
        std::uint32_t v = static_cast<std::uint32_t>(((x >> 16) << 4) | n);
        for (int i = 0; i < 4; ++i)
            out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
        put16(static_cast<std::uint32_t>(x & 0xFFFF));
    } else {
        std::uint32_t v = static_cast<std::uint32_t>((x << 4) | n);
        for (int i = 0; i < 4; ++i)
            out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    }
    if (split_a) put16(a & 0xFFFF);
    put16(w);
    for (std::uint32_t word : rans.words)
        put16(word);
    if (out.size() > 0x3FFF) return std::nullopt;
    model = m;
    parse.count_into(counts);
    return out;
}

}  // namespace quillfen::test_encoder

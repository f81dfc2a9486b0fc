/*
 * Builds Huffman-coded payloads: byte counts become code lengths, the lengths are written as a
 * table description, and the data follows as three interleaved bit streams or two sets of three.
 * The description writer returns the order in which it stored the symbols, and the canonical codes
 * must be assigned in that same order or a reader would decode other symbols. Table forms are
 * tried in scratch writers and the shortest is copied to the real one. Requests that a form or
 * size field cannot hold give an empty optional.
 */
#include <quillfen/test_encoder/huffman_writer.hpp>

#include <algorithm>
#include <bit>
#include <limits>
#include <queue>

#include "code_helpers.hpp"

namespace quillfen::test_encoder {

using detail::bit_length;
using detail::put_extra_count;
using detail::put_le;
using detail::put_unary;
using detail::symbol_range_code;
using detail::zigzag;

namespace {

constexpr int table_bits = 11;

// Builds a Huffman tree by merging the two lightest nodes until one is left, then walks it to turn
// leaf depths into code lengths. At least two counts must be nonzero: a lone symbol would be the
// root and get length 0, which means unused. Returns false when a leaf is deeper than max_length,
// in which case the lengths must not be used.
bool tree_lengths(std::span<const std::uint64_t, 256> counts, int max_length, CodeLengths& out) {
    struct Node {
        std::uint64_t weight;
        int left, right;
    };
    std::vector<Node> nodes;
    using Entry = std::pair<std::uint64_t, int>;
    std::priority_queue<Entry, std::vector<Entry>, std::greater<>> queue;
    for (int s = 0; s < 256; ++s) {
        if (counts[s] == 0) continue;
        // A leaf keeps its symbol as a negative left link, -1 - s, so symbol 0 is -1 and cannot be
        // mistaken for node index 0.
        nodes.push_back({counts[s], -1 - s, 0});
        queue.push({counts[s], static_cast<int>(nodes.size()) - 1});
    }
    while (queue.size() > 1) {
        auto [wa, a] = queue.top();
        queue.pop();
        auto [wb, b] = queue.top();
        queue.pop();
        nodes.push_back({wa + wb, a, b});
        queue.push({wa + wb, static_cast<int>(nodes.size()) - 1});
    }
    out.fill(0);
    // The node added last is the root, since each merge appends the parent after its children.
    std::vector<std::pair<int, int>> stack{{static_cast<int>(nodes.size()) - 1, 0}};
    bool fits = true;
    while (!stack.empty()) {
        auto [i, depth] = stack.back();
        stack.pop_back();
        const Node& n = nodes[i];
        if (n.left < 0) {
            out[-1 - n.left] = static_cast<std::uint8_t>(depth);
            if (depth > max_length) fits = false;
            continue;
        }
        stack.push_back({n.left, depth + 1});
        stack.push_back({n.right, depth + 1});
    }
    return fits;
}

// Sparse list: n symbols with (symbol, length - 1) in k bits.
void put_sparse(MsbBitWriter& w, const CodeLengths& lengths, std::vector<std::uint8_t>& order) {
    // Stored in descending symbol order: the format allows any order and the canonical code
    // follows the stored one, so this also checks that a reader keeps the order.
    for (int s = 255; s >= 0; --s)
        if (lengths[s]) order.push_back(static_cast<std::uint8_t>(s));
    int max_len = 0;
    for (auto s : order)
        max_len = std::max<int>(max_len, lengths[s]);
    // Lengths are stored minus one, so the field width k comes from the longest length minus one.
    unsigned k = bit_length(static_cast<unsigned>(max_len - 1));
    w.put_bit(0);  // gamma form
    w.put_bit(0);  // sparse list
    w.put(order.size(), 8);
    w.put(k, 3);
    for (auto s : order) {
        w.put(s, 8);
        w.put(static_cast<unsigned>(lengths[s] - 1), k);
    }
}

// Gamma-style value of the run form: z zeros, then v in z + 2 bits (v at least 2).
void put_run_value(MsbBitWriter& w, std::uint32_t v) {
    // The first set bit of v ends the zeros. For example v = 5 has three bits, so z = 1 and the
    // output is 0 then 101. A v below 2 would make z wrap around.
    unsigned z = bit_length(v) - 2;
    w.put_zeros(z);
    w.put(v, z + 2);
}

struct Run {
    int start, count;
};

// Groups symbols with a nonzero length into maximal runs of neighbours, in ascending order, so two
// runs always have a gap of at least one symbol between them.
std::vector<Run> present_runs(const CodeLengths& lengths) {
    std::vector<Run> runs;
    for (int s = 0; s < 256; ++s) {
        if (!lengths[s]) continue;
        if (!runs.empty() && runs.back().start + runs.back().count == s)
            ++runs.back().count;
        else
            runs.push_back({s, 1});
    }
    return runs;
}

// Run form with `f` extra bits per length; false when a length code would exceed the reader's
// zero limit for that f.
bool put_runs(MsbBitWriter& w, const CodeLengths& lengths, unsigned f,
              std::vector<std::uint8_t>& order) {
    static constexpr unsigned max_zeros[4] = {20, 10, 5, 2};
    auto runs = present_runs(lengths);
    w.put_bit(0);  // gamma form
    w.put_bit(1);  // run form
    w.put(f, 2);
    // A gap of zero has no code, because put_run_value needs at least 2 and a gap is sent plus
    // one. A flag therefore says that the first run starts at symbol 0, and its gap is left out.
    // At least one length must be nonzero, or there is no first run.
    bool skip = runs.front().start == 0;
    w.put_bit(skip ? 1 : 0);
    int current = 0;
    // Holds about four times the recent length, so 32 predicts 8. After a length of 5 it becomes 5
    // + (96 + 2) / 4 = 29, and the next prediction is 31 / 4 = 7. A reader has to repeat the same
    // integer rounding.
    int average = 32;
    for (const Run& run : runs) {
        if (!(skip && run.start == 0))
            put_run_value(w, static_cast<std::uint32_t>(run.start - current + 1));
        put_run_value(w, static_cast<std::uint32_t>(run.count + 1));
        current = run.start;
        for (int i = 0; i < run.count; ++i, ++current) {
            int len = lengths[current];
            int d = len - (average + 2) / 4;
            std::uint32_t v = zigzag(d);
            std::uint32_t z = v >> f;
            // Stops with part of the table already in w, so the caller must pass a scratch writer
            // and drop it on false.
            if (z > max_zeros[f]) return false;
            w.put_zeros(z);
            w.put_bit(1);
            w.put(v & ((1U << f) - 1), f);
            average = len + (3 * average + 2) / 4;
            order.push_back(static_cast<std::uint8_t>(current));
        }
        skip = false;
    }
    // The gap after the last run closes the table. When that run reaches symbol 255 there is
    // nothing left to describe and no gap is written.
    if (current < 256) put_run_value(w, static_cast<std::uint32_t>(256 - current + 1));
    return true;
}

}  // namespace

namespace {

// Rice-form low bits are added to the value array eight values at a time; when the last group
// is partial and symbol-range values follow the lengths, a reader working on whole groups
// would shift those too. Low bits are only used where no such group exists.
bool rice_low_bits_safe(const CodeLengths& lengths) {
    std::vector<std::uint8_t> present;
    for (int s = 0; s < 256; ++s)
        if (lengths[s]) present.push_back(static_cast<std::uint8_t>(s));
    std::vector<unsigned> extras;
    std::vector<std::pair<std::uint32_t, unsigned>> bits;
    symbol_range_code(present, extras, bits);
    return extras.empty() || present.size() % 8 == 0;
}

void put_rice(MsbBitWriter& w, const CodeLengths& lengths, unsigned f,
              std::vector<std::uint8_t>& order) {
    for (int s = 0; s < 256; ++s)
        if (lengths[s]) order.push_back(static_cast<std::uint8_t>(s));
    unsigned n = static_cast<unsigned>(order.size());
    std::vector<unsigned> extras;
    std::vector<std::pair<std::uint32_t, unsigned>> range_bits;
    symbol_range_code(order, extras, range_bits);
    w.put_bit(1);  // not the gamma form
    w.put_bit(0);  // Rice form
    w.put(f, 2);
    // The count is stored minus one so that all 256 symbols fit in 8 bits.
    w.put(n - 1, 8);
    put_extra_count(w, n, static_cast<unsigned>(extras.size()));
    std::vector<std::uint32_t> values;
    // The prediction for length minus one is sum / 4, so 30 predicts 7, a length of 8. A length of
    // 5 gives d = 4 - 7 = -3 and sum = 27, which predicts 6 next. The sum cannot go below zero, as
    // d is never less than -(sum / 4).
    int sum = 30;
    for (auto s : order) {
        int d = lengths[s] - 1 - sum / 4;
        values.push_back(zigzag(d));
        sum += d;
    }
    // The unary parts of all lengths come first, then those of the symbol ranges, then the low
    // bits of the lengths and last the range bits. The fields are grouped by kind, not by symbol.
    for (auto v : values)
        put_unary(w, v >> f);
    for (auto e : extras)
        put_unary(w, e);
    if (f > 0)
        for (auto v : values)
            w.put(v & ((1U << f) - 1), f);
    for (auto [v, count] : range_bits)
        w.put(v, count);
}

}  // namespace

// Turns counts into lengths of at most max_length, always with at least two symbols in use. Empty
// input is treated as one occurrence of symbol 0.
CodeLengths huffman_code_lengths(std::span<const std::uint64_t, 256> counts, int max_length) {
    std::array<std::uint64_t, 256> c{};
    int present = 0;
    for (int s = 0; s < 256; ++s) {
        c[s] = counts[s];
        if (c[s]) ++present;
    }
    if (present == 0) c[0] = 1, present = 1;
    if (present == 1) {
        int s = 0;
        while (!c[s])
            ++s;
        // A lone symbol gets its neighbour as a partner, for example 65 gets 64, so that both
        // receive a one-bit code.
        c[s ^ 1] = 1;
    }
    CodeLengths lengths{};
    // Halving flattens the counts and so makes the tree shallower; the | 1 keeps used symbols from
    // dropping out. In the end all counts are 1 and the depth is at most 8, so the loop ends for
    // any max_length of 8 or more.
    while (!tree_lengths(c, max_length, lengths))
        for (auto& v : c)
            if (v) v = (v >> 1) | 1;
    return lengths;
}

// Writes the table in the requested form and returns the stored symbol order for canonical_codes.
// Nothing reaches w on failure. An extra_bits of 0 to 3 fixes the low-bit width of the run and
// Rice forms, while a negative value tries all four widths.
std::optional<std::vector<std::uint8_t>> put_huffman_description(MsbBitWriter& w,
                                                                 const CodeLengths& lengths,
                                                                 HuffmanTableForm form,
                                                                 int extra_bits) {
    int present = 0;
    for (auto l : lengths)
        if (l) ++present;
    if (form == HuffmanTableForm::Auto) {
        std::optional<std::pair<MsbBitWriter, std::vector<std::uint8_t>>> best;
        for (auto f : {HuffmanTableForm::Sparse, HuffmanTableForm::Runs, HuffmanTableForm::Rice}) {
            MsbBitWriter trial;
            auto order = put_huffman_description(trial, lengths, f, extra_bits);
            // The strict comparison lets the earlier form win a tie, which keeps the output
            // repeatable.
            if (order && (!best || trial.bit_count() < best->first.bit_count()))
                best.emplace(trial, *order);
        }
        if (!best) return std::nullopt;
        detail::append_bits(w, best->first);
        return best->second;
    }
    std::vector<std::uint8_t> order;
    if (form == HuffmanTableForm::Sparse) {
        // The sparse list stores its symbol count in 8 bits, so 256 symbols do not fit.
        if (present > 255) return std::nullopt;
        put_sparse(w, lengths, order);
        return order;
    }
    std::optional<std::pair<MsbBitWriter, std::vector<std::uint8_t>>> best;
    for (unsigned f = 0; f < 4; ++f) {
        if (extra_bits >= 0 && static_cast<unsigned>(extra_bits) != f) continue;
        MsbBitWriter trial;
        std::vector<std::uint8_t> trial_order;
        if (form == HuffmanTableForm::Runs) {
            if (!put_runs(trial, lengths, f, trial_order)) continue;
        } else {
            if (f > 0 && !rice_low_bits_safe(lengths)) continue;
            put_rice(trial, lengths, f, trial_order);
        }
        if (!best || trial.bit_count() < best->first.bit_count()) best.emplace(trial, trial_order);
    }
    if (!best) return std::nullopt;
    detail::append_bits(w, best->first);
    return best->second;
}

namespace {

struct Code {
    std::uint32_t value;
    unsigned length;
};

// Canonical codes: shorter codes take lower values, and within one length the symbols take
// values in stored order.
std::array<Code, 256> canonical_codes(const CodeLengths& lengths,
                                      const std::vector<std::uint8_t>& order) {
    std::array<Code, 256> codes{};
    // Counts in units of the 11-bit table, where a code of length len covers 1 << (11 - len)
    // slots. Lengths 1, 2, 2 start at slots 0, 1024 and 1536, giving codes 0, 10 and 11.
    std::uint32_t slot = 0;
    for (unsigned len = 1; len <= table_bits; ++len)
        for (auto s : order)
            if (lengths[s] == len) {
                codes[s] = {slot >> (table_bits - len), len};
                slot += 1U << (table_bits - len);
            }
    return codes;
}

// Sends the top bit of the code first, although the writer fills bytes from the low bit, so a
// reader can follow the code from its first bit on.
void put_code(LsbBitWriter& w, const Code& c) {
    for (unsigned i = c.length; i-- > 0;)
        w.put_bit((c.value >> i) & 1);
}

// Streams A, B and C of one three-stream run: output byte i goes to stream i mod 3.
struct ThreeStreams {
    std::vector<std::uint8_t> a, b, c;
};

ThreeStreams split_streams(std::span<const std::uint8_t> data, const std::array<Code, 256>& codes) {
    LsbBitWriter w[3];
    for (std::size_t i = 0; i < data.size(); ++i)
        put_code(w[i % 3], codes[data[i]]);
    return {w[0].bytes(), w[1].bytes(), w[2].bytes()};
}

// A's bytes, C's bytes, then B's bytes from the end backwards.
void put_streams(std::vector<std::uint8_t>& out, const ThreeStreams& s) {
    // No size is stored for B or C. A reader finds C right after A and reads B from the far end,
    // so the two run towards each other.
    out.insert(out.end(), s.a.begin(), s.a.end());
    out.insert(out.end(), s.c.begin(), s.c.end());
    out.insert(out.end(), s.b.rbegin(), s.b.rend());
}

}  // namespace

// Encodes data with lengths chosen by the caller. Each byte value in data needs a nonzero length,
// because a symbol without a code adds no bits and would vanish from the output.
std::optional<std::vector<std::uint8_t>> huffman_payload_with_lengths(
    std::span<const std::uint8_t> data, bool split, HuffmanTableForm form,
    const CodeLengths& lengths, int extra_bits) {
    if (data.empty()) return std::nullopt;
    MsbBitWriter w;
    auto order = put_huffman_description(w, lengths, form, extra_bits);
    if (!order) return std::nullopt;
    auto codes = canonical_codes(lengths, *order);
    std::vector<std::uint8_t> out = w.bytes();
    if (!split) {
        auto s = split_streams(data, codes);
        if (s.a.size() > 0xFFFF) return std::nullopt;
        put_le(out, static_cast<std::uint32_t>(s.a.size()), 2);
        put_streams(out, s);
        return out;
    }
    // The first half takes the odd byte: 7 bytes split into 4 and 3.
    std::size_t h = (data.size() + 1) / 2;
    auto first = split_streams(data.first(h), codes);
    auto second = split_streams(data.subspan(h), codes);
    // The reader wants at least two bytes of streams C and B in the second half.
    if (second.b.size() + second.c.size() < 2) return std::nullopt;
    if (first.a.size() > 0xFFFF || second.a.size() > 0xFFFF) return std::nullopt;
    // The skip size counts the two-byte size of A as well as the three streams, so it leads
    // straight to the second half's own size field.
    std::size_t m = 2 + first.a.size() + first.b.size() + first.c.size();
    if (m > 0xFFFFFF) return std::nullopt;
    put_le(out, static_cast<std::uint32_t>(m), 3);
    put_le(out, static_cast<std::uint32_t>(first.a.size()), 2);
    put_streams(out, first);
    put_le(out, static_cast<std::uint32_t>(second.a.size()), 2);
    put_streams(out, second);
    return out;
}

std::optional<std::vector<std::uint8_t>> huffman_payload(std::span<const std::uint8_t> data,
                                                         bool split, HuffmanTableForm form,
                                                         int extra_bits) {
    std::array<std::uint64_t, 256> counts{};
    for (auto b : data)
        ++counts[b];
    return huffman_payload_with_lengths(data, split, form, huffman_code_lengths(counts),
                                        extra_bits);
}

}  // namespace quillfen::test_encoder

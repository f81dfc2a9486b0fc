/*
 * Turns bytes into a tANS payload: a bit-packed weight table, then two bit streams, the second
 * stored with its bytes reversed. Byte counts are scaled to weights that share out 1 << log slots,
 * the weights go out in the allowed form that takes the fewest bits, and the same weights decide
 * which table slots a symbol owns. Encoding walks the data from back to front over five
 * interleaved states, keeps the bits of each step, then writes them front to back. Input that the
 * chosen form or the layout cannot carry gives an empty optional.
 */
#include <quillfen/test_encoder/tans_writer.hpp>

#include <algorithm>
#include <numeric>

#include <quillfen/test_encoder/bit_writer.hpp>

#include "code_helpers.hpp"

namespace quillfen::test_encoder {

using detail::bit_length;

TansWeights tans_weights(std::span<const std::uint64_t, 256> counts, int log) {
    const std::uint32_t total_slots = 1U << log;
    std::array<std::uint64_t, 256> c{};
    std::copy(counts.begin(), counts.end(), c.begin());
    int present = static_cast<int>(std::count_if(c.begin(), c.end(), [](auto v) { return v; }));
    // Both table forms refuse fewer than two symbols, so an empty or one-symbol histogram is
    // padded. At log 8 no counts at all give symbols 0 and 1 a weight of 128 each; a lone 0x41
    // gets 0x40 as its partner.
    if (present == 0) c[0] = 1, present = 1;
    if (present == 1) {
        int s = 0;
        while (!c[s])
            ++s;
        c[s ^ 1] = 1;
    }
    std::uint64_t total = std::accumulate(c.begin(), c.end(), std::uint64_t{0});
    TansWeights w{};
    std::int64_t sum = 0;
    int biggest = 0;
    for (int s = 0; s < 256; ++s) {
        if (!c[s]) continue;
        // Rounding down loses slots while the minimum of 1 adds some, so the sum can miss on
        // either side. At log 8, one count of 1000 and ten of 1 give 253 + 10 = 263, and the last
        // loop takes 7 off the largest, leaving 246.
        w[s] = static_cast<std::uint32_t>(std::max<std::uint64_t>(1, c[s] * total_slots / total));
        sum += w[s];
        if (c[s] > c[biggest]) biggest = s;
    }
    if (sum < total_slots) w[biggest] += static_cast<std::uint32_t>(total_slots - sum);
    while (sum > total_slots) {
        int s = static_cast<int>(std::max_element(w.begin(), w.end()) - w.begin());
        --w[s];
        --sum;
    }
    return w;
}

namespace {

// Form 0: the symbols but the heaviest listed with rising running weights, the heaviest last.
bool put_explicit(MsbBitWriter& w, const TansWeights& weights, int log) {
    std::vector<std::pair<std::uint32_t, int>> by_weight;
    for (int s = 0; s < 256; ++s)
        if (weights[s]) by_weight.push_back({weights[s], s});
    if (by_weight.size() < 2 || by_weight.size() > 9) return false;
    std::sort(by_weight.begin(), by_weight.end());
    // The heaviest symbol goes out without its weight, which is whatever the listed ones leave of
    // the 1 << log slots.
    auto final_symbol = by_weight.back();
    by_weight.pop_back();
    std::uint32_t previous = 0, max_delta = 0;
    for (auto [wt, s] : by_weight) {
        max_delta = std::max(max_delta, wt - previous);
        previous = wt;
    }
    // One width serves all deltas. Weights 64 and 192 list only the 64, so the width is 7 and the
    // form takes 1 + 3 + 4 + 15 + 8 = 31 bits.
    unsigned delta_bits = bit_length(max_delta);
    if (delta_bits < 1 || static_cast<int>(delta_bits) > log) return false;
    if (final_symbol.first < 2 || final_symbol.first < previous) return false;
    w.put_bit(0);
    w.put(by_weight.size() - 1, 3);
    w.put(delta_bits, 4);
    previous = 0;
    for (auto [wt, s] : by_weight) {
        w.put(static_cast<unsigned>(s), 8);
        w.put(wt - previous, delta_bits);
        previous = wt;
    }
    w.put(static_cast<unsigned>(final_symbol.second), 8);
    return true;
}

// Form 1 with Rice parameter q.
bool put_rice_weights(MsbBitWriter& w, const TansWeights& weights, unsigned q) {
    std::vector<std::uint8_t> present;
    for (int s = 0; s < 256; ++s)
        if (weights[s]) present.push_back(static_cast<std::uint8_t>(s));
    if (present.size() < 2) return false;
    std::vector<unsigned> extras;
    std::vector<std::pair<std::uint32_t, unsigned>> range_bits;
    detail::symbol_range_code(present, extras, range_bits);
    std::vector<unsigned> rice;
    std::vector<std::pair<std::uint32_t, unsigned>> weight_bits;
    int average = 6;
    for (auto s : present) {
        int target = static_cast<int>(weights[s]) - 1;
        // Targets near the average get small values: with a4 = 1, targets 0, 1, 2 map to 1, 0, 2,
        // and from 3 up the target stands for itself.
        int a4 = average >> 2;
        int limit = 2 * a4;
        int v;
        if (target > limit)
            v = target;
        else if (target >= a4)
            v = 2 * (target - a4);
        else
            v = 2 * (a4 - target) - 1;
        // The cap at limit keeps one huge weight from dragging the average: from 6, a target of
        // 191 moves it only to 7.
        average += std::min(limit, target) - a4;
        std::uint32_t uv = static_cast<std::uint32_t>(v);
        // Group r holds the values from (2^r - 1) * 2^q on, and the offset inside it takes q + r
        // bits. For q = 1 and uv = 5, r is 1 and the offset is 5 - 2 = 3 in two bits.
        unsigned r = bit_length((uv >> q) + 1) - 1;
        unsigned nextra = q + r;
        if (nextra > 15) return false;
        rice.push_back(r);
        weight_bits.push_back({uv - ((1U << nextra) - (1U << q)), nextra});
    }
    w.put_bit(1);
    w.put(q, 3);
    w.put(present.size() - 1, 8);
    detail::put_extra_count(w, static_cast<unsigned>(present.size()),
                            static_cast<unsigned>(extras.size()));
    for (auto r : rice)
        detail::put_unary(w, r);
    for (auto e : extras)
        detail::put_unary(w, e);
    for (auto [v, n] : range_bits)
        w.put(v, n);
    for (auto [v, n] : weight_bits)
        w.put(v, n);
    return true;
}

bool put_weights(MsbBitWriter& w, const TansWeights& weights, int log, TansTableForm form) {
    // Each candidate gets a writer of its own, so a refused form leaves w untouched. On a tie the
    // earlier one stays: Explicit before Rice, then the smaller q.
    std::optional<MsbBitWriter> best;
    auto consider = [&](const MsbBitWriter& trial) {
        if (!best || trial.bit_count() < best->bit_count()) best = trial;
    };
    if (form == TansTableForm::Auto || form == TansTableForm::Explicit) {
        MsbBitWriter trial;
        if (put_explicit(trial, weights, log)) consider(trial);
    }
    if (form == TansTableForm::Auto || form == TansTableForm::Rice) {
        for (unsigned q = 0; q < 8; ++q) {
            MsbBitWriter trial;
            if (put_rice_weights(trial, weights, q)) consider(trial);
        }
    }
    if (!best) return false;
    detail::append_bits(w, *best);
    return true;
}

// Slot of entry k of every symbol in the decode table, dealt out exactly as the reader builds
// it: weight-1 symbols at the end, the others spread over four groups by phase.
std::vector<std::vector<std::uint32_t>> slot_map(const TansWeights& weights, int log) {
    const std::uint32_t total_slots = 1U << log;
    std::vector<std::vector<std::uint32_t>> slots(256);
    std::uint32_t singles = 0;
    for (int s = 0; s < 256; ++s)
        if (weights[s] == 1) slots[s].push_back(0), ++singles;
    std::uint32_t rest = total_slots - singles;
    std::uint32_t next_single = rest;
    for (int s = 0; s < 256; ++s)
        if (weights[s] == 1) slots[s][0] = next_single++;
    std::uint32_t start[4], fill[4] = {0, 0, 0, 0};
    std::uint32_t at = 0;
    for (std::uint32_t j = 0; j < 4; ++j) {
        start[j] = at;
        at += (rest >> 2) + (j < (rest & 3) ? 1 : 0);
    }
    std::uint32_t weight_sum = 0;
    for (int s = 0; s < 256; ++s) {
        std::uint32_t w = weights[s];
        if (w < 2) continue;
        std::uint32_t phase = weight_sum & 3;
        for (std::uint32_t j = 0; j < 4; ++j) {
            // The group numbered by phase takes the first leftover entry, so groups fill evenly
            // across symbols: w = 5 at phase 0 gives 2, 1, 1, 1, at phase 1 it gives 1, 2, 1, 1.
            // The unsigned wrap is harmless under & 3.
            std::uint32_t y = (w + ((phase - j - 1) & 3)) >> 2;
            for (std::uint32_t i = 0; i < y; ++i)
                slots[s].push_back(start[j] + fill[j]++);
        }
        weight_sum += w;
    }
    return slots;
}

}  // namespace

std::optional<std::vector<std::uint8_t>> tans_payload_with_weights(
    std::span<const std::uint8_t> data, TansTableForm form, int log, const TansWeights& weights) {
    if (data.size() < 5 || log < 8 || log > 11) return std::nullopt;
    const std::uint32_t total_slots = 1U << log;
    MsbBitWriter desc;
    desc.put_bit(0);  // reserved
    desc.put(static_cast<unsigned>(log - 8), 2);
    if (!put_weights(desc, weights, log, form)) return std::nullopt;

    auto slots = slot_map(weights, log);
    const std::size_t steps = data.size() - 5;
    // The last five bytes are not coded as steps: they are the states the reader ends with.
    std::uint32_t state[5];
    for (int k = 0; k < 5; ++k)
        state[k] = data[steps + k];
    // Bits of each step, found from the last step back to the first.
    std::vector<std::pair<std::uint32_t, unsigned>> step_bits(steps);
    for (std::size_t t = steps; t-- > 0;) {
        std::uint8_t sym = data[t];
        std::uint32_t w = weights[sym];
        // A weight of 0 would keep the shift loop below from ever ending.
        if (w == 0) return std::nullopt;
        std::uint32_t x_next = state[t % 5] + total_slots;
        // Drops low bits until x lies in [w, 2w), so x - w is a valid entry number. At log 8 with
        // w = 64 and state 10, 266 becomes 66 after two bits, giving entry 2 and stored bits 2.
        unsigned nb = 0;
        while ((x_next >> nb) >= 2 * w)
            ++nb;
        std::uint32_t x = x_next >> nb;
        step_bits[t] = {x_next & ((1U << nb) - 1), nb};
        state[t % 5] = slots[sym][x - w];
    }
    LsbBitWriter forward, backward;
    forward.put(state[0], log);
    forward.put(state[2], log);
    forward.put(state[4], log);
    backward.put(state[1], log);
    backward.put(state[3], log);
    // Steps alternate between the streams in runs of five, one step per state.
    for (std::size_t t = 0; t < steps; ++t) {
        auto [v, n] = step_bits[t];
        (t % 10 < 5 ? forward : backward).put(v, n);
    }
    if (forward.bytes().size() + backward.bytes().size() < 8) return std::nullopt;
    std::vector<std::uint8_t> out = desc.bytes();
    out.insert(out.end(), forward.bytes().begin(), forward.bytes().end());
    out.insert(out.end(), backward.bytes().rbegin(), backward.bytes().rend());
    return out;
}

std::optional<std::vector<std::uint8_t>> tans_payload(std::span<const std::uint8_t> data,
                                                      TansTableForm form, int log) {
    if (data.size() < 5) return std::nullopt;
    std::array<std::uint64_t, 256> counts{};
    // Leaves out the last five bytes, which need no weight because they travel as states.
    for (std::size_t i = 0; i + 5 < data.size(); ++i)
        ++counts[data[i]];
    return tans_payload_with_weights(data, form, log, tans_weights(counts, log));
}

}  // namespace quillfen::test_encoder

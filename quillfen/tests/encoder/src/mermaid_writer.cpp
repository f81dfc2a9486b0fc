/*
 * Encodes one chunk as Mermaid LZ data, or returns nothing if it does not fit the format or fails
 * to shrink. Each of up to two 64 KiB sub-chunks goes through greedy_parse under MermaidPolicy,
 * and its tokens are split into shared literal, command, length and near-offset streams plus a
 * far-offset list of its own. The recent distance carries over from the first sub-chunk to the
 * second. The streams are then joined in a fixed order, the first 8 input bytes leading when the
 * chunk opens the data.
 */
#include <algorithm>
#include <limits>

#include <quillfen/test_encoder/entropy_array.hpp>
#include <quillfen/test_encoder/kraken_family.hpp>

#include "code_helpers.hpp"
#include "kraken_shared.hpp"
#include "lz_parse.hpp"

namespace quillfen::test_encoder {

using detail::LzToken;

namespace {

constexpr std::size_t sub_chunk = 0x10000;

// Near matches reach 0xFFFF bytes back from the cursor; far matches (8 bytes and longer)
// reach any earlier output but only up to the start of the sub-chunk.
struct MermaidPolicy {
    // A match with a new near distance becomes the command (length << 3) | literals, so length 2
    // would give 16 to 23, which are far-match codes. Reusing the recent distance sets bit 0x80,
    // so 2 bytes are fine there.
    std::size_t min_new = 3, min_recent = 2;
    std::size_t max_distance = std::numeric_limits<std::size_t>::max();
    std::size_t base = 0, end = 0;
    bool short_distances = false;
    std::uint32_t recent = 8;

    std::size_t max_length(std::size_t pos) const { return end - pos; }
    std::size_t length_cap(std::size_t pos, std::uint32_t d) const {
        if (d > 0xFFFF && pos - d > base) return 0;
        if (d >= 8) return std::numeric_limits<std::size_t>::max();
        // With short_distances on, a match at a distance below 8 is at most as long as its
        // distance, so its source does not overlap its output: distance 5 allows 5 bytes.
        return short_distances ? d : 0;
    }
    void recents(std::vector<std::uint32_t>& out) const { out.assign(1, recent); }
    bool accept(std::size_t, std::size_t, const LzToken& t, bool) const {
        return t.distance <= 0xFFFF || t.length >= 8;
    }
    void emit(const LzToken& t) { recent = t.distance; }
};

void put_length_value(std::vector<std::uint8_t>& s, std::size_t v) {
    if (v <= 251) {
        s.push_back(static_cast<std::uint8_t>(v));
        return;
    }
    // Picks the byte from 252 to 255 that leaves a multiple of 4: 257 gives 253 and the word 1,
    // since 253 + 4 * 1 = 257.
    std::size_t b = 252 + ((v - 252) & 3);
    std::size_t w = (v - b) / 4;
    s.push_back(static_cast<std::uint8_t>(b));
    detail::put_le(s, w, 2);
}

void put_far_offsets(std::vector<std::uint8_t>& out, const std::vector<std::uint32_t>& list,
                     std::size_t limit) {
    for (std::uint32_t f : list) {
        // An offset cannot exceed limit, the sub-chunk's base, so a small base rules out a fourth
        // byte.
        if (limit < 0xBFFFFF || f < 0xC00000) {
            detail::put_le(out, f, 3);
            continue;
        }
        // 0x1000000 gives b = 1 and the low part 0xC00000; the low part stays between 0xC00000 and
        // 0xFFFFFF, which marks the extra byte.
        std::uint32_t b = (f - 0xC00000) >> 22;
        detail::put_le(out, f - (b << 22), 3);
        out.push_back(static_cast<std::uint8_t>(b));
    }
}

}  // namespace

std::optional<std::vector<std::uint8_t>> mermaid_lz_chunk(MatchFinder& mf, std::size_t pos,
                                                          std::size_t length,
                                                          const KrakenFamilyOptions& options,
                                                          const LzOptions& lz, LzCounts* counts) {
    auto data = mf.data();
    if (pos == 0 && length < 16) return std::nullopt;
    const bool raw_literals = options.literal_mode == 1;
    std::vector<std::uint8_t> literals, commands, lengths;
    std::vector<std::uint16_t> near;
    std::vector<std::uint32_t> far[2];
    std::size_t first_commands = 0;
    std::uint32_t recent = 8;
    LzCounts parsed;

    for (int k = 0; k < 2; ++k) {
        std::size_t base = pos + k * sub_chunk;
        if (base >= pos + length) break;
        std::size_t end = std::min(pos + length, base + sub_chunk);
        std::size_t at = (k == 0 && pos == 0) ? 8 : base;
        MermaidPolicy policy;
        policy.base = base;
        policy.end = end;
        policy.recent = recent;
        policy.short_distances = lz.short_distances && raw_literals;
        auto parse = detail::greedy_parse(mf, at, end, policy, lz);
        parse.count_into(&parsed);

        // Deltas use the distance in force before the coming match, so literals must be put out
        // before recent changes.
        auto put_literals = [&](std::size_t n) {
            for (std::size_t i = 0; i < n; ++i, ++at)
                literals.push_back(raw_literals
                                       ? data[at]
                                       : static_cast<std::uint8_t>(data[at] - data[at - recent]));
        };
        for (const LzToken& t : parse.tokens) {
            bool is_far = t.distance > 0xFFFF;
            bool long_near = !is_far && t.length >= 91;
            // Near commands hold up to 7 literals in their low bits: 10 literals before a new
            // 5-byte match give 0x83 for three, then 0x2F for seven and the match.
            std::size_t carry = (!is_far && !long_near) ? std::min<std::size_t>(t.literals, 7) : 0;
            std::size_t pre = t.literals - carry;
            if (pre >= 64) {
                commands.push_back(0);
                put_length_value(lengths, pre - 64);
                put_literals(pre);
            } else {
                while (pre > 0) {
                    std::size_t n = std::min<std::size_t>(pre, 7);
                    commands.push_back(static_cast<std::uint8_t>(0x80 | n));
                    put_literals(n);
                    pre -= n;
                }
            }
            if (is_far) {
                // Measured back from the sub-chunk base, not the cursor; at is already past the
                // literals here because carry is 0.
                far[k].push_back(static_cast<std::uint32_t>(base - (at - t.distance)));
                if (t.length <= 28) {
                    // Lengths 8 to 28 take codes 3 to 23, just below the smallest new-distance
                    // near command, 3 << 3 = 24.
                    commands.push_back(static_cast<std::uint8_t>(t.length - 5));
                } else {
                    commands.push_back(2);
                    put_length_value(lengths, t.length - 29);
                }
            } else if (long_near) {
                commands.push_back(1);
                put_length_value(lengths, t.length - 91);
                near.push_back(static_cast<std::uint16_t>(t.distance));
            } else {
                std::size_t first = std::min<std::size_t>(t.length, 15);
                std::uint8_t c = static_cast<std::uint8_t>((first << 3) | carry);
                if (t.distance == recent)
                    c |= 0x80;
                else
                    near.push_back(static_cast<std::uint16_t>(t.distance));
                commands.push_back(c);
                put_literals(carry);
                // A length of 40 goes out as 15, 15 and 10; the follow-ups reuse the distance the
                // first command set.
                for (std::size_t rest = t.length - first; rest > 0;) {
                    std::size_t n = std::min<std::size_t>(rest, 15);
                    commands.push_back(static_cast<std::uint8_t>(0x80 | (n << 3)));
                    rest -= n;
                }
            }
            recent = t.distance;
            at += t.length;
        }
        put_literals(parse.trailing);
        if (k == 0) first_commands = commands.size();
    }
    if (first_commands > 0xFFFF || far[0].size() > 0xFFFF || far[1].size() > 0xFFFF)
        return std::nullopt;
    // 0xFFFF in the count field marks coded offsets, so a plain count must stay below it.
    bool coded_near = options.coded_near_offsets || near.size() >= 0xFFFF;
    if (coded_near && near.size() > length / 2) return std::nullopt;

    for (bool force_long : {false, true}) {
        std::vector<std::uint8_t> out;
        if (pos == 0) out.insert(out.end(), data.begin(), data.begin() + 8);
        auto lit = detail::array_bytes(literals, options.literals, force_long);
        out.insert(out.end(), lit.begin(), lit.end());
        auto cmd = detail::array_bytes(commands, options.commands, force_long);
        out.insert(out.end(), cmd.begin(), cmd.end());
        if (length > sub_chunk) detail::put_le(out, first_commands, 2);
        if (coded_near) {
            detail::put_le(out, 0xFFFF, 2);
            std::vector<std::uint8_t> hi, lo;
            for (auto v : near)
                hi.push_back(static_cast<std::uint8_t>(v >> 8)),
                    lo.push_back(static_cast<std::uint8_t>(v));
            auto h = detail::array_bytes(hi, options.offsets, force_long);
            auto l = detail::array_bytes(lo, options.offsets, force_long);
            out.insert(out.end(), h.begin(), h.end());
            out.insert(out.end(), l.begin(), l.end());
        } else {
            detail::put_le(out, near.size(), 2);
            for (auto v : near)
                detail::put_le(out, v, 2);
        }
        std::size_t n1 = far[0].size(), n2 = far[1].size();
        std::size_t f1 = std::min<std::size_t>(n1, 4095), f2 = std::min<std::size_t>(n2, 4095);
        // Two 12-bit counts share three bytes, and 4095 means a 16-bit count follows: 5000 and 3
        // give 0xFFF003, then 5000.
        detail::put_le(out, (f1 << 12) | f2, 3);
        if (f1 == 4095) detail::put_le(out, n1, 2);
        if (f2 == 4095) detail::put_le(out, n2, 2);
        put_far_offsets(out, far[0], pos);
        put_far_offsets(out, far[1], pos + sub_chunk);
        out.insert(out.end(), lengths.begin(), lengths.end());
        // An output under 10 bytes is built once more with long headers; a second miss ends in
        // nullopt.
        if (out.size() < 10) continue;
        if (out.size() >= length) return std::nullopt;
        if (counts) {
            counts->commands += parsed.commands;
            counts->literals += parsed.literals;
            counts->match_bytes += parsed.match_bytes;
        }
        return out;
    }
    return std::nullopt;
}

}  // namespace quillfen::test_encoder

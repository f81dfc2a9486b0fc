#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include <quillfen/test_encoder/match_finder.hpp>
#include <quillfen/test_encoder/options.hpp>

namespace quillfen::test_encoder::detail {

// One LZ command as the parsers see it: `literals` literal bytes, then a match of `length`
// bytes from `distance` bytes back.
struct LzToken {
    std::uint32_t literals;
    std::uint32_t length;
    std::uint32_t distance;
};

struct LzParse {
    std::vector<LzToken> tokens;
    std::size_t trailing = 0;  // literals after the last match

    void count_into(LzCounts* counts) const {
        if (!counts) return;
        counts->commands += tokens.size();
        counts->literals += trailing;
        for (const auto& t : tokens)
            counts->literals += t.literals, counts->match_bytes += t.length;
    }
};

// The shortest new-distance match worth taking: 3 bytes normally, 2 for the patterns that
// exist to produce the shortest matches (where the codec allows 2-byte new matches).
inline std::size_t shortest_new_match(Pattern p) {
    return p == Pattern::Length2Matches || p == Pattern::SingleLiterals ? 2 : 3;
}

// A codec's rules for the greedy parse. Members:
//   std::size_t min_new, min_recent;           shortest new-distance and recent matches
//   std::size_t max_distance;                  farthest new distance
//   std::size_t max_length(std::size_t pos);   longest match allowed to start at pos
//   std::size_t length_cap(std::size_t pos, std::uint32_t d);  cap for distance d (0: refused)
//   void recents(std::vector<std::uint32_t>&); the codec's recent distances, in its order
//   bool accept(std::size_t lit_start, std::size_t pos, const LzToken&, bool recent);
//   void emit(const LzToken&);
template <class Policy>
LzParse greedy_parse(MatchFinder& mf, std::size_t start, std::size_t end, Policy& policy,
                     const LzOptions& options) {
    LzParse parse;
    std::vector<std::uint32_t> recents;
    std::vector<std::size_t> cands;
    std::size_t pos = start, lit_start = start;
    while (pos < end) {
        mf.insert_until(pos);
        LzToken best{0, 0, 0};
        bool best_recent = false;
        bool try_match = options.pattern != Pattern::AllLiterals &&
                         (options.pattern != Pattern::SingleLiterals || pos > lit_start);
        if (try_match) {
            std::size_t max_len = std::min(policy.max_length(pos), end - pos);
            if (options.pattern == Pattern::Length2Matches)
                max_len = std::min<std::size_t>(max_len, 2);
            policy.recents(recents);
            for (std::uint32_t d : recents) {
                std::size_t cap = std::min(max_len, policy.length_cap(pos, d));
                std::size_t len = mf.match_length(pos, d, cap);
                if (len >= policy.min_recent && len > best.length) {
                    best = {static_cast<std::uint32_t>(pos - lit_start),
                            static_cast<std::uint32_t>(len), d};
                    best_recent = true;
                }
            }
            mf.candidates(pos, options.chain_depth, cands);
            for (std::size_t c : cands) {
                std::size_t d = pos - c;
                if (d > policy.max_distance) break;
                std::size_t cap =
                    std::min(max_len, policy.length_cap(pos, static_cast<std::uint32_t>(d)));
                std::size_t len = mf.match_length(pos, d, cap);
                // A new distance costs more than a recent one: it must be longer to win.
                std::size_t need = best.length + (best_recent ? 2 : 1);
                if (len >= policy.min_new && len >= need) {
                    best = {static_cast<std::uint32_t>(pos - lit_start),
                            static_cast<std::uint32_t>(len), static_cast<std::uint32_t>(d)};
                    best_recent = false;
                }
            }
        }
        if (best.length && policy.accept(lit_start, pos, best, best_recent)) {
            parse.tokens.push_back(best);
            policy.emit(best);
            pos += best.length;
            lit_start = pos;
        } else {
            ++pos;
        }
    }
    parse.trailing = end - lit_start;
    return parse;
}

}  // namespace quillfen::test_encoder::detail

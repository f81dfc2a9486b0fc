/*
 * Encodes one stretch of input as a Leviathan LZ chunk, or returns nullopt when the result would
 * not fit or not shrink it. LeviathanPolicy steers the greedy parse by tracking seven recent
 * distances and two budgets. leviathan_lz_chunk then replays the tokens against its own copy of
 * that list, which starts and changes in the same way, and splits them into literal, command,
 * offset and length arrays. These are coded and appended in a fixed order, with the packed bit
 * stream last.
 */
#include <algorithm>
#include <limits>

#include <quillfen/test_encoder/entropy_array.hpp>
#include <quillfen/test_encoder/kraken_family.hpp>

#include "kraken_shared.hpp"
#include "lz_parse.hpp"

namespace quillfen::test_encoder {

using detail::LzToken;

namespace {

// chunk_end, zone_end, mode and both budgets must be set before the parse: with budgets of 0,
// accept refuses new distances and lengths-list entries.
struct LeviathanPolicy {
    std::size_t min_new = 3, min_recent = 2;
    std::size_t max_distance = std::size_t{1} << 29;
    std::size_t chunk_end = 0, zone_end = 0;
    int mode = 0;
    bool short_distances = false;
    std::uint32_t r[7] = {8, 8, 8, 8, 8, 8, 8};
    std::size_t new_offsets = 0, length_entries = 0;
    std::size_t offset_budget = 0, length_budget = 0;

    // A long match (9 bytes or more) that starts at least 8 bytes before the chunk end must
    // end at least 8 bytes before it.
    std::size_t max_length(std::size_t pos) const {
        // With 20 bytes left the cap is 12, so the match stops 8 bytes before the end. With 16 or
        // fewer left the cap is at most 8, which keeps the match below the long form.
        std::size_t left = chunk_end - pos;
        if (left >= 17) return left - 8;
        return std::min<std::size_t>(left, 8);
    }
    std::size_t length_cap(std::size_t, std::uint32_t d) const {
        // Below 8 a match is refused outright, or held to its own distance so that it does not
        // overlap the bytes it produces.
        if (d >= 8) return std::numeric_limits<std::size_t>::max();
        return short_distances ? d : 0;
    }
    void recents(std::vector<std::uint32_t>& out) const { out.assign(r, r + 7); }
    bool is_recent(std::uint32_t d) const { return std::find(r, r + 7, d) != r + 7; }
    bool accept(std::size_t lit_start, std::size_t pos, const LzToken& t, bool) const {
        std::size_t m = pos - lit_start;
        // Literal runs of the position and after-match modes must stay clear of the last
        // 16 bytes of the chunk.
        if (lit_start <= zone_end) {
            // With 10 bytes between lit_start and zone_end, mode 2 refuses a run of 10 while modes
            // 3 and 5 still take it and refuse 11. The run only grows after a refusal, so the rest
            // of the chunk then becomes trailing literals.
            if (mode == 2 && m >= 1 && m >= zone_end - lit_start) return false;
            if ((mode == 3 || mode == 5) && m >= 3 && m > zone_end - lit_start) return false;
        }
        if (!is_recent(t.distance) && new_offsets + 1 > offset_budget) return false;
        // Counts what the replay will put in the lengths list: 5 literals followed by a 12-byte
        // match cost two entries.
        std::size_t entries = (t.literals >= 3) + (t.length >= 9);
        return length_entries + entries <= length_budget;
    }
    void emit(const LzToken& t) {
        length_entries += (t.literals >= 3) + (t.length >= 9);
        auto it = std::find(r, r + 7, t.distance);
        if (it == r + 7) {
            ++new_offsets;
            // An unknown distance takes over the last slot, so the oldest one drops out when the
            // rotation brings that slot to the front.
            it = r + 6;
        }
        std::rotate(r, it, it + 1);
        r[0] = t.distance;
    }
};

void append(std::vector<std::uint8_t>& out, const std::vector<std::uint8_t>& a) {
    out.insert(out.end(), a.begin(), a.end());
}

// The block's arrays (its sources, or the outputs themselves) are coded with `type`.
std::vector<std::uint8_t> spliced_or_whole(const std::vector<std::vector<std::uint8_t>>& arrays,
                                           const ArrayOptions& options) {
    ArrayOptions block = options;
    block.part_type = options.type;
    // When the arrays cannot be coded with the requested splicing, the same block is coded again
    // with spliced_sources set to 0.
    if (auto b = encode_spliced_block(arrays, block)) return *b;
    ArrayOptions whole = block;
    whole.spliced_sources = 0;
    return *encode_spliced_block(arrays, whole);
}

}  // namespace

std::optional<std::vector<std::uint8_t>> leviathan_lz_chunk(MatchFinder& mf, std::size_t pos,
                                                            std::size_t length,
                                                            const KrakenFamilyOptions& options,
                                                            const LzOptions& lz, LzCounts* counts) {
    auto data = mf.data();
    if (pos == 0 && length < 16) return std::nullopt;
    const int mode = std::clamp(options.literal_mode, 0, 5);
    const unsigned scaling = static_cast<unsigned>(std::clamp(options.offset_scaling, 0, 128));
    const std::size_t end = pos + length;
    // The first 8 bytes of the output are stored raw. This also gives the first delta literal,
    // taken at distance 8, a byte to subtract.
    const std::size_t start = pos == 0 ? 8 : pos;
    const std::size_t zone_end = length >= 16 ? end - 16 : pos;

    LeviathanPolicy policy;
    policy.chunk_end = end;
    policy.zone_end = zone_end;
    policy.mode = mode;
    policy.min_new = detail::shortest_new_match(lz.pattern);
    // Scaling 0 cannot carry distances below 8, so they need scaling 1 or more.
    policy.short_distances = lz.short_distances && scaling >= 1 && mode == 1;
    policy.offset_budget = length / 3;
    policy.length_budget = length / 5;
    auto parse = detail::greedy_parse(mf, start, end, policy, lz);

    static constexpr std::size_t array_count[6] = {1, 1, 2, 4, 16, 16};
    std::vector<std::vector<std::uint8_t>> lits(array_count[mode]);
    std::vector<std::vector<std::uint8_t>> cmds(options.command_arrays == 8 ? 8 : 1);
    std::vector<std::uint32_t> distances, front, back;
    std::uint32_t r[7] = {8, 8, 8, 8, 8, 8, 8};
    // Changes only after a token's literals are written, so these are coded against the distance
    // of the match before them.
    std::uint32_t last = 8;
    std::size_t at = start;
    auto put_literals = [&](std::size_t n) {
        for (std::size_t i = 0; i < n; ++i, ++at) {
            // Wraps modulo 256: 5 minus 250 is stored as 11.
            std::uint8_t delta = static_cast<std::uint8_t>(data[at] - data[at - last]);
            switch (mode) {
                case 0:
                    lits[0].push_back(delta);
                    break;
                case 1:
                    lits[0].push_back(data[at]);
                    break;
                case 2:
                    // The first literal of each run goes to array 1 and the others to array 0.
                    lits[i == 0 ? 1 : 0].push_back(delta);
                    break;
                case 3:
                    lits[(at - pos) & 3].push_back(delta);
                    break;
                case 4:
                    lits[data[at - 1] >> 4].push_back(data[at]);
                    break;
                default:
                    lits[(at - pos) & 15].push_back(delta);
            }
        }
    };
    for (const LzToken& t : parse.tokens) {
        // Taken before the literals advance `at`, because the command array is chosen by where the
        // command starts.
        std::size_t cursor = at;
        unsigned lit_field = t.literals < 3 ? t.literals : 3;
        if (lit_field == 3) front.push_back(t.literals);
        put_literals(t.literals);
        unsigned j = static_cast<unsigned>(std::find(r, r + 7, t.distance) - r);
        if (j == 7) {
            distances.push_back(t.distance);
            std::rotate(r, r + 6, r + 7);
        } else {
            std::rotate(r, r + j, r + j + 1);
        }
        r[0] = t.distance;
        // Lengths 2 to 8 are stored as 0 to 6. The value 7 sends length - 6 to the lengths list,
        // so a 9-byte match gives 3, the smallest value pack_offsets takes.
        unsigned len_field = t.length <= 8 ? t.length - 2 : 7;
        if (len_field == 7) back.push_back(t.length - 6);
        // One literal and a 5-byte match at a new distance give 3 | 1 << 3 | 7 << 5, which is
        // 0xEB.
        std::uint8_t c = static_cast<std::uint8_t>(len_field | (lit_field << 3) | (j << 5));
        cmds[cmds.size() == 8 ? (cursor - pos) & 7 : 0].push_back(c);
        last = t.distance;
        at += t.length;
    }
    put_literals(parse.trailing);
    std::vector<std::uint32_t> length_values = front;
    // Literal counts run forward and match lengths backward: counts 4, 6 and lengths 10, 15 give
    // 4, 6, 9, 4.
    length_values.insert(length_values.end(), back.rbegin(), back.rend());
    auto packed = detail::pack_offsets(distances, length_values, scaling);
    if (!packed) return std::nullopt;

    // The second pass runs only when the first gives fewer than 13 bytes.
    for (bool force_long : {false, true}) {
        std::vector<std::uint8_t> out;
        if (pos == 0) out.insert(out.end(), data.begin(), data.begin() + 8);
        // Scalings 1 to 128 become 128 to 255, so bit 7 is set. Without this byte the codes array
        // is written with force_long.
        if (scaling >= 1) out.push_back(static_cast<std::uint8_t>(127 + scaling));
        append(out,
               detail::array_bytes(packed->codes, options.offsets, force_long || scaling == 0));
        if (scaling >= 2)
            append(out, detail::array_bytes(packed->low, options.offsets, force_long));
        append(out, detail::array_bytes(packed->lengths, options.lengths, force_long));
        if (lits.size() == 1)
            append(out, detail::array_bytes(lits[0], options.literals, force_long));
        else
            append(out, spliced_or_whole(lits, options.literals));
        if (cmds.size() == 1) {
            // A first byte with bit 7 set would be read as the command flag byte.
            append(out, detail::array_bytes(cmds[0], options.commands, true));
        } else {
            out.push_back(0x83);
            append(out, spliced_or_whole(cmds, options.commands));
        }
        append(out, packed->stream);
        if (out.size() < 13) continue;
        if (out.size() >= length) return std::nullopt;
        // Reached only for a chunk that is returned, so failed attempts leave the counts alone.
        parse.count_into(counts);
        return out;
    }
    return std::nullopt;
}

}  // namespace quillfen::test_encoder

/*
 * Encodes quanta for the Kraken family in chunks of up to 128 KiB, and holds the LZ chunk writer
 * for Kraken itself. A greedy parse yields tokens, which are split into literals, command bytes,
 * distances and long lengths; each array is entropy coded and the leftover bits go into one stream
 * filled from both ends. The recent-distance history of the parse policy and that of the command
 * writer must change in step, since a command names a distance by its place in that history. A
 * chunk that does not shrink falls back to another kind where the options allow it.
 */
#include <quillfen/test_encoder/kraken_family.hpp>

#include <algorithm>
#include <bit>
#include <limits>

#include <quillfen/test_encoder/bit_writer.hpp>
#include <quillfen/test_encoder/entropy_array.hpp>
#include <quillfen/test_encoder/framing.hpp>

#include "kraken_shared.hpp"
#include "lz_parse.hpp"

namespace quillfen::test_encoder {

using detail::LzToken;

// Splits a distance into a code byte and extra bits for the unscaled form. The distance must be at
// least 8, so that hi is at least 16 and n - 4 does not go negative. For example 100 gives dd =
// 348, hi = 21 and n = 4: code 0x0C with 5 in four bits.
DistanceCode distance_code(std::uint32_t distance) {
    std::uint64_t d = distance;
    if (d + 248 < (std::uint64_t{1} << 23)) {
        std::uint64_t dd = d + 248;
        std::uint64_t hi = dd >> 4;
        unsigned n = static_cast<unsigned>(std::bit_width(hi)) - 1;
        // In this branch n is at most 18, so the high nibble stops at 0xE and codes from 0xF0 up
        // are left for far distances.
        return {static_cast<std::uint8_t>(((n - 4) << 4) | (dd & 0xF)),
                static_cast<std::uint32_t>(hi - (std::uint64_t{1} << n)), n, false, 0};
    }
    // The first far distance, 0x7FFF08, gives v = 0x10008, hi = 16 and n = 4, so the far codes
    // start exactly at 0xF0.
    std::uint64_t v = d - 0x7EFF00;
    std::uint64_t hi = v >> 12;
    unsigned n = static_cast<unsigned>(std::bit_width(hi)) - 1;
    return {static_cast<std::uint8_t>(0xF0 + n - 4),
            static_cast<std::uint32_t>(hi - (std::uint64_t{1} << n)), n, true,
            static_cast<std::uint32_t>(v & 0xFFF)};
}

namespace detail {

namespace {

// The long-value count: z zeros, then count + 1 in z + 1 bits.
void put_count(MsbBitWriter& w, std::uint32_t count) {
    // Adding one gives a count of zero a set bit to end the zeros: it is written as a single 1.
    std::uint32_t v = count + 1;
    unsigned z = static_cast<unsigned>(std::bit_width(v)) - 1;
    w.put_zeros(z);
    w.put(v, z + 1);
}

// A long value: z zeros, then value + 64 in z + 7 bits.
void put_long(MsbBitWriter& w, std::uint32_t value) {
    std::uint32_t v = value + 64;
    // The added 64 makes v at least 7 bits wide, so z cannot go negative. A value of 100 gives
    // 164, which is one zero and then 8 bits.
    unsigned z = static_cast<unsigned>(std::bit_width(v)) - 7;
    w.put_zeros(z);
    w.put(v, z + 7);
}

}  // namespace

// Packs new distances and long lengths into byte arrays plus one shared bit stream. Length values
// must be at least 3, which kraken_lz_chunk ensures. Gives an empty optional when a value does not
// fit the chosen form.
std::optional<PackedOffsets> pack_offsets(const std::vector<std::uint32_t>& distances,
                                          const std::vector<std::uint32_t>& length_values,
                                          unsigned scaling) {
    PackedOffsets p;
    MsbBitWriter fwd, bwd;
    std::vector<std::uint32_t> longs;
    for (std::uint32_t v : length_values) {
        std::uint32_t b = v - 3;
        // A byte holds values 3 to 257, and 255 is the escape. For example 300 gives b = 297,
        // stored as 255 with a long value of 42.
        if (b < 255) {
            p.lengths.push_back(static_cast<std::uint8_t>(b));
        } else {
            p.lengths.push_back(255);
            longs.push_back(b - 255);
            // With 64 added, the largest allowed value is 2^19 - 1, so a long value has at most 12
            // leading zeros.
            if (b - 255 > 524223) return std::nullopt;
        }
    }
    if (longs.size() > 512) return std::nullopt;
    p.long_values = longs.size();
    // The count has to go in before any distance bits, so that it is the first thing met when
    // reading from the back.
    put_count(bwd, static_cast<std::uint32_t>(longs.size()));
    for (std::size_t i = 0; i < distances.size(); ++i) {
        // Even distances go to the front stream and odd ones to the back, so a reader can work
        // from both ends at once.
        MsbBitWriter& w = i % 2 == 0 ? fwd : bwd;
        std::uint32_t d = distances[i];
        if (scaling == 0) {
            if (d < 8) return std::nullopt;
            DistanceCode c = distance_code(d);
            p.codes.push_back(c.code);
            w.put(c.bits, c.count);
            if (c.far) w.put(c.low12, 12);
        } else {
            // Adding 8 gives v at least four bits, and the code keeps k and the three bits below
            // the top one. With scaling 1, distance 100 gives v = 108 and k = 3: code 29, then 4
            // in three bits. With larger scaling the remainder goes to its own array.
            std::uint64_t v = scaling == 1 ? std::uint64_t{d} + 8 : std::uint64_t{d / scaling} + 8;
            if (scaling >= 2) p.low.push_back(static_cast<std::uint8_t>(d % scaling));
            unsigned k = static_cast<unsigned>(std::bit_width(v)) - 4;
            if (k > 26) return std::nullopt;
            p.codes.push_back(static_cast<std::uint8_t>((k << 3) | ((v >> k) - 8)));
            w.put(v & ((std::uint64_t{1} << k) - 1), k);
        }
    }
    // Long values start again with the front stream, however many distances came before, and
    // follow all distance bits.
    for (std::size_t j = 0; j < longs.size(); ++j)
        put_long(j % 2 == 0 ? fwd : bwd, longs[j]);
    // The back stream is appended reversed, so its first byte ends up last.
    p.stream = fwd.bytes();
    p.stream.insert(p.stream.end(), bwd.bytes().rbegin(), bwd.bytes().rend());
    return p;
}

std::vector<std::uint8_t> array_bytes(const std::vector<std::uint8_t>& data,
                                      const ArrayOptions& options, bool force_long) {
    ArrayOptions o = options;
    if (force_long) o.long_header = true;
    return encode_array(data, o);
}

}  // namespace detail

namespace {

// Rules that the greedy parse follows so that each token can be written as a Kraken command. It
// keeps its own copy of the three recent distances, all starting at 8.
struct KrakenPolicy {
    std::size_t min_new = 3, min_recent = 2;
    std::size_t max_distance = std::size_t{1} << 29;
    std::size_t end = 0;
    bool short_distances = false;
    std::uint32_t r[3] = {8, 8, 8};

    std::size_t max_length(std::size_t pos) const { return end - pos; }
    std::size_t length_cap(std::size_t, std::uint32_t d) const {
        // A distance below 8 is allowed only on request, and then the match may not be longer than
        // the distance, so it never overlaps its own output. A cap of 0 rules the distance out.
        if (d >= 8) return std::numeric_limits<std::size_t>::max();
        return short_distances ? d : 0;
    }
    void recents(std::vector<std::uint32_t>& out) const { out.assign(r, r + 3); }
    bool accept(std::size_t, std::size_t, const LzToken&, bool) const { return true; }
    void emit(const LzToken& t) {
        if (t.distance == r[0]) return;
        if (t.distance == r[1]) {
            std::swap(r[0], r[1]);
            return;
        }
        // Serves both a new distance and the third recent one: in the latter case the old r[2] is
        // overwritten and returns as r[0].
        r[2] = r[1];
        r[1] = r[0];
        r[0] = t.distance;
    }
};

void append(std::vector<std::uint8_t>& out, const std::vector<std::uint8_t>& a) {
    out.insert(out.end(), a.begin(), a.end());
}

}  // namespace

// Writes one chunk body, or gives an empty optional if the chunk cannot be coded or would not
// shrink. At position 0 the first 8 bytes are stored plainly, so the starting distance of 8 has
// data to point at.
std::optional<std::vector<std::uint8_t>> kraken_lz_chunk(MatchFinder& mf, std::size_t pos,
                                                         std::size_t length,
                                                         const KrakenFamilyOptions& options,
                                                         const LzOptions& lz, LzCounts* counts) {
    auto data = mf.data();
    if (pos == 0 && length < 16) return std::nullopt;
    const std::size_t end = pos + length;
    const std::size_t start = pos == 0 ? 8 : pos;
    const unsigned scaling = static_cast<unsigned>(std::clamp(options.offset_scaling, 0, 128));
    const bool raw_literals = options.literal_mode == 1;

    KrakenPolicy policy;
    policy.end = end;
    policy.min_new = detail::shortest_new_match(lz.pattern);
    // The unscaled form cannot code distances below 8, so short ones need a scaling of at least 1.
    policy.short_distances = lz.short_distances && scaling >= 1 && raw_literals;
    auto parse = detail::greedy_parse(mf, start, end, policy, lz);

    std::vector<std::uint8_t> literals, commands;
    std::vector<std::uint32_t> distances, length_values;
    std::uint32_t r[3] = {8, 8, 8};
    // Literals are coded as the difference from the byte at the previous match's distance. It is
    // therefore updated after the token's own literals are written.
    std::uint32_t last = 8;
    std::size_t at = start;
    auto put_literals = [&](std::size_t n) {
        for (std::size_t i = 0; i < n; ++i, ++at)
            literals.push_back(
                raw_literals ? data[at] : static_cast<std::uint8_t>(data[at] - data[at - last]));
    };
    for (const LzToken& t : parse.tokens) {
        unsigned lit_field = t.literals < 3 ? t.literals : 3;
        if (lit_field == 3) length_values.push_back(t.literals);
        put_literals(t.literals);
        unsigned k;
        if (t.distance == r[0]) {
            k = 0;
        } else if (t.distance == r[1]) {
            k = 1;
            std::swap(r[0], r[1]);
        } else if (t.distance == r[2]) {
            k = 2;
            r[2] = r[1];
            r[1] = r[0];
            r[0] = t.distance;
        } else {
            k = 3;
            distances.push_back(t.distance);
            r[2] = r[1];
            r[1] = r[0];
            r[0] = t.distance;
        }
        // Lengths 2 to 16 fit in the field as 0 to 14. From 17 on the field is 15 and length - 14
        // is sent, which is at least 3 as pack_offsets needs.
        unsigned len_field = t.length <= 16 ? t.length - 2 : 15;
        if (len_field == 15) length_values.push_back(t.length - 14);
        // One literal and a match of 5 at the latest distance give 1 | (3 << 2) | 0 = 13. A
        // literal field of 3 means that the real count is in the length values, ahead of this
        // command's match length.
        commands.push_back(static_cast<std::uint8_t>(lit_field | (len_field << 2) | (k << 6)));
        last = t.distance;
        at += t.length;
    }
    put_literals(parse.trailing);
    if (length_values.size() > length / 4) return std::nullopt;
    auto packed = detail::pack_offsets(distances, length_values, scaling);
    if (!packed) return std::nullopt;

    // Long array headers are used throughout on the second pass, to lift a body of fewer than 13
    // bytes to that minimum. If it is still too short, the chunk is given up.
    for (bool force_long : {false, true}) {
        std::vector<std::uint8_t> out;
        if (pos == 0) out.insert(out.end(), data.begin(), data.begin() + 8);
        // The literal array's first byte must have bit 7 clear: always the long header.
        append(out, detail::array_bytes(literals, options.literals, true));
        append(out, detail::array_bytes(commands, options.commands, force_long));
        // The byte runs from 128 to 255, so bit 7 is always set and tells it apart from an offsets
        // array.
        if (scaling >= 1) out.push_back(static_cast<std::uint8_t>(127 + scaling));
        // Without a scaling byte the offsets array's first byte must have bit 7 clear.
        append(out,
               detail::array_bytes(packed->codes, options.offsets, force_long || scaling == 0));
        if (scaling >= 2)
            append(out, detail::array_bytes(packed->low, options.offsets, force_long));
        append(out, detail::array_bytes(packed->lengths, options.lengths, force_long));
        append(out, packed->stream);
        if (out.size() < 13) continue;
        if (out.size() >= length) return std::nullopt;
        parse.count_into(counts);
        return out;
    }
    return std::nullopt;
}

// Codes a quantum chunk by chunk and picks a kind for each. Gives an empty optional when the total
// is above the limit that the quantum header accepts.
std::optional<std::vector<std::uint8_t>> encode_kraken_family_quantum(
    Codec codec, MatchFinder& mf, std::size_t pos, std::size_t length,
    const StreamOptions& options) {
    auto data = mf.data();
    const KrakenFamilyOptions& ko = options.kraken;
    std::vector<std::uint8_t> out;
    LzCounts counts;
    for (std::size_t at = pos; at < pos + length; at += 0x20000) {
        std::size_t len = std::min<std::size_t>(0x20000, pos + length - at);
        auto chunk = data.subspan(at, len);
        // A full chunk of 0x20000 bytes gets the header 82 00 00.
        std::vector<std::uint8_t> stored{static_cast<std::uint8_t>(0x80 | (len >> 16)),
                                         static_cast<std::uint8_t>(len >> 8),
                                         static_cast<std::uint8_t>(len)};
        stored.insert(stored.end(), chunk.begin(), chunk.end());
        std::optional<std::vector<std::uint8_t>> entropy, lzc;
        LzCounts chunk_counts;
        if (ko.chunk == ChunkKind::Auto || ko.chunk == ChunkKind::EntropyOnly) {
            // The first header byte doubles as the chunk header's bit 23, which must be clear.
            ArrayOptions o = ko.chunk_array;
            o.long_header = true;
            entropy = encode_array(chunk, o);
        }
        if (ko.chunk == ChunkKind::Auto || ko.chunk == ChunkKind::Lz) {
            std::optional<std::vector<std::uint8_t>> body;
            unsigned mode = static_cast<unsigned>(ko.literal_mode);
            if (codec == Codec::Kraken)
                body = kraken_lz_chunk(mf, at, len, ko, options.lz, &chunk_counts);
            else if (codec == Codec::Mermaid)
                body = mermaid_lz_chunk(mf, at, len, ko, options.lz, &chunk_counts);
            else
                body = leviathan_lz_chunk(mf, at, len, ko, options.lz, &chunk_counts);
            if (body) {
                std::uint32_t h =
                    0x800000U | (mode << 19) | static_cast<std::uint32_t>(body->size());
                lzc = std::vector<std::uint8_t>{static_cast<std::uint8_t>(h >> 16),
                                                static_cast<std::uint8_t>(h >> 8),
                                                static_cast<std::uint8_t>(h)};
                lzc->insert(lzc->end(), body->begin(), body->end());
            }
        }
        // Stored is the starting choice. It stays when an LZ request gives no body, and in
        // automatic mode it wins ties because the others must be strictly smaller.
        const std::vector<std::uint8_t>* pick = &stored;
        if (ko.chunk == ChunkKind::EntropyOnly) {
            pick = &*entropy;
        } else if (ko.chunk == ChunkKind::Lz) {
            if (lzc) pick = &*lzc;
        } else if (ko.chunk == ChunkKind::Auto) {
            if (entropy && entropy->size() < pick->size()) pick = &*entropy;
            if (lzc && lzc->size() < pick->size()) pick = &*lzc;
        }
        out.insert(out.end(), pick->begin(), pick->end());
        // Totals take in a chunk's numbers only if its LZ form was picked, and they reach the
        // caller's counters only once the whole quantum fits.
        if (lzc && pick == &*lzc) {
            counts.commands += chunk_counts.commands;
            counts.literals += chunk_counts.literals;
            counts.match_bytes += chunk_counts.match_bytes;
        }
    }
    if (out.size() > max_kraken_compressed) return std::nullopt;
    if (options.lz.counts) {
        options.lz.counts->commands += counts.commands;
        options.lz.counts->literals += counts.literals;
        options.lz.counts->match_bytes += counts.match_bytes;
    }
    return out;
}

}  // namespace quillfen::test_encoder

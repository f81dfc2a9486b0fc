#include "quillfen/leviathan.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <vector>

#include "bytes.hpp"
#include "lz_copy.hpp"
#include "offset_scan.hpp"
#include "quillfen/entropy_array.hpp"
#include "quillfen/kraken.hpp"

namespace quillfen {
namespace {

using detail::fail;
using Mode = LeviathanLiteralMode;

inline bool range_fits(std::size_t size, std::size_t index, std::size_t count) {
    return index <= size && count <= size - index;
}

struct LeviathanLzTable {
    bool eight_command_arrays = false;
    std::size_t command_start = 0;  // single command array
    std::size_t command_count = 0;  // its size, or the total of the eight arrays
    std::array<std::size_t, 8> command_arrays{};
    // The offsets, a 0 after them (the candidate once the list is used up), then the lengths.
    std::unique_ptr<std::int32_t[]> lists;
    std::size_t offset_count = 0;
    std::size_t length_count = 0;
    std::int32_t nearest_offset = 0;  // the largest offset, at most -8
    std::array<std::size_t, 16> literal_arrays{};
};

// The recent offsets live in a buffer of this many slots (see leviathan_run_lz). The far loop
// writes one slot per command and needs no test for the buffer's end when a run starts with room
// for all its commands, so the buffer is large enough that a run is seldom cut short by it.
constexpr std::size_t kRecentSlots = 1024;

// Values after the end of the offsets and lengths lists, so that eight offsets from any place
// in the offsets list can be read at once.
constexpr std::size_t kListSpare = 7;

// The state of a Leviathan command loop that the far loop takes over and hands back.
struct LeviathanFarRun {
    const std::uint8_t* cmd;
    std::size_t cursor;
    const std::uint8_t* lit;
    const std::int32_t* offset;  // the next value of the offsets list
    const std::int32_t* back;    // one past the last length not yet taken from the back
    std::size_t top;             // recent offsets
};

// What a command byte means to the far loop (see run_far_leviathan_commands): its literal count,
// its match length less the listed value (the whole length for a match field below 7), a mask that
// lets the listed value through (all ones for a match field of 7, else none), and how many lengths
// it takes from the back of the list. A byte the loop does not take (an index below 7 or a literal
// field of 3) has a length that no chunk holds, so that the room test stops the loop at it.
struct FarCommand {
    std::uint64_t match_base;
    std::uint32_t listed_mask;
    std::uint8_t literals;
    std::uint8_t listed;
};

constexpr std::array<FarCommand, 256> kFarCommands = [] {
    std::array<FarCommand, 256> t{};
    for (unsigned c = 0; c < 256; ++c) {
        const unsigned field = c & 7, literals = (c >> 3) & 3;
        if (c >> 5 != 7 || literals == 3) {
            t[c] = FarCommand{std::uint64_t(1) << 62, 0, 0, 0};
        } else if (field == 7) {
            // 9 plus the listed value less 3.
            t[c] = FarCommand{6, ~std::uint32_t(0), std::uint8_t(literals), 1};
        } else {
            t[c] = FarCommand{field + 2, 0, std::uint8_t(literals), 0};
        }
    }
    return t;
}();

// Up to `count` commands that take a new offset (index 7) with 0 to 2 raw literals, in a chunk of
// one command array whose copies all come from 8 or more bytes back (see leviathan_run), where
// the caller has checked that the temporary buffer holds 8 bytes from each literal position of
// the run and that the recent offsets have `count` free slots from `top` on, 8 at least. A
// command runs here when its literals and match end at `limit` or before it, 32 bytes before the
// chunk end: then the literals are one 8-byte move, the match whole blocks (see
// copy_match_blocks_wide), and a long match is far from the last 8 bytes. Any other command is
// left to the caller, as is a long match whose length the list no longer holds (the lengths from
// `front` on are unused). The chunk has no more index-7 commands than offsets, so each command of
// the run has its offset in the list. Returns false on an error.
//
// The commands and the offsets they take step by one per command, so one index, counting up to 0
// from -count, walks both. The recent offsets are written once the run ends, which leaves g++ a
// register for the limit. A function of its own so that its state stays in registers. Without
// CheckLengths the caller has made sure that the lengths list holds `count` more values, one for
// each command of the run at most, so that the loop need not test whether a long match finds its
// length.
template <bool CheckLengths>
__attribute__((noinline)) bool run_far_leviathan_commands(LeviathanFarRun& st, std::size_t count,
                                                          std::uint8_t* op, std::size_t limit,
                                                          const std::int32_t* front,
                                                          std::int32_t* recent) {
    const std::uint8_t* const cmd_end = st.cmd + count;
    const std::int32_t* const offset_end = st.offset + count;
    std::size_t d = st.cursor;
    const std::uint8_t* lit = st.lit;
    const std::int32_t* back = st.back;
    std::ptrdiff_t i = -std::ptrdiff_t(count);
    bool ok = true;
    for (; i != 0; ++i) {
        // The byte's table entry, which also stops the loop at a command it does not take. A
        // match field of 7 takes its length from the back of the lengths list. The field is 7
        // about as often as not, so the choice is made with a mask, not a branch. The value before
        // the list's first length is the 0 after the offsets, so the load is inside the lists
        // either way.
        const FarCommand& e = kFarCommands[cmd_end[i]];
        const std::size_t m = e.literals;
        const std::int32_t* const rest = back - e.listed;
        if (CheckLengths && rest < front) break;
        const std::size_t match_len = e.match_base + (std::uint32_t(back[-1]) & e.listed_mask);
        if (d + m + match_len > limit) break;
        back = rest;
        detail::copy8(op + d, lit);
        lit += m;
        d += m;
        const std::int32_t chosen = offset_end[i];
        const std::size_t distance = std::size_t(-std::int64_t(chosen));
        // The match must start inside the bytes already written.
        if (__builtin_expect(distance > d, 0)) {
            ok = false;
            ++i;
            break;
        }
        detail::copy_match_blocks_wide(op + d, op + d - distance, match_len, distance);
        d += match_len;
    }
    const std::size_t done = std::size_t(std::ptrdiff_t(count) + i);
    // The run took its offsets in list order, so the recent offsets are the last seven it took;
    // the slots below those are never read again. There are 8 free slots and the lists have 7
    // spare values after their end, so eight values move at once: those past the run land in
    // free slots, which a new offset overwrites before anything reads them.
    const std::size_t first = done >= 8 ? done - 8 : 0;
    std::memcpy(recent + st.top + first, st.offset + first, 8 * sizeof(std::int32_t));
    st = LeviathanFarRun{st.cmd + done, d, lit, st.offset + done, back, st.top + done};
    return ok;
}

// The run loop, one instance per literal mode and command form.
//
// With Far (raw literals, one command array), every copy of the chunk comes from 8 or more
// bytes back (see leviathan_decode_chunk). Then each byte below the cursor is final when it
// is read and no read of the chunk looks at or past the cursor, so where the chunk and the
// temporary buffer leave 16 bytes (32 for matches) to spare, literals and matches move in whole
// blocks from the cursor on: the bytes past the run they write are rewritten by what follows before
// anything reads them.
//
// The chunk fails at its end when the cursor has passed the chunk end, and the cursor only
// grows, so a literal run or match that would pass it fails at once. With that checked per
// command, literal runs and match destinations lie inside the output; match sources are
// checked against the output and literal reads against the temporary buffer where they are
// taken.
template <Mode M, bool Eight, bool Far = false>
tl::expected<void, QuillfenError> leviathan_run_lz(const LeviathanLzTable& t, QuantumContext& ctx,
                                                   std::size_t o, std::size_t len) {
    std::span<std::uint8_t> out = ctx.output;
    std::span<std::uint8_t> temp = ctx.temp;
    const std::size_t out_size = out.size();
    const std::size_t temp_size = temp.size();
    std::uint8_t* const op = out.data();
    const std::uint8_t* const tp = temp.data();

    std::size_t cursor = o == 0 ? o + 8 : o;
    const std::size_t end = o + len;
    if (end > out_size || cursor > end) return fail();
    const std::size_t zone_end = len >= 16 ? end - 16 : o;
    // The seven recent offsets are recent[top - 1] (the newest) down to recent[top - 7]. A new
    // offset goes in front by stepping `top` up, so the common case moves nothing; when the
    // buffer is full the seven are moved back down.
    std::int32_t recent[kRecentSlots];
    std::size_t top = 7;
    for (std::size_t i = 0; i < 7; ++i)
        recent[i] = -8;
    std::int32_t last = -8;
    const std::int32_t* const offsets = t.lists.get();
    const std::size_t offset_count = t.offset_count;
    std::size_t next_offset = 0;
    const std::int32_t* const lengths = t.lists.get() + t.offset_count + 1;
    std::size_t front = 0;
    std::size_t back = t.length_count;
    std::array<std::size_t, 16> lit = t.literal_arrays;
    std::array<std::uint8_t, 16> ahead{};
    if constexpr (M == Mode::ByPreviousNibble) {
        for (std::size_t k = 0; k < 16; ++k) {
            if (lit[k] >= temp_size) return fail();
            ahead[k] = tp[lit[k]++];
        }
    }
    std::array<std::size_t, 8> cmd_pos = t.command_arrays;
    std::size_t cmd_single = t.command_start;
    const std::size_t cmd_single_end = t.command_start + t.command_count;
    if (!Eight && (cmd_single > temp_size || t.command_count > temp_size - cmd_single)) {
        return fail();
    }
    std::size_t commands_left = t.command_count;
    if (M == Mode::Raw && lit[0] > temp_size) return fail();  // arrays lie inside temp

    // One literal at a time with the position-selected arrays or the previous nibble.
    const auto literal_at = [&](std::size_t x) -> bool {
        if constexpr (M == Mode::ByPreviousNibble) {
            if (x == 0 || x >= out_size) return false;  // x - 1 and x inside the output
            const unsigned k = op[x - 1] >> 4;
            op[x] = ahead[k];
            if (lit[k] >= temp_size) return false;
            ahead[k] = tp[lit[k]++];
            return true;
        } else {
            const std::size_t k = M == Mode::DeltaPosition4 ? (x - o) & 3 : (x - o) & 15;
            const std::int64_t src = std::int64_t(x) + last;
            if (lit[k] >= temp_size || src < 0 || std::size_t(src) >= out_size || x >= out_size) {
                return false;
            }
            op[x] = std::uint8_t(tp[lit[k]++] + op[src]);
            return true;
        }
    };
    // The first literal of a run in DeltaAfterMatch comes from array 1.
    const auto first_after_match = [&](std::size_t d) -> bool {
        const std::int64_t src = std::int64_t(d) + last;
        if (lit[1] >= temp_size || src < 0 || std::size_t(src) >= out_size || d >= out_size) {
            return false;
        }
        op[d] = std::uint8_t(tp[lit[1]++] + op[src]);
        return true;
    };
    // Delta literals from array 0 on the last offset.
    const auto delta_literals = [&](std::size_t d, std::size_t m) -> bool {
        if (m == 0) return true;
        const std::int64_t base = std::int64_t(d) + last;
        if (base < 0 || !detail::add_literal_blocks(op, out_size, tp, temp_size, d, lit[0],
                                                    std::size_t(base), m)) {
            return false;
        }
        lit[0] += m;
        return true;
    };

    for (;;) {
        if constexpr (Far) {
            const std::size_t lit_room = temp_size - lit[0];
            const std::size_t n =
                std::min(cmd_single_end - cmd_single, lit_room >= 8 ? (lit_room - 8) / 2 : 0);
            // A command of the far loop needs 34 bytes or more to the chunk end, so with 40 its
            // limit, 32 bytes before the end, lies past the cursor.
            if (n >= 8 && (tp[cmd_single] >> 3) - 0x1Cu < 3 && end - cursor >= 40) {
                if (kRecentSlots - top < std::min<std::size_t>(n, 256)) {
                    // Little room above the recent offsets: move the seven down.
                    for (std::size_t i = 0; i < 7; ++i)
                        recent[i] = recent[top - 7 + i];
                    top = 7;
                }
                LeviathanFarRun st{tp + cmd_single,       cursor,         tp + lit[0],
                                   offsets + next_offset, lengths + back, top};
                const std::size_t count = std::min(n, kRecentSlots - top);
                // A command takes at most one length from the list.
                const bool ok = back - front >= count
                                    ? run_far_leviathan_commands<false>(st, count, op, end - 32,
                                                                        lengths + front, recent)
                                    : run_far_leviathan_commands<true>(st, count, op, end - 32,
                                                                       lengths + front, recent);
                cmd_single = std::size_t(st.cmd - tp);
                cursor = st.cursor;
                lit[0] = std::size_t(st.lit - tp);
                back = std::size_t(st.back - lengths);
                next_offset = std::size_t(st.offset - offsets);
                top = st.top;
                last = recent[top - 1];
                if (!ok) return fail();
            }
        }
        std::uint32_t c;
        if constexpr (Eight) {
            if (commands_left == 0) break;
            --commands_left;
            std::size_t& p = cmd_pos[(cursor - o) & 7];
            if (p >= temp_size) return fail();
            c = tp[p++];
        } else {
            if (cmd_single == cmd_single_end) break;
            c = tp[cmd_single++];
        }
        const unsigned lit_field = (c >> 3) & 3;
        std::size_t m = lit_field;
        if (__builtin_expect(lit_field == 3, 0)) {
            if (front == back) return fail();
            m = std::size_t(std::uint32_t(lengths[front++]));
        }
        const std::size_t d = cursor;
        if (m > end - d) return fail();
        if constexpr (M == Mode::Delta) {
            if (!delta_literals(d, m)) return fail();
        } else if constexpr (M == Mode::Raw) {
            // lit[0] stays inside the temporary buffer (checked at the start and per run).
            if (m > temp_size - lit[0]) return fail();
            if (Far && m + 16 <= end - d && m + 16 <= temp_size - lit[0]) {
                detail::copy_literal_blocks(op + d, tp + lit[0], m);
            } else if (m != 0) {
                if (m < 3) {
                    op[d] = tp[lit[0]];
                    op[d + m - 1] = tp[lit[0] + m - 1];
                } else {
                    detail::copy_disjoint(op + d, tp + lit[0], m);
                }
            }
            lit[0] += m;
        } else if constexpr (M == Mode::DeltaAfterMatch) {
            if (m != 0) {
                if (d <= zone_end && m >= zone_end - d) return fail();
                if (!first_after_match(d)) return fail();
                if (!delta_literals(d + 1, m - 1)) return fail();
            }
        } else if constexpr (M == Mode::DeltaPosition4 || M == Mode::DeltaPosition16) {
            if (lit_field == 3 && d <= zone_end && m > zone_end - d) return fail();
            for (std::size_t x = d; x < d + m; ++x) {
                if (!literal_at(x)) return fail();
            }
        } else {
            for (std::size_t x = d; x < d + m; ++x) {
                if (!literal_at(x)) return fail();
            }
        }
        cursor = d + m;

        // The chosen offset moves to the front and the ones before it move back; index 7 takes
        // the candidate (the next value of the offsets list, 0 once it is used up), drops the
        // oldest and moves on in the list.
        const unsigned j = c >> 5;
        std::int32_t chosen;
        if (j == 7) {
            chosen = offsets[next_offset];
            next_offset += next_offset < offset_count ? 1 : 0;
            if (top == kRecentSlots) {
                for (std::size_t i = 0; i < 7; ++i)
                    recent[i] = recent[kRecentSlots - 7 + i];
                top = 7;
            }
            recent[top++] = chosen;
        } else {
            chosen = recent[top - 1 - j];
            for (unsigned i = j; i > 0; --i)
                recent[top - 1 - i] = recent[top - i];
            recent[top - 1] = chosen;
        }
        last = chosen;

        std::size_t match_len;
        if constexpr (Far) {
            // A match field of 7 (about as often as not) takes the length from the back of the
            // lengths list: chosen by a select, not a branch. The value before the list's first
            // length is the 0 after the offsets, so the load is inside the lists either way.
            const std::size_t listed = (c & 7) == 7 ? 1 : 0;
            if (front + listed > back) return fail();
            const std::size_t from_list =
                std::size_t(std::uint32_t(lengths[std::ptrdiff_t(back) - 1])) + 6;
            match_len = QUILLFEN_UNPREDICTABLE(listed != 0) ? from_list : (c & 7) + 2;
            back -= listed;
            const std::size_t room = end - cursor;
            if (match_len > room) return fail();
            // A long match that starts at least 8 bytes before the chunk end stays 8 bytes clear
            // (a clearance of 0 for the others, so the test needs no branch on the field).
            if (room >= 8 && room - match_len < listed * 8) return fail();
        } else if (__builtin_expect((c & 7) < 7, 1)) {
            match_len = (c & 7) + 2;
            if (match_len > end - cursor) return fail();
        } else {
            if (front == back) return fail();
            match_len = std::size_t(std::uint32_t(lengths[--back])) + 6;
            // A long match that starts at least 8 bytes before the chunk end stays 8 bytes clear.
            if (match_len > end - cursor) return fail();
            if (end - cursor >= 8 && end - cursor - match_len < 8) return fail();
        }
        const std::int64_t src = std::int64_t(cursor) + chosen;
        if (std::uint64_t(src) > out_size - match_len) return fail();
        if (Far && match_len + 32 <= end - cursor) {
            // chosen is -8 or less here.
            detail::copy_match_blocks_wide(op + cursor, op + src, match_len, std::size_t(-chosen));
        } else if (__builtin_expect(chosen <= -16 && match_len <= 16, 1)) {
            detail::copy_disjoint_short(op + cursor, op + src, match_len);
        } else {
            detail::lz_copy(op, cursor, std::size_t(src), match_len);
        }
        cursor += match_len;
    }

    // A candidate fetched but never chosen counts as left over, so the list is used up only
    // when every value of it was chosen.
    if (next_offset != offset_count) return fail();
    if (front != back) return fail();
    if (cursor == end) return {};
    const std::size_t rest = end - cursor;
    if constexpr (M == Mode::Delta) {
        if (!delta_literals(cursor, rest)) return fail();
        return {};
    } else if constexpr (M == Mode::Raw) {
        if (!range_fits(temp_size, lit[0], rest)) return fail();
        detail::copy_disjoint(op + cursor, tp + lit[0], rest);
        return {};
    } else if constexpr (M == Mode::DeltaAfterMatch) {
        if (!first_after_match(cursor)) return fail();
        if (!delta_literals(cursor + 1, rest - 1)) return fail();
        return {};
    } else {
        for (std::size_t x = cursor; x < end; ++x) {
            if (!literal_at(x)) return fail();
        }
        return {};
    }
}

template <Mode M>
tl::expected<void, QuillfenError> leviathan_run(const LeviathanLzTable& t, QuantumContext& ctx,
                                                std::size_t o, std::size_t len) {
    if (t.eight_command_arrays) return leviathan_run_lz<M, true>(t, ctx, o, len);
    if constexpr (M == Mode::Raw) {
        // The recent offsets start at -8, so when every listed offset lies 8 or more back and
        // no command takes the 0 past the list's end, every copy comes from 8 or more back.
        if (t.command_start <= ctx.temp.size() &&
            t.command_count <= ctx.temp.size() - t.command_start && t.nearest_offset <= -8 &&
            detail::count_candidate_takes(ctx.temp.data() + t.command_start, t.command_count, 3) <=
                t.offset_count) {
            return leviathan_run_lz<M, false, true>(t, ctx, o, len);
        }
    }
    return leviathan_run_lz<M, false>(t, ctx, o, len);
}

}  // namespace

tl::expected<void, QuillfenError> leviathan_decode_chunk(QuantumContext& ctx, unsigned mode,
                                                         std::size_t s, std::size_t n,
                                                         std::size_t output_start, std::size_t o,
                                                         std::size_t len) {
    std::span<const std::uint8_t> in = ctx.input;
    std::span<std::uint8_t> out = ctx.output;
    if (mode > 5 || n < 13 || !range_fits(in.size(), s, n)) return fail();
    const std::size_t e = s + n;
    if (o == output_start) {
        if (!range_fits(in.size(), s, 8) || !range_fits(out.size(), o, 8)) return fail();
        std::memcpy(out.data() + o, in.data() + s, 8);
        s += 8;
    }
    if (s >= in.size()) return fail();
    PackedOffsetsAndLengths packed;
    packed.packed = ctx.temp;
    if (in[s] & 0x80) {
        packed.scaling = in[s] - 127u;
        s += 1;
    }
    // Arrays lie in temp from index 0 without gaps; nested work uses scratch from 0.
    auto offs = read_entropy_array(ctx, {BufferKind::Temp, 0}, s, e, len / 3, 0);
    if (!offs) return tl::unexpected(offs.error());
    s += offs->consumed;
    packed.offsets_index = 0;
    packed.offset_count = offs->decoded;
    std::size_t next = packed.offset_count;
    if (packed.scaling >= 2) {
        auto low = read_entropy_array(ctx, {BufferKind::Temp, next}, s, e, len / 3, 0);
        if (!low) return tl::unexpected(low.error());
        if (low->decoded != packed.offset_count) return fail();
        s += low->consumed;
        packed.has_low_bytes = true;
        packed.low_bytes_index = next;
        next += packed.offset_count;
    }
    auto lens = read_entropy_array(ctx, {BufferKind::Temp, next}, s, e, len / 5, 0);
    if (!lens) return tl::unexpected(lens.error());
    s += lens->consumed;
    packed.lengths_index = next;
    packed.length_count = lens->decoded;
    next += packed.length_count;

    LeviathanLzTable t;
    // The unpacking writes every entry before anything reads it. The spare values after the
    // lengths let the far loop's caller move eight offsets at once (see
    // run_far_leviathan_commands).
    const std::size_t list_size = packed.offset_count + 1 + packed.length_count;
    t.lists = std::make_unique_for_overwrite<std::int32_t[]>(list_size + kListSpare);
    std::fill_n(t.lists.get() + list_size, kListSpare, 0);
    t.offset_count = packed.offset_count;
    t.length_count = packed.length_count;
    t.lists[t.offset_count] = 0;

    if (mode <= 1) {
        auto lit = read_entropy_array(ctx, {BufferKind::Temp, next}, s, e, len, 0);
        if (!lit) return tl::unexpected(lit.error());
        s += lit->consumed;
        t.literal_arrays[0] = next;
        next += lit->decoded;
    } else {
        const std::size_t count = mode == 2 ? 2 : mode == 3 ? 4 : 16;
        std::array<OutputSlice, 16> slices{};
        std::size_t total = 0;
        auto r = read_spliced_arrays(ctx, BufferKind::Temp, s, e, next, kUnbounded,
                                     std::span(slices.data(), count), total, 0);
        if (!r) return tl::unexpected(r.error());
        s += *r;
        for (std::size_t k = 0; k < count; ++k)
            t.literal_arrays[k] = slices[k].start;
        next += total;
    }

    if (s >= e || s >= in.size()) return fail();
    if ((in[s] & 0x80) == 0) {
        auto cmd = read_entropy_array(ctx, {BufferKind::Temp, next}, s, e, len, 0);
        if (!cmd) return tl::unexpected(cmd.error());
        s += cmd->consumed;
        t.command_start = next;
        t.command_count = cmd->decoded;
    } else {
        if (in[s] != 0x83) return fail();
        s += 1;
        std::array<OutputSlice, 8> slices{};
        std::size_t total = 0;
        auto r =
            read_spliced_arrays(ctx, BufferKind::Temp, s, e, next, kUnbounded, slices, total, 0);
        if (!r) return tl::unexpected(r.error());
        s += *r;
        t.eight_command_arrays = true;
        for (std::size_t k = 0; k < 8; ++k)
            t.command_arrays[k] = slices[k].start;
        t.command_count = total;
    }

    auto unpacked =
        unpack_offsets_and_lengths(in, s, e, packed, std::span(t.lists.get(), t.offset_count),
                                   std::span(t.lists.get() + t.offset_count + 1, t.length_count));
    if (!unpacked) return tl::unexpected(unpacked.error());
    t.nearest_offset = *unpacked;

    switch (Mode(mode)) {
        case Mode::Delta:
            return leviathan_run<Mode::Delta>(t, ctx, o, len);
        case Mode::Raw:
            return leviathan_run<Mode::Raw>(t, ctx, o, len);
        case Mode::DeltaAfterMatch:
            return leviathan_run<Mode::DeltaAfterMatch>(t, ctx, o, len);
        case Mode::DeltaPosition4:
            return leviathan_run<Mode::DeltaPosition4>(t, ctx, o, len);
        case Mode::ByPreviousNibble:
            return leviathan_run<Mode::ByPreviousNibble>(t, ctx, o, len);
        case Mode::DeltaPosition16:
            return leviathan_run<Mode::DeltaPosition16>(t, ctx, o, len);
    }
    return fail();
}

}  // namespace quillfen

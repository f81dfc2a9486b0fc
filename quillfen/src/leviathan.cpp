#include "quillfen/leviathan.hpp"

#include <array>
#include <cstring>
#include <vector>

#include "bytes.hpp"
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
    std::vector<std::int32_t> offsets;
    std::vector<std::int32_t> lengths;
    std::array<std::size_t, 16> literal_arrays{};
};

// The run loop, one instance per literal mode.
template <Mode M>
tl::expected<void, QuillfenError> leviathan_run_lz(LeviathanLzTable& t, QuantumContext& ctx,
                                                   std::size_t o, std::size_t len) {
    std::span<std::uint8_t> out = ctx.output;
    std::span<std::uint8_t> temp = ctx.temp;
    const std::size_t out_size = out.size();
    const std::size_t temp_size = temp.size();
    std::uint8_t* op = out.data();
    const std::uint8_t* tp = temp.data();

    std::size_t cursor = o == 0 ? o + 8 : o;
    const std::size_t end = o + len;
    const std::size_t zone_end = len >= 16 ? end - 16 : o;
    std::int32_t recent[7] = {-8, -8, -8, -8, -8, -8, -8};
    std::int32_t candidate = 0;
    bool due = true;
    bool holding = false;
    std::int32_t last = -8;
    std::size_t front = 0;
    std::size_t back = t.lengths.size();
    std::size_t next_offset = 0;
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
    std::size_t commands_left = t.command_count;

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

    for (;;) {
        std::uint32_t c;
        if (t.eight_command_arrays) {
            if (commands_left == 0) break;
            --commands_left;
            std::size_t& p = cmd_pos[(cursor - o) & 7];
            if (p >= temp_size) return fail();
            c = tp[p++];
        } else {
            if (cmd_single == t.command_start + t.command_count) break;
            if (cmd_single >= temp_size) return fail();
            c = tp[cmd_single++];
        }
        if (due) {
            if (next_offset < t.offsets.size()) {
                candidate = t.offsets[next_offset++];
                holding = true;
            } else {
                candidate = 0;
                holding = false;
            }
            due = false;
        }
        const unsigned lit_field = (c >> 3) & 3;
        std::size_t m = lit_field;
        if (lit_field == 3) {
            if (front == back) return fail();
            m = std::size_t(t.lengths[front++]);
        }
        const std::size_t d = cursor;
        if constexpr (M == Mode::Delta) {
            auto r = add_literals(out, temp, d, lit[0], std::int64_t(d) + last, m);
            if (!r) return r;
            lit[0] += m;
        } else if constexpr (M == Mode::Raw) {
            if (!range_fits(temp_size, lit[0], m) || !range_fits(out_size, d, m)) return fail();
            std::memcpy(op + d, tp + lit[0], m);
            lit[0] += m;
        } else if constexpr (M == Mode::DeltaAfterMatch) {
            if (m != 0) {
                if (d <= zone_end && m >= zone_end - d) return fail();
                if (!first_after_match(d)) return fail();
                auto r = add_literals(out, temp, d + 1, lit[0], std::int64_t(d + 1) + last, m - 1);
                if (!r) return r;
                lit[0] += m - 1;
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

        const unsigned j = c >> 5;
        std::int32_t chosen;
        if (j == 7) {
            chosen = candidate;
            for (int i = 6; i > 0; --i)
                recent[i] = recent[i - 1];
            recent[0] = chosen;
            due = true;
            holding = false;
        } else {
            chosen = recent[j];
            for (unsigned i = j; i > 0; --i)
                recent[i] = recent[i - 1];
            recent[0] = chosen;
        }
        last = chosen;

        std::size_t match_len;
        if ((c & 7) < 7) {
            match_len = (c & 7) + 2;
        } else {
            if (front == back) return fail();
            match_len = std::size_t(t.lengths[--back]) + 6;
            // A long match that starts at least 8 bytes before the chunk end stays 8 bytes clear.
            if (cursor <= end && end - cursor >= 8 &&
                (match_len > end - cursor || end - cursor - match_len < 8)) {
                return fail();
            }
        }
        auto r = copy_match(out, cursor, std::int64_t(cursor) + chosen, match_len);
        if (!r) return r;
        cursor += match_len;
    }

    if (holding || next_offset != t.offsets.size()) return fail();
    if (front != back) return fail();
    if (cursor > end) return fail();
    if (cursor == end) return {};
    const std::size_t rest = end - cursor;
    if constexpr (M == Mode::Delta) {
        return add_literals(out, temp, cursor, lit[0], std::int64_t(cursor) + last, rest);
    } else if constexpr (M == Mode::Raw) {
        if (end > out_size || !range_fits(temp_size, lit[0], rest)) return fail();
        std::memcpy(op + cursor, tp + lit[0], rest);
        return {};
    } else if constexpr (M == Mode::DeltaAfterMatch) {
        if (!first_after_match(cursor)) return fail();
        return add_literals(out, temp, cursor + 1, lit[0], std::int64_t(cursor + 1) + last,
                            rest - 1);
    } else {
        for (std::size_t x = cursor; x < end; ++x) {
            if (!literal_at(x)) return fail();
        }
        return {};
    }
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
    t.offsets.resize(packed.offset_count);
    t.lengths.resize(packed.length_count);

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

    auto unpacked = unpack_offsets_and_lengths(in, s, e, packed, t.offsets, t.lengths);
    if (!unpacked) return unpacked;

    switch (Mode(mode)) {
        case Mode::Delta:
            return leviathan_run_lz<Mode::Delta>(t, ctx, o, len);
        case Mode::Raw:
            return leviathan_run_lz<Mode::Raw>(t, ctx, o, len);
        case Mode::DeltaAfterMatch:
            return leviathan_run_lz<Mode::DeltaAfterMatch>(t, ctx, o, len);
        case Mode::DeltaPosition4:
            return leviathan_run_lz<Mode::DeltaPosition4>(t, ctx, o, len);
        case Mode::ByPreviousNibble:
            return leviathan_run_lz<Mode::ByPreviousNibble>(t, ctx, o, len);
        case Mode::DeltaPosition16:
            return leviathan_run_lz<Mode::DeltaPosition16>(t, ctx, o, len);
    }
    return fail();
}

}  // namespace quillfen

/*
 * Decodes a Leviathan chunk into the output, using the temp buffer for its unpacked arrays. The
 * arrays are read first, in stream order, then a command loop alternates literals and matches
 * until the command count runs out. The mode decides how many literal arrays there are and how
 * make_literals picks from them. That lambda shares the last offset and the literal cursors with
 * the loop, so literals must be made before the command's own offset replaces last. Matches, block
 * literals and offset unpacking come from the helpers also used for Kraken.
 */
#include <algorithm>

#include "internal.hpp"

namespace quillfen::test_encoder::check {

void leviathan_decode_chunk(Context& c, unsigned mode, std::size_t s, std::size_t n,
                            std::size_t out_start, std::size_t o, std::size_t length) {
    require(mode <= 5 && n >= 13);
    static const char* const modes[] = {"leviathan.mode0", "leviathan.mode1", "leviathan.mode2",
                                        "leviathan.mode3", "leviathan.mode4", "leviathan.mode5"};
    hit(modes[mode]);
    std::size_t e = s + n;
    if (o == out_start) {
        copy_input(c, s, Kind::Output, 0, 8);
        s += 8;
    }
    unsigned scaling = 0;
    // Unlike in a Kraken chunk, the optional scaling byte comes before all the arrays.
    if (in_byte(c, s) & 0x80) {
        scaling = in_byte(c, s) - 127U;
        s += 1;
    }
    Read off = read_entropy_array(c, Kind::Temp, 0, s, e, length / 3, 0);
    s += off.consumed;
    std::size_t oc = off.decoded, next = oc, off2 = 0;
    if (scaling >= 2) {
        off2 = next;
        Read r = read_entropy_array(c, Kind::Temp, off2, s, e, length / 3, 0);
        require(r.decoded == oc);
        s += r.consumed;
        next += oc;
    }
    std::size_t len_index = next;
    Read len = read_entropy_array(c, Kind::Temp, len_index, s, e, length / 5, 0);
    s += len.consumed;
    std::size_t nc = len.decoded;
    next += nc;
    std::vector<std::int32_t> offsets(oc), lengths(nc);

    // Modes 2 to 5 split the literals by context: first of a run or not, position modulo 4, high
    // nibble of the previous byte, position modulo 16.
    static constexpr std::size_t array_count[6] = {1, 1, 2, 4, 16, 16};
    std::vector<Slice> lit(array_count[mode]);
    if (mode <= 1) {
        Read r = read_entropy_array(c, Kind::Temp, next, s, e, length, 0);
        lit[0] = {next, r.decoded};
        s += r.consumed;
        next += r.decoded;
    } else {
        std::size_t total = 0;
        s += read_spliced_arrays(c, Kind::Temp, s, e, next, unbounded, lit.size(), lit, total, 0);
        next += total;
    }
    require(s < e && s < c.input.size());
    // A set top bit announces eight command arrays, and the marker must then be exactly 0x83.
    // Otherwise the byte is the header of a single array and is left in place.
    bool eight = c.input[s] & 0x80;
    std::vector<Slice> cmd(eight ? 8 : 1);
    std::size_t command_total = 0;
    if (!eight) {
        Read r = read_entropy_array(c, Kind::Temp, next, s, e, length, 0);
        cmd[0] = {next, r.decoded};
        command_total = r.decoded;
        s += r.consumed;
    } else {
        require(c.input[s] == 0x83);
        hit("leviathan.eight_command_arrays");
        s += 1;
        s += read_spliced_arrays(c, Kind::Temp, s, e, next, unbounded, 8, cmd, command_total, 0);
    }
    unpack_offsets_and_lengths(c, Kind::Temp, s, e, 0, oc, off2, scaling >= 2, scaling, len_index,
                               nc, offsets, lengths);

    // Run.
    auto& out = c.output;
    auto& temp = c.temp;
    std::size_t cursor = o == 0 ? o + 8 : o;
    std::size_t end = o + length;
    // Literal runs that begin at or before this point are kept from crossing into the last 16
    // bytes of the chunk. A chunk shorter than 16 uses its start instead.
    std::size_t zone = length >= 16 ? end - 16 : o;
    std::int32_t r[7] = {-8, -8, -8, -8, -8, -8, -8};
    std::int32_t last = -8;
    bool due = true, cand_taken = false;
    std::int32_t cand = 0;
    // Lengths are taken from both ends of one list: literal counts from the front, match lengths
    // from the back.
    std::size_t oi = 0, front = 0, back = nc;
    std::vector<std::size_t> lp(lit.size());
    for (std::size_t k = 0; k < lit.size(); ++k)
        lp[k] = lit[k].start;
    std::uint8_t ahead[16] = {0};
    // Mode 4 keeps one literal ready for each of the 16 contexts, so every array gives up a byte
    // before the first command.
    if (mode == 4)
        for (std::size_t k = 0; k < 16; ++k) {
            require(lp[k] < temp.size());
            ahead[k] = temp[lp[k]++];
        }
    std::vector<std::size_t> cp(cmd.size());
    for (std::size_t k = 0; k < cmd.size(); ++k)
        cp[k] = cmd[k].start;
    std::size_t commands_left = command_total;

    auto inside_out = [&](std::int64_t x) {
        require(x >= 0 && static_cast<std::size_t>(x) < out.size());
        return static_cast<std::size_t>(x);
    };
    // Makes a single delta literal from array k. Working byte by byte, it sees output written just
    // before it, where add_literals reads a whole block first.
    auto delta_one = [&](std::size_t x, std::size_t k) {
        require(lp[k] < temp.size());
        std::size_t b = inside_out(static_cast<std::int64_t>(x) + last);
        inside_out(static_cast<std::int64_t>(x));
        out[x] = static_cast<std::uint8_t>(temp[lp[k]++] + out[b]);
    };
    auto make_literals = [&](std::size_t d, std::size_t m, bool zone_rules, bool long_field) {
        switch (mode) {
            case 0:
                add_literals(c, Kind::Temp, d, lp[0],
                             static_cast<std::size_t>(static_cast<std::int64_t>(d) + last), m);
                lp[0] += m;
                break;
            case 1:
                copy_buffers(c, Kind::Temp, lp[0], Kind::Output, d, m);
                lp[0] += m;
                break;
            case 2:
                if (m == 0) break;
                // The run must end before the zone, so a run of any length starting at the zone
                // itself fails.
                if (zone_rules && d <= zone) require(m < zone - d);
                // The first literal of a run has its own array; the other m - 1 come from array 0.
                delta_one(d, 1);
                add_literals(c, Kind::Temp, d + 1, lp[0],
                             static_cast<std::size_t>(static_cast<std::int64_t>(d) + 1 + last),
                             m - 1);
                lp[0] += m - 1;
                break;
            case 3:
            case 5:
                if (zone_rules && long_field && d <= zone) require(m <= zone - d);
                for (std::size_t x = d; x < d + m; ++x)
                    delta_one(x, (x - o) % (mode == 3 ? 4 : 16));
                break;
            case 4:
                for (std::size_t x = d; x < d + m; ++x) {
                    require(x >= 1);
                    inside_out(static_cast<std::int64_t>(x) - 1);
                    inside_out(static_cast<std::int64_t>(x));
                    // The byte just written selects the context, so these literals cannot be made
                    // out of order. The used slot is refilled at once, which reads one byte ahead
                    // of need.
                    std::size_t k = out[x - 1] >> 4;
                    out[x] = ahead[k];
                    require(lp[k] < temp.size());
                    ahead[k] = temp[lp[k]++];
                }
                break;
        }
    };

    for (;;) {
        std::uint8_t cb;
        if (!eight) {
            if (commands_left == 0) break;
            require(cp[0] < temp.size());
            cb = temp[cp[0]++];
        } else {
            if (commands_left == 0) break;
            // The array depends on where the command starts, before its literals move the cursor.
            std::size_t k = (cursor - o) % 8;
            require(cp[k] < temp.size());
            cb = temp[cp[k]++];
        }
        --commands_left;
        if (due) {
            if (oi < oc) {
                cand = offsets[oi++];
                cand_taken = true;
            } else {
                cand = 0;
                cand_taken = false;
            }
            due = false;
        }
        // Bits 0-2 hold the match length, bits 3-4 the literal count and bits 5-7 the offset
        // choice. 0xEA means one literal, a match of 4 and a new offset.
        std::size_t m = (cb >> 3) & 3;
        bool long_field = m == 3;
        if (long_field) {
            require(front < back);
            m = static_cast<std::size_t>(lengths[front++]);
        }
        make_literals(cursor, m, true, long_field);
        cursor += m;
        unsigned j = cb >> 5;
        static const char* const picks[] = {"leviathan.offset_r0", "leviathan.offset_r1",
                                            "leviathan.offset_r2", "leviathan.offset_r3",
                                            "leviathan.offset_r4", "leviathan.offset_r5",
                                            "leviathan.offset_r6", "leviathan.offset_new"};
        hit(picks[j]);
        if (long_field) hit("leviathan.long_literal_count");
        if ((cb & 7) == 7) hit("leviathan.long_match");
        std::int32_t chosen;
        if (j < 7) {
            chosen = r[j];
            // Moves entry j to the front and shifts the earlier ones back: with j = 2, a b c
            // becomes c a b.
            std::rotate(r, r + j, r + j + 1);
        } else {
            chosen = cand;
            // The oldest offset is rotated to the front only to be overwritten.
            std::rotate(r, r + 6, r + 7);
            r[0] = cand;
            due = true;
            cand_taken = false;
        }
        last = chosen;
        std::size_t ml = cb & 7;
        if (ml < 7) {
            ml += 2;
        } else {
            require(front != back);
            --back;
            // Stored lengths are at least 3, so long matches start at 9, one above the longest
            // short match.
            ml = static_cast<std::size_t>(lengths[back]) + 6;
            // A long match must leave the last 8 bytes of the chunk to something else. The test is
            // skipped when fewer than 8 remain, as the subtraction would wrap.
            if (cursor <= end && end - cursor >= 8) require(ml <= end - cursor - 8);
        }
        copy_match(c, cursor, static_cast<std::int64_t>(cursor) + chosen, ml);
        cursor += ml;
    }
    require(oi == oc && !cand_taken);
    // The two ends must meet, which proves that each length was used once.
    require(front == back);
    require(cursor <= end);
    // The tail is made of literals up to the chunk end, so the zone rules are switched off for it.
    if (cursor < end) make_literals(cursor, end - cursor, false, false);
}

}  // namespace quillfen::test_encoder::check

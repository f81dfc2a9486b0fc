/*
 * Decodes one Mermaid chunk into the output and refuses malformed input on the way. The chunk is
 * first taken apart into literals, commands, near offsets, two lists of far offsets and, in the
 * bytes left over, length values. The commands then run over one or two sub-chunks of up to 64
 * KiB, drawing from those streams in order. The literal position, the near queue, the length
 * position and the recent distance carry over into the second sub-chunk, while commands and far
 * offsets are divided between the two.
 */
#include <algorithm>
#include <deque>

#include "internal.hpp"

namespace quillfen::test_encoder::check {

namespace {

// Appends n offsets to list and returns the bytes used. An offset is three little-endian bytes,
// but once m reaches 0xBFFFFF a value of 0xC00000 or more has a fourth byte added at bit 22:
// 0xC00000 followed by 1 gives 0x1000000. An offset above m would point before the output start.
std::size_t read_far_offsets(Context& c, std::size_t src, std::size_t src_end,
                             std::vector<std::uint32_t>& list, std::size_t n, std::size_t m) {
    std::size_t start = src;
    for (std::size_t i = 0; i < n; ++i) {
        require(src_end - src >= 3);
        std::uint32_t v = in_le(c, src, 3);
        src += 3;
        if (m >= 0xBFFFFF && v >= 0xC00000) {
            require(src_end - src >= 1);
            hit("mermaid.far_offset_4_bytes");
            v += static_cast<std::uint32_t>(in_byte(c, src)) << 22;
            src += 1;
        }
        require(v <= m);
        list.push_back(v);
    }
    return src - start;
}

}  // namespace

void mermaid_decode_chunk(Context& c, unsigned mode, std::size_t src, std::size_t size,
                          std::size_t out_start, std::size_t dst, std::size_t dst_size) {
    require(mode <= 1);
    require(size >= 10);
    hit(mode == 0 ? "mermaid.delta_literals" : "mermaid.raw_literals");
    std::size_t src_end = src + size;
    std::size_t start_offset = 0;
    // The first chunk of the output starts with eight raw bytes, so the initial recent of -8
    // refers to real output and not to a place before it.
    if (dst == out_start) {
        copy_input(c, src, Kind::Output, dst, 8);
        src += 8;
        start_offset = 8;
    }
    Read lit = read_entropy_array(c, Kind::Temp, 0, src, src_end, dst_size, 0);
    src += lit.consumed;
    std::size_t lc = lit.decoded;
    // The arrays lie end to end in temp: literals from 0, commands from lc, then the near offset
    // bytes. Literals and commands are still read from there while the commands run.
    Read cmd = read_entropy_array(c, Kind::Temp, lc, src, src_end, dst_size, 0);
    src += cmd.consumed;
    std::size_t cc = cmd.decoded;
    std::size_t split = cc;
    // With more than 64 KiB of output, split says how many commands belong to the first sub-chunk;
    // otherwise all of them do.
    if (dst_size > 0x10000) {
        require(src_end - src >= 2);
        split = in_le(c, src, 2);
        require(split <= cc);
        src += 2;
    }
    require(src_end - src >= 2);
    std::size_t count = in_le(c, src, 2);
    src += 2;
    std::deque<std::uint32_t> near;
    if (count == 0xFFFF) {
        hit("mermaid.coded_near_offsets");
        Read hi = read_entropy_array(c, Kind::Temp, lc + cc, src, src_end, dst_size / 2, 0);
        src += hi.consumed;
        Read lo =
            read_entropy_array(c, Kind::Temp, lc + cc + hi.decoded, src, src_end, dst_size / 2, 0);
        src += lo.consumed;
        require(hi.decoded == lo.decoded);
        // High bytes and low bytes were coded as separate arrays of equal length, so offset i
        // joins byte i of each.
        for (std::size_t i = 0; i < hi.decoded; ++i)
            near.push_back(c.temp[lc + cc + i] * 256U + c.temp[lc + cc + hi.decoded + i]);
    } else {
        require(2 * count <= src_end - src);
        for (std::size_t i = 0; i < count; ++i)
            near.push_back(in_le(c, src + 2 * i, 2));
        src += 2 * count;
    }
    require(src_end - src >= 3);
    std::uint32_t t = in_le(c, src, 3);
    src += 3;
    // Two 12-bit counts share three bytes: 0x005003 means 5 offsets, then 3. The value 4095 says
    // that the real count follows in two bytes, the first list's count before the second's.
    std::size_t n1 = t >> 12, n2 = t & 0xFFF;
    if (n1 == 4095 || n2 == 4095) hit("mermaid.far_count_escape");
    if (n1 == 4095) {
        require(src_end - src >= 2);
        n1 = in_le(c, src, 2);
        src += 2;
    }
    if (n2 == 4095) {
        require(src_end - src >= 2);
        n2 = in_le(c, src, 2);
        src += 2;
    }
    std::vector<std::uint32_t> far[2];
    std::size_t limit = dst - out_start;
    src += read_far_offsets(c, src, src_end, far[0], n1, limit);
    // Far offsets count back from the start of their sub-chunk, and the second starts 0x10000
    // later, so its limit is larger by that much.
    src += read_far_offsets(c, src, src_end, far[1], n2, limit + 0x10000);
    std::size_t ls = src;

    // Bytes up to 251 stand for themselves. From 252 on, a 16-bit word times 4 is added, which
    // leaves no gap: 253 with word 1 gives 257.
    auto length_value = [&]() -> std::size_t {
        require(ls < src_end);
        std::uint8_t b = in_byte(c, ls);
        if (b <= 251) {
            ls += 1;
            return b;
        }
        hit("mermaid.length_value_3_bytes");
        require(src_end - ls >= 3);
        std::size_t v = b + 4 * in_le(c, ls + 1, 2);
        ls += 3;
        return v;
    };
    std::int32_t recent = -8;
    std::size_t lit_pos = 0, lit_end = lc;
    // Delta literals are combined with the output recent bytes back, so recent must still hold the
    // previous match's distance when this runs.
    auto literals = [&](std::size_t at, std::size_t n) {
        if (mode == 0) {
            add_literals(c, Kind::Temp, at, lit_pos,
                         static_cast<std::size_t>(static_cast<std::int64_t>(at) + recent), n);
        } else {
            copy_buffers(c, Kind::Temp, lit_pos, Kind::Output, at, n);
        }
        lit_pos += n;
    };
    for (int k = 0; k < 2; ++k) {
        std::size_t base = dst + static_cast<std::size_t>(k) * 0x10000;
        if (k == 1 && base >= dst + dst_size) break;
        if (k == 1) hit("mermaid.second_sub_chunk");
        std::size_t end = std::min(dst + dst_size, base + 0x10000);
        std::size_t cursor = base + (k == 0 ? start_offset : 0);
        std::size_t ci = k == 0 ? 0 : split, ce = k == 0 ? split : cc;
        std::size_t fi = 0;
        auto next_far = [&] {
            require(fi < far[k].size());
            return far[k][fi++];
        };
        auto next_near = [&] {
            require(!near.empty());
            std::uint32_t v = near.front();
            near.pop_front();
            return v;
        };
        for (; ci < ce; ++ci) {
            require(lc + ci < c.temp.size());
            std::uint8_t cb = c.temp[lc + ci];
            if (cb >= 24) {
                hit(cb & 0x80 ? "mermaid.short_recent" : "mermaid.short_near");
                // The low three bits count literals, the next four give the match length and the
                // top bit reuses recent. For example, 0x2B is 3 literals, then a 5-byte match at a
                // new near offset.
                std::size_t kl = cb & 7;
                literals(cursor, kl);
                if (!(cb & 0x80)) recent = -static_cast<std::int32_t>(next_near());
                std::size_t ml = (cb >> 3) & 15;
                std::size_t d = cursor + kl;
                copy_match(c, d, static_cast<std::int64_t>(d) + recent, ml);
                cursor += kl + ml;
            } else if (cb >= 3 || cb == 2) {
                hit(cb >= 3 ? "mermaid.far_short" : "mermaid.far_long");
                // Commands 3 to 23 give lengths 8 to 28 directly; command 2 continues from 29 with
                // a length value.
                std::size_t ml = cb >= 3 ? cb + 5U : length_value() + 29;
                std::uint32_t f = next_far();
                require(cursor <= end && ml <= end - cursor);
                // The source is measured from base, but recent is kept relative to cursor. With
                // base 1000, cursor 1050 and f 200, the source is 800 and recent becomes -250.
                std::int64_t s = static_cast<std::int64_t>(base) - f;
                copy_match(c, cursor, s, ml);
                recent = static_cast<std::int32_t>(s - static_cast<std::int64_t>(cursor));
                cursor += ml;
            } else if (cb == 0) {
                hit("mermaid.literal_run");
                std::size_t len = length_value() + 64;
                require(cursor <= end && len <= end - cursor && len <= lit_end - lit_pos);
                literals(cursor, len);
                cursor += len;
            } else {
                hit("mermaid.near_long");
                std::size_t len = length_value() + 91;
                std::uint32_t v = next_near();
                copy_match(c, cursor, static_cast<std::int64_t>(cursor) - v, len);
                recent = -static_cast<std::int32_t>(v);
                cursor += len;
            }
        }
        // The cursor only moves forward, so this also catches an overrun by commands that did not
        // test end themselves. Whatever the commands left uncovered is then filled with literals.
        require(cursor <= end);
        literals(cursor, end - cursor);
    }
    // Length values have no stored count, so using them up exactly at the chunk's end is the check
    // on their number.
    require(ls == src_end);
}

}  // namespace quillfen::test_encoder::check

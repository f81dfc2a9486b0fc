/*
 * Rebuilds output from the compressed chunks of a quantum and holds the stream to its layout
 * through require. decode_quantum reads each chunk header, hands LZ chunks to the decoder it was
 * given and advances the cursors in Context afterwards. kraken_decode_chunk unpacks the literals,
 * commands, offset codes and length bytes into the scratch buffer, then runs the commands, each
 * adding literals and then copying a match. The helpers for literals, matches and offsets take
 * positions and a buffer kind, so another chunk decoder can share them.
 */
#include <algorithm>
#include <bit>
#include <cstring>

#include "internal.hpp"

namespace quillfen::test_encoder::check {

std::size_t decode_quantum(Context& c, ChunkDecoder chunk) {
    while (c.output_pos < c.output_end) {
        std::size_t length = std::min<std::size_t>(c.output_end - c.output_pos, 0x20000);
        require(c.input.size() - c.input_pos >= 4);
        std::uint32_t h = in_be(c, c.input_pos, 3);
        // With the top bit clear, these bytes are the entropy array's own header, so input_pos
        // must not move before the read.
        if (!(h & 0x800000)) {
            hit("chunk.entropy_only");
            Read r = read_entropy_array(c, Kind::Output, c.output_pos, c.input_pos, c.input.size(),
                                        length, 0);
            require(r.decoded == length);
            c.input_pos += r.consumed;
        } else {
            c.input_pos += 3;
            // The low 19 bits hold the size and the next four the mode: 0x880100 gives mode 1 and
            // size 0x100.
            std::size_t size = h & 0x7FFFF;
            unsigned mode = (h >> 19) & 0xF;
            require(size <= c.input.size() - c.input_pos);
            // A size below the output length marks LZ data. An equal size means raw bytes and
            // needs mode 0; a larger one is refused.
            if (size < length) {
                hit("chunk.lz");
                chunk(c, mode, c.input_pos, size, 0, c.output_pos, length);
            } else {
                require(size == length && mode == 0);
                hit("chunk.stored");
                copy_input(c, c.input_pos, Kind::Output, c.output_pos, size);
            }
            c.input_pos += size;
        }
        c.output_pos += length;
    }
    return c.input_pos;
}

// Adds each literal to the output byte at b and stores the sum at d. Work is done in whole blocks,
// so up to s - 1 bytes past n are written too: n = 9 at distance 8 takes two blocks of 8 and
// writes 16 bytes.
void add_literals(Context& c, Kind lit_kind, std::size_t d, std::size_t l, std::size_t b,
                  std::size_t n) {
    if (n == 0) return;
    auto lits = c.buffer(lit_kind);
    std::size_t dist = d > b ? d - b : b - d;
    std::size_t s = (n >= 9 && dist >= 16) ? 16 : 8;
    hit(s == 16 ? "add_literals.16" : "add_literals.8");
    std::size_t blocks = (n + s - 1) / s;
    for (std::size_t k = 0; k < blocks; ++k) {
        require(d <= c.output.size());
        std::uint8_t sum[16];
        for (std::size_t i = 0; i < s; ++i) {
            // Positions outside either buffer count as zero. This also covers a b that wrapped
            // round because the caller's offset pointed before the output.
            std::uint8_t lit = l + i < lits.size() ? lits[l + i] : 0;
            std::uint8_t base = b + i < c.output.size() ? c.output[b + i] : 0;
            sum[i] = static_cast<std::uint8_t>(lit + base);
        }
        // The overshoot is cut at the end of the output; the cursors still move by a full block.
        std::size_t w = std::min(s, c.output.size() - d);
        std::memcpy(c.output.data() + d, sum, w);
        d += s;
        l += s;
        b += s;
    }
}

// Copies n bytes within the output, where source and target may overlap. Both ranges must lie
// inside the output.
void copy_match(Context& c, std::size_t d, std::int64_t s, std::size_t n) {
    require(s >= 0);
    std::size_t src = static_cast<std::size_t>(s);
    std::size_t dist = src > d ? src - d : d - src;
    std::size_t end = std::max(src, d) + n;
    require(end <= c.output.size());
    if (n < dist) {
        std::memmove(c.output.data() + d, c.output.data() + src, n);
        return;
    }
    // Each block is loaded whole before it is stored. At distance 8 the second block therefore
    // reads what the first wrote, but at distance 4 the last half of a block reads bytes the
    // output held before the copy.
    for (std::size_t k = 0; k < n; k += 8) {
        std::size_t e = std::min(k + 8, n);
        std::uint8_t block[8];
        std::memcpy(block, c.output.data() + src + k, e - k);
        std::memcpy(c.output.data() + d + k, block, e - k);
    }
}

// Fills offsets and lengths, which the caller has already sized to off_count and len_count. Two
// bit readers work towards each other from s and e, taking turns, so the read order here is part
// of the format.
void unpack_offsets_and_lengths(Context& c, Kind packed, std::size_t s, std::size_t e,
                                std::size_t off_index, std::size_t off_count,
                                std::size_t off2_index, bool has_off2, unsigned scaling,
                                std::size_t len_index, std::size_t len_count,
                                std::vector<std::int32_t>& offsets,
                                std::vector<std::int32_t>& lengths) {
    auto in = c.input;
    auto buf = c.buffer(packed);
    BitReader a = forward_reader(in, s, e);
    BitReader b = backward_reader(in, s, e);
    require(b.bits >= 0x2000);
    // The count of long values is coded as z zero bits followed by z + 1 value bits, less one:
    // 00101 gives z = 2, value 5 and count 4.
    int z = std::countl_zero(b.bits);
    b.bits <<= z;
    b.bitpos += z;
    refill_backward(b, in);
    std::uint32_t count = read_bits(b, z + 1) - 1;
    refill_backward(b, in);
    for (std::size_t i = 0; i < off_count; ++i) {
        BitReader& r = (i % 2 == 0) ? a : b;
        bool back = i % 2 == 1;
        require(off_index + i < buf.size());
        unsigned code = buf[off_index + i];
        if (scaling == 0) {
            hit(code >= 0xF0 ? "offsets.far_code" : "offsets.near_code");
            offsets[i] = static_cast<std::int32_t>(0U - read_distance(r, in, code, back));
        } else {
            // The code's upper bits give the number of extra bits, the lower three the leading
            // digits. Code 9 with extra bit 1 gives v = (9 << 1) + 1 = 19 and offset -11.
            unsigned k = code >> 3;
            require(k <= 26);
            hit(scaling == 1 ? "offsets.scaled_1" : "offsets.scaled_n");
            std::uint32_t v =
                ((8U + (code & 7)) << k) + read_wide(r, in, static_cast<int>(k), back);
            offsets[i] = static_cast<std::int32_t>(8U - v);
        }
    }
    // The scaled form adds a low byte per offset: scaling 4, offset -11 and low byte 3 give -47.
    // Unsigned arithmetic keeps the product from overflowing a signed type.
    if (scaling >= 2) {
        require(has_off2);
        for (std::size_t i = 0; i < off_count; ++i) {
            require(off2_index + i < buf.size());
            offsets[i] = static_cast<std::int32_t>(
                scaling * static_cast<std::uint32_t>(offsets[i]) - buf[off2_index + i]);
        }
    }
    require(count <= 512);
    if (count) hit("offsets.long_values");
    std::vector<std::uint32_t> longs(count);
    // The turns start again at the forward reader, whatever the parity of off_count.
    for (std::uint32_t j = 0; j < count; ++j)
        longs[j] = read_length(j % 2 == 0 ? a : b, in, j % 2 == 1);
    // After handing back whole bytes loaded but not used, both readers must stand at the same
    // byte, so no input is left between them or read twice.
    require(a.position - static_cast<std::size_t>((24 - a.bitpos) >> 3) ==
            b.position + static_cast<std::size_t>((24 - b.bitpos) >> 3));
    std::size_t used = 0;
    for (std::size_t j = 0; j < len_count; ++j) {
        require(len_index + j < buf.size());
        std::uint32_t v = buf[len_index + j];
        // 255 is an escape: byte 10 becomes 13, while 255 with a long value of 7 becomes 265.
        if (v == 255) {
            require(used < count);
            v += longs[used++];
        }
        lengths[j] = static_cast<std::int32_t>(v + 3);
    }
    require(used == count);
}

void kraken_decode_chunk(Context& c, unsigned mode, std::size_t s, std::size_t n,
                         std::size_t out_start, std::size_t o, std::size_t length) {
    require(mode <= 1 && n >= 13);
    hit(mode == 0 ? "kraken.delta_literals" : "kraken.raw_literals");
    std::size_t e = s + n;
    // The first chunk carries its first 8 bytes raw, giving the starting offset of -8 something to
    // point at. decode_quantum passes 0 as out_start, so this agrees with the o == 0 test further
    // down.
    if (o == out_start) {
        copy_input(c, s, Kind::Output, 0, 8);
        s += 8;
    }
    require(s < c.input.size() && !(c.input[s] & 0x80));
    Read lit = read_entropy_array(c, Kind::Scratch, 0, s, e, length, 0);
    s += lit.consumed;
    std::size_t lc = lit.decoded;
    Read cmd = read_entropy_array(c, Kind::Scratch, lc, s, e, length, lc);
    s += cmd.consumed;
    std::size_t cc = cmd.decoded;
    require(e - s >= 3);
    unsigned scaling = 0;
    // The scaling byte is optional and is known by its top bit; 0x80 means 1 and 0x83 means 4.
    if (in_byte(c, s) & 0x80) {
        scaling = in_byte(c, s) - 127U;
        s += 1;
    }
    // Scratch holds the arrays back to back: literals from 0, commands from lc, then offset codes,
    // low offset bytes if present, and length bytes.
    std::size_t off_index = lc + cc;
    Read off = read_entropy_array(c, Kind::Scratch, off_index, s, e, cc, off_index);
    s += off.consumed;
    std::size_t oc = off.decoded;
    std::size_t next = off_index + oc, off2_index = 0;
    if (scaling >= 2) {
        off2_index = next;
        Read off2 = read_entropy_array(c, Kind::Scratch, off2_index, s, e, oc, off2_index);
        require(off2.decoded == oc);
        s += off2.consumed;
        next += oc;
    }
    Read len = read_entropy_array(c, Kind::Scratch, next, s, e, length / 4, next);
    s += len.consumed;
    std::size_t nc = len.decoded;
    std::vector<std::int32_t> offsets(oc), lengths(nc);
    unpack_offsets_and_lengths(c, Kind::Scratch, s, e, off_index, oc, off2_index, scaling >= 2,
                               scaling, next, nc, offsets, lengths);

    std::size_t d = o == 0 ? o + 8 : o;
    std::size_t end = o + length;
    std::size_t l = 0;
    std::int32_t r[3] = {-8, -8, -8};
    std::int32_t last = -8;
    bool due = true;
    std::int32_t cand = 0;
    bool cand_taken = false;  // a fetched candidate counts as left over until chosen
    std::size_t oi = 0, li = 0;
    for (std::size_t i = 0; i < cc; ++i) {
        require(lc + i < c.scratch.size());
        std::uint8_t cb = c.scratch[lc + i];
        // A command packs the literal count in bits 0-1, the match length in bits 2-5 and the
        // offset choice in bits 6-7. 0x49 means one literal, a match of 4 and offset r[1].
        std::size_t litn = cb & 3;
        if (litn == 3) {
            require(li < nc);
            litn = static_cast<std::size_t>(lengths[li++]);
        }
        // A new offset is fetched at the first command and at the one after each use, before it is
        // known whether this command wants it.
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
        if (mode == 1) {
            require(d <= c.output.size() && litn <= c.output.size() - d);
            copy_buffers(c, Kind::Scratch, l, Kind::Output, d, litn);
        } else {
            // Delta literals use the offset of the previous command, so this must run before last
            // is updated.
            add_literals(c, Kind::Scratch, d, l,
                         static_cast<std::size_t>(static_cast<std::int64_t>(d) + last), litn);
        }
        unsigned k = cb >> 6;
        hit(k == 0   ? "kraken.offset_r0"
            : k == 1 ? "kraken.offset_r1"
            : k == 2 ? "kraken.offset_r2"
                     : "kraken.offset_new");
        if ((cb & 3) == 3) hit("kraken.long_literal_count");
        if (((cb >> 2) & 15) == 15) hit("kraken.long_match");
        std::int32_t off;
        if (k == 0) {
            off = r[0];
        } else if (k == 1) {
            off = r[1];
            r[1] = r[0];
            r[0] = off;
        } else if (k == 2) {
            off = r[2];
            r[2] = r[1];
            r[1] = r[0];
            r[0] = off;
        } else {
            off = cand;
            r[2] = r[1];
            r[1] = r[0];
            r[0] = off;
            due = true;
            cand_taken = false;
        }
        last = off;
        std::size_t ml = (cb >> 2) & 15;
        if (ml == 15) {
            require(li < nc);
            // The lengths are at least 3, so long matches start at 17, just above the 16 that the
            // short form can reach.
            ml = static_cast<std::size_t>(static_cast<std::uint32_t>(lengths[li++]) + 14U);
        } else {
            ml += 2;
        }
        std::size_t dst = d + litn;
        copy_match(c, dst, static_cast<std::int64_t>(dst) + off, ml);
        d += litn + ml;
        l += litn;
    }
    // Every offset and length must have been consumed, and the literals left must exactly fill the
    // rest of the chunk.
    require(oi == oc && !cand_taken);
    require(li == nc);
    require(d <= end && l <= lc && end - d == lc - l);
    if (mode == 1)
        copy_buffers(c, Kind::Scratch, l, Kind::Output, d, end - d);
    else
        add_literals(c, Kind::Scratch, d, l,
                     static_cast<std::size_t>(static_cast<std::int64_t>(d) + last), end - d);
}

}  // namespace quillfen::test_encoder::check

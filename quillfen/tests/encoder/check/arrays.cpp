/*
 * Decodes entropy-coded arrays. A header gives the type and both sizes, and read_entropy_array
 * hands the payload to the reader for that type. RLE and compound payloads hold arrays themselves,
 * so their readers call back into read_entropy_array and keep partial results in scratch memory
 * past the bytes an outer call still needs. The dispatcher insists that a reader uses exactly the
 * stored size. Malformed input surfaces as Fail, which decode_array turns into an empty optional.
 */
#include <algorithm>
#include <bit>
#include <cstring>

#include "internal.hpp"

namespace quillfen::test_encoder::check {

namespace {

// stored counts the payload bytes after the header and decoded the bytes they expand to; for type
// 0 the two are equal.
struct Header {
    int type;
    std::size_t length;  // header bytes
    std::size_t stored;
    std::size_t decoded;
};

// src_end keeps the header inside the enclosing array, and the separate tests against the input
// size keep the reads inside the buffer.
Header read_header(Context& c, std::size_t src, std::size_t src_end) {
    require(src <= src_end);
    std::size_t n = src_end - src;
    require(n >= 2 && src < c.input.size());
    std::uint8_t b0 = c.input[src];
    int t = (b0 >> 4) & 7;
    bool f = b0 >> 7;
    if (t == 0) {
        if (f) {
            std::size_t size = (static_cast<std::size_t>(b0 & 0x0F) << 8) | in_byte(c, src + 1);
            return {0, 2, size, size};
        }
        require(n >= 3 && src + 2 < c.input.size());
        std::uint32_t v = in_be(c, src, 3);
        // Flag and type are already known to be zero, so this rejects a value in the two bits
        // between them and the 18-bit size.
        require((v & 0xFC0000) == 0);
        return {0, 3, v, v};
    }
    if (f) {
        require(n >= 3 && src + 2 < c.input.size());
        std::uint32_t v = in_be(c, src, 3);
        std::size_t stored = v & 0x3FF;
        // The field holds the difference minus one, so decoded exceeds stored by construction: 90
        // 18 03 gives stored 3, field 6 and decoded 3 + 6 + 1 = 10.
        return {t, 3, stored, stored + ((v >> 10) & 0x3FF) + 1};
    }
    require(n >= 5 && src + 4 < c.input.size());
    std::uint32_t w = in_be(c, src + 1, 4);
    std::size_t stored = w & 0x3FFFF;
    // The decoded size minus one straddles two reads: its top four bits are the low nibble of b0,
    // the other 14 the top of w.
    std::size_t decoded =
        ((((static_cast<std::uint32_t>(b0) & 0x0F) << 14) | (w >> 18)) & 0x3FFFF) + 1;
    // The two sizes are independent fields in this form, so a coded array that does not shrink its
    // data has to be rejected explicitly.
    require(stored < decoded);
    return {t, 5, stored, decoded};
}

// Commands are taken from the end of [lo, hi) downwards while literals and run bytes are taken
// from its front upwards, and decoding ends when the two meet. A command copies its literals first
// and then writes its run.
std::size_t run_rle_commands(Context& c, std::span<const std::uint8_t> buf, std::size_t lo,
                             std::size_t hi, Kind kind, std::size_t dst, std::size_t decoded) {
    auto out = c.buffer(kind);
    std::uint8_t run_byte = 0;
    std::size_t o = dst, end = dst + decoded;
    require(end <= out.size());
    while (lo < hi) {
        std::uint8_t cmd = buf[hi - 1];
        std::size_t copy = 0, run = 0;
        if (cmd == 0 || cmd >= 48) {
            hit("rle.command.short");
            hi -= 1;
            // The copy count is stored inverted, so 0x00 copies 15 bytes with no run and 0xFF
            // copies none and runs 15.
            copy = 15 - (cmd & 15);
            run = cmd >> 4;
        } else if (cmd == 1) {
            // The new run byte stays in force for later commands until another one replaces it;
            // before the first, runs write zeros.
            hit("rle.command.run_byte");
            hi -= 1;
            require(lo < hi);
            run_byte = buf[lo];
            lo += 1;
            continue;
        } else {
            require(hi - lo >= 2);
            // The command byte is the high half because it lies last, and the byte before it is
            // the low half.
            std::uint32_t v = buf[hi - 2] | (static_cast<std::uint32_t>(cmd) << 8);
            hi -= 2;
            hit(cmd <= 8    ? "rle.command.long_copy"
                : cmd <= 15 ? "rle.command.long_run"
                            : "rle.command.copy_run");
            // v starts at 0x200 = 512 here, so the shortest long copy is 64 bytes.
            if (cmd <= 8) {
                copy = (v - 511) * 64;
            } else if (cmd <= 15) {
                // v starts at 0x900 = 2304 here, so the shortest long run is 128 bytes.
                run = (v - 2303) * 128;
            } else {
                // v starts at 0x1000 = 4096; 0x1001 copies one literal and runs nothing, while
                // 0x1042 copies 2 and runs 1.
                copy = v & 63;
                run = (v - 4096) >> 6;
            }
        }
        // hi has already moved below the command, so a copy cannot take command bytes as literals.
        require(hi - lo >= copy);
        require(end - o >= copy + run);
        std::memcpy(out.data() + o, buf.data() + lo, copy);
        lo += copy;
        o += copy;
        std::memset(out.data() + o, run_byte, run);
        o += run;
    }
    // Leftover literals or a short output both mean that the commands do not match the sizes in
    // the header.
    require(lo == hi && o == end);
    return 0;
}

// The first payload byte selects the form: a single byte fills the output, a leading zero means
// plain commands follow, and anything else is the first header byte of a nested array.
std::size_t read_rle_array(Context& c, std::size_t p, std::size_t size, Kind kind, std::size_t dst,
                           std::size_t decoded, std::size_t sstart) {
    require(size > 0);
    auto out = c.buffer(kind);
    if (size == 1) {
        hit("rle.fill");
        std::uint8_t v = in_byte(c, p);
        require(dst <= out.size() && decoded <= out.size() - dst);
        std::memset(out.data() + dst, v, decoded);
        return 1;
    }
    std::uint8_t first = in_byte(c, p);
    if (first == 0) {
        hit("rle.in_place");
        require(p + size <= c.input.size());
        // The zero marker is skipped, and the commands run straight from the input without a copy.
        run_rle_commands(c, c.input, p + 1, p + size, kind, dst, decoded);
        return size;
    }
    hit("rle.nested");
    // The nested array supplies the front of the command buffer. The payload bytes after it are
    // appended unchanged, so the backward-read commands may lie in either piece.
    Read nested = read_entropy_array(c, Kind::Scratch, sstart, p, p + size, unbounded, sstart);
    require(nested.consumed >= 1);
    std::size_t rest = size - nested.consumed;
    copy_input(c, p + nested.consumed, Kind::Scratch, sstart + nested.decoded, rest);
    std::size_t buf_end = sstart + nested.decoded + rest;
    require(buf_end <= c.scratch.size());
    run_rle_commands(c, c.scratch, sstart, buf_end, kind, dst, decoded);
    return size;
}

// Bit 7 of the first byte chooses between arrays laid end to end and arrays spliced together from
// runs of several sources.
std::size_t read_compound_array(Context& c, std::size_t p, std::size_t size, Kind kind,
                                std::size_t dst, std::size_t decoded, std::size_t sstart) {
    require(size >= 6 && p < c.input.size());
    std::uint8_t h = c.input[p];
    // For spliced data bit 6 counts in this test but is masked off later, so 0xC1 passes with one
    // source while 0x81 is rejected.
    require((h & 0x7F) >= 2);
    std::size_t nested_start = kind == Kind::Output ? 0 : sstart;
    if (!(h & 0x80)) {
        hit("compound.concatenated");
        std::size_t cursor = dst, pos = p + 1, end = dst + decoded;
        for (int k = 0; k < (h & 0x7F); ++k) {
            // Each part may use only the output that is left, and the parts together must fill it
            // exactly.
            Read r = read_entropy_array(c, kind, cursor, pos, p + size, end - cursor, nested_start);
            cursor += r.decoded;
            pos += r.consumed;
        }
        require(cursor == end);
        return pos - p;
    }
    hit("compound.spliced");
    std::vector<Slice> slices;
    std::size_t total = 0;
    // One output array is requested, so the slices are not needed afterwards and the total alone
    // is compared.
    std::size_t consumed = read_spliced_arrays(c, kind, p, p + size, dst, dst + decoded, 1, slices,
                                               total, nested_start);
    require(total == decoded);
    return consumed;
}

}  // namespace

// Decodes one array at src into dst of the chosen buffer and returns the bytes used, header
// included, and the bytes produced. capacity bounds the output, and scratch_start is where free
// scratch begins when the destination is not the output buffer.
Read read_entropy_array(Context& c, Kind kind, std::size_t dst, std::size_t src,
                        std::size_t src_end, std::size_t capacity, std::size_t scratch_start) {
    Header h = read_header(c, src, src_end);
    std::size_t n = src_end - src;
    static const char* const type_names[] = {
        "array.raw",           "array.tans",     "array.huffman", "array.rle",
        "array.huffman_split", "array.compound", "array.6",       "array.7"};
    // The hit is recorded before the type is validated, which is why types 6 and 7 have names
    // although they are rejected below.
    hit(type_names[h.type]);
    hit(h.type == 0 ? (h.length == 2 ? "array.header.raw_short" : "array.header.raw_long")
                    : (h.length == 3 ? "array.header.coded_short" : "array.header.coded_long"));
    hit(kind == Kind::Output    ? "array.into_output"
        : kind == Kind::Scratch ? "array.into_scratch"
                                : "array.into_temp");
    if (h.type == 0) {
        require(h.stored <= capacity && h.stored <= n - h.length);
        copy_input(c, src + h.length, kind, dst, h.stored);
        return {h.length + h.stored, h.stored};
    }
    require(h.stored <= n - h.length);
    require(h.decoded <= capacity);
    require(h.type <= 5);
    // Nested arrays must not overwrite live scratch. Output leaves all of scratch free, a scratch
    // destination needs its own decoded bytes skipped, and temp leaves the caller's start
    // unchanged.
    std::size_t nested = kind == Kind::Output    ? 0
                         : kind == Kind::Scratch ? scratch_start + h.decoded
                                                 : scratch_start;
    std::size_t payload = src + h.length;
    std::size_t consumed = 0;
    switch (h.type) {
        case 1:
            consumed = read_tans_array(c, payload, h.stored, kind, dst, h.decoded);
            // Types 2 and 4 share one reader and differ in its last argument.
            break;
        case 2:
            consumed = read_huffman_array(c, payload, h.stored, kind, dst, h.decoded, 1);
            break;
        case 4:
            consumed = read_huffman_array(c, payload, h.stored, kind, dst, h.decoded, 2);
            break;
        case 3:
            consumed = read_rle_array(c, payload, h.stored, kind, dst, h.decoded, nested);
            break;
        case 5:
            consumed = read_compound_array(c, payload, h.stored, kind, dst, h.decoded, nested);
            break;
    }
    require(consumed == h.stored);
    return {h.length + h.stored, h.decoded};
}

// Reads the header alone, so a caller can lay out scratch before it decodes the array.
std::size_t entropy_array_size(Context& c, std::size_t pos, std::size_t src_end,
                               std::size_t capacity) {
    Header h = read_header(c, pos, src_end);
    require(h.type <= 5);
    require(h.stored <= src_end - (pos + h.length));
    require(h.decoded <= capacity);
    return h.decoded;
}

// Builds the requested number of output arrays by interleaving runs from up to 63 sources. Sources
// are decoded to scratch first, then a list of source numbers and a list of run lengths say what
// to copy, with number 0 ending an output array. slices receives the position and size of each
// array, and total the bytes they hold together.
std::size_t read_spliced_arrays(Context& c, Kind kind, std::size_t src, std::size_t src_end,
                                std::size_t dst_start, std::size_t dst_end, std::size_t arrays,
                                std::vector<Slice>& slices, std::size_t& total,
                                std::size_t scratch_start) {
    require(src <= src_end && src_end - src >= 4);
    std::uint8_t h = in_byte(c, src);
    require(h & 0x80);
    unsigned s = h & 0x3F;
    slices.assign(arrays, {0, 0});
    total = 0;
    // With no sources the output arrays simply follow one another, each with its own header.
    if (s == 0) {
        hit("spliced.whole_arrays");
        std::size_t pos = src + 1, cursor = dst_start;
        for (std::size_t a = 0; a < arrays; ++a) {
            Read r = read_entropy_array(c, kind, cursor, pos, src_end,
                                        dst_end == unbounded ? unbounded : dst_end - cursor,
                                        scratch_start);
            slices[a] = {cursor, r.decoded};
            cursor += r.decoded;
            pos += r.consumed;
            total += r.decoded;
        }
        return pos - src;
    }
    std::size_t sp = scratch_start, pos = src + 1;
    // Index 0 stays unused because source number 0 is the end marker.
    std::vector<std::size_t> read_pos(s + 1), remaining(s + 1);
    for (unsigned k = 1; k <= s; ++k) {
        Read r = read_entropy_array(c, Kind::Scratch, sp, pos, src_end, unbounded, sp);
        read_pos[k] = sp;
        remaining[k] = r.decoded;
        sp += r.decoded;
        pos += r.consumed;
        total += r.decoded;
    }
    require(src_end - pos >= 3);
    std::uint32_t q = in_le(c, pos, 2);
    pos += 2;
    // n must be known before decoding, since the numbers go after the n bytes reserved for the
    // logs and nested data after both.
    std::size_t n = entropy_array_size(c, pos, src_end, total);
    std::size_t logs = sp, nums = sp + n, nested = sp + 2 * n;
    bool packed = q >> 15;
    hit(packed ? "spliced.packed" : "spliced.unpacked");
    std::size_t m;
    if (packed) {
        Read r = read_entropy_array(c, Kind::Scratch, nums, pos, src_end, n, nested);
        require(r.decoded == n);
        pos += r.consumed;
        for (std::size_t i = 0; i < n; ++i) {
            std::uint8_t b = c.scratch[nums + i];
            // One byte carries both values, source number in the low nibble and log in the high
            // one, so 0x31 means source 1 with log 3. Four bits limit this form to 15 addressable
            // sources.
            c.scratch[nums + i] = b & 0x0F;
            c.scratch[logs + i] = b >> 4;
        }
        // End markers have a log here too, so there is one run length per number; in the other
        // form markers have none.
        m = n;
    } else {
        Read r = read_entropy_array(c, Kind::Scratch, nums, pos, src_end, n, nested);
        require(r.decoded == n);
        pos += r.consumed;
        require(n >= arrays);
        Read l = read_entropy_array(c, Kind::Scratch, logs, pos, src_end, n - arrays, nested);
        require(l.decoded == n - arrays);
        pos += l.consumed;
        for (std::size_t i = 0; i < n - arrays; ++i)
            require(c.scratch[logs + i] <= 16);
        m = n - arrays;
    }
    // The low 14 bits of q give the byte length of the run-length bits, which are read from both
    // ends.
    std::size_t len = q & 0x3FFF;
    require(len <= src_end - pos);

    std::vector<std::uint32_t> runs(m);
    auto mask = [](unsigned n) { return static_cast<std::uint32_t>((std::uint64_t{2} << n) - 1); };
    std::size_t f = pos, b = pos + len;
    int pf = 24, pb = 24;
    std::uint32_t bf = 0, bb = 0;
    std::size_t i = 0;
    for (; i + 1 < m; i += 2) {
        // The forced low bit becomes the leading one of the value after the rotation: log 3 with
        // next bits 101 gives 8 + 5 = 13. Even-numbered runs come from this forward stream.
        bf |= (__builtin_bswap32(read_u32_padded(c, f)) >> (24 - pf)) | 1;
        require(b >= 4 && b <= c.input.size());
        // Odd-numbered runs come from the back, where the last byte supplies the first bits.
        bb |= (in_le(c, b - 4, 4) >> (24 - pb)) | 1;
        unsigned nf = c.scratch[logs + i], nb = c.scratch[logs + i + 1];
        bf = std::rotl(bf, static_cast<int>(nf));
        bb = std::rotl(bb, static_cast<int>(nb));
        runs[i] = bf & mask(nf);
        runs[i + 1] = bb & mask(nb);
        // Moves past the bytes already merged, and the bit count below keeps the shift that lines
        // up the next load with the bits left over.
        f += static_cast<std::size_t>((pf + 7) >> 3);
        b -= static_cast<std::size_t>((pb + 7) >> 3);
        pf = pf - ((pf + 7) & ~7) + static_cast<int>(nf);
        pb = pb - ((pb + 7) & ~7) + static_cast<int>(nb);
        bf &= ~mask(nf);
        bb &= ~mask(nb);
    }
    if (i < m) {
        hit("spliced.odd_run_count");
        bf |= (__builtin_bswap32(read_u32_padded(c, f)) >> (24 - pf)) | 1;
        unsigned nf = c.scratch[logs + i];
        bf = std::rotl(bf, static_cast<int>(nf));
        runs[i] = bf & mask(nf);
    }
    // A final end marker guarantees that the last output array is closed.
    require(n >= 1 && c.scratch[nums + n - 1] == 0);

    auto dst = c.buffer(kind);
    std::size_t cursor = dst_start, si = 0, j = 0;
    for (std::size_t a = 0; a < arrays; ++a) {
        std::size_t start = cursor;
        for (;;) {
            require(si < n);
            unsigned src_no = c.scratch[nums + si];
            ++si;
            if (src_no == 0) {
                slices[a] = {start, cursor - start};
                // Skips the unused run length that belongs to the marker in packed form.
                j += packed ? 1 : 0;
                break;
            }
            require(src_no <= s && j < m);
            std::size_t r = runs[j];
            require(r <= remaining[src_no]);
            require(dst_end == unbounded || r <= dst_end - cursor);
            require(cursor <= dst.size() && r <= dst.size() - cursor);
            // Source and destination may both lie in scratch, so the copy has to tolerate overlap.
            std::memmove(dst.data() + cursor, c.scratch.data() + read_pos[src_no], r);
            read_pos[src_no] += r;
            remaining[src_no] -= r;
            ++j;
            cursor += r;
        }
    }
    // Numbers, run lengths and sources must all be used up; empty sources also make total equal to
    // the bytes written.
    require(si == n && j == m);
    for (unsigned k = 1; k <= s; ++k)
        require(remaining[k] == 0);
    return pos + len - src;
}

// Returns an empty optional on malformed input. Both work buffers hold 0x40000 bytes, the largest
// decoded size a coded header can express (0x3FFFF + 1).
std::optional<ArrayResult> decode_array(std::span<const std::uint8_t> input, std::size_t capacity) {
    std::vector<std::uint8_t> out(capacity + 16);
    std::vector<std::uint8_t> scratch(0x40000), temp(0x40000);
    Context c;
    c.input = input;
    c.output = out;
    c.scratch = scratch;
    c.temp = temp;
    try {
        Read r = read_entropy_array(c, Kind::Output, 0, 0, input.size(), capacity, 0);
        out.resize(r.decoded);
        return ArrayResult{out, r.consumed};
    } catch (const Fail&) {
        return std::nullopt;
    }
}

}  // namespace quillfen::test_encoder::check

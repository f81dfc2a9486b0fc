#include "quillfen/entropy_array.hpp"

#include <array>
#include <bit>
#include <cstring>
#include <vector>

#include "bytes.hpp"
#include "quillfen/huffman.hpp"
#include "quillfen/tans.hpp"

namespace quillfen {
namespace {

using detail::fail;

struct ArrayHeader {
    unsigned type = 0;
    std::size_t header_len = 0;
    std::size_t stored = 0;
    std::size_t decoded = 0;
};

// Parses and checks the header of the array at input[pos]; the array must end by src_end and
// decode to at most `capacity` bytes.
tl::expected<ArrayHeader, QuillfenError> parse_header(std::span<const std::uint8_t> in,
                                                      std::size_t pos, std::size_t src_end,
                                                      std::size_t capacity) {
    if (src_end > in.size() || pos > src_end) return fail();
    const std::size_t n = src_end - pos;
    if (n < 2 || pos >= in.size()) return fail();
    const std::uint8_t* p = in.data() + pos;
    ArrayHeader h;
    h.type = (p[0] >> 4) & 7;
    const bool short_form = (p[0] & 0x80) != 0;
    if (h.type == 0) {
        if (short_form) {
            h.header_len = 2;
            h.stored = (std::size_t(p[0] & 0x0F) << 8) | p[1];
        } else {
            if (n < 3) return fail();
            const std::uint32_t v = detail::load_be24(p);
            if (v & 0xFC0000) return fail();
            h.header_len = 3;
            h.stored = v;
        }
        if (h.stored > capacity || h.stored > n - h.header_len) return fail();
        h.decoded = h.stored;
        return h;
    }
    if (short_form) {
        if (n < 3) return fail();
        const std::uint32_t v = detail::load_be24(p);
        h.header_len = 3;
        h.stored = v & 0x3FF;
        h.decoded = h.stored + ((v >> 10) & 0x3FF) + 1;
    } else {
        if (n < 5) return fail();
        const std::uint32_t w = detail::load_be32(p + 1);
        h.header_len = 5;
        h.stored = w & 0x3FFFF;
        h.decoded = ((((std::uint32_t(p[0]) & 0x0F) << 14) | (w >> 18)) & 0x3FFFF) + 1;
        if (h.stored >= h.decoded) return fail();
    }
    if (h.stored > n - h.header_len || h.decoded > capacity || h.type > 5) return fail();
    return h;
}

// The destination range [index, index + size) must lie inside its buffer.
bool dest_fits(std::span<const std::uint8_t> buf, std::size_t index, std::size_t size) {
    return index <= buf.size() && size <= buf.size() - index;
}

// Sixteen bytes in a register: a run byte repeated, or literals on their way.
typedef std::uint64_t Block16 __attribute__((vector_size(16)));

void move16(std::uint8_t* d, const std::uint8_t* s) {
    Block16 v;
    std::memcpy(&v, s, 16);
    std::memcpy(d, &v, 16);
}

// The command loop of a run-length array. `buf` holds the command buffer at [lo, hi); `dst`
// receives [out, end). The command buffer lies in the input or in scratch after every byte the
// array writes, so the two never overlap.
//
// Where the output has 16 bytes to spare past a command's literals and run, and the command
// buffer 16 bytes past its literals (command bytes read as literals are not kept), the command
// moves 16-byte blocks: its literals from the front of the buffer, then the run byte over the
// rest, each block possibly writing past its part; the run's blocks rewrite what the literals'
// last block wrote too far, and the next command what the run's wrote. Near the ends the exact
// moves finish the array.
tl::expected<void, QuillfenError> run_rle_commands(const std::uint8_t* buf, std::size_t lo,
                                                   std::size_t hi, std::uint8_t* dst,
                                                   std::size_t out, std::size_t end) {
    const std::size_t buf_end = hi;
    std::uint8_t run_byte = 0;
    Block16 pattern = {0, 0};
    while (lo < hi) {
        const std::uint32_t c = buf[hi - 1];
        std::size_t copy = 0;
        std::size_t run = 0;
        if (c == 0 || c >= 48) {
            hi -= 1;
            copy = 15 - (c & 15);
            run = c >> 4;
        } else if (c == 1) {
            hi -= 1;
            // The new run byte is a literal: it may not reach into the command bytes.
            if (hi - lo < 1) return fail();
            run_byte = buf[lo++];
            const std::uint64_t b = std::uint64_t(run_byte) * 0x0101010101010101u;
            pattern = Block16{b, b};
            continue;
        } else {
            // A two-byte command whose low byte would be a literal or lie before the buffer can
            // only end in cursors that do not meet.
            if (hi - lo < 2) return fail();
            const std::uint32_t v = buf[hi - 2] | (c << 8);
            hi -= 2;
            if (c <= 8) {
                copy = std::size_t(v - 511) * 64;
            } else if (c <= 15) {
                run = std::size_t(v - 2303) * 128;
            } else {
                copy = v & 63;
                run = (v - 4096) >> 6;
            }
        }
        // Literal bytes may not reach into command bytes; the output must have room for both.
        if (copy > hi - lo || copy + run > end - out) return fail();
        std::uint8_t* o = dst + out;
        if (end - out - copy - run >= 16 && buf_end - lo - copy >= 16) {
            for (std::size_t i = 0; i < copy; i += 16)
                move16(o + i, buf + lo + i);
            o += copy;
            for (std::size_t i = 0; i < run; i += 16)
                std::memcpy(o + i, &pattern, 16);
        } else {
            std::memmove(o, buf + lo, copy);
            std::memset(o + copy, run_byte, run);
        }
        lo += copy;
        out += copy + run;
    }
    if (lo != hi || out != end) return fail();
    return {};
}

constexpr std::array<std::uint32_t, 32> make_run_masks() {
    std::array<std::uint32_t, 32> m{};
    for (unsigned n = 0; n < 32; ++n)
        m[n] = n == 31 ? 0xFFFFFFFFu : (2u << n) - 1;
    return m;
}
constexpr std::array<std::uint32_t, 32> kRunMask = make_run_masks();

}  // namespace

std::uint32_t read_u32_padded(std::span<const std::uint8_t> input, std::size_t index) {
    if (index < input.size() && input.size() - index >= 4) {
        return detail::load_le32(input.data() + index);
    }
    std::uint32_t v = 0;
    for (std::size_t i = 0; i < 4; ++i) {
        if (index < input.size() && i < input.size() - index) {
            v |= std::uint32_t(input[index + i]) << (8 * i);
        }
    }
    return v;
}

tl::expected<void, QuillfenError> copy_bytes(QuantumContext& ctx, Pointer from, Pointer to,
                                             std::size_t count) {
    std::span<const std::uint8_t> src =
        from.kind == BufferKind::Input ? ctx.input
                                       : std::span<const std::uint8_t>(buffer_of(ctx, from.kind));
    std::span<std::uint8_t> dst = buffer_of(ctx, to.kind);
    if (!dest_fits(src, from.index, count) || !dest_fits(dst, to.index, count)) return fail();
    if (count != 0) std::memmove(dst.data() + to.index, src.data() + from.index, count);
    return {};
}

tl::expected<std::size_t, QuillfenError> entropy_array_size(std::span<const std::uint8_t> input,
                                                            std::size_t position,
                                                            std::size_t src_end,
                                                            std::size_t capacity) {
    auto h = parse_header(input, position, src_end, capacity);
    if (!h) return tl::unexpected(h.error());
    return h->decoded;
}

tl::expected<ArrayRead, QuillfenError> read_entropy_array(QuantumContext& ctx, Pointer dest,
                                                          std::size_t src, std::size_t src_end,
                                                          std::size_t capacity,
                                                          std::size_t scratch_start,
                                                          unsigned depth) {
    if (depth > kMaxArrayNesting) return fail();
    auto h = parse_header(ctx.input, src, src_end, capacity);
    if (!h) return tl::unexpected(h.error());
    // Every successful decode writes all of its decoded bytes, so a destination range outside
    // its buffer can only fail; it is refused before anything is written.
    std::span<std::uint8_t> buf = buffer_of(ctx, dest.kind);
    if (buf.data() == nullptr && dest.kind != BufferKind::Output) return fail();
    if (!dest_fits(buf, dest.index, h->decoded)) return fail();

    std::size_t nested = 0;
    if (dest.kind == BufferKind::Scratch) {
        nested = scratch_start + h->decoded;
    } else if (dest.kind == BufferKind::Temp) {
        nested = scratch_start;
    }
    const std::size_t payload = src + h->header_len;
    tl::expected<std::size_t, QuillfenError> used = h->stored;
    switch (h->type) {
        case 0:
            if (h->stored != 0) {
                std::memcpy(buf.data() + dest.index, ctx.input.data() + payload, h->stored);
            }
            break;
        case 1:
            used = read_tans_array(ctx, payload, h->stored, dest, h->decoded);
            break;
        case 2:
        case 4:
            used = read_huffman_array(ctx, payload, h->stored, dest, h->decoded, h->type >> 1);
            break;
        case 3:
            used = read_rle_array(ctx, payload, h->stored, dest, h->decoded, nested, depth + 1);
            break;
        case 5:
            used =
                read_compound_array(ctx, payload, h->stored, dest, h->decoded, nested, depth + 1);
            break;
        default:
            return fail();
    }
    if (!used) return tl::unexpected(used.error());
    if (*used != h->stored) return fail();
    return ArrayRead{h->header_len + h->stored, h->decoded};
}

tl::expected<std::size_t, QuillfenError> read_rle_array(QuantumContext& ctx, std::size_t payload,
                                                        std::size_t payload_size, Pointer dest,
                                                        std::size_t dest_size,
                                                        std::size_t scratch_start, unsigned depth) {
    std::span<std::uint8_t> buf = buffer_of(ctx, dest.kind);
    if (payload_size == 0 || payload > ctx.input.size() ||
        payload_size > ctx.input.size() - payload || !dest_fits(buf, dest.index, dest_size)) {
        return fail();
    }
    const std::uint8_t first = ctx.input[payload];
    if (payload_size == 1) {
        if (dest_size != 0) std::memset(buf.data() + dest.index, first, dest_size);
        return 1;
    }
    const std::size_t payload_end = payload + payload_size;
    if (first == 0) {
        auto r = run_rle_commands(ctx.input.data(), payload + 1, payload_end, buf.data(),
                                  dest.index, dest.index + dest_size);
        if (!r) return tl::unexpected(r.error());
        return payload_size;
    }
    // The command buffer is coded: a nested array in scratch, the rest of the payload behind it.
    auto nested = read_entropy_array(ctx, {BufferKind::Scratch, scratch_start}, payload,
                                     payload_end, kUnbounded, scratch_start, depth);
    if (!nested) return tl::unexpected(nested.error());
    const std::size_t k = nested->consumed;
    if (k < 1) return fail();
    const std::size_t appended = payload_size - k;
    const std::size_t tail = scratch_start + nested->decoded;
    if (!dest_fits(ctx.scratch, tail, appended)) return fail();
    if (appended != 0)
        std::memcpy(ctx.scratch.data() + tail, ctx.input.data() + payload + k, appended);
    auto r = run_rle_commands(ctx.scratch.data(), scratch_start, tail + appended, buf.data(),
                              dest.index, dest.index + dest_size);
    if (!r) return tl::unexpected(r.error());
    return payload_size;
}

tl::expected<std::size_t, QuillfenError> read_compound_array(
    QuantumContext& ctx, std::size_t payload, std::size_t payload_size, Pointer dest,
    std::size_t dest_size, std::size_t scratch_start, unsigned depth) {
    if (payload_size < 6 || payload >= ctx.input.size() ||
        payload_size > ctx.input.size() - payload) {
        return fail();
    }
    const std::uint8_t h = ctx.input[payload];
    const unsigned parts = h & 0x7F;
    if (parts < 2) return fail();
    const std::size_t payload_end = payload + payload_size;
    const std::size_t dest_end = dest.index + dest_size;
    const std::size_t nested = dest.kind == BufferKind::Output ? 0 : scratch_start;
    if ((h & 0x80) == 0) {
        std::size_t cursor = dest.index;
        std::size_t pos = payload + 1;
        for (unsigned i = 0; i < parts; ++i) {
            auto r = read_entropy_array(ctx, {dest.kind, cursor}, pos, payload_end,
                                        dest_end - cursor, nested, depth);
            if (!r) return tl::unexpected(r.error());
            cursor += r->decoded;
            pos += r->consumed;
        }
        if (cursor != dest_end) return fail();
        return pos - payload;
    }
    OutputSlice slice;
    std::size_t total = 0;
    auto r = read_spliced_arrays(ctx, dest.kind, payload, payload_end, dest.index, dest_end,
                                 std::span(&slice, 1), total, nested, depth);
    if (!r) return tl::unexpected(r.error());
    if (total != dest_size) return fail();
    return *r;
}

tl::expected<std::size_t, QuillfenError> read_spliced_arrays(
    QuantumContext& ctx, BufferKind dest_kind, std::size_t src, std::size_t src_end,
    std::size_t dest_start, std::size_t dest_end, std::span<OutputSlice> slices, std::size_t& total,
    std::size_t scratch_start, unsigned depth) {
    std::span<const std::uint8_t> in = ctx.input;
    if (src_end > in.size() || src > src_end || src_end - src < 4) return fail();
    const std::uint8_t h = in[src];
    if ((h & 0x80) == 0) return fail();
    const unsigned source_count = h & 0x3F;
    const std::size_t output_count = slices.size();
    std::span<std::uint8_t> dst = buffer_of(ctx, dest_kind);
    total = 0;

    if (source_count == 0) {
        std::size_t pos = src + 1;
        std::size_t cursor = dest_start;
        for (std::size_t a = 0; a < output_count; ++a) {
            auto r = read_entropy_array(ctx, {dest_kind, cursor}, pos, src_end, dest_end - cursor,
                                        scratch_start, depth);
            if (!r) return tl::unexpected(r.error());
            slices[a] = {cursor, r->decoded};
            cursor += r->decoded;
            pos += r->consumed;
            total += r->decoded;
        }
        return pos - src;
    }

    // Source arrays, one after another in scratch from the scratch start.
    std::array<std::size_t, 64> read_pos{};
    std::array<std::size_t, 64> left{};
    std::size_t sp = scratch_start;
    std::size_t pos = src + 1;
    for (unsigned k = 1; k <= source_count; ++k) {
        auto r =
            read_entropy_array(ctx, {BufferKind::Scratch, sp}, pos, src_end, kUnbounded, sp, depth);
        if (!r) return tl::unexpected(r.error());
        read_pos[k] = sp;
        left[k] = r->decoded;
        sp += r->decoded;
        pos += r->consumed;
        total += r->decoded;
    }

    if (src_end - pos < 3) return fail();
    const std::uint32_t q = detail::load_le16(in.data() + pos);
    pos += 2;
    auto index_count = entropy_array_size(in, pos, src_end, total);
    if (!index_count) return tl::unexpected(index_count.error());
    const std::size_t n = *index_count;
    const bool packed = (q >> 15) != 0;

    // Scratch from sp: n length logs, then n source numbers, then nested work at sp + 2n.
    const std::size_t logs = sp;
    const std::size_t numbers = sp + n;
    std::size_t run_count = 0;
    if (packed) {
        auto r = read_entropy_array(ctx, {BufferKind::Scratch, numbers}, pos, src_end, n, numbers,
                                    depth);
        if (!r) return tl::unexpected(r.error());
        if (r->decoded != n) return fail();
        pos += r->consumed;
        std::uint8_t* s = ctx.scratch.data();
        for (std::size_t i = 0; i < n; ++i) {
            const std::uint8_t b = s[numbers + i];
            s[numbers + i] = b & 0x0F;
            s[logs + i] = b >> 4;
        }
        run_count = n;
    } else {
        // Every output array ends with its own terminator, so fewer indexes than outputs fail.
        if (n < output_count) return fail();
        auto r = read_entropy_array(ctx, {BufferKind::Scratch, numbers}, pos, src_end, n, numbers,
                                    depth);
        if (!r) return tl::unexpected(r.error());
        if (r->decoded != n) return fail();
        pos += r->consumed;
        run_count = n - output_count;
        // Nested work of the length-log array starts at sp + 2n as well.
        auto l = read_entropy_array(ctx, {BufferKind::Scratch, logs}, pos, src_end, run_count,
                                    numbers + output_count, depth);
        if (!l) return tl::unexpected(l.error());
        if (l->decoded != run_count) return fail();
        pos += l->consumed;
        for (std::size_t i = 0; i < run_count; ++i) {
            if (ctx.scratch[logs + i] > 16) return fail();
        }
    }

    const std::size_t stream_len = q & 0x3FFF;
    if (stream_len > src_end - pos) return fail();

    // Run lengths: even ones from the front of the stream, odd ones from its back.
    std::vector<std::uint32_t> runs(run_count);
    {
        const std::uint8_t* lg = ctx.scratch.data() + logs;
        std::size_t f = pos;
        std::size_t b = pos + stream_len;
        std::int32_t pf = 24;
        std::int32_t pb = 24;
        std::uint32_t bf = 0;
        std::uint32_t bb = 0;
        std::size_t i = 0;
        for (; i + 1 < run_count; i += 2) {
            bf |= (__builtin_bswap32(read_u32_padded(in, f)) >> (24 - pf)) | 1;
            if (b < 4 || b > in.size()) return fail();
            bb |= (detail::load_le32(in.data() + b - 4) >> (24 - pb)) | 1;
            const unsigned nf = lg[i];
            const unsigned nb = lg[i + 1];
            bf = std::rotl(bf, int(nf));
            bb = std::rotl(bb, int(nb));
            runs[i] = bf & kRunMask[nf];
            runs[i + 1] = bb & kRunMask[nb];
            f += std::size_t((pf + 7) >> 3);
            b -= std::size_t((pb + 7) >> 3);
            pf = pf - ((pf + 7) & ~7) + std::int32_t(nf);
            pb = pb - ((pb + 7) & ~7) + std::int32_t(nb);
            bf &= ~kRunMask[nf];
            bb &= ~kRunMask[nb];
        }
        if (i < run_count) {
            bf |= (__builtin_bswap32(read_u32_padded(in, f)) >> (24 - pf)) | 1;
            const unsigned nf = lg[i];
            bf = std::rotl(bf, int(nf));
            runs[i] = bf & kRunMask[nf];
        }
    }

    if (n == 0 || ctx.scratch[numbers + n - 1] != 0) return fail();

    // Assembly: each output array takes runs from the sources until a terminator.
    std::size_t cursor = dest_start;
    std::size_t i = 0;
    std::size_t j = 0;
    const std::size_t terminator_step = packed ? 1 : 0;
    for (std::size_t a = 0; a < output_count; ++a) {
        const std::size_t start = cursor;
        if (i >= n) return fail();
        for (;;) {
            const unsigned s = ctx.scratch[numbers + i];
            ++i;
            if (s == 0) {
                slices[a] = {start, cursor - start};
                j += terminator_step;
                break;
            }
            if (s > source_count || j >= run_count) return fail();
            const std::size_t r = runs[j];
            if (r > left[s] || r > dest_end - cursor || !dest_fits(dst, cursor, r)) return fail();
            std::memmove(dst.data() + cursor, ctx.scratch.data() + read_pos[s], r);
            read_pos[s] += r;
            left[s] -= r;
            ++j;
            cursor += r;
        }
    }
    if (i != n || j != run_count) return fail();
    for (unsigned k = 1; k <= source_count; ++k) {
        if (left[k] != 0) return fail();
    }
    return pos + stream_len - src;
}

}  // namespace quillfen

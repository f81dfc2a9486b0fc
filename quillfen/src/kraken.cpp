#include "quillfen/kraken.hpp"

#include <algorithm>
#include <array>
#include <cstring>

#include "bytes.hpp"
#include "quillfen/bit_reader.hpp"
#include "quillfen/entropy_array.hpp"

namespace quillfen {
namespace {

using detail::fail;

constexpr std::size_t kChunkSize = 0x20000;

// Bytewise addition modulo 256 of eight bytes at once.
inline std::uint64_t add_bytes(std::uint64_t a, std::uint64_t b) {
    constexpr std::uint64_t low7 = 0x7F7F7F7F7F7F7F7Full;
    constexpr std::uint64_t high = 0x8080808080808080ull;
    return ((a & low7) + (b & low7)) ^ ((a ^ b) & high);
}

inline bool range_fits(std::size_t size, std::size_t index, std::size_t count) {
    return index <= size && count <= size - index;
}

}  // namespace

tl::expected<void, QuillfenError> add_literals(std::span<std::uint8_t> output,
                                               std::span<const std::uint8_t> literals,
                                               std::size_t d, std::size_t l, std::int64_t b,
                                               std::size_t count) {
    if (count == 0) return {};
    // Bases come from matches whose sources lay inside the output; a base below it cannot arise.
    if (b < 0) return fail();
    std::size_t base = std::size_t(b);
    const std::size_t distance = d > base ? d - base : base - d;
    const std::size_t block = (count >= 9 && distance >= 16) ? 16 : 8;
    const std::size_t blocks = (count + block - 1) / block;
    const std::size_t out_size = output.size();
    const std::size_t lit_size = literals.size();
    std::uint8_t* out = output.data();
    const std::uint8_t* lit = literals.data();
    for (std::size_t n = 0; n < blocks; ++n) {
        if (d > out_size) return fail();
        if (range_fits(lit_size, l, block) && range_fits(out_size, base, block) &&
            range_fits(out_size, d, block)) {
            std::uint64_t l0, l1 = 0, o0, o1 = 0;
            std::memcpy(&l0, lit + l, 8);
            std::memcpy(&o0, out + base, 8);
            if (block == 16) {
                std::memcpy(&l1, lit + l + 8, 8);
                std::memcpy(&o1, out + base + 8, 8);
            }
            const std::uint64_t s0 = add_bytes(l0, o0);
            std::memcpy(out + d, &s0, 8);
            if (block == 16) {
                const std::uint64_t s1 = add_bytes(l1, o1);
                std::memcpy(out + d + 8, &s1, 8);
            }
        } else {
            std::array<std::uint8_t, 16> sum{};
            for (std::size_t i = 0; i < block; ++i) {
                const std::uint8_t x = (l < lit_size && i < lit_size - l) ? lit[l + i] : 0;
                const std::uint8_t y = (base < out_size && i < out_size - base) ? out[base + i] : 0;
                sum[i] = std::uint8_t(x + y);
            }
            const std::size_t room = std::min(block, out_size - d);
            std::memcpy(out + d, sum.data(), room);
        }
        d += block;
        l += block;
        base += block;
    }
    return {};
}

tl::expected<void, QuillfenError> copy_match(std::span<std::uint8_t> output, std::size_t d,
                                             std::int64_t s, std::size_t length) {
    // The source may not lie before the output, and both ranges must end inside it.
    if (s < 0) return fail();
    const std::size_t src = std::size_t(s);
    const std::size_t top = std::max(src, d);
    if (top > output.size() || length > output.size() - top) return fail();
    std::uint8_t* out = output.data();
    const std::size_t distance = src > d ? src - d : d - src;
    if (length < distance) {
        std::memcpy(out + d, out + src, length);
        return {};
    }
    if (distance == 0) return {};
    // Overlapping: 8-byte blocks, each read whole before it is written.
    std::size_t k = 0;
    for (; k + 8 <= length; k += 8) {
        std::uint64_t v;
        std::memcpy(&v, out + src + k, 8);
        std::memcpy(out + d + k, &v, 8);
    }
    if (k < length) {
        std::uint8_t v[8];
        std::memcpy(v, out + src + k, length - k);
        std::memcpy(out + d + k, v, length - k);
    }
    return {};
}

tl::expected<void, QuillfenError> unpack_offsets_and_lengths(std::span<const std::uint8_t> input,
                                                             std::size_t start, std::size_t end,
                                                             const PackedOffsetsAndLengths& p,
                                                             std::span<std::int32_t> offsets,
                                                             std::span<std::int32_t> lengths) {
    const std::size_t packed_size = p.packed.size();
    if (!range_fits(packed_size, p.offsets_index, p.offset_count) ||
        !range_fits(packed_size, p.lengths_index, p.length_count) ||
        (p.has_low_bytes && !range_fits(packed_size, p.low_bytes_index, p.offset_count)) ||
        offsets.size() != p.offset_count || lengths.size() != p.length_count) {
        return fail();
    }
    BitReader a = BitReader::forward(input, start, end);
    BitReader b = BitReader::backward(input, start, end);

    // The number of long values, from the backward stream.
    if (b.bits < 0x2000) return fail();
    const unsigned z = unsigned(std::countl_zero(b.bits));
    b.read_bits(z);
    b.refill_backward(input);
    const std::uint32_t long_count = b.read_bits(z + 1) - 1;
    b.refill_backward(input);

    const std::uint8_t* codes = p.packed.data() + p.offsets_index;
    if (p.scaling == 0) {
        for (std::size_t i = 0; i < p.offset_count; ++i) {
            const std::uint32_t d = (i & 1) ? b.read_distance_backward(input, codes[i])
                                            : a.read_distance(input, codes[i]);
            offsets[i] = std::int32_t(0u - d);
        }
    } else {
        for (std::size_t i = 0; i < p.offset_count; ++i) {
            const unsigned k = codes[i] >> 3;
            if (k > 26) return fail();
            const std::uint32_t v =
                ((8u + (codes[i] & 7)) << k) +
                ((i & 1) ? b.read_wide_backward(input, k) : a.read_wide(input, k));
            offsets[i] = std::int32_t(8u - v);
        }
        if (p.scaling >= 2 && p.has_low_bytes) {
            const std::uint8_t* low = p.packed.data() + p.low_bytes_index;
            for (std::size_t i = 0; i < p.offset_count; ++i) {
                offsets[i] = std::int32_t(p.scaling * std::uint32_t(offsets[i]) - low[i]);
            }
        }
    }

    if (long_count > 512) return fail();
    std::array<std::uint32_t, 512> long_values{};
    for (std::uint32_t j = 0; j < long_count; ++j) {
        long_values[j] = (j & 1) ? b.read_length_backward(input) : a.read_length(input);
    }
    if (a.failed || b.failed) return fail();
    // Each side names the first byte its stream did not use; the two must be the same byte.
    if (a.position - std::size_t((24 - a.bitpos) >> 3) !=
        b.position + std::size_t((24 - b.bitpos) >> 3)) {
        return fail();
    }

    const std::uint8_t* packed_lengths = p.packed.data() + p.lengths_index;
    std::uint32_t used = 0;
    for (std::size_t j = 0; j < p.length_count; ++j) {
        std::uint32_t v = packed_lengths[j];
        if (v == 255) {
            if (used >= long_count) return fail();
            v += long_values[used++];
        }
        lengths[j] = std::int32_t(v + 3);
    }
    if (used != long_count) return fail();
    return {};
}

tl::expected<std::size_t, QuillfenError> decode_quantum(QuantumContext& ctx,
                                                        ChunkDecoder decode_chunk) {
    std::span<const std::uint8_t> in = ctx.input;
    if (ctx.output_end > ctx.output.size() || ctx.input_pos > in.size()) return fail();
    while (ctx.output_pos < ctx.output_end) {
        const std::size_t chunk = std::min(ctx.output_end - ctx.output_pos, kChunkSize);
        if (in.size() - ctx.input_pos < 4) return fail();
        const std::uint32_t h = detail::load_be24(in.data() + ctx.input_pos);
        if ((h & 0x800000) == 0) {
            // The whole chunk is one entropy-coded array starting at these bytes.
            auto r = read_entropy_array(ctx, {BufferKind::Output, ctx.output_pos}, ctx.input_pos,
                                        in.size(), chunk, 0);
            if (!r) return tl::unexpected(r.error());
            if (r->decoded != chunk) return fail();
            ctx.input_pos += r->consumed;
        } else {
            ctx.input_pos += 3;
            const std::size_t size = h & 0x7FFFF;
            const unsigned mode = (h >> 19) & 0xF;
            if (size > in.size() - ctx.input_pos) return fail();
            if (size < chunk) {
                auto r = decode_chunk(ctx, mode, ctx.input_pos, size, 0, ctx.output_pos, chunk);
                if (!r) return tl::unexpected(r.error());
            } else if (size == chunk && mode == 0) {
                std::memcpy(ctx.output.data() + ctx.output_pos, in.data() + ctx.input_pos, size);
            } else {
                return fail();
            }
            ctx.input_pos += size;
        }
        ctx.output_pos += chunk;
    }
    return ctx.input_pos;
}

tl::expected<void, QuillfenError> kraken_decode_chunk(QuantumContext& ctx, unsigned mode,
                                                      std::size_t s, std::size_t n,
                                                      std::size_t output_start, std::size_t o,
                                                      std::size_t len) {
    std::span<const std::uint8_t> in = ctx.input;
    std::span<std::uint8_t> out = ctx.output;
    std::span<std::uint8_t> scratch = ctx.scratch;
    if (mode > 1 || n < 13 || !range_fits(in.size(), s, n)) return fail();
    const std::size_t e = s + n;
    if (o == output_start) {
        if (!range_fits(in.size(), s, 8) || !range_fits(out.size(), o, 8)) return fail();
        std::memcpy(out.data() + o, in.data() + s, 8);
        s += 8;
    }
    // The literal array's first byte must have bit 7 clear, whatever its form.
    if (s >= in.size() || (in[s] & 0x80) != 0) return fail();

    auto lit = read_entropy_array(ctx, {BufferKind::Scratch, 0}, s, e, len, 0);
    if (!lit) return tl::unexpected(lit.error());
    s += lit->consumed;
    const std::size_t lc = lit->decoded;
    auto cmd = read_entropy_array(ctx, {BufferKind::Scratch, lc}, s, e, len, lc);
    if (!cmd) return tl::unexpected(cmd.error());
    s += cmd->consumed;
    const std::size_t cc = cmd->decoded;
    if (e - s < 3) return fail();

    PackedOffsetsAndLengths packed;
    packed.packed = scratch;
    if (in[s] & 0x80) {
        packed.scaling = in[s] - 127u;
        s += 1;
    }
    packed.offsets_index = lc + cc;
    auto offs = read_entropy_array(ctx, {BufferKind::Scratch, packed.offsets_index}, s, e, cc,
                                   packed.offsets_index);
    if (!offs) return tl::unexpected(offs.error());
    s += offs->consumed;
    packed.offset_count = offs->decoded;
    std::size_t next = packed.offsets_index + packed.offset_count;
    if (packed.scaling >= 2) {
        auto low =
            read_entropy_array(ctx, {BufferKind::Scratch, next}, s, e, packed.offset_count, next);
        if (!low) return tl::unexpected(low.error());
        if (low->decoded != packed.offset_count) return fail();
        s += low->consumed;
        packed.has_low_bytes = true;
        packed.low_bytes_index = next;
        next += packed.offset_count;
    }
    packed.lengths_index = next;
    auto lens = read_entropy_array(ctx, {BufferKind::Scratch, next}, s, e, len / 4, next);
    if (!lens) return tl::unexpected(lens.error());
    s += lens->consumed;
    packed.length_count = lens->decoded;

    std::vector<std::int32_t> offsets(packed.offset_count);
    std::vector<std::int32_t> lengths(packed.length_count);
    auto unpacked = unpack_offsets_and_lengths(in, s, e, packed, offsets, lengths);
    if (!unpacked) return unpacked;

    // Run the commands.
    std::size_t d = o == output_start ? o + 8 : o;
    const std::size_t end = o + len;
    std::size_t l = 0;
    std::int32_t recent[3] = {-8, -8, -8};
    std::int32_t candidate = 0;
    bool due = true;
    bool holding = false;  // a candidate taken from the list but not chosen yet
    std::int32_t last = -8;
    std::size_t next_offset = 0;
    std::size_t next_length = 0;
    const std::size_t offset_count = offsets.size();
    const std::size_t length_count = lengths.size();
    if (!range_fits(scratch.size(), lc, cc)) return fail();
    for (std::size_t ci = 0; ci < cc; ++ci) {
        const std::uint32_t c = scratch[lc + ci];
        std::size_t lit_len = c & 3;
        if (lit_len == 3) {
            if (next_length >= length_count) return fail();
            lit_len = std::size_t(lengths[next_length++]);
        }
        if (due) {
            if (next_offset < offset_count) {
                candidate = offsets[next_offset++];
                holding = true;
            } else {
                candidate = 0;
                holding = false;
            }
            due = false;
        }
        if (mode == 1) {
            if (!range_fits(out.size(), d, lit_len) || !range_fits(scratch.size(), l, lit_len)) {
                return fail();
            }
            std::memcpy(out.data() + d, scratch.data() + l, lit_len);
        } else {
            auto r = add_literals(out, scratch, d, l, std::int64_t(d) + last, lit_len);
            if (!r) return r;
        }
        std::int32_t chosen;
        switch (c >> 6) {
            case 0:
                chosen = recent[0];
                break;
            case 1:
                chosen = recent[1];
                recent[1] = recent[0];
                recent[0] = chosen;
                break;
            case 2:
                chosen = recent[2];
                recent[2] = recent[1];
                recent[1] = recent[0];
                recent[0] = chosen;
                break;
            default:
                chosen = candidate;
                recent[2] = recent[1];
                recent[1] = recent[0];
                recent[0] = chosen;
                due = true;
                holding = false;
                break;
        }
        last = chosen;
        std::size_t match_len = (c >> 2) & 15;
        if (match_len == 15) {
            if (next_length >= length_count) return fail();
            match_len = std::uint32_t(lengths[next_length++]) + 14u;
        } else {
            match_len += 2;
        }
        const std::size_t dst = d + lit_len;
        auto m = copy_match(out, dst, std::int64_t(dst) + chosen, match_len);
        if (!m) return m;
        d = dst + match_len;
        l += lit_len;
    }
    if (holding || next_offset != offset_count || next_length != length_count) return fail();
    if (d > end || l > lc || end - d != lc - l) return fail();
    const std::size_t rest = end - d;
    if (mode == 1) {
        if (!range_fits(out.size(), d, rest) || !range_fits(scratch.size(), l, rest)) return fail();
        std::memcpy(out.data() + d, scratch.data() + l, rest);
        return {};
    }
    return add_literals(out, scratch, d, l, std::int64_t(d) + last, rest);
}

}  // namespace quillfen

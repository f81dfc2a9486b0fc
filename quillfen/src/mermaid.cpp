#include "quillfen/mermaid.hpp"

#include <algorithm>
#include <cstring>
#include <vector>

#include "bytes.hpp"
#include "quillfen/entropy_array.hpp"
#include "quillfen/kraken.hpp"

namespace quillfen {
namespace {

using detail::fail;

constexpr std::size_t kSubChunk = 0x10000;

inline bool range_fits(std::size_t size, std::size_t index, std::size_t count) {
    return index <= size && count <= size - index;
}

// Reads n far offsets, each at most `limit`; returns the bytes consumed.
tl::expected<std::size_t, QuillfenError> read_far_offsets(std::span<const std::uint8_t> in,
                                                          std::size_t src, std::size_t src_end,
                                                          std::vector<std::uint32_t>& list,
                                                          std::size_t n, std::size_t limit) {
    const std::size_t begin = src;
    list.resize(n);
    const bool long_form = limit >= 0xBFFFFF;
    for (std::size_t i = 0; i < n; ++i) {
        if (src_end - src < 3) return fail();
        std::uint32_t v = detail::load_le24(in.data() + src);
        src += 3;
        if (long_form && v >= 0xC00000) {
            if (src_end - src < 1) return fail();
            v += std::uint32_t(in[src]) << 22;
            src += 1;
        }
        if (v > limit) return fail();
        list[i] = v;
    }
    return src - begin;
}

// A value of the length stream: one byte up to 251, else the byte plus four times a 16-bit word.
inline bool read_length_value(std::span<const std::uint8_t> in, std::size_t& pos, std::size_t end,
                              std::size_t& value) {
    if (pos >= end) return false;
    const std::uint32_t b = in[pos];
    if (b <= 251) {
        value = b;
        pos += 1;
        return true;
    }
    if (end - pos < 3) return false;
    value = b + 4 * std::size_t(detail::load_le16(in.data() + pos + 1));
    pos += 3;
    return true;
}

}  // namespace

tl::expected<void, QuillfenError> mermaid_decode_chunk(QuantumContext& ctx, unsigned mode,
                                                       std::size_t src, std::size_t src_size,
                                                       std::size_t output_start, std::size_t dst,
                                                       std::size_t dst_size) {
    std::span<const std::uint8_t> in = ctx.input;
    std::span<std::uint8_t> out = ctx.output;
    std::span<std::uint8_t> temp = ctx.temp;
    if (mode > 1 || src_size < 10 || !range_fits(in.size(), src, src_size)) return fail();
    const std::size_t src_end = src + src_size;
    std::size_t start_offset = 0;
    if (dst == output_start) {
        if (!range_fits(out.size(), dst, 8)) return fail();
        std::memcpy(out.data() + dst, in.data() + src, 8);
        src += 8;
        start_offset = 8;
    }

    // The arrays of the chunk; nested array work always starts at scratch index 0.
    auto lit = read_entropy_array(ctx, {BufferKind::Temp, 0}, src, src_end, dst_size, 0);
    if (!lit) return tl::unexpected(lit.error());
    src += lit->consumed;
    const std::size_t lit_end = lit->decoded;
    const std::size_t cmd_start = lit_end;
    auto cmd = read_entropy_array(ctx, {BufferKind::Temp, cmd_start}, src, src_end, dst_size, 0);
    if (!cmd) return tl::unexpected(cmd.error());
    src += cmd->consumed;
    const std::size_t cmd_count = cmd->decoded;
    std::size_t cmd_split = cmd_count;
    if (dst_size > kSubChunk) {
        if (src_end - src < 2) return fail();
        cmd_split = detail::load_le16(in.data() + src);
        if (cmd_split > cmd_count) return fail();
        src += 2;
    }

    if (src_end - src < 2) return fail();
    const std::size_t near_count = detail::load_le16(in.data() + src);
    src += 2;
    std::vector<std::uint16_t> near;
    if (near_count == 0xFFFF) {
        const std::size_t high_at = cmd_start + cmd_count;
        auto high =
            read_entropy_array(ctx, {BufferKind::Temp, high_at}, src, src_end, dst_size / 2, 0);
        if (!high) return tl::unexpected(high.error());
        src += high->consumed;
        const std::size_t low_at = high_at + high->decoded;
        auto low =
            read_entropy_array(ctx, {BufferKind::Temp, low_at}, src, src_end, dst_size / 2, 0);
        if (!low) return tl::unexpected(low.error());
        src += low->consumed;
        if (low->decoded != high->decoded) return fail();
        near.resize(high->decoded);
        for (std::size_t i = 0; i < near.size(); ++i) {
            near[i] = std::uint16_t(temp[high_at + i] * 256 + temp[low_at + i]);
        }
    } else {
        if (near_count > (src_end - src) / 2) return fail();
        near.resize(near_count);
        for (std::size_t i = 0; i < near_count; ++i) {
            near[i] = std::uint16_t(detail::load_le16(in.data() + src + 2 * i));
        }
        src += 2 * near_count;
    }

    if (src_end - src < 3) return fail();
    const std::uint32_t t = detail::load_le24(in.data() + src);
    src += 3;
    std::size_t far_count_1 = 0;
    std::size_t far_count_2 = 0;
    if (t != 0) {
        far_count_1 = t >> 12;
        far_count_2 = t & 0xFFF;
        if (far_count_1 == 0xFFF) {
            if (src_end - src < 2) return fail();
            far_count_1 = detail::load_le16(in.data() + src);
            src += 2;
        }
        if (far_count_2 == 0xFFF) {
            if (src_end - src < 2) return fail();
            far_count_2 = detail::load_le16(in.data() + src);
            src += 2;
        }
    }
    std::vector<std::uint32_t> far[2];
    const std::size_t limit = dst - output_start;
    auto f1 = read_far_offsets(in, src, src_end, far[0], far_count_1, limit);
    if (!f1) return tl::unexpected(f1.error());
    src += *f1;
    auto f2 = read_far_offsets(in, src, src_end, far[1], far_count_2, limit + kSubChunk);
    if (!f2) return tl::unexpected(f2.error());
    src += *f2;
    std::size_t length_stream = src;

    // Run the commands in up to two sub-chunks of 0x10000 bytes.
    std::int32_t recent = -8;
    std::size_t lit_pos = 0;
    std::size_t near_pos = 0;
    std::size_t remaining = dst_size;
    std::size_t cmd_pos = 0;
    const std::size_t out_size = out.size();
    const auto literals = [&](std::size_t cursor,
                              std::size_t count) -> tl::expected<void, QuillfenError> {
        if (mode == 0) {
            auto r = add_literals(out, temp, cursor, lit_pos, std::int64_t(cursor) + recent, count);
            if (!r) return r;
        } else {
            if (!range_fits(out_size, cursor, count) || !range_fits(temp.size(), lit_pos, count)) {
                return fail();
            }
            std::memcpy(out.data() + cursor, temp.data() + lit_pos, count);
        }
        lit_pos += count;
        return {};
    };
    for (unsigned sub = 0; sub < 2 && remaining > 0; ++sub) {
        const std::size_t size = std::min(remaining, kSubChunk);
        const std::size_t base = dst + sub * kSubChunk;
        const std::size_t end = base + size;
        std::size_t cursor = base + (sub == 0 ? start_offset : 0);
        const std::size_t cmd_end = sub == 0 ? cmd_split : cmd_count;
        const std::vector<std::uint32_t>& far_list = far[sub];
        std::size_t far_pos = 0;
        for (; cmd_pos < cmd_end; ++cmd_pos) {
            if (cmd_start + cmd_pos >= temp.size()) return fail();
            const std::uint32_t c = temp[cmd_start + cmd_pos];
            if (c >= 24) {
                const std::size_t k = c & 7;
                auto r = literals(cursor, k);
                if (!r) return r;
                if ((c & 0x80) == 0) {
                    if (near_pos >= near.size()) return fail();
                    recent = -std::int32_t(near[near_pos++]);
                }
                const std::size_t match_len = (c >> 3) & 15;
                const std::size_t at = cursor + k;
                auto m = copy_match(out, at, std::int64_t(at) + recent, match_len);
                if (!m) return m;
                cursor = at + match_len;
            } else if (c >= 3) {
                const std::size_t match_len = c + 5;
                if (far_pos >= far_list.size()) return fail();
                const std::uint32_t f = far_list[far_pos++];
                if (cursor > end || match_len > end - cursor) return fail();
                const std::int64_t source = std::int64_t(base) - f;
                auto m = copy_match(out, cursor, source, match_len);
                if (!m) return m;
                recent = std::int32_t(std::uint32_t(source - std::int64_t(cursor)));
                cursor += match_len;
            } else if (c == 0) {
                std::size_t v = 0;
                if (!read_length_value(in, length_stream, src_end, v)) return fail();
                const std::size_t count = v + 64;
                if (cursor > end || count > end - cursor) return fail();
                if (lit_pos > lit_end || count > lit_end - lit_pos) return fail();
                auto r = literals(cursor, count);
                if (!r) return r;
                cursor += count;
            } else if (c == 1) {
                std::size_t v = 0;
                if (!read_length_value(in, length_stream, src_end, v)) return fail();
                const std::size_t match_len = v + 91;
                if (near_pos >= near.size()) return fail();
                const std::uint32_t off = near[near_pos++];
                auto m = copy_match(out, cursor, std::int64_t(cursor) - off, match_len);
                if (!m) return m;
                recent = -std::int32_t(off);
                cursor += match_len;
            } else {
                std::size_t v = 0;
                if (!read_length_value(in, length_stream, src_end, v)) return fail();
                const std::size_t match_len = v + 29;
                if (far_pos >= far_list.size()) return fail();
                const std::uint32_t f = far_list[far_pos++];
                const std::int64_t source = std::int64_t(base) - f;
                auto m = copy_match(out, cursor, source, match_len);
                if (!m) return m;
                recent = std::int32_t(std::uint32_t(source - std::int64_t(cursor)));
                cursor += match_len;
            }
        }
        if (cursor > end) return fail();
        auto r = literals(cursor, end - cursor);
        if (!r) return r;
        remaining -= size;
    }
    if (length_stream != src_end) return fail();
    return {};
}

}  // namespace quillfen

/*
 * Translates a data table's tail into rows and back. Both directions share one layout: a zero u32,
 * a u32 row count, then for each row two u32 name parts and a property block of the row struct.
 * The property codec handles the blocks, and failures come back as message text.
 */
#include "ue_asset/datatable.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "props_codec.hpp"
#include "talvorn/encoding/bytes.hpp"
#include "ue_asset/props.hpp"

namespace ue_asset {

tl::expected<DataTableRows, std::string> decode_data_table(const Usmap& usmap,
                                                           std::string_view row_struct,
                                                           std::span<const std::uint8_t> tail) {
    talvorn::bytes::Reader r(tail);
    const auto u32 = [&](std::uint32_t& v) -> tl::expected<void, std::string> {
        // Taken before the read, so the message gives the start of the field that did not fit.
        const std::size_t at = r.pos();
        auto x = r.u32();
        if (!x) return tl::unexpected(fmt::format("data table tail truncated at {}", at));
        v = *x;
        return {};
    };
    std::uint32_t flag = 0, count = 0;
    if (auto ok = u32(flag); !ok) return tl::unexpected(ok.error());
    if (flag != 0)
        return tl::unexpected(fmt::format("object trailer flag is {}, expected 0", flag));
    if (auto ok = u32(count); !ok) return tl::unexpected(ok.error());
    if (count > kMaxDataTableRows)
        return tl::unexpected(fmt::format("{} rows is implausible", count));

    DataTableRows out;
    detail::StructCache cache;
    // A row takes at least 10 bytes: its name and one fragment header.
    out.rows.reserve(std::min<std::size_t>(count, r.remaining() / 10));
    for (std::uint32_t i = 0; i < count; ++i) {
        DataTableRow row;
        if (auto ok = u32(row.name_index); !ok) return tl::unexpected(ok.error());
        if (auto ok = u32(row.name_number); !ok) return tl::unexpected(ok.error());
        // The layout stores no block length, so the decoder finds the end. It gets the whole tail,
        // so `pos` counts from the same start as the reader, which is then moved past the block.
        std::size_t pos = r.pos();
        auto block = detail::decode_block(usmap, cache, row_struct, tail, pos);
        if (!block) return tl::unexpected(fmt::format("row {}: {}", i, to_string(block.error())));
        r.set_pos(pos);
        row.properties = std::move(*block);
        out.rows.push_back(std::move(row));
    }
    // Tells the caller where the rows stop; a table without rows gives 8, just after the flag and
    // the count.
    out.end = r.pos();
    return out;
}

tl::expected<std::vector<std::uint8_t>, std::string> encode_data_table_rows(
    const Usmap& usmap, std::string_view row_struct, std::span<const DataTableRow> rows) {
    std::vector<std::uint8_t> out;
    detail::StructCache cache;
    talvorn::bytes::put_u32(out, 0);
    talvorn::bytes::put_u32(out, static_cast<std::uint32_t>(rows.size()));
    for (std::size_t i = 0; i < rows.size(); ++i) {
        talvorn::bytes::put_u32(out, rows[i].name_index);
        talvorn::bytes::put_u32(out, rows[i].name_number);
        // Appends directly behind the name just written; if a row fails, the whole partial output
        // is dropped.
        auto ok = detail::encode_block(usmap, cache, rows[i].properties.values, row_struct, out);
        if (!ok) return tl::unexpected(fmt::format("row {}: {}", i, to_string(ok.error())));
    }
    return out;
}

}  // namespace ue_asset

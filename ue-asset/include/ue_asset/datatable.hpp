#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "ue_asset/property_value.hpp"
#include "ue_asset/usmap.hpp"

namespace ue_asset {

// One row of a data table: its name (a name-map reference of the table's package) and its
// values by the row struct's schema.
struct DataTableRow {
    std::uint32_t name_index = 0;
    std::uint32_t name_number = 0;
    Block properties;
};

// The rows of a data-table export's tail, and the offset in the tail just past the last row.
struct DataTableRows {
    std::vector<DataTableRow> rows;
    std::size_t end = 0;
};

// A row section holds at most this many rows.
inline constexpr std::uint32_t kMaxDataTableRows = 100000;

// Decodes the row section at the start of a data-table export's tail (the bytes after its
// property block): trailer flag 0, row count, then per row its name and property block.
// Bytes after the last row are not looked at. Errors: "object trailer flag is {}, expected 0",
// "{} rows is implausible", "data table tail truncated at {}", "row {}: {}".
tl::expected<DataTableRows, std::string> decode_data_table(const Usmap& usmap,
                                                           std::string_view row_struct,
                                                           std::span<const std::uint8_t> tail);

// The bytes of the trailer flag, the row count and the rows. Bytes that followed the rows in
// the tail are not included: the caller appends them. Errors: "row {}: {}".
tl::expected<std::vector<std::uint8_t>, std::string> encode_data_table_rows(
    const Usmap& usmap, std::string_view row_struct, std::span<const DataTableRow> rows);

}  // namespace ue_asset

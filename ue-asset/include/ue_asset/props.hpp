#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "ue_asset/property_type.hpp"
#include "ue_asset/property_value.hpp"
#include "ue_asset/usmap.hpp"

namespace ue_asset {

enum class PropsErrorKind {
    EndsEarly,
    NoSchema,
    NoPropertyAtSlot,
    UnsupportedKind,
    NativeSize,
    FragmentPastSchema,
    TooDeep,
};

// Why a property block or value could not be decoded or encoded.
//   EndsEarly: `offset`, counted from the start of the byte range given.
//   NoSchema: `struct_name`.
//   NoPropertyAtSlot: `struct_name`, `slot`.
//   UnsupportedKind: `struct_name` (the owning struct), `property_name`, `type`.
//   NativeSize: `struct_name`, `property_name`, `native_struct`, `expected_size`, `actual_size`.
//   FragmentPastSchema: `struct_name`, `slot_count`.
//   TooDeep: `struct_name`, `property_name` (where the nesting bound was passed).
struct PropsError {
    PropsErrorKind kind = PropsErrorKind::EndsEarly;
    std::uint64_t offset = 0;
    std::string struct_name;
    std::string property_name;
    PropertyType type;
    std::string native_struct;
    std::uint64_t expected_size = 0;
    std::uint64_t actual_size = 0;
    std::uint16_t slot = 0;
    std::uint16_t slot_count = 0;

    friend bool operator==(const PropsError&, const PropsError&) = default;
};

// The fixed display text, e.g. "S: a fragment runs past the 3 slots of the schema".
std::string to_string(const PropsError& error);

// Values nest at most this deep: a property of a block is at depth 0, an element, key, value
// or struct field inside it one deeper. Decoding or encoding anything deeper fails with TooDeep.
inline constexpr int kMaxValueDepth = 64;

// Array, set and map element counts are at most this; a larger count is EndsEarly just after it.
inline constexpr std::uint32_t kMaxElementCount = 0x1000000;

// Decodes one property block of `struct_name` starting at `pos` in `data` and moves `pos`
// just past it. Bytes after the block are not looked at. Offsets in errors count from the start
// of `data`; on failure `pos` is unchanged.
tl::expected<Block, PropsError> decode_properties(const Usmap& usmap, std::string_view struct_name,
                                                  std::span<const std::uint8_t> data,
                                                  std::size_t& pos);

// Encodes `values` (ascending by slot, one pair per slot) as one property block of
// `struct_name`.
tl::expected<std::vector<std::uint8_t>, PropsError> encode_properties(
    std::span<const std::pair<std::uint16_t, PropertyValue>> values, const Usmap& usmap,
    std::string_view struct_name);

// One value of type `type` at `pos`, moving `pos` past it; `owner` and `property` only name the
// value in error messages.
tl::expected<PropertyValue, PropsError> decode_property(
    const Usmap& usmap, const PropertyType& type, std::string_view owner, std::string_view property,
    std::span<const std::uint8_t> data, std::size_t& pos);

// Appends the bytes of one value of type `type` to `out`; on failure `out` is unchanged.
tl::expected<void, PropsError> encode_property(const Usmap& usmap, const PropertyType& type,
                                               std::string_view owner, std::string_view property,
                                               const PropertyValue& value,
                                               std::vector<std::uint8_t>& out);

// Byte size of a struct stored natively (as raw bytes, whatever the mappings say), or none.
std::optional<std::size_t> native_struct_size(std::string_view struct_name);

// A counted string at `pos` (i32 length; positive: 8-bit characters, negative: UTF-16LE
// units, both counting a closing 0; zero: empty), decoded with U+FFFD replacements and with
// every U+0000 at its end removed. Moves `pos` past it; EndsEarly where a read does not fit.
tl::expected<std::string, PropsError> read_counted_string(std::span<const std::uint8_t> data,
                                                          std::size_t& pos);

// Appends a counted string as the base library's `put_counted_string` does: empty as length 0;
// all bytes below 0x80 as 8-bit characters and a closing 0; otherwise as UTF-16LE units and a
// closing 0 unit.
void write_counted_string(std::vector<std::uint8_t>& out, std::string_view text);

}  // namespace ue_asset

#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <span>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

#include "ue_asset/props.hpp"

namespace ue_asset::detail {

// State kept over a run of blocks (the rows of a table, nested structs): the structs already
// looked up in one mappings, with their slot counts, so that each name is hashed once, and the
// encoder's scratch space. Holds pointers into the `Usmap` it was filled from; use it with that
// one only.
class StructCache {
  public:
    struct Entry {
        std::string_view key;  // the name as last asked for
        const StructSchema* schema = nullptr;
        std::uint16_t slot_count = 0;
        // The record covering each of the struct's own slots (the first in file order), or null.
        std::vector<const PropertySchema*> own;
    };

    // The struct and its slot count, or null when the mappings do not hold it. Entries are
    // never changed or dropped while the cache lives, so a caller may keep the pointer across
    // nested lookups.
    const Entry* find(const Usmap& usmap, std::string_view name);

    // The zero flags of the block being encoded.
    std::vector<bool> zero_flags;

  private:
    // The first entries are also found by the address of the name asked for, without hashing.
    static constexpr std::size_t kByAddress = 16;
    std::deque<Entry> entries_;
    std::unordered_map<const StructSchema*, const Entry*> by_schema_;
};

// `decode_properties` with the struct lookups going through `cache`.
tl::expected<Block, PropsError> decode_block(const Usmap& usmap, StructCache& cache,
                                             std::string_view struct_name,
                                             std::span<const std::uint8_t> data, std::size_t& pos);

// `encode_properties` appending to `out`, with the struct lookups going through `cache`; on
// failure `out` is unchanged.
tl::expected<void, PropsError> encode_block(
    const Usmap& usmap, StructCache& cache,
    std::span<const std::pair<std::uint16_t, PropertyValue>> values, std::string_view struct_name,
    std::vector<std::uint8_t>& out);

}  // namespace ue_asset::detail

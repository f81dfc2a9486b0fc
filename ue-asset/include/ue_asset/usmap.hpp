#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

#include "ue_asset/property_type.hpp"

namespace ue_asset {

// Hashing for maps keyed by name that can be searched with a string_view.
struct NameHasher {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

template <class T>
using NameMap = std::unordered_map<std::string, T, NameHasher, std::equal_to<>>;

struct EnumSchema {
    std::string name;
    std::vector<std::pair<std::uint64_t, std::string>> entries;  // in file order
};

struct PropertySchema {
    std::string name;
    PropertyType type;
    std::uint16_t index = 0;     // first slot it covers, within its struct's own slots
    std::uint8_t array_dim = 0;  // number of consecutive slots it covers
};

struct StructSchema {
    std::string name;
    std::optional<std::string> super_name;   // none when the file gives none or an empty name
    std::uint16_t property_count = 0;        // slots the struct itself adds
    std::vector<PropertySchema> properties;  // in file order
};

// Loaded mappings; never changed after loading, so any number of threads may read one.
// Names compare by their exact bytes.
struct Usmap {
    NameMap<EnumSchema> enums;
    NameMap<StructSchema> structs;
};

enum class UsmapErrorKind {
    BadMagic,
    VersionTooNew,
    Compressed,
    EndsEarly,
    NameIndexOutOfRange,
    TypeTooDeep
};

// Why a mappings file could not be loaded. `value` holds the magic read (BadMagic), the
// version byte (VersionTooNew), the method byte (Compressed), the offset (EndsEarly,
// TypeTooDeep) or the name index (NameIndexOutOfRange).
struct UsmapError {
    UsmapErrorKind kind = UsmapErrorKind::EndsEarly;
    std::uint64_t value = 0;
    friend bool operator==(const UsmapError&, const UsmapError&) = default;
};

// The fixed display text, e.g. "usmap data ends early at 0x3".
std::string to_string(const UsmapError& error);

// Type trees nest at most this deep (a type directly inside a top-level type is at depth 1);
// a deeper tree fails with TypeTooDeep at the offset of its code byte.
inline constexpr int kMaxTypeDepth = 32;

// Parses a whole mappings image held in memory. A failed load returns no partial result.
tl::expected<Usmap, UsmapError> load_usmap(std::span<const std::uint8_t> bytes);

// The struct of that exact name, or null.
const StructSchema* find_struct(const Usmap& usmap, std::string_view name);

// Number of slots of the struct including all its supers, saturating at 65,535. An unknown
// struct gives 0; where a super is missing, the sum so far. A super chain is followed through at
// most as many structs as the mappings hold, so a chain that loops back on itself ends.
std::uint16_t schema_slot_count(const Usmap& usmap, std::string_view struct_name);

// The property record that covers `slot` (slots count the struct's own first, then its super's,
// up the chain), or null when none does. The pointer stays valid as long as `usmap` lives.
// The super chain is bounded as for `schema_slot_count`.
const PropertySchema* schema_property_at_slot(const Usmap& usmap, std::string_view struct_name,
                                              std::uint16_t slot);

}  // namespace ue_asset

#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace ue_asset {

// A reference into the owning package's name map: position and number part. The property
// codec does not check either against the package.
struct Name {
    std::uint32_t index = 0;
    std::uint32_t number = 0;
    friend bool operator==(const Name&, const Name&) = default;
};

struct PropertyValue;

// A decoded property block: (slot, value) pairs, ascending by slot, at most one pair per slot,
// every slot below the struct's slot count. The decoder produces this order and `set_property`
// keeps it; the encoder relies on it.
struct Block {
    std::vector<std::pair<std::uint16_t, PropertyValue>> values;
};

// A 32-bit signed package object index (Object, Interface and WeakObject properties).
struct ObjectRef {
    std::int32_t index = 0;
    friend bool operator==(const ObjectRef&, const ObjectRef&) = default;
};

// A soft object path: package name, asset name and sub path.
struct SoftObjectPath {
    Name package;
    Name asset;
    std::string sub;
    friend bool operator==(const SoftObjectPath&, const SoftObjectPath&) = default;
};

// The whole serialized text value, kept verbatim.
struct TextBytes {
    std::vector<std::uint8_t> bytes;
    friend bool operator==(const TextBytes&, const TextBytes&) = default;
};

// Bytes of a value kept verbatim (a LazyObject, a native struct, a tag container).
struct NativeBytes {
    std::vector<std::uint8_t> bytes;
    friend bool operator==(const NativeBytes&, const NativeBytes&) = default;
};

struct ArrayValue {
    std::vector<PropertyValue> items;
};

struct SetValue {
    std::vector<PropertyValue> items;
};

struct MapValue {
    std::vector<std::pair<PropertyValue, PropertyValue>> entries;  // key, value
};

// A property whose zero-mask bit is set: it holds its type's zero value and has no bytes.
struct Zeroed {
    friend bool operator==(const Zeroed&, const Zeroed&) = default;
};

// The kinds of `PropertyValue`, numbered as its alternatives.
enum class ValueKind : std::uint8_t {
    Bool,
    Byte,
    Int8,
    Int16,
    UInt16,
    Int,
    UInt32,
    Int64,
    UInt64,
    Float,
    Double,
    Name,
    Object,
    SoftObject,
    Str,
    Text,
    Native,
    Array,
    Set,
    Map,
    Struct,
    Zeroed,
};

// Comparisons of the containers of values; defined below, once PropertyValue is complete.
inline bool operator==(const Block& a, const Block& b);
inline bool operator==(const ArrayValue& a, const ArrayValue& b);
inline bool operator==(const SetValue& a, const SetValue& b);
inline bool operator==(const MapValue& a, const MapValue& b);

using PropertyVariant =
    std::variant<bool, std::uint8_t, std::int8_t, std::int16_t, std::uint16_t, std::int32_t,
                 std::uint32_t, std::int64_t, std::uint64_t, float, double, Name, ObjectRef,
                 SoftObjectPath, std::string, TextBytes, NativeBytes, ArrayValue, SetValue,
                 MapValue, Block, Zeroed>;

// One decoded value. The alternative held is its kind (`kind()`); floating-point values keep
// the bits as stored. std::get, std::get_if and std::visit work on it as on the variant.
struct PropertyValue : PropertyVariant {
    using PropertyVariant::PropertyVariant;
    PropertyValue() : PropertyVariant(Zeroed{}) {}

    ValueKind kind() const { return static_cast<ValueKind>(index()); }
    const PropertyVariant& variant() const { return *this; }
    PropertyVariant& variant() { return *this; }

    friend bool operator==(const PropertyValue& a, const PropertyValue& b) {
        return a.variant() == b.variant();
    }
};

inline bool operator==(const Block& a, const Block& b) {
    return a.values == b.values;
}
inline bool operator==(const ArrayValue& a, const ArrayValue& b) {
    return a.items == b.items;
}
inline bool operator==(const SetValue& a, const SetValue& b) {
    return a.items == b.items;
}
inline bool operator==(const MapValue& a, const MapValue& b) {
    return a.entries == b.entries;
}

// The kind's name, as in "SoftObject".
const char* kind_name(ValueKind kind);

// The text form used in messages: Int(5), Str("abc"), Name(Name { index: 3, number: 0 }),
// Array([Int(1), Int(2)]), Map([(Int(1), Int(2))]), Native([1, 2]),
// SoftObject { package: Name { .. }, asset: Name { .. }, sub: "" },
// Struct(Block { values: [(0, Int(1))] }), Zeroed.
std::string to_string(const PropertyValue& value);
std::string to_string(const Block& block);

// The value of the first pair with that slot, or null (a linear search).
const PropertyValue* find_property(const Block& block, std::uint16_t slot);
PropertyValue* find_property(Block& block, std::uint16_t slot);

// Replaces the value at `slot` or inserts the pair where the block stays ascending; the place
// is found by binary search, so the block must be ascending already.
void set_property(Block& block, std::uint16_t slot, PropertyValue value);

}  // namespace ue_asset

#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace ue_asset {

// The kind of a property as a mappings file names it; each value is the code byte that stands
// for the kind in the file. Codes 29 to 255 are `Unknown` (the code is kept in the type).
enum class PropertyKind : std::uint8_t {
    Byte = 0,
    Bool = 1,
    Int = 2,
    Float = 3,
    Object = 4,
    Name = 5,
    Delegate = 6,
    Double = 7,
    Array = 8,
    Struct = 9,
    Str = 10,
    Text = 11,
    Interface = 12,
    MulticastDelegate = 13,
    WeakObject = 14,
    LazyObject = 15,
    AssetObject = 16,
    SoftObject = 17,
    UInt64 = 18,
    UInt32 = 19,
    UInt16 = 20,
    Int64 = 21,
    Int16 = 22,
    Int8 = 23,
    Map = 24,
    Set = 25,
    Enum = 26,
    FieldPath = 27,
    Optional = 28,
    Unknown = 29,
};

// A property's type tree. Children are owned by their parent; a type copies whole.
//   Array, Set, Optional: `inner` holds the element type.
//   Map: `inner` holds the key type, then the value type.
//   Enum: `inner` holds the underlying type; `name` is the enum's name.
//   Struct: `name` is the struct's name.
//   Unknown: `code` is the code byte read (29 to 255).
struct PropertyType {
    PropertyKind kind = PropertyKind::Unknown;
    std::uint8_t code = static_cast<std::uint8_t>(PropertyKind::Unknown);
    std::string name;
    std::vector<PropertyType> inner;

    static PropertyType of(PropertyKind kind);
    static PropertyType array_of(PropertyType element);
    static PropertyType set_of(PropertyType element);
    static PropertyType optional_of(PropertyType inner);
    static PropertyType map_of(PropertyType key, PropertyType value);
    static PropertyType struct_of(std::string struct_name);
    static PropertyType enum_of(PropertyType underlying, std::string enum_name);
    // The type a code byte stands for: its kind below 29, else `Unknown` keeping the code.
    static PropertyType from_code(std::uint8_t code);

    friend bool operator==(const PropertyType&, const PropertyType&) = default;
};

// The kind's name, as in "Delegate" or "MulticastDelegate".
const char* kind_name(PropertyKind kind);

// The text form used in messages: Delegate, Array(Int), Map(Name, Int), Struct("Vector"),
// Enum(Byte, "EColor"), Unknown(31).
std::string to_string(const PropertyType& type);

}  // namespace ue_asset

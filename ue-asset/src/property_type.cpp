/*
 * Builds the tree that describes a property's type and turns it into text. Containers keep their
 * element types in inner in a fixed order, and structs and enums add a name. The factories for
 * single kinds build on of(), which keeps kind and code in step, while from_code also accepts
 * codes that match no kind. to_string walks the finished tree recursively and takes its labels
 * from kind_name.
 */
#include "ue_asset/property_type.hpp"

#include <utility>

#include <fmt/format.h>

#include "talvorn/encoding/text.hpp"

namespace ue_asset {

// Leaves inner and name empty, so a composite kind made here is incomplete until its children or
// name are filled in.
PropertyType PropertyType::of(PropertyKind kind) {
    PropertyType t;
    t.kind = kind;
    t.code = static_cast<std::uint8_t>(kind);
    return t;
}

PropertyType PropertyType::array_of(PropertyType element) {
    PropertyType t = of(PropertyKind::Array);
    t.inner.push_back(std::move(element));
    return t;
}

PropertyType PropertyType::set_of(PropertyType element) {
    PropertyType t = of(PropertyKind::Set);
    t.inner.push_back(std::move(element));
    return t;
}

PropertyType PropertyType::optional_of(PropertyType inner) {
    PropertyType t = of(PropertyKind::Optional);
    t.inner.push_back(std::move(inner));
    return t;
}

// The key goes to inner[0] and the value to inner[1]; readers of a map type rely on these
// positions.
PropertyType PropertyType::map_of(PropertyType key, PropertyType value) {
    PropertyType t = of(PropertyKind::Map);
    t.inner.push_back(std::move(key));
    t.inner.push_back(std::move(value));
    return t;
}

PropertyType PropertyType::struct_of(std::string struct_name) {
    PropertyType t = of(PropertyKind::Struct);
    t.name = std::move(struct_name);
    return t;
}

// inner[0] is the type the enum is stored as, and the property codec reads and writes only that.
// The name does not affect the stored bytes.
PropertyType PropertyType::enum_of(PropertyType underlying, std::string enum_name) {
    PropertyType t = of(PropertyKind::Enum);
    t.inner.push_back(std::move(underlying));
    t.name = std::move(enum_name);
    return t;
}

// Codes below Unknown become the kind with the same number and all others become Unknown. The raw
// code is kept either way. Composite kinds come back without children.
PropertyType PropertyType::from_code(std::uint8_t code) {
    PropertyType t;
    t.kind = code < static_cast<std::uint8_t>(PropertyKind::Unknown) ? PropertyKind{code}
                                                                     : PropertyKind::Unknown;
    t.code = code;
    return t;
}

// The table is indexed by the enum's value, so its order must follow PropertyKind; a value past
// its end prints as Unknown.
const char* kind_name(PropertyKind kind) {
    static const char* const names[] = {"Byte",        "Bool",
                                        "Int",         "Float",
                                        "Object",      "Name",
                                        "Delegate",    "Double",
                                        "Array",       "Struct",
                                        "Str",         "Text",
                                        "Interface",   "MulticastDelegate",
                                        "WeakObject",  "LazyObject",
                                        "AssetObject", "SoftObject",
                                        "UInt64",      "UInt32",
                                        "UInt16",      "Int64",
                                        "Int16",       "Int8",
                                        "Map",         "Set",
                                        "Enum",        "FieldPath",
                                        "Optional",    "Unknown"};
    const auto k = static_cast<std::size_t>(kind);
    return k < std::size(names) ? names[k] : "Unknown";
}

// A map from names to arrays of ints prints as Map(Name, Array(Int)).
std::string to_string(const PropertyType& type) {
    // A child that a malformed tree lacks shows as Unknown rather than being read past.
    auto child = [&](std::size_t i) {
        return i < type.inner.size() ? to_string(type.inner[i]) : std::string("Unknown");
    };
    switch (type.kind) {
        case PropertyKind::Array:
        case PropertyKind::Set:
        case PropertyKind::Optional:
            return fmt::format("{}({})", kind_name(type.kind), child(0));
        case PropertyKind::Map:
            return fmt::format("Map({}, {})", child(0), child(1));
        case PropertyKind::Struct:
            return fmt::format("Struct({})", talvorn::text::debug_quoted(type.name));
        case PropertyKind::Enum:
            return fmt::format("Enum({}, {})", child(0), talvorn::text::debug_quoted(type.name));
        case PropertyKind::Unknown:
            // Prints the raw code, so that different unknown types can be told apart.
            return fmt::format("Unknown({})", type.code);
        default:
            return kind_name(type.kind);
    }
}

}  // namespace ue_asset

/*
 * Prints property values as text and finds or replaces the values of a block by slot. Printing is
 * recursive: to_string visits a value with TextForm, whose container and struct overloads call
 * to_string again for their children. The slot functions work on the block's list of slot and
 * value pairs. set_property relies on that list ascending by slot and keeps it so, while
 * find_property scans from the front and needs no order.
 */
#include "ue_asset/property_value.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>

#include <fmt/format.h>

#include "talvorn/encoding/text.hpp"

namespace ue_asset {
namespace {

// Shortest text that reads back as the same value, always with a fractional part or an
// exponent ("1.0", "1e+20", "0.1").
template <class F>
std::string float_text(F v) {
    // The shortest form of a double takes at most 24 characters, as in -2.2250738585072014e-308,
    // so the conversion cannot run out of room and its error code is not checked.
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof buf, v);
    std::string s(buf, res.ptr);
    // A bare "1" becomes "1.0". The n in the search set catches "inf" and "nan", which must not
    // get a fraction.
    if (s.find_first_of(".eEn") == std::string::npos) s += ".0";
    return s;
}

std::string name_text(const Name& n) {
    return fmt::format("Name {{ index: {}, number: {} }}", n.index, n.number);
}

std::string bytes_text(const std::vector<std::uint8_t>& bytes) {
    return fmt::format("[{}]", fmt::join(bytes, ", "));
}

// Serves arrays and sets alike. The separator goes before every item but the first, so an empty
// list gives "[]".
template <class List>
std::string list_text(const List& items) {
    std::string out = "[";
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i) out += ", ";
        out += to_string(items[i]);
    }
    return out + "]";
}

// Holds the text form for each alternative of the value variant. A new alternative needs its own
// overload, or std::visit fails to compile or reaches another overload through an implicit
// conversion.
struct TextForm {
    std::string operator()(bool v) const { return fmt::format("Bool({})", v); }
    std::string operator()(std::uint8_t v) const { return fmt::format("Byte({})", v); }
    std::string operator()(std::int8_t v) const { return fmt::format("Int8({})", v); }
    std::string operator()(std::int16_t v) const { return fmt::format("Int16({})", v); }
    std::string operator()(std::uint16_t v) const { return fmt::format("UInt16({})", v); }
    std::string operator()(std::int32_t v) const { return fmt::format("Int({})", v); }
    std::string operator()(std::uint32_t v) const { return fmt::format("UInt32({})", v); }
    std::string operator()(std::int64_t v) const { return fmt::format("Int64({})", v); }
    std::string operator()(std::uint64_t v) const { return fmt::format("UInt64({})", v); }
    std::string operator()(float v) const { return fmt::format("Float({})", float_text(v)); }
    std::string operator()(double v) const { return fmt::format("Double({})", float_text(v)); }
    std::string operator()(const Name& v) const { return fmt::format("Name({})", name_text(v)); }
    std::string operator()(const ObjectRef& v) const { return fmt::format("Object({})", v.index); }
    std::string operator()(const SoftObjectPath& v) const {
        return fmt::format("SoftObject {{ package: {}, asset: {}, sub: {} }}", name_text(v.package),
                           name_text(v.asset), talvorn::text::debug_quoted(v.sub));
    }
    std::string operator()(const std::string& v) const {
        return fmt::format("Str({})", talvorn::text::debug_quoted(v));
    }
    std::string operator()(const TextBytes& v) const {
        return fmt::format("Text({})", bytes_text(v.bytes));
    }
    std::string operator()(const NativeBytes& v) const {
        return fmt::format("Native({})", bytes_text(v.bytes));
    }
    std::string operator()(const ArrayValue& v) const {
        return fmt::format("Array({})", list_text(v.items));
    }
    std::string operator()(const SetValue& v) const {
        return fmt::format("Set({})", list_text(v.items));
    }
    // Entries print in stored order, for example Map([(Int(1), Bool(true))]); repeated keys are
    // not merged.
    std::string operator()(const MapValue& v) const {
        std::string out = "Map([";
        for (std::size_t i = 0; i < v.entries.size(); ++i) {
            if (i) out += ", ";
            out += fmt::format("({}, {})", to_string(v.entries[i].first),
                               to_string(v.entries[i].second));
        }
        return out + "])";
    }
    std::string operator()(const Block& v) const { return fmt::format("Struct({})", to_string(v)); }
    std::string operator()(const Zeroed&) const { return "Zeroed"; }
};

}  // namespace

// The order of the table must follow ValueKind, because the enum's value is the index. Values past
// the end read as Zeroed.
const char* kind_name(ValueKind kind) {
    static const char* const names[] = {
        "Bool",   "Byte",  "Int8",   "Int16", "UInt16", "Int",        "UInt32", "Int64",
        "UInt64", "Float", "Double", "Name",  "Object", "SoftObject", "Str",    "Text",
        "Native", "Array", "Set",    "Map",   "Struct", "Zeroed"};
    const auto k = static_cast<std::size_t>(kind);
    return k < std::size(names) ? names[k] : "Zeroed";
}

std::string to_string(const PropertyValue& value) {
    return std::visit(TextForm{}, value.variant());
}

// Slots print as plain numbers because a block carries no schema to name them: Block { values:
// [(3, Bool(true))] }.
std::string to_string(const Block& block) {
    std::string out = "Block { values: [";
    for (std::size_t i = 0; i < block.values.size(); ++i) {
        if (i) out += ", ";
        out += fmt::format("({}, {})", block.values[i].first, to_string(block.values[i].second));
    }
    return out + "] }";
}

// Returns the first match or null. A slot stored as Zeroed counts as found. The pointer leads into
// the block's own list, so inserting a slot with set_property can invalidate it.
const PropertyValue* find_property(const Block& block, std::uint16_t slot) {
    for (const auto& [s, v] : block.values)
        if (s == slot) return &v;
    return nullptr;
}

// Writing through the result changes the value but not its slot, so the order of the block is
// kept.
PropertyValue* find_property(Block& block, std::uint16_t slot) {
    for (auto& [s, v] : block.values)
        if (s == slot) return &v;
    return nullptr;
}

// The binary search needs slots in ascending order. With slots 2, 5 and 9, setting 5 replaces that
// value, while setting 7 inserts a pair before 9. The encoder depends on this order too.
void set_property(Block& block, std::uint16_t slot, PropertyValue value) {
    auto it = std::lower_bound(block.values.begin(), block.values.end(), slot,
                               [](const auto& pair, std::uint16_t s) { return pair.first < s; });
    if (it != block.values.end() && it->first == slot) {
        it->second = std::move(value);
    } else {
        block.values.emplace(it, slot, std::move(value));
    }
}

}  // namespace ue_asset

/*
 * Builds error messages for a JSON reader, reads 128-bit integers out of parsed nodes, and
 * converts node trees to and from nlohmann values. An error pairs a message with the position the
 * document gives for a byte offset, and describe supplies the "found" half of type and value
 * errors. Both conversions recurse through arrays and objects, so their stack use grows with
 * nesting. A document built from an nlohmann value has value_mode set, and too_many_elements then
 * leaves the position empty instead of looking up an offset.
 */
#include <cmath>

#include <fmt/format.h>

#include "json_digits.hpp"
#include "talvorn/encoding/json/read.hpp"
#include "talvorn/encoding/text.hpp"

namespace talvorn::json {

namespace {

// Containers are reported where they open, so the position does not land after all their contents;
// other nodes are reported where they end.
std::size_t error_offset(const Node& node) {
    return node.kind == Node::Kind::Array || node.kind == Node::Kind::Object ? node.start
                                                                             : node.end;
}

}  // namespace

// Writes a finite value in positional form however large or small it is, unlike format_double,
// which switches to an exponent. The result contains a decimal point, so a float is not mistaken
// for an integer in a message.
std::string display_float(double value) {
    // Negative zero compares equal to zero and is not below it, so only signbit can recover its
    // sign.
    if (value == 0) return std::signbit(value) ? "-0.0" : "0.0";
    std::string sign = value < 0 ? "-" : "";
    std::string digits;
    int k = 0;
    shortest_digits(std::fabs(value), digits, k);
    int length = static_cast<int>(digits.size());
    // The value is digits times 10^k, and kk is where the decimal point falls, counted from the
    // first digit.
    int kk = length + k;
    std::string out;
    if (k >= 0) {
        out = digits + std::string(static_cast<std::size_t>(k), '0') + ".0";
    } else if (kk > 0) {
        // The point falls inside the digits: 12345 with k = -2 gives kk = 3 and the text 123.45.
        out = digits.substr(0, static_cast<std::size_t>(kk)) + "." +
              digits.substr(static_cast<std::size_t>(kk));
    } else {
        // The point falls before the digits: 1 with k = -3 gives kk = -2, so two zeros are
        // inserted and the text is 0.001.
        out = "0." + std::string(static_cast<std::size_t>(-kk), '0') + digits;
    }
    return sign + out;
}

// Scalars are shown with their value, while arrays and objects give only their kind, which keeps a
// message short however big the container is.
std::string describe(const Node& node) {
    switch (node.kind) {
        case Node::Kind::Null:
            return "null";
        case Node::Kind::Bool:
            return node.boolean ? "boolean `true`" : "boolean `false`";
        case Node::Kind::UInt:
            return fmt::format("integer `{}`", node.uint);
        case Node::Kind::Int:
            return fmt::format("integer `{}`", node.sint);
        case Node::Kind::Float:
            return fmt::format("floating point `{}`", display_float(node.real));
        case Node::Kind::String:
            return "string " + text::debug_quoted(node.text);
        case Node::Kind::Array:
            return "sequence";
        case Node::Kind::Object:
            return "map";
    }
    return "value";
}

Error error_at(const Document& doc, std::size_t offset, std::string message) {
    return Error{std::move(message), doc.position_of(offset)};
}

// For a node of the wrong kind; invalid_value is for a node of an acceptable kind whose value does
// not fit.
Error invalid_type(const Document& doc, const Node& node, std::string_view expected) {
    return error_at(doc, error_offset(node),
                    fmt::format("invalid type: {}, expected {}", describe(node), expected));
}

Error invalid_value(const Document& doc, const Node& node, std::string_view expected) {
    return error_at(doc, error_offset(node),
                    fmt::format("invalid value: {}, expected {}", describe(node), expected));
}

// Takes the rejected name from the node's text and fits the wording to the number of choices.
// Names a, b and c give: expected one of `a`, `b`, `c`.
Error unknown_variant(const Document& doc, const Node& node,
                      std::initializer_list<std::string_view> variants) {
    std::string expected;
    std::vector<std::string_view> names(variants);
    if (names.empty()) {
        expected = "there are no variants";
    } else if (names.size() == 1) {
        expected = fmt::format("expected `{}`", names[0]);
    } else if (names.size() == 2) {
        expected = fmt::format("expected `{}` or `{}`", names[0], names[1]);
    } else {
        expected = "expected one of ";
        for (std::size_t i = 0; i < names.size(); ++i) {
            if (i) expected += ", ";
            expected += fmt::format("`{}`", names[i]);
        }
    }
    return error_at(doc, node.end, fmt::format("unknown variant `{}`, {}", node.text, expected));
}

// Accepts integers wider than 64 bits through the node's text, because a double cannot hold all
// their digits. Text with a sign, point or exponent fails the digit test and ends as a type error,
// as does a Float with empty text, which is what node_of produces.
Result<u128> Traits<u128>::read(const Node& node, const Document& doc) {
    if (node.kind == Node::Kind::UInt) return static_cast<u128>(node.uint);
    if (node.kind == Node::Kind::Int)
        return tl::make_unexpected(invalid_value(doc, node, expecting()));
    if (node.kind == Node::Kind::Float && !node.text.empty() &&
        node.text.find_first_not_of("0123456789") == std::string::npos) {
        u128 value = 0;
        constexpr u128 max = ~u128{0};
        for (char c : node.text) {
            unsigned digit = static_cast<unsigned>(c - '0');
            // Tests before multiplying, since unsigned arithmetic would wrap silently. With a
            // maximum of 255, a value of 25 may take digit 5 (250 / 10 = 25) but not digit 6 (249
            // / 10 = 24).
            if (value > (max - digit) / 10) {
                return tl::make_unexpected(error_at(doc, node.end, "number out of range"));
            }
            value = value * 10 + digit;
        }
        return value;
    }
    return tl::make_unexpected(invalid_type(doc, node, expecting()));
}

namespace detail {

Error duplicate_field(const Document& doc, std::size_t offset, std::string_view key) {
    return error_at(doc, offset, fmt::format("duplicate field `{}`", key));
}

Error missing_field(const Document& doc, std::size_t offset, std::string_view key) {
    return error_at(doc, offset, fmt::format("missing field `{}`", key));
}

Error invalid_length(const Document& doc, std::size_t offset, std::size_t length,
                     std::string_view expected) {
    return error_at(doc, offset, fmt::format("invalid length {}, expected {}", length, expected));
}

// The index wanted must be below the array's size, because the element found there is the first
// surplus one and gives the position.
Error too_many_elements(const Document& doc, const Node& array, std::size_t wanted) {
    if (doc.value_mode) {
        return Error{
            fmt::format("invalid length {}, expected fewer elements in array", array.items.size()),
            {}};
    }
    return error_at(doc, array.items[wanted].start + 1, "trailing characters");
}

// True when a later member repeats this key. For keys a, b, a, index 0 is shadowed and index 2 is
// not, so skipping shadowed members leaves the last value of each key.
bool shadowed(const Node& object, std::size_t index) {
    const std::string& key = object.members[index].key;
    for (std::size_t later = index + 1; later < object.members.size(); ++later) {
        if (object.members[later].key == key) return true;
    }
    return false;
}

}  // namespace detail

namespace {

template <class J>
J generic_of(const Node& node) {
    switch (node.kind) {
        case Node::Kind::Null:
            return J(nullptr);
        case Node::Kind::Bool:
            return J(node.boolean);
        case Node::Kind::UInt:
            return J(node.uint);
        case Node::Kind::Int:
            return J(node.sint);
        case Node::Kind::Float:
            return J(node.real);
        case Node::Kind::String:
            return J(node.text);
        case Node::Kind::Array: {
            J out = J::array();
            for (const Node& item : node.items)
                out.push_back(generic_of<J>(item));
            return out;
        }
        case Node::Kind::Object: {
            J out = J::object();
            // Assigning by key makes a repeated key keep its last value, the same choice that
            // shadowed supports.
            for (const auto& member : node.members)
                out[member.key] = generic_of<J>(member.value);
            return out;
        }
    }
    return J(nullptr);
}

template <class J>
Node node_of(const J& value) {
    Node node;
    switch (value.type()) {
        case nlohmann::json::value_t::boolean:
            node.kind = Node::Kind::Bool;
            node.boolean = value.template get<bool>();
            break;
        case nlohmann::json::value_t::number_unsigned:
            node.kind = Node::Kind::UInt;
            node.uint = value.template get<std::uint64_t>();
            node.text = std::to_string(node.uint);
            break;
        case nlohmann::json::value_t::number_integer: {
            auto v = value.template get<std::int64_t>();
            // A non-negative signed number becomes UInt, so a 5 gives the same node whether it was
            // stored signed or unsigned, and Traits<u128>::read accepts both.
            if (v >= 0) {
                node.kind = Node::Kind::UInt;
                node.uint = static_cast<std::uint64_t>(v);
            } else {
                node.kind = Node::Kind::Int;
                node.sint = v;
            }
            node.text = std::to_string(v);
            break;
        }
        // The text stays empty here, unlike for integers, so no digits are available to a reader
        // that works from text.
        case nlohmann::json::value_t::number_float:
            node.kind = Node::Kind::Float;
            node.real = value.template get<double>();
            break;
        case nlohmann::json::value_t::string:
            node.kind = Node::Kind::String;
            node.text = value.template get<std::string>();
            break;
        case nlohmann::json::value_t::array:
            node.kind = Node::Kind::Array;
            for (const auto& item : value)
                node.items.push_back(node_of(item));
            break;
        case nlohmann::json::value_t::object:
            node.kind = Node::Kind::Object;
            for (auto it = value.begin(); it != value.end(); ++it) {
                node.members.push_back(Node::Member{it.key(), 0, node_of(it.value())});
            }
            break;
        // Takes in null and also nlohmann's binary and discarded values, which have no node kind
        // of their own.
        default:
            node.kind = Node::Kind::Null;
            break;
    }
    return node;
}

template <class J>
std::shared_ptr<const Document> value_document_of(const J& value) {
    auto doc = std::make_shared<Document>();
    doc->value_mode = true;
    doc->root = node_of(value);
    return doc;
}

}  // namespace

// Object keys come out sorted, because nlohmann::json stores them in a sorted map;
// to_generic_ordered keeps the members' order.
nlohmann::json to_generic(const Node& node) {
    return generic_of<nlohmann::json>(node);
}
nlohmann::ordered_json to_generic_ordered(const Node& node) {
    return generic_of<nlohmann::ordered_json>(node);
}

std::shared_ptr<const Document> value_document(const nlohmann::json& value) {
    return value_document_of(value);
}
std::shared_ptr<const Document> value_document(const nlohmann::ordered_json& value) {
    return value_document_of(value);
}

}  // namespace talvorn::json

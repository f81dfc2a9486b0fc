#pragma once

// Strict typed reading of JSON values into records.
//
// A record type T is described once by a `Schema<T>` specialisation that lists its fields in
// declared order; the same list drives reading and writing (see write.hpp). Reading follows the
// launcher's rules for every document and argument:
// - a JSON object: keys compared exactly; unknown keys ignored; a known key given twice is
//   "duplicate field `k`"; a missing required key is "missing field `k`";
// - or a JSON array of the field values in declared order; a short array takes defaults for
//   trailing `defaulted` fields, else fails with "invalid length {n}, expected struct T with N
//   elements";
// - a value of the wrong kind is "invalid type: {found}, expected {wanted}"; an integer outside the
//   field's range is "invalid value: integer `n`, expected u32" and the like.
// Errors from a document carry the line and column where reading stopped.

#include <array>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include "talvorn/encoding/json/node.hpp"

namespace talvorn::json {

template <class T>
using Result = tl::expected<T, Error>;

// ---- field descriptions -----------------------------------------------------------------------

enum class Presence {
    Required,   // absent key: "missing field"; absent array element: "invalid length"
    Optional,   // absent key: the member keeps its default (none); array element still required
    Defaulted,  // absent key or trailing array element: the member keeps its default value
};

template <class T, class M>
struct Field {
    std::string_view key;
    M T::*member;
    Presence presence;
    bool skip_if_none = false;  // writing: leave the key out when the optional member is none
};

template <class T, class M>
constexpr Field<T, M> required(std::string_view key, M T::*member) {
    return {key, member, Presence::Required};
}
template <class T, class M>
constexpr Field<T, M> optional(std::string_view key, M T::*member) {
    return {key, member, Presence::Optional};
}
template <class T, class M>
constexpr Field<T, M> defaulted(std::string_view key, M T::*member) {
    return {key, member, Presence::Defaulted};
}
// An optional member that is written only when it holds a value.
template <class T, class M>
constexpr Field<T, M> omitted_if_none(std::string_view key, M T::*member) {
    return {key, member, Presence::Optional, true};
}

// Specialise for each record:
//   template <> struct json::Schema<Rec> {
//       static constexpr std::string_view name = "Rec";
//       static constexpr auto fields() { return std::make_tuple(json::required("a", &Rec::a)); }
//   };
// A record whose array form must hold exactly its fields, no more, also declares
//       static constexpr bool exact_length = true;
// and an array with too many elements is then "invalid length {n}, expected struct Rec with N
// elements" (otherwise "trailing characters" at the first element too many).
template <class T>
struct Schema;

template <class T, class = void>
struct HasSchema : std::false_type {};
template <class T>
struct HasSchema<T, std::void_t<decltype(Schema<T>::fields())>> : std::true_type {};

template <class T, class = void>
struct ExactLength : std::false_type {};
template <class T>
struct ExactLength<T, std::void_t<decltype(Schema<T>::exact_length)>>
    : std::bool_constant<Schema<T>::exact_length> {};

// ---- error helpers ----------------------------------------------------------------------------

// "integer `5`", "floating point `1.5`", "string \"abc\"", "boolean `true`", "null",
// "sequence", "map".
std::string describe(const Node& node);
// A float as the error texts show it: shortest round-trip digits, positional, at least one ".0".
std::string display_float(double value);

Error error_at(const Document& doc, std::size_t offset, std::string message);
Error invalid_type(const Document& doc, const Node& node, std::string_view expected);
Error invalid_value(const Document& doc, const Node& node, std::string_view expected);
// "unknown variant `x`, expected one of `a`, `b`" (or "expected `a` or `b`", "expected `a`").
Error unknown_variant(const Document& doc, const Node& node,
                      std::initializer_list<std::string_view> variants);

// ---- value traits -----------------------------------------------------------------------------

// Traits<T>::read(node, doc) -> Result<T>; Traits<T>::expecting() names T in error texts.
template <class T, class = void>
struct Traits;

template <>
struct Traits<bool> {
    static std::string_view expecting() { return "a boolean"; }
    static Result<bool> read(const Node& node, const Document& doc) {
        if (node.kind != Node::Kind::Bool)
            return tl::make_unexpected(invalid_type(doc, node, expecting()));
        return node.boolean;
    }
};

template <>
struct Traits<std::string> {
    static std::string_view expecting() { return "a string"; }
    static Result<std::string> read(const Node& node, const Document& doc) {
        if (node.kind != Node::Kind::String) {
            return tl::make_unexpected(invalid_type(doc, node, expecting()));
        }
        return node.text;
    }
};

template <class I>
constexpr std::string_view integer_name() {
    constexpr bool s = std::is_signed_v<I>;
    switch (sizeof(I)) {
        case 1:
            return s ? "i8" : "u8";
        case 2:
            return s ? "i16" : "u16";
        case 4:
            return s ? "i32" : "u32";
        default:
            return s ? "i64" : "u64";
    }
}

template <class I>
struct Traits<I, std::enable_if_t<std::is_integral_v<I> && !std::is_same_v<I, bool>>> {
    static std::string_view expecting() { return integer_name<I>(); }
    static Result<I> read(const Node& node, const Document& doc) {
        if (node.kind == Node::Kind::UInt) {
            if (node.uint > static_cast<std::uint64_t>(std::numeric_limits<I>::max())) {
                return tl::make_unexpected(invalid_value(doc, node, expecting()));
            }
            return static_cast<I>(node.uint);
        }
        if (node.kind == Node::Kind::Int) {
            if constexpr (std::is_unsigned_v<I>) {
                return tl::make_unexpected(invalid_value(doc, node, expecting()));
            } else {
                if (node.sint < static_cast<std::int64_t>(std::numeric_limits<I>::min())) {
                    return tl::make_unexpected(invalid_value(doc, node, expecting()));
                }
                return static_cast<I>(node.sint);
            }
        }
        return tl::make_unexpected(invalid_type(doc, node, expecting()));
    }
};

// Unsigned 128-bit integers (nanosecond time stamps).
using u128 = unsigned __int128;
template <>
struct Traits<u128> {
    static std::string_view expecting() { return "u128"; }
    static Result<u128> read(const Node& node, const Document& doc);
};

template <class F>
struct Traits<F, std::enable_if_t<std::is_floating_point_v<F>>> {
    static std::string_view expecting() { return sizeof(F) == 4 ? "f32" : "f64"; }
    static Result<F> read(const Node& node, const Document& doc) {
        switch (node.kind) {
            case Node::Kind::UInt:
                return static_cast<F>(node.uint);
            case Node::Kind::Int:
                return static_cast<F>(node.sint);
            case Node::Kind::Float:
                return static_cast<F>(node.real);
            default:
                return tl::make_unexpected(invalid_type(doc, node, expecting()));
        }
    }
};

template <class T>
struct Traits<std::optional<T>> {
    static std::string_view expecting() { return Traits<T>::expecting(); }
    static Result<std::optional<T>> read(const Node& node, const Document& doc) {
        if (node.kind == Node::Kind::Null) return std::optional<T>{};
        auto value = Traits<T>::read(node, doc);
        if (!value) return tl::make_unexpected(value.error());
        return std::optional<T>(std::move(*value));
    }
};

template <class T>
struct Traits<std::vector<T>> {
    static std::string_view expecting() { return "a sequence"; }
    static Result<std::vector<T>> read(const Node& node, const Document& doc) {
        if (node.kind != Node::Kind::Array) {
            return tl::make_unexpected(invalid_type(doc, node, expecting()));
        }
        std::vector<T> out;
        out.reserve(node.items.size());
        for (const Node& item : node.items) {
            auto value = Traits<T>::read(item, doc);
            if (!value) return tl::make_unexpected(value.error());
            out.push_back(std::move(*value));
        }
        return out;
    }
};

// Maps keyed by text; a key given twice keeps its last value.
template <class T>
struct Traits<std::map<std::string, T>> {
    static std::string_view expecting() { return "a map"; }
    static Result<std::map<std::string, T>> read(const Node& node, const Document& doc) {
        if (node.kind != Node::Kind::Object) {
            return tl::make_unexpected(invalid_type(doc, node, expecting()));
        }
        std::map<std::string, T> out;
        for (const auto& member : node.members) {
            auto value = Traits<T>::read(member.value, doc);
            if (!value) return tl::make_unexpected(value.error());
            out.insert_or_assign(member.key, std::move(*value));
        }
        return out;
    }
};

// Any JSON value, kept as it came (objects with their keys sorted; a repeated key keeps its last
// value).
nlohmann::json to_generic(const Node& node);
nlohmann::ordered_json to_generic_ordered(const Node& node);

template <>
struct Traits<nlohmann::json> {
    static std::string_view expecting() { return "any valid JSON value"; }
    static Result<nlohmann::json> read(const Node& node, const Document&) {
        return to_generic(node);
    }
};
template <>
struct Traits<nlohmann::ordered_json> {
    static std::string_view expecting() { return "any valid JSON value"; }
    static Result<nlohmann::ordered_json> read(const Node& node, const Document&) {
        return to_generic_ordered(node);
    }
};

// ---- records ----------------------------------------------------------------------------------

namespace detail {

template <class Tuple, class F, std::size_t... I>
constexpr void for_each_field(const Tuple& fields, F&& f, std::index_sequence<I...>) {
    (f(std::integral_constant<std::size_t, I>{}, std::get<I>(fields)), ...);
}

template <class Tuple, class F>
constexpr void for_each_field(const Tuple& fields, F&& f) {
    for_each_field(fields, std::forward<F>(f),
                   std::make_index_sequence<std::tuple_size_v<std::decay_t<Tuple>>>{});
}

template <class T>
std::string record_text() {
    return "struct " + std::string(Schema<T>::name);
}

Error duplicate_field(const Document& doc, std::size_t offset, std::string_view key);
Error missing_field(const Document& doc, std::size_t offset, std::string_view key);
Error invalid_length(const Document& doc, std::size_t offset, std::size_t length,
                     std::string_view expected);
Error too_many_elements(const Document& doc, const Node& array, std::size_t wanted);

// In value mode only the last of several equal keys counts.
bool shadowed(const Node& object, std::size_t index);

}  // namespace detail

template <class T>
struct Traits<T, std::enable_if_t<HasSchema<T>::value>> {
    static std::string expecting() { return detail::record_text<T>(); }

    static Result<T> read(const Node& node, const Document& doc) {
        constexpr auto fields = Schema<T>::fields();
        constexpr std::size_t count = std::tuple_size_v<decltype(fields)>;
        T out{};
        std::optional<Error> failure;

        if (node.kind == Node::Kind::Object) {
            std::array<bool, count> seen{};
            for (std::size_t m = 0; m < node.members.size() && !failure; ++m) {
                if (doc.value_mode && detail::shadowed(node, m)) continue;
                const auto& member = node.members[m];
                bool matched = false;
                detail::for_each_field(fields, [&](auto index, const auto& field) {
                    if (matched || failure || field.key != member.key) return;
                    matched = true;
                    if (seen[index]) {
                        failure = detail::duplicate_field(doc, member.key_end, field.key);
                        return;
                    }
                    seen[index] = true;
                    using M = std::decay_t<decltype(out.*(field.member))>;
                    auto value = Traits<M>::read(member.value, doc);
                    if (!value) {
                        failure = value.error();
                        return;
                    }
                    out.*(field.member) = std::move(*value);
                });
            }
            detail::for_each_field(fields, [&](auto index, const auto& field) {
                if (!failure && !seen[index] && field.presence == Presence::Required) {
                    failure = detail::missing_field(doc, node.end, field.key);
                }
            });
        } else if (node.kind == Node::Kind::Array) {
            const std::size_t length = node.items.size();
            const auto wanted = [&] {
                return detail::record_text<T>() + " with " + std::to_string(count) + " elements";
            };
            detail::for_each_field(fields, [&](auto index, const auto& field) {
                if (failure) return;
                if (index >= length) {
                    if (field.presence != Presence::Defaulted) {
                        failure = detail::invalid_length(doc, node.end, index, wanted());
                    }
                    return;
                }
                using M = std::decay_t<decltype(out.*(field.member))>;
                auto value = Traits<M>::read(node.items[index], doc);
                if (!value) {
                    failure = value.error();
                    return;
                }
                out.*(field.member) = std::move(*value);
            });
            if (!failure && length > count) {
                if constexpr (ExactLength<T>::value) {
                    failure = detail::invalid_length(doc, node.end, length, wanted());
                } else {
                    failure = detail::too_many_elements(doc, node, count);
                }
            }
        } else {
            return tl::make_unexpected(invalid_type(doc, node, expecting()));
        }
        if (failure) return tl::make_unexpected(std::move(*failure));
        return out;
    }
};

// ---- entry points -----------------------------------------------------------------------------

// Reads a T from a parsed document's root.
template <class T>
Result<T> read(const Document& doc) {
    return Traits<T>::read(doc.root, doc);
}

// Parses a JSON text strictly and reads a T from it.
template <class T>
Result<T> read_text(std::string_view text) {
    auto doc = parse(text);
    if (!doc) return tl::make_unexpected(doc.error());
    return read<T>(**doc);
}

// Turns a generic value (for example a command's arguments) into a value-mode document.
std::shared_ptr<const Document> value_document(const nlohmann::json& value);
std::shared_ptr<const Document> value_document(const nlohmann::ordered_json& value);

// Reads a T from a generic value: errors carry no position.
template <class T>
Result<T> from_value(const nlohmann::json& value) {
    return read<T>(*value_document(value));
}

}  // namespace talvorn::json

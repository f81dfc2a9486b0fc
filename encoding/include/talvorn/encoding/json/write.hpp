#pragma once

// JSON writers. Records are written with their keys in declared order (their Schema), maps in key
// order, generic values as they are held (nlohmann::json keeps keys in ascending byte order,
// nlohmann::ordered_json in insertion order).
//
// Two layouts: compact (no white space at all) and pretty (two-space indent, one member per
// line, ": " between key and value, "[]" and "{}" for empty containers, no line break after the
// last closing bracket). Strings escape only the double quote, the backslash and control
// characters; other characters are written as they are, in UTF-8. Floating-point numbers are
// written with the shortest digits that read back as the same value, in the precision of their
// type (so a 32-bit percent of 12.5 is written "12.5"), integers in decimal.
//
// A writer never produces a text the reader refuses. For documents (`to_pretty`, `to_compact`)
// a key or a string value that is not valid UTF-8 fails the whole document ("key
// \"Mod\xff.utoc\" is not valid UTF-8", the value quoted as `text::debug_quoted` shows it) and
// nothing of it is returned. Payloads that are only shown (events and answers to the page,
// `to_compact_lossy`) write such text in its lossy form instead, each ill-formed part as U+FFFD.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "talvorn/encoding/json/read.hpp"

namespace talvorn::json {

// What a writer does with a key or string value that is not valid UTF-8.
enum class InvalidText {
    refuse,   // the document fails
    replace,  // the text is written in its lossy form
};

class Writer {
  public:
    explicit Writer(bool pretty, InvalidText invalid = InvalidText::refuse)
        : pretty_(pretty), invalid_(invalid) {}

    void null();
    void boolean(bool value);
    void uint(std::uint64_t value);
    void sint(std::int64_t value);
    void uint128(u128 value);
    void real(double value);
    void real32(float value);
    void string(std::string_view value);

    void begin_object();
    void key(std::string_view key);
    void end_object();
    void begin_array();
    void end_array();

    // Appends an already serialised value of the same layout verbatim.
    void raw(std::string_view json);

    // The document, or the first refusal met while writing it (never with InvalidText::replace).
    Result<std::string> take();

  private:
    void before_value();
    void escape_into(std::string_view value, const char* what);
    void newline_indent();

    bool pretty_;
    InvalidText invalid_;
    std::string out_;
    std::optional<Error> failure_;
    struct Level {
        bool first = true;
    };
    std::vector<Level> levels_;
    bool after_key_ = false;
};

// The text of a float as written: shortest round trip, "1.0" for whole numbers, exponent form
// ("1e21", "1.5e-7") outside the positional range.
std::string format_double(double value);
std::string format_float(float value);

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};
template <class T>
struct IsStringMap : std::false_type {};
template <class T, class C, class A>
struct IsStringMap<std::map<std::string, T, C, A>> : std::true_type {};

template <class J>
void write_generic(Writer& w, const J& value) {
    switch (value.type()) {
        case nlohmann::json::value_t::null:
        case nlohmann::json::value_t::discarded:
            w.null();
            break;
        case nlohmann::json::value_t::boolean:
            w.boolean(value.template get<bool>());
            break;
        case nlohmann::json::value_t::number_unsigned:
            w.uint(value.template get<std::uint64_t>());
            break;
        case nlohmann::json::value_t::number_integer:
            w.sint(value.template get<std::int64_t>());
            break;
        case nlohmann::json::value_t::number_float:
            w.real(value.template get<double>());
            break;
        case nlohmann::json::value_t::string:
            w.string(value.template get_ref<const std::string&>());
            break;
        case nlohmann::json::value_t::binary:
            w.null();
            break;
        case nlohmann::json::value_t::array:
            w.begin_array();
            for (const auto& item : value)
                write_generic(w, item);
            w.end_array();
            break;
        case nlohmann::json::value_t::object:
            w.begin_object();
            for (auto it = value.begin(); it != value.end(); ++it) {
                w.key(it.key());
                write_generic(w, it.value());
            }
            w.end_object();
            break;
    }
}

template <class T>
void write_value(Writer& w, const T& value) {
    if constexpr (std::is_same_v<T, bool>) {
        w.boolean(value);
    } else if constexpr (std::is_same_v<T, u128>) {
        w.uint128(value);
    } else if constexpr (std::is_integral_v<T>) {
        if constexpr (std::is_signed_v<T>) {
            w.sint(value);
        } else {
            w.uint(value);
        }
    } else if constexpr (std::is_same_v<T, float>) {
        w.real32(value);
    } else if constexpr (std::is_floating_point_v<T>) {
        w.real(static_cast<double>(value));
    } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
        w.string(std::string_view(value));
    } else if constexpr (IsOptional<T>::value) {
        if (value) {
            write_value(w, *value);
        } else {
            w.null();
        }
    } else if constexpr (IsVector<T>::value) {
        w.begin_array();
        for (const auto& item : value)
            write_value(w, item);
        w.end_array();
    } else if constexpr (IsStringMap<T>::value) {
        w.begin_object();
        for (const auto& [key, item] : value) {
            w.key(key);
            write_value(w, item);
        }
        w.end_object();
    } else if constexpr (std::is_same_v<T, nlohmann::json> ||
                         std::is_same_v<T, nlohmann::ordered_json>) {
        write_generic(w, value);
    } else if constexpr (HasSchema<T>::value) {
        w.begin_object();
        detail::for_each_field(Schema<T>::fields(), [&](auto, const auto& field) {
            const auto& member = value.*(field.member);
            if constexpr (IsOptional<std::decay_t<decltype(member)>>::value) {
                if (field.skip_if_none && !member) return;
            }
            w.key(field.key);
            write_value(w, member);
        });
        w.end_object();
    } else {
        // Types with their own JSON form (enumerations written as text, tagged unions).
        Traits<T>::write(w, value);
    }
}

// The value as compact or pretty JSON; fails only on text that is not valid UTF-8.
template <class T>
Result<std::string> to_compact(const T& value) {
    Writer w(false);
    write_value(w, value);
    return w.take();
}

template <class T>
Result<std::string> to_pretty(const T& value) {
    Writer w(true);
    write_value(w, value);
    return w.take();
}

// The value as compact JSON for a payload that is only shown; text that is not valid UTF-8 is
// written in its lossy form.
template <class T>
std::string to_compact_lossy(const T& value) {
    Writer w(false, InvalidText::replace);
    write_value(w, value);
    return std::move(*w.take());
}

}  // namespace talvorn::json

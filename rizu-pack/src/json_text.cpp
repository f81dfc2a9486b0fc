/*
 * Parses JSON by driving the nlohmann SAX parser with one of two readers: one fills a Registration
 * field by field, the other builds a general JSON value. Control goes from a parse function
 * through run into the parser, which calls the reader for each token and stops as soon as a
 * callback returns false. The iterator given to the parser writes its progress into the reader, so
 * an error raised in a callback can be given a line and column. The shared base keeps the first
 * error, and the parse functions rely on one being set whenever run fails.
 */
#include "json_text.hpp"

#include <fmt/format.h>

#include <array>
#include <cmath>
#include <iterator>
#include <optional>
#include <utility>
#include <vector>

namespace rizu_pack::detail {

namespace {

using Json = nlohmann::json;

// Walks the text for the JSON reader and records how far it has read, so that the events of
// the reader can be given a position. The reader pulls one byte at a time; after a number it has
// read the byte that ends it, so positions there lie one byte late.
class CountingIterator {
  public:
    using iterator_category = std::input_iterator_tag;
    using value_type = char;
    using difference_type = std::ptrdiff_t;
    using pointer = const char*;
    using reference = const char&;

    CountingIterator() = default;
    // The mark lives outside the iterator because the parser takes iterators by value, so the copy
    // it advances cannot be asked afterwards. The end iterator gets a null mark and records
    // nothing.
    CountingIterator(const char* at, const char** furthest) : at_(at), furthest_(furthest) {}

    reference operator*() const { return *at_; }
    CountingIterator& operator++() {
        ++at_;
        if (furthest_ != nullptr && at_ > *furthest_) *furthest_ = at_;
        return *this;
    }
    CountingIterator operator++(int) {
        CountingIterator before = *this;
        ++*this;
        return before;
    }
    friend bool operator==(const CountingIterator& a, const CountingIterator& b) {
        return a.at_ == b.at_;
    }

  private:
    const char* at_ = nullptr;
    const char** furthest_ = nullptr;
};

// The parts every reader shares: where reading stands and the first error met.
class ReaderBase {
  public:
    explicit ReaderBase(std::string_view text) : text_(text), furthest_(text.data()) {}

    std::size_t offset() const { return static_cast<std::size_t>(furthest_ - text_.data()); }
    // Hands out the address of a member, so the reader must stay where it is while iterators made
    // from it are in use.
    const char** cursor() { return &furthest_; }

    bool fail(std::string message) { return fail_at(offset(), std::move(message)); }
    // Keeps the first error and ignores later ones. It returns false so that a callback can return
    // the call directly and thereby stop the parser.
    bool fail_at(std::size_t at, std::string message) {
        if (!error_) error_ = positioned(text_, at, message);
        return false;
    }

    // The parser's position counts the bytes read, the offending one included, which is what
    // positioned expects: a fault at the first byte has position 1 and shows as column 1.
    bool parse_error(std::size_t position, const std::string&,
                     const nlohmann::detail::exception& ex) {
        return fail_at(position, syntax_message(ex.what()));
    }

    // The parser's handler interface requires this callback, though JSON text does not trigger it.
    bool binary(Json::binary_t&) { return fail("binary values are not JSON"); }

    const std::optional<std::string>& error() const { return error_; }

  protected:
    // Entering a container; refuses nesting past the bound.
    bool enter() {
        // Tested before counting, so exactly kMaxJsonDepth containers can be open at once. Depth 0
        // means outside the root value and depth 1 directly inside it.
        if (depth_ >= kMaxJsonDepth) return fail("recursion limit exceeded");
        ++depth_;
        return true;
    }
    void leave() { --depth_; }
    std::size_t depth() const { return depth_; }

  private:
    // The reader's message without its exception tag and its own position (ours is appended).
    static std::string syntax_message(std::string_view what) {
        if (!what.empty() && what.front() == '[') {
            const auto close = what.find("] ");
            if (close != std::string_view::npos) what.remove_prefix(close + 2);
        }
        if (what.starts_with("parse error")) {
            const auto colon = what.find(": ");
            if (colon != std::string_view::npos) what.remove_prefix(colon + 2);
        }
        return valid_utf8(what);
    }

    // The reader quotes the bytes it read, which need not be UTF-8; a message is text.
    static std::string valid_utf8(std::string_view s) {
        std::string out;
        out.reserve(s.size());
        for (std::size_t i = 0; i < s.size();) {
            const auto c = static_cast<unsigned char>(s[i]);
            // The lead byte gives the sequence length: 0xC3 >> 5 is 6, so 2 bytes; 0xE2 >> 4 is
            // 14, so 3; 0xF0 >> 3 is 30, so 4. A stray continuation byte gives 0 and is replaced.
            const std::size_t n = c < 0x80         ? 1
                                  : (c >> 5) == 6  ? 2
                                  : (c >> 4) == 14 ? 3
                                  : (c >> 3) == 30 ? 4
                                                   : 0;
            bool ok = n > 0 && s.size() - i >= n;
            for (std::size_t k = 1; ok && k < n; ++k)
                ok = (static_cast<unsigned char>(s[i + k]) >> 6) == 2;
            if (ok) {
                out.append(s.substr(i, n));
                i += n;
            } else {
                out += "\xEF\xBF\xBD";
                // Steps over one byte only, so that what follows is judged afresh: 0xC3 followed
                // by "(" becomes U+FFFD and then "(", not a lost bracket.
                ++i;
            }
        }
        return out;
    }

    // Borrowed, so the text must outlive the reader.
    std::string_view text_;
    const char* furthest_;
    std::optional<std::string> error_;
    std::size_t depth_ = 0;
};

// A string as a message shows it: in double quotes, with quotes, backslashes and control
// characters escaped.
std::string debug_quoted(std::string_view s) {
    std::string out = "\"";
    for (char ch : s) {
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (c < 0x20 || c == 0x7F) {
                    out += fmt::format("\\u{{{:x}}}", c);
                } else {
                    out += ch;
                }
        }
    }
    out += '"';
    return out;
}

std::string float_text(double v) {
    std::string s = fmt::format("{}", v);
    // Makes a whole number recognisable as floating point: "3" becomes "3.0", while "1e+20", "inf"
    // and "nan" each contain one of the letters looked for and stay as they are.
    if (s.find_first_of(".eni") == std::string::npos) s += ".0";
    return s;
}

// Runs the reader over the text: one value, then only white space. A byte-order mark is not
// white space, so a document that starts with one is refused at its first byte.
template <class Reader>
bool run(std::string_view text, Reader& reader) {
    if (text.starts_with("\xEF\xBB\xBF")) return reader.fail_at(1, "expected value");
    CountingIterator first(text.data(), reader.cursor());
    CountingIterator last(text.data() + text.size(), nullptr);
    try {
        // The parser's strict mode, its default, is what refuses anything but white space after
        // the value.
        const bool ok = Json::sax_parse(first, last, &reader);
        // Both parse functions dereference the error when run returns false, so a stop without a
        // recorded message must be given one.
        if (!ok && !reader.error()) return reader.fail("invalid JSON");
        return ok;
    } catch (const std::exception& e) {
        return reader.fail(e.what());
    }
}

// Reads a registration while the document streams by, so that a key given twice and the place of
// every fault are known.
class RegistrationReader : public ReaderBase {
  public:
    using ReaderBase::ReaderBase;

    bool null() { return scalar("null", std::nullopt, true); }
    bool boolean(bool v) { return scalar(v ? "boolean `true`" : "boolean `false`", std::nullopt); }
    // The parser reports negative integers here and the others through number_unsigned, so both
    // callbacks are needed for one wording.
    bool number_integer(Json::number_integer_t v) {
        return scalar(fmt::format("integer `{}`", v), std::nullopt);
    }
    bool number_unsigned(Json::number_unsigned_t v) {
        return scalar(fmt::format("integer `{}`", v), std::nullopt);
    }
    bool number_float(Json::number_float_t v, const Json::string_t&) {
        return scalar(fmt::format("floating point `{}`", float_text(v)), std::nullopt);
    }
    bool string(Json::string_t& v) {
        // Built before the call because v is moved from there, and the text is still needed if the
        // string stands where none is allowed.
        std::string description = "string " + debug_quoted(v);
        return scalar(std::move(description), std::move(v));
    }

    bool start_object(std::size_t) { return open(Root::Object); }
    bool start_array(std::size_t) { return open(Root::Array); }

    bool key(Json::string_t& k) {
        // Keys further down belong to a value that is being skipped: in {"x":{"code":"b"}} the
        // inner "code" is at depth 2 and fills nothing.
        if (depth() != 1) return true;
        target_ = kSkip;
        for (std::size_t i = 0; i < kFields.size(); ++i) {
            if (k != kFields[i]) continue;
            if (seen_[i]) return fail(fmt::format("duplicate field `{}`", kFields[i]));
            seen_[i] = true;
            target_ = static_cast<int>(i);
        }
        return true;
    }

    // Leaves first, so depth 0 means the root object has just closed. Only the first two fields,
    // code and from, are required; {} fails on `code`.
    bool end_object() {
        leave();
        if (depth() != 0) return true;
        for (std::size_t i = 0; i < 2; ++i) {
            if (!seen_[i]) return fail(fmt::format("missing field `{}`", kFields[i]));
        }
        return true;
    }

    bool end_array() {
        leave();
        if (depth() != 0) return true;
        // The count includes nulls and surplus elements, so arrays of 3 or 6 both fail with their
        // true length. Unlike the object form, an array must hold a place for each optional field.
        if (elements_ != kFields.size()) {
            return fail(fmt::format(
                "invalid length {}, expected struct Registration with 5 elements", elements_));
        }
        return true;
    }

    // Moves the result out, so it is meant to be called once, after run has succeeded.
    Registration take() { return std::move(out_); }

  private:
    enum class Root { Object, Array };
    static constexpr int kSkip = -1;
    // The order carries meaning: the index is also the position in the array form, the slot in
    // seen_ and the case in assign, and indexes below 2 are the required fields.
    static constexpr std::array<std::string_view, 5> kFields = {"code", "from", "title",
                                                                "description", "world"};

    // The field the value now starting at the top level fills, or kSkip.
    int take_target() {
        // Exchanging uses up the key's target, so it serves one value only. In an array the
        // position picks the field, and elements past the fifth are skipped but still counted.
        if (root_ == Root::Object) return std::exchange(target_, kSkip);
        const std::size_t i = elements_++;
        return i < kFields.size() ? static_cast<int>(i) : kSkip;
    }

    bool scalar(std::string description, std::optional<std::string> text, bool is_null = false) {
        if (depth() == 0) {
            return fail(fmt::format("invalid type: {}, expected struct Registration", description));
        }
        // Must come before take_target, since a value inside a skipped container would otherwise
        // use up a target or count as an array element.
        if (depth() != 1) return true;
        const int field = take_target();
        if (field == kSkip) return true;
        if (text) {
            assign(field, std::move(*text));
            return true;
        }
        // null stands for "not given", which only the optional fields may be.
        if (is_null && field >= 2) return true;
        return fail(fmt::format("invalid type: {}, expected a string", description));
    }

    bool open(Root kind) {
        if (depth() == 0) {
            // Remembers the root's kind, which decides whether take_target goes by key or by
            // position. A container given to a known field is refused; one under an unknown key is
            // entered and passed over by depth.
            root_ = kind;
        } else if (depth() == 1 && take_target() != kSkip) {
            return fail(fmt::format("invalid type: {}, expected a string",
                                    kind == Root::Object ? "map" : "sequence"));
        }
        return enter();
    }

    void assign(int field, std::string v) {
        switch (field) {
            case 0:
                out_.code = std::move(v);
                break;
            case 1:
                out_.from = std::move(v);
                break;
            case 2:
                out_.title = std::move(v);
                break;
            case 3:
                out_.description = std::move(v);
                break;
            default:
                out_.world = std::move(v);
        }
    }

    Root root_ = Root::Object;
    int target_ = kSkip;
    std::size_t elements_ = 0;
    std::array<bool, 5> seen_{};
    Registration out_;
};

// Builds a JSON value from the document's events.
class ValueReader : public ReaderBase {
  public:
    using ReaderBase::ReaderBase;

    // put returns the address of the stored value, which is never null, so these callbacks let the
    // parser continue.
    bool null() { return put(Json(nullptr)) != nullptr; }
    bool boolean(bool v) { return put(Json(v)) != nullptr; }
    bool number_integer(Json::number_integer_t v) { return put(Json(v)) != nullptr; }
    bool number_unsigned(Json::number_unsigned_t v) { return put(Json(v)) != nullptr; }
    bool number_float(Json::number_float_t v, const Json::string_t&) {
        return put(Json(v)) != nullptr;
    }
    bool string(Json::string_t& v) { return put(Json(std::move(v))) != nullptr; }

    bool start_object(std::size_t) { return open(Json::object()); }
    bool start_array(std::size_t) { return open(Json::array()); }
    bool key(Json::string_t& k) {
        // One key is enough at any nesting: a member's value, even a container, is stored under it
        // before the keys inside that container arrive.
        key_ = std::move(k);
        return true;
    }
    bool end_object() { return close(); }
    bool end_array() { return close(); }

    Json take() { return std::move(root_); }

  private:
    Json* put(Json v) {
        if (open_.empty()) {
            root_ = std::move(v);
            return &root_;
        }
        // The innermost open container receives the value. In an object a repeated key overwrites,
        // so {"a":1,"a":2} yields 2, unlike in a registration, where a repeated field is an error.
        Json& top = *open_.back();
        if (top.is_array()) {
            top.push_back(std::move(v));
            return &top.back();
        }
        Json& member = top[key_];
        member = std::move(v);
        return &member;
    }
    bool open(Json empty) {
        if (!enter()) return false;
        // The stack points into the tree being built. Growing an array may move its elements, but
        // only the innermost open container grows, and close has by then dropped the pointers to
        // its children: in [[1],[2]] the first inner array is off the stack before the second is
        // appended.
        open_.push_back(put(std::move(empty)));
        return true;
    }
    bool close() {
        leave();
        open_.pop_back();
        return true;
    }

    Json root_;
    std::vector<Json*> open_;
    std::string key_;
};

}  // namespace

std::string positioned(std::string_view text, std::size_t offset, std::string_view message) {
    // An offset counted past the last byte, as can happen at end of input, is brought back to the
    // end of the text.
    if (offset > text.size()) offset = text.size();
    std::size_t line = 1;
    std::size_t line_start = 0;
    for (std::size_t i = 0; i < offset; ++i) {
        if (text[i] == '\n') {
            ++line;
            line_start = i + 1;
        }
    }
    return fmt::format("{} at line {} column {}", message, line, offset - line_start);
}

tl::expected<Registration, std::string> parse_registration_text(std::string_view text) {
    RegistrationReader reader(text);
    if (!run(text, reader)) return tl::unexpected(*reader.error());
    return reader.take();
}

// Any root is accepted here, a bare number or string included, since ValueReader makes no demand
// on shape beyond the nesting bound.
tl::expected<nlohmann::json, std::string> parse_json_text(std::string_view text) {
    ValueReader reader(text);
    if (!run(text, reader)) return tl::unexpected(*reader.error());
    return reader.take();
}

}  // namespace rizu_pack::detail

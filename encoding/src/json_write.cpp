/*
 * Appends JSON text to out_ as the caller walks its data. Value methods first call before_value,
 * which uses the innermost entry of levels_ to decide on a comma and indentation. Inside an
 * object, key must come before each value, and each begin call needs its matching end call. Text
 * that is not valid UTF-8 is either repaired or recorded in failure_, in which case writing goes
 * on and take returns the error in place of the text.
 */
#include <cmath>

#include <fmt/format.h>

#include "json_digits.hpp"
#include "talvorn/encoding/json/write.hpp"
#include "talvorn/encoding/text.hpp"

namespace talvorn::json {

namespace {

// Lays the digits out as the launcher's JSON writer does: positional inside
// [10^-(small), 10^(large)), exponent form outside it.
template <class F>
std::string format_shortest(F value, int large, int small) {
    // Zero is settled first, with signbit telling -0.0 from 0.0, which a comparison cannot do.
    if (value == 0) return std::signbit(value) ? "-0.0" : "0.0";
    std::string out = value < 0 ? "-" : "";
    std::string digits;
    int k = 0;
    shortest_digits(std::fabs(value), digits, k);
    int length = static_cast<int>(digits.size());
    int kk = length + k;
    // A whole number within the limit. With large = 16, 1e15 has kk = 16 and is written out in
    // full, while 1e16 has kk = 17 and becomes 1e16.
    if (k >= 0 && kk <= large) {
        out += digits;
        out.append(static_cast<std::size_t>(k), '0');
        out += ".0";
    } else if (kk > 0 && kk <= large) {
        out += digits.substr(0, static_cast<std::size_t>(kk));
        out += '.';
        out += digits.substr(static_cast<std::size_t>(kk));
    } else if (kk > -small && kk <= 0) {
        // With small = 5, 0.00001 has kk = -4 and stays positional; 0.000001 has kk = -5 and
        // becomes 1e-6.
        out += "0.";
        out.append(static_cast<std::size_t>(-kk), '0');
        out += digits;
    } else if (length == 1) {
        out += digits;
        out += 'e';
        out += std::to_string(kk - 1);
    } else {
        // One digit goes before the point, so the exponent is kk - 1: digits 15 with k = -8 give
        // kk = -6 and 1.5e-7.
        out += digits[0];
        out += '.';
        out += digits.substr(1);
        out += 'e';
        out += std::to_string(kk - 1);
    }
    return out;
}

}  // namespace

std::string format_double(double value) {
    return format_shortest(value, 16, 5);
}
// The limits differ from those for doubles: 0.000001 stays positional here, and the exponent form
// starts at 1e13.
std::string format_float(float value) {
    return format_shortest(value, 13, 6);
}

void Writer::newline_indent() {
    out_ += '\n';
    out_.append(levels_.size() * 2, ' ');
}

// A value after a key gets no separator, because key has already written the comma, indentation
// and colon. A top-level value gets none either.
void Writer::before_value() {
    if (after_key_) {
        after_key_ = false;
        return;
    }
    if (levels_.empty()) return;
    Level& level = levels_.back();
    if (!level.first) out_ += ',';
    level.first = false;
    if (pretty_) newline_indent();
}

void Writer::null() {
    before_value();
    out_ += "null";
}

void Writer::boolean(bool value) {
    before_value();
    out_ += value ? "true" : "false";
}

void Writer::uint(std::uint64_t value) {
    before_value();
    out_ += std::to_string(value);
}

void Writer::sint(std::int64_t value) {
    before_value();
    out_ += std::to_string(value);
}

void Writer::uint128(u128 value) {
    before_value();
    if (value == 0) {
        out_ += '0';
        return;
    }
    // The largest 128-bit value has 39 decimal digits. They are produced lowest first, so the loop
    // below copies them out backwards.
    char buffer[40];
    int n = 0;
    while (value != 0) {
        buffer[n++] = static_cast<char>('0' + static_cast<int>(value % 10));
        value /= 10;
    }
    while (n > 0)
        out_ += buffer[--n];
}

void Writer::real(double value) {
    before_value();
    // JSON has no spelling for NaN or infinity, so null takes their place; real32 does the same.
    if (!std::isfinite(value)) {
        out_ += "null";
        return;
    }
    out_ += format_double(value);
}

void Writer::real32(float value) {
    before_value();
    if (!std::isfinite(value)) {
        out_ += "null";
        return;
    }
    out_ += format_float(value);
}

void Writer::string(std::string_view value) {
    before_value();
    escape_into(value, "string");
}

// Moves the result out of the writer, so it belongs after the last write.
Result<std::string> Writer::take() {
    if (failure_) return tl::make_unexpected(std::move(*failure_));
    return std::move(out_);
}

void Writer::escape_into(std::string_view value, const char* what) {
    static constexpr char hex[] = "0123456789abcdef";
    if (!text::is_valid_utf8(value)) {
        // Recurses only once, because the repaired text is valid UTF-8.
        if (invalid_ == InvalidText::replace) {
            escape_into(text::lossy_utf8(value), what);
            return;
        }
        // Only the first failure is kept. The empty string written below keeps a key or value in
        // its place, so later calls still find the expected structure.
        if (!failure_) {
            failure_ =
                Error{fmt::format("{} {} is not valid UTF-8", what, text::debug_quoted(value)), {}};
        }
        out_ += "\"\"";
        return;
    }
    out_ += '"';
    // Start of the bytes not yet copied; stretches without escapes are appended in one piece.
    std::size_t run = 0;
    for (std::size_t i = 0; i < value.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(value[i]);
        const char* escape = nullptr;
        char unicode[7];
        switch (c) {
            case '"':
                escape = "\\\"";
                break;
            case '\\':
                escape = "\\\\";
                break;
            case '\b':
                escape = "\\b";
                break;
            case '\f':
                escape = "\\f";
                break;
            case '\n':
                escape = "\\n";
                break;
            case '\r':
                escape = "\\r";
                break;
            case '\t':
                escape = "\\t";
                break;
            default:
                if (c < 0x20) {
                    unicode[0] = '\\';
                    unicode[1] = 'u';
                    unicode[2] = '0';
                    unicode[3] = '0';
                    unicode[4] = hex[c >> 4];
                    unicode[5] = hex[c & 0xF];
                    unicode[6] = '\0';
                    escape = unicode;
                }
        }
        if (escape) {
            out_.append(value.substr(run, i - run));
            out_ += escape;
            run = i + 1;
        }
    }
    out_.append(value.substr(run));
    out_ += '"';
}

void Writer::begin_object() {
    before_value();
    out_ += '{';
    levels_.push_back({});
}

// An object must be open, since the innermost level is used without a check.
void Writer::key(std::string_view key) {
    Level& level = levels_.back();
    if (!level.first) out_ += ',';
    level.first = false;
    if (pretty_) newline_indent();
    escape_into(key, "key");
    out_ += pretty_ ? ": " : ":";
    after_key_ = true;
}

void Writer::end_object() {
    // Read before the level is popped. If nothing was written, the brackets stay together as {}
    // even in pretty mode; otherwise the pop comes before the newline so the bracket lines up with
    // its opener.
    bool empty = levels_.back().first;
    levels_.pop_back();
    if (pretty_ && !empty) newline_indent();
    out_ += '}';
}

void Writer::begin_array() {
    before_value();
    out_ += '[';
    levels_.push_back({});
}

void Writer::end_array() {
    bool empty = levels_.back().first;
    levels_.pop_back();
    if (pretty_ && !empty) newline_indent();
    out_ += ']';
}

// The text is copied unchecked and not re-indented, so it must be one complete JSON value.
void Writer::raw(std::string_view json) {
    before_value();
    out_ += json;
}

}  // namespace talvorn::json

/*
 * Percent-encodes text byte by byte for URLs and builds query strings from name and value pairs.
 * Three append helpers differ in which bytes they leave as they are and in how they write a space;
 * the public functions wrap them, and QueryEncoding picks between the form and component rules for
 * queries. Input is not decoded first, so a "%" already present becomes "%25".
 */
#include "talvorn/common/url_encoding.hpp"

#include "talvorn/encoding/ascii.hpp"

namespace talvorn::http {

namespace {

void append_percent(std::string& out, unsigned char c) {
    static constexpr char digits[] = "0123456789ABCDEF";
    out.push_back('%');
    // The high half comes first: 0xE9 gives "%E9". Taking an unsigned char matters, as a negative
    // value would index outside the table.
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 0x0f]);
}

// The form rules write a space as "+", so a literal plus must become "%2B" to stay distinct; "~"
// is escaped and "*" is kept.
void append_form(std::string& out, std::string_view text) {
    for (char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (text::is_ascii_alnum(ch) || c == '*' || c == '-' || c == '.' || c == '_') {
            out.push_back(ch);
        } else if (c == ' ') {
            out.push_back('+');
        } else {
            append_percent(out, c);
        }
    }
}

// Here a space becomes "%20", "~" is kept and "*" is escaped, the reverse of the form rules.
void append_component(std::string& out, std::string_view text) {
    for (char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (text::is_ascii_alnum(ch) || c == '-' || c == '.' || c == '_' || c == '~') {
            out.push_back(ch);
        } else {
            append_percent(out, c);
        }
    }
}

// As append_component, except that "~" is escaped too, as "%7E".
void append_strict(std::string& out, std::string_view text) {
    for (char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (text::is_ascii_alnum(ch) || c == '-' || c == '.' || c == '_') {
            out.push_back(ch);
        } else {
            append_percent(out, c);
        }
    }
}

void append_encoded(std::string& out, std::string_view text, QueryEncoding encoding) {
    if (encoding == QueryEncoding::form) {
        append_form(out, text);
    } else {
        append_component(out, text);
    }
}

}  // namespace

std::string form_urlencode(std::string_view text) {
    std::string out;
    append_form(out, text);
    return out;
}

std::string percent_encode_component(std::string_view text) {
    std::string out;
    append_component(out, text);
    return out;
}

std::string percent_encode_strict(std::string_view text) {
    std::string out;
    append_strict(out, text);
    return out;
}

std::string encode_query(const std::vector<QueryPair>& pairs, QueryEncoding encoding) {
    std::string out;
    for (const auto& [name, value] : pairs) {
        // Each pair writes at least "=", so out is empty only before the first pair, even when
        // names and values are empty.
        if (!out.empty()) out.push_back('&');
        append_encoded(out, name, encoding);
        out.push_back('=');
        append_encoded(out, value, encoding);
    }
    return out;
}

std::string append_query(std::string_view url, const std::vector<QueryPair>& pairs,
                         QueryEncoding encoding) {
    // The query has to go before the fragment, so the URL is split at the first "#". When there is
    // none, substr with npos takes the whole URL as base.
    const std::size_t hash = url.find('#');
    const std::string_view base = url.substr(0, hash);
    const std::string_view fragment = hash == std::string_view::npos ? "" : url.substr(hash);
    const std::string query = encode_query(pairs, encoding);

    std::string out(base);
    const std::size_t mark = base.find('?');
    if (mark == std::string_view::npos) {
        out.push_back('?');
    } else if (mark + 1 != base.size() && !query.empty()) {
        out.push_back('&');
    }
    out += query;
    out += fragment;
    return out;
}

}  // namespace talvorn::http

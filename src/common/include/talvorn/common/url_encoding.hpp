#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace talvorn::http {

// A query parameter: name and value as UTF-8 text (any bytes are encoded as they are).
using QueryPair = std::pair<std::string, std::string>;

enum class QueryEncoding {
    // application/x-www-form-urlencoded: blanks become "+"; ASCII letters, digits and "*-._"
    // stay; every other byte is written as %XX.
    form,
    // RFC 3986 percent-encoding of a URI component: the unreserved characters (ASCII letters,
    // digits and "-._~") stay; every other byte, the blank included, is written as %XX.
    component,
};

// One text encoded as a form value ("a b+c" gives "a+b%2Bc").
std::string form_urlencode(std::string_view text);

// One text encoded as a URI component, for a path segment or a query value ("a b/c" gives
// "a%20b%2Fc").
std::string percent_encode_component(std::string_view text);

// One text with every byte escaped as %XX except ASCII letters, digits, "-", "." and "_" (so
// unlike a URI component, "~" is escaped too): "A B~\xC3\xA9" gives "A%20B%7E%C3%A9".
std::string percent_encode_strict(std::string_view text);

// The pairs joined as name=value with "&", each side encoded with the given encoding.
std::string encode_query(const std::vector<QueryPair>& pairs, QueryEncoding encoding);

// The URL with the pairs added to its query, before any fragment. The query mark is always
// written: with no pairs the URL ends in "?" (or keeps the query it has). Pairs are added
// after an existing query with "&".
std::string append_query(std::string_view url, const std::vector<QueryPair>& pairs,
                         QueryEncoding encoding);

}  // namespace talvorn::http

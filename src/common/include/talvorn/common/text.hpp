#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace talvorn::text {

// Whether the bytes are well-formed UTF-8 (no overlongs, surrogates or code points past U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// The bytes as UTF-8 with every ill-formed sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

// The text without leading and trailing Unicode White_Space (all 25 code points, not only
// ASCII blanks). The text must be UTF-8.
std::string trim(std::string_view text);

// The first run of characters that are not Unicode White_Space, leading white space skipped;
// empty when there is none. The text must be UTF-8.
std::string_view first_word(std::string_view text);

// The number of Unicode scalar values in UTF-8 text.
std::size_t scalar_count(std::string_view text);

// Whether the text holds at least one Unicode Alphabetic character.
bool has_alphabetic(std::string_view text);

// The text in double quotes with quotes, backslashes and control characters escaped (\n, \r,
// \t, \0, else \u{hex}), as error texts show a value so that it reads unambiguously.
std::string debug_quoted(std::string_view text);

// ASCII-only lower case (for names compared case-insensitively on Windows' terms).
std::string ascii_lower(std::string_view text);

// The words of the text (runs without Unicode White_Space) joined by single spaces: inner runs
// of white space become one space and both ends are trimmed. The text must be UTF-8.
std::string collapse_white_space(std::string_view text);

// A plain unsigned decimal: an optional "+", then one or more ASCII digits and nothing else,
// within 64 bits; none otherwise.
std::optional<std::uint64_t> parse_plain_unsigned(std::string_view text);

// The first `count` Unicode scalar values of UTF-8 text (all of it when it holds fewer).
std::string_view first_scalars(std::string_view text, std::size_t count);

// The number of UTF-16 code units of UTF-8 text: two for each scalar value outside the Basic
// Multilingual Plane, one for every other.
std::size_t utf16_length(std::string_view text);

// XML's five predefined entities decoded, each replaced over the whole text in turn: "&lt;",
// "&gt;", "&quot;", "&apos;", and "&amp;" last, so an encoded ampersand followed by the letters of
// another entity gives that entity's text. Numeric character references stay as they are.
std::string decode_xml_entities(std::string_view text);

}  // namespace talvorn::text

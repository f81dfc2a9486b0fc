#pragma once

#include <cstddef>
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

// A name from outside (an archive member, a manifest path) as error texts show it: valid UTF-8
// as it is, every other byte and each byte of a control character (C0, DEL, C1) as \xNN, so the
// text stays valid UTF-8 and a NUL or a line break in the name reads as such.
std::string escaped_name(std::string_view raw);

// ASCII-only lower case (for names compared case-insensitively on Windows' terms).
std::string ascii_lower(std::string_view text);

}  // namespace talvorn::text

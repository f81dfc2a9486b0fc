#pragma once

// Text helpers shared by every library: UTF-8 and UTF-16LE decoding, validation and lossy
// repair, the quoting of values in error texts, and ASCII case. Pure functions, safe from any
// thread.
//
// Lossy decoding follows the Unicode practice of maximal subparts: each ill-formed part of the
// input (a byte that cannot start a sequence, or a lead byte with the continuation bytes that
// were still valid for it) becomes one U+FFFD, and decoding goes on at the byte that broke the
// sequence. Well-formed means no overlong forms, no surrogates (ED A0..BF), nothing above
// U+10FFFF (F4 90.. and F5..FF), and no lone continuation bytes; C0 and C1 never lead.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace talvorn::text {

// The text of a failed UTF-8 read of a file.
inline constexpr const char* invalid_utf8_text = "stream did not contain valid UTF-8";

// The length (1 to 4) of the well-formed UTF-8 sequence that starts at `at`, or 0 when the bytes
// there do not start one (a sequence cut short by the end of the input included).
std::size_t utf8_sequence_length(std::string_view bytes, std::size_t at = 0);

// Whether the bytes are well-formed UTF-8.
bool is_valid_utf8(std::string_view bytes);

// The bytes as UTF-8 with every ill-formed part replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);
std::string lossy_utf8(std::span<const std::uint8_t> bytes);

// The bytes before the first zero byte (all of them when there is none), as lossy UTF-8.
std::string zero_terminated_lossy(std::span<const std::uint8_t> slot);

// UTF-16LE code units (two bytes each; an odd last byte is ignored) as UTF-8; every unpaired
// surrogate becomes U+FFFD.
std::string utf16le_lossy(std::span<const std::uint8_t> bytes);

// UTF-8 text as UTF-16 code units; ill-formed parts become U+FFFD as in `lossy_utf8`.
std::u16string utf16_from_utf8(std::string_view text);

// UTF-16 code units as UTF-8; unpaired surrogates become U+FFFD.
std::string utf8_from_utf16(std::u16string_view units);

// Appends the UTF-8 form of a scalar value (not a surrogate, at most U+10FFFF).
void append_utf8(std::string& out, char32_t scalar);

// The text without the double quotes at either end, however many there are (a path pasted with
// its quotes); quotes inside are kept.
std::string_view strip_quotes(std::string_view text);

// Whether every byte is below 0x80.
bool is_ascii(std::string_view text);

// The text without leading and trailing Unicode White_Space (all 25 code points, not only
// ASCII blanks). The text must be UTF-8.
std::string trim(std::string_view text);

// The first run of characters that are not Unicode White_Space, leading white space skipped;
// empty when there is none. The text must be UTF-8.
std::string_view first_word(std::string_view text);

// The number of Unicode scalar values in UTF-8 text.
std::size_t scalar_count(std::string_view text);

// The first `count` Unicode scalar values of UTF-8 text (all of it when it holds fewer).
std::string_view first_scalars(std::string_view text, std::size_t count);

// The number of UTF-16 code units of UTF-8 text: two for each scalar value outside the Basic
// Multilingual Plane, one for every other.
std::size_t utf16_length(std::string_view text);

// The words of the text (runs without Unicode White_Space) joined by single spaces: inner runs
// of white space become one space and both ends are trimmed. The text must be UTF-8.
std::string collapse_white_space(std::string_view text);

// A plain unsigned decimal: an optional "+", then one or more ASCII digits and nothing else,
// within 64 bits; none otherwise.
std::optional<std::uint64_t> parse_plain_unsigned(std::string_view text);

// XML's five predefined entities decoded, each replaced over the whole text in turn: "&lt;",
// "&gt;", "&quot;", "&apos;", and "&amp;" last, so an encoded ampersand followed by the letters of
// another entity gives that entity's text. Numeric character references stay as they are.
std::string decode_xml_entities(std::string_view text);

// Full Unicode case mapping (the root locale, so no language's special rules): a mapped text may
// be longer than the original ("ß" upper-cases to "SS", U+0130 lower-cases to two units).
// UTF-16 code units to lower case, for names hashed in their UTF-16 form; the units unchanged
// when they cannot be mapped (unpaired surrogates stay as they are).
std::u16string unicode_lower(std::u16string_view units);
// UTF-8 text to upper case; bytes below 0x80 take the ASCII mapping without a table look-up.
// The text must be UTF-8.
std::string unicode_upper(std::string_view text);

// Whether the text holds at least one Unicode Alphabetic character.
bool has_alphabetic(std::string_view text);

// The text in double quotes, as error texts show a value so that it reads unambiguously: a
// backslash before a double quote or a backslash; \n, \r, \t and \0 for those characters;
// \u{hex} (lower case, no leading zeros) for the other C0 controls and DEL; \xNN for every byte
// of an ill-formed UTF-8 part. Well-formed UTF-8 is kept as it is, so the result is always
// valid UTF-8.
std::string debug_quoted(std::string_view text);

// A name from outside (an archive member, a manifest path) as error texts show it: valid UTF-8
// as it is, every other byte and each byte of a control character (C0, DEL, C1) as \xNN, so the
// text stays valid UTF-8 and a NUL or a line break in the name reads as such.
std::string escaped_name(std::string_view raw);

// ASCII-only case: A-Z and a-z, every other byte unchanged (names compared case-insensitively
// on Windows' terms).
constexpr char ascii_lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}
constexpr char ascii_upper(char c) {
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}
std::string ascii_lower(std::string_view text);
std::string ascii_upper(std::string_view text);
// Inline: process-list and header scans compare many short names.
inline bool ascii_iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
    }
    return true;
}
inline bool ascii_istarts_with(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && ascii_iequals(text.substr(0, prefix.size()), prefix);
}

}  // namespace talvorn::text

#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace ue_asset::detail {

// UTF-8 bytes to valid UTF-8 text: every maximal invalid subsequence becomes one U+FFFD.
std::string utf8_lossy(std::span<const std::uint8_t> bytes);

// UTF-16LE code units (two bytes each; an odd last byte is ignored) to UTF-8 text; every
// unpaired surrogate becomes U+FFFD.
std::string utf16le_lossy(std::span<const std::uint8_t> bytes);

// UTF-8 text to UTF-16 code units; invalid sequences become U+FFFD as in `utf8_lossy`.
std::u16string utf16_from_utf8(std::string_view text);

// UTF-16 code units to UTF-8 text; unpaired surrogates become U+FFFD.
std::string utf8_from_utf16(std::u16string_view units);

// True when every byte is below 0x80.
bool is_ascii(std::string_view text);

// Removes every U+0000 at the end of the text.
void strip_trailing_nuls(std::string& text);

}  // namespace ue_asset::detail

#pragma once

// UTF-16 in and out of UTF-8 text, lossy: what cannot be decoded becomes U+FFFD.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace talvorn::minidump::detail {

// The UTF-16LE bytes as UTF-8; a last odd byte is dropped and every unpaired surrogate becomes
// U+FFFD.
std::string utf16le_to_utf8_lossy(std::span<const std::uint8_t> bytes);

// UTF-8 text as UTF-16 units; every ill-formed sequence becomes U+FFFD.
std::u16string utf8_to_utf16_lossy(std::string_view text);

}  // namespace talvorn::minidump::detail

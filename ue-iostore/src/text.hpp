#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace ue_iostore::detail {

// UTF-8 bytes to valid UTF-8 text: every maximal invalid subsequence becomes one U+FFFD.
std::string utf8_lossy(std::span<const std::uint8_t> bytes);

// UTF-16LE code units (two bytes each) to UTF-8 text; an unpaired surrogate becomes U+FFFD.
std::string utf16le_lossy(std::span<const std::uint8_t> bytes);

// The bytes before the first zero byte (all of them when there is none), as lossy UTF-8.
std::string zero_terminated_lossy(std::span<const std::uint8_t> slot);

// ASCII letters lower-cased; every other byte unchanged.
std::string ascii_lower(std::string text);

}  // namespace ue_iostore::detail

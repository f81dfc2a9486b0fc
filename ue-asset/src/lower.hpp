#pragma once

#include <string>
#include <string_view>

namespace ue_asset::detail {

// The text lower-cased by the Unicode default (root locale, full) lower-case mapping.
std::u16string unicode_lower(std::u16string_view text);

}  // namespace ue_asset::detail

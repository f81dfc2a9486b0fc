#pragma once

#include <string>
#include <string_view>

namespace ue_asset::detail {

// The text between double quotes, with a backslash before every double quote and backslash,
// \n, \r, \t and \0 for those characters, and \u{..} (lower-case hex) for other control
// characters.
std::string quote(std::string_view text);

}  // namespace ue_asset::detail

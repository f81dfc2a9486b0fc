#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace ue_asset {

// The bytes a Text property value carries for a culture-invariant text holding `text`:
// flags 2, history byte 0xFF, string present 1, then the counted string (the empty string as
// length 1 and one 0 byte).
std::vector<std::uint8_t> write_text_value(std::string_view text);

}  // namespace ue_asset

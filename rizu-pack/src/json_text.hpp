#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include "rizu_pack/map_pack.hpp"

namespace rizu_pack::detail {

// Documents nest at most this deep; a deeper one is refused ("recursion limit exceeded"), so
// that nothing built from it is walked recursively without bound.
inline constexpr std::size_t kMaxJsonDepth = 128;

// "{message} at line {line} column {column}" for a reading error at byte `offset` of `text`:
// lines count from 1, columns count the bytes of the line up to the offset.
std::string positioned(std::string_view text, std::size_t offset, std::string_view message);

// A registration document (the object or the array of its five values).
tl::expected<Registration, std::string> parse_registration_text(std::string_view text);

// Any JSON value. A key given twice keeps its last value.
tl::expected<nlohmann::json, std::string> parse_json_text(std::string_view text);

}  // namespace rizu_pack::detail

#pragma once

#include <string_view>

#include "talvorn/encoding/path_segment.hpp"

namespace talvorn {

// A relative path from outside (an archive member): "/"-separated plain segments, none empty
// (so no leading "/" and no "//"). A trailing "/" marks a folder and is allowed.
bool is_safe_relative_path(std::string_view path);

}  // namespace talvorn

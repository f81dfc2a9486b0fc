#pragma once

// Paths in records and messages.

#include <filesystem>
#include <string>

#include "talvorn/encoding/text.hpp"

namespace talvorn::text {

// A path as text for records and error messages: its bytes as UTF-8, each ill-formed part (a
// name that is not UTF-8) replaced by U+FFFD as `lossy_utf8` does, so the text is always valid
// UTF-8 and reaches the page and the JSON documents as it is. An ordinary path reads exactly as
// its bytes.
inline std::string path_text(const std::filesystem::path& path) {
    return lossy_utf8(path.native());
}

}  // namespace talvorn::text

#pragma once

#include <string_view>

namespace talvorn {

// A name taken from outside (a manifest, a hub reply, a document) may become a path only when it
// is one plain segment: not empty, not "." or "..", no "/", "\", ":" or NUL. Not absolute by
// construction.
inline bool is_plain_segment(std::string_view name) {
    if (name.empty() || name == "." || name == "..") return false;
    return name.find_first_of(std::string_view("/\\:\0", 4)) == std::string_view::npos;
}

}  // namespace talvorn

#pragma once

#include <string_view>

namespace talvorn {

// A name taken from outside (a manifest, a hub reply, a document) may become a path only when it
// is one plain segment: not empty, not "." or "..", no "/", "\", ":" or NUL. Not absolute by
// construction.
bool is_plain_segment(std::string_view name);

// A relative path from outside (an archive member): "/"-separated plain segments, none empty
// (so no leading "/" and no "//"). A trailing "/" marks a folder and is allowed.
bool is_safe_relative_path(std::string_view path);

}  // namespace talvorn

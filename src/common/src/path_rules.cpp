/*
 * Accepts a slash-separated path only if is_plain_segment accepts each of its segments.
 */
#include "talvorn/common/path_rules.hpp"

namespace talvorn {

bool is_safe_relative_path(std::string_view path) {
    // One final slash is dropped, so "a/" is checked as "a", while "/" becomes empty and is
    // refused.
    if (!path.empty() && path.back() == '/') path.remove_suffix(1);
    if (path.empty()) return false;
    std::size_t start = 0;
    for (;;) {
        std::size_t slash = path.find('/', start);
        if (!is_plain_segment(path.substr(start, slash - start))) return false;
        if (slash == std::string_view::npos) return true;
        start = slash + 1;
    }
}

}  // namespace talvorn

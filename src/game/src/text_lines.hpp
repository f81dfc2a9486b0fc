#pragma once

#include <string_view>
#include <vector>

namespace talvorn::game {

// The lines of a text: split at "\n", a "\r" just before the "\n" dropped; a last line without
// "\n" counts, a final "\n" does not start an empty line. The views point into `text`.
inline std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        std::size_t end = text.find('\n');
        if (end == std::string_view::npos) {
            lines.push_back(text);
            break;
        }
        std::string_view line = text.substr(0, end);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        text.remove_prefix(end + 1);
    }
    return lines;
}

}  // namespace talvorn::game

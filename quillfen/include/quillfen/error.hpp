#pragma once

#include <string>

namespace quillfen {

// The decoder's one error: every malformed-input path of every codec ends in it. It carries no
// detail on purpose; callers put its display text into their own messages.
struct QuillfenError {
    friend bool operator==(const QuillfenError&, const QuillfenError&) = default;
};

inline std::string to_string(const QuillfenError&) {
    return "QuillfenError";
}

}  // namespace quillfen

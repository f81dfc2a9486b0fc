#pragma once

#include <cstddef>
#include <string>

namespace talvorn::json {

struct Position {
    std::size_t line = 0;  // 1-based; 0 means no position
    std::size_t column = 0;
};

// A JSON reading error: the message ("missing field `x`", "invalid type: null, expected a
// string", "trailing characters", ...) and, when the value came from a document, the line and
// column where reading stopped.
struct Error {
    std::string message;
    Position position;

    // "{message} at line {line} column {column}", or the bare message without a position.
    std::string to_string() const;
};

}  // namespace talvorn::json

#pragma once

#include <string>
#include <system_error>

namespace talvorn {

// An input or output error as the player reads it: the system's message for the error code,
// then " (os error N)".
std::string io_error_text(int errnum);
std::string io_error_text(const std::error_code& error);

// The text of a failed UTF-8 read of a file.
inline constexpr const char* invalid_utf8_text = "stream did not contain valid UTF-8";

// An HTTP status as "404 Not Found", or "NNN <unknown status code>" for a code without a
// standard reason phrase.
std::string http_status_text(int status);

}  // namespace talvorn

#pragma once

#include <string>
#include <system_error>

namespace talvorn {

// An operating-system error as the player reads it: the system's message for the error number,
// then " (os error N)", e.g. "No such file or directory (os error 2)". An error code of another
// category than the system's gives its own message alone.
std::string os_error_text(int errnum);
std::string os_error_text(const std::error_code& error);

}  // namespace talvorn

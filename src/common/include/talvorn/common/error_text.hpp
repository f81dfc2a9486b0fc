#pragma once

#include <string>

// The text of an operating-system error lives in the base library; most callers of the texts
// here want it too.
#include "talvorn/encoding/os_error.hpp"

namespace talvorn {

// An HTTP status as "404 Not Found", or "NNN <unknown status code>" for a code without a
// standard reason phrase.
std::string http_status_text(int status);

}  // namespace talvorn

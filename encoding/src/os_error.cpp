#include "talvorn/encoding/os_error.hpp"

namespace talvorn {

std::string os_error_text(int errnum) {
    // The category's message is the C library's text for the number, taken thread-safely.
    return std::generic_category().message(errnum) + " (os error " + std::to_string(errnum) + ")";
}

std::string os_error_text(const std::error_code& error) {
    if (error.category() == std::system_category() || error.category() == std::generic_category()) {
        return os_error_text(error.value());
    }
    return error.message();
}

}  // namespace talvorn

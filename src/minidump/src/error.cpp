/*
 * Builds the library's errors by pairing a kind with a text; the end-of-file text is fixed, the
 * others come from the caller.
 */
#include "talvorn/minidump/error.hpp"

#include <utility>

namespace talvorn::minidump {

MinidumpError invalid_data_error(std::string message) {
    return {ErrorKind::invalid_data, std::move(message)};
}

MinidumpError end_of_file_error() {
    return {ErrorKind::end_of_file, end_of_file_text};
}

MinidumpError io_error(std::string text) {
    return {ErrorKind::io, std::move(text)};
}

}  // namespace talvorn::minidump

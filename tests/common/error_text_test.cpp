/*
 * Checks the texts made from system error codes and from HTTP statuses.
 */
#include "talvorn/common/error_text.hpp"

#include <cerrno>

#include <gtest/gtest.h>

namespace talvorn {
namespace {

TEST(ErrorText, IoErrorCarriesTheSystemMessageAndCode) {
    // An errno number and a std::error_code both end in the same form, message first and number
    // after it.
    EXPECT_EQ(os_error_text(ENOENT), "No such file or directory (os error 2)");
    EXPECT_EQ(os_error_text(std::make_error_code(std::errc::permission_denied)),
              "Permission denied (os error 13)");
}

TEST(ErrorText, HttpStatusWithAndWithoutReasonPhrase) {
    struct Case {
        int status;
        const char* text;
    };
    // A number with no registered phrase keeps its digits and gets a fixed placeholder.
    for (auto [status, text] :
         {Case{404, "404 Not Found"}, Case{200, "200 OK"}, Case{503, "503 Service Unavailable"},
          Case{599, "599 <unknown status code>"}, Case{299, "299 <unknown status code>"}}) {
        EXPECT_EQ(http_status_text(status), text);
    }
}

}  // namespace
}  // namespace talvorn

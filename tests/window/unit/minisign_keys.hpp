#pragma once

// Key pairs and signatures made with Debian's minisign for the tests, in a temporary folder.

#include <filesystem>
#include <string>

#include "support/temp_env.hpp"

namespace talvorn::testing {

class MinisignKeys {
  public:
    MinisignKeys();

    // The public key file's text, and base64 of it (the form the build carries).
    const std::string& public_key_text() const { return public_key_text_; }
    std::string public_key_base64() const;

    // The signature file's text for `message`: prehashed ("ED") unless `legacy` ("Ed").
    std::string sign(const std::string& message, const std::string& trusted_comment,
                     bool legacy = false) const;

  private:
    TempDir dir_;
    std::string public_key_text_;
};

}  // namespace talvorn::testing

#pragma once

// The text of a failed write into an install's staging folder, shared by the hub install and the
// code-mod install.

#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "talvorn/encoding/path_text.hpp"

namespace talvorn::hub::detail {

// A file of a staging folder that could not be made, written or closed (a full disk): the error
// names it, since the files layer's bare text does not say which file of the install it was, as
// in "/game/Mods/.talvorn-new-Foo-0badf00d/archive.zip: File too large (os error 27)".
inline std::string staging_write_error(const std::filesystem::path& file,
                                       const std::string& error) {
    return fmt::format("{}: {}", text::path_text(file), error);
}

}  // namespace talvorn::hub::detail

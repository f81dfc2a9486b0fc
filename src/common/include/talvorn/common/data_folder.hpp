#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

namespace talvorn {

// The application identifier: the name of the data folder and the stem of the single-instance
// names.
inline constexpr const char* app_identifier = "com.ketterby808.talvorn-launcher";

// The launcher's per-user data folder, worked out afresh on every call: the identifier folder
// under the user's data base ($XDG_DATA_HOME, else ~/.local/share), or under the current folder
// when neither can be had. Readers never create it.
std::filesystem::path data_dir();

// A file in the data folder (not created).
std::filesystem::path data_file(std::string_view name);

// Creates the data folder with every missing parent (writers only); the error is the I/O text.
tl::expected<std::filesystem::path, std::string> ensure_data_dir();

}  // namespace talvorn

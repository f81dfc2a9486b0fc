/*
 * Works out the program's data folder, below the user's data base or else the current folder, and
 * creates it when asked through ensure_data_dir.
 */
#include "talvorn/common/data_folder.hpp"

#include "talvorn/files/files.hpp"
#include "talvorn/platform/environment.hpp"

namespace talvorn {

std::filesystem::path data_dir() {
    if (auto base = platform::user_data_base()) return *base / app_identifier;
    std::error_code error;
    // The error_code overload reports failure instead of throwing, so a relative path can stand
    // in.
    auto current = std::filesystem::current_path(error);
    if (error) current = ".";
    return current / app_identifier;
}

std::filesystem::path data_file(std::string_view name) {
    return data_dir() / std::string(name);
}

tl::expected<std::filesystem::path, std::string> ensure_data_dir() {
    auto dir = data_dir();
    auto made = files::create_dirs(dir);
    if (!made) return tl::make_unexpected(made.error());
    return dir;
}

}  // namespace talvorn

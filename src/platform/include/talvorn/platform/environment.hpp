#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include <tl/expected.hpp>

#include "talvorn/encoding/os_error.hpp"

namespace talvorn::platform {

// The value of an environment variable, or none when it is unset. Safe from any thread as long as
// nobody changes the environment concurrently.
std::optional<std::string> get_env(const char* name);

// The per-user base folder for roaming application data: $XDG_DATA_HOME when it is an absolute
// path, else $HOME/.local/share when HOME is an absolute path; none when neither is usable.
// Nothing is created.
std::optional<std::filesystem::path> user_data_base();

// The per-user configuration base folder: $XDG_CONFIG_HOME, else $HOME/.config; none when
// neither is usable.
std::optional<std::filesystem::path> user_config_base();

// The per-user runtime folder ($XDG_RUNTIME_DIR), none when unset or not absolute.
std::optional<std::filesystem::path> user_runtime_dir();

// The full path of the running executable as the system reports it (/proc/self/exe), or the
// I/O error text when it cannot be had.
tl::expected<std::filesystem::path, std::string> executable_path();

}  // namespace talvorn::platform

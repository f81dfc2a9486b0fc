/*
 * Reads the per-user base folders from the environment and finds the running program's own path.
 * The folder functions check the XDG variable first, fall back to HOME where a default exists, and
 * give nothing if neither is usable.
 */
#include "talvorn/platform/environment.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <fmt/format.h>

namespace talvorn::platform {

// An unset variable gives nullopt, a variable set to nothing gives an empty string.
std::optional<std::string> get_env(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    return std::string(value);
}

namespace {

// Relative values count as unset, since they would depend on the current folder.
std::optional<std::filesystem::path> absolute_env(const char* name) {
    auto value = get_env(name);
    if (!value || value->empty() || (*value)[0] != '/') return std::nullopt;
    return std::filesystem::path(*value);
}

}  // namespace

std::optional<std::filesystem::path> user_data_base() {
    if (auto xdg = absolute_env("XDG_DATA_HOME")) return xdg;
    if (auto home = absolute_env("HOME")) return *home / ".local" / "share";
    return std::nullopt;
}

std::optional<std::filesystem::path> user_config_base() {
    if (auto xdg = absolute_env("XDG_CONFIG_HOME")) return xdg;
    if (auto home = absolute_env("HOME")) return *home / ".config";
    return std::nullopt;
}

std::optional<std::filesystem::path> user_runtime_dir() {
    return absolute_env("XDG_RUNTIME_DIR");
}

tl::expected<std::filesystem::path, std::string> executable_path() {
    std::vector<char> buffer(4096);
    for (;;) {
        ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
        if (n < 0) return tl::make_unexpected(os_error_text(errno));
        // readlink cuts a long path silently and adds no terminator, so a completely filled buffer
        // may hold a shortened path. It is doubled, 4096 to 8192 and so on, until room is left
        // over.
        if (static_cast<std::size_t>(n) < buffer.size()) {
            return std::filesystem::path(std::string(buffer.data(), static_cast<std::size_t>(n)));
        }
        buffer.resize(buffer.size() * 2);
    }
}

}  // namespace talvorn::platform

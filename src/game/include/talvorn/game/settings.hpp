#pragma once

#include <optional>
#include <string>

#include <tl/expected.hpp>

#include "talvorn/encoding/json/read.hpp"

namespace talvorn::game {

// The player's choices, kept in `launcher_settings.json` in the data folder.
struct LauncherSettings {
    // "steam", "gamepass" or "exe"; any other text is kept and launches through Steam.
    std::string launch_method = "steam";
    std::optional<std::string> custom_exe_path;
    std::optional<std::string> install_path;
    bool show_ue4ss_console = false;

    friend bool operator==(const LauncherSettings&, const LauncherSettings&) = default;
};

// Reads the document afresh; a missing, unreadable or unusable document gives the default
// record. Never fails, writes nothing, creates no folder. Any thread.
LauncherSettings get_settings();

// Replaces the document whole (temporary sibling, then rename), creating the data folder when
// needed. The error is the bare I/O error text.
tl::expected<void, std::string> save_settings(const LauncherSettings& settings);

}  // namespace talvorn::game

template <>
struct talvorn::json::Schema<talvorn::game::LauncherSettings> {
    using T = talvorn::game::LauncherSettings;
    static constexpr std::string_view name = "LauncherSettings";
    static constexpr auto fields() {
        return std::make_tuple(json::required("launch_method", &T::launch_method),
                               json::optional("custom_exe_path", &T::custom_exe_path),
                               json::optional("install_path", &T::install_path),
                               json::defaulted("show_ue4ss_console", &T::show_ue4ss_console));
    }
};

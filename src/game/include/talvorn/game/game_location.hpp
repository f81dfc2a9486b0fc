#pragma once

// The page commands that show and change the game location. Each runs the whole detection afresh
// and holds no state; they are called on the event-loop thread.

#include <cstdint>
#include <optional>
#include <string>

#include <tl/expected.hpp>

#include "talvorn/encoding/json/read.hpp"
#include "talvorn/game/detection.hpp"

namespace talvorn::game {

struct InstallStatus {
    bool game_found = false;
    std::optional<std::string> install_path;
    std::optional<std::string> binaries_path;
    std::string platform = "unknown";
    // The loader under either name, the UE4SS folder and its settings file.
    bool ue4ss_installed = false;
    bool modpack_enabled = false;
    std::optional<std::string> manifest_version;
    std::optional<std::string> ue4ss_version;
    std::string source = "none";  // "manual", "env", "auto" or "none"
    std::optional<std::string> manual_path;

    friend bool operator==(const InstallStatus&, const InstallStatus&) = default;
};

struct GameDetection {
    bool found = false;
    std::optional<std::string> install_path;
    // The UE4SS folder and its settings file (the loader is not looked at).
    bool ue4ss_installed = false;
    std::optional<std::string> mods_path;  // only when the folder exists

    friend bool operator==(const GameDetection&, const GameDetection&) = default;
};

struct PathCheck {
    bool valid = false;
    std::optional<std::string> resolved;
    // The loader under either name and the UE4SS folder (its settings file is not looked at).
    bool ue4ss_installed = false;
    std::string message;

    friend bool operator==(const PathCheck&, const PathCheck&) = default;
};

struct BuildInfo {
    std::string launcher_version;
    bool game_found = false;
    std::optional<std::string> install_path;
    std::string install_source;
    bool ue4ss_installed = false;
    std::optional<std::string> mods_path;
    std::uint64_t mods_count = 0;

    friend bool operator==(const BuildInfo&, const BuildInfo&) = default;
};

// Command bodies. Only `set_install_path` fails; the others always answer their record.

tl::expected<InstallStatus, std::string> get_install_status(
    const GameSearch& search = default_game_search());

// Stores the resolved root of `path` as the settings' `install_path`, or clears it for null or a
// blank text, then answers the new status. Fails with the check's message when `path` holds no
// game (the settings stay unchanged) or with the settings' write error.
tl::expected<InstallStatus, std::string> set_install_path(
    const std::optional<std::string>& path, const GameSearch& search = default_game_search());

tl::expected<PathCheck, std::string> check_install_path(const std::string& path);

tl::expected<GameDetection, std::string> detect_game(
    const GameSearch& search = default_game_search());

tl::expected<BuildInfo, std::string> get_build_info(
    const GameSearch& search = default_game_search());

}  // namespace talvorn::game

template <>
struct talvorn::json::Schema<talvorn::game::InstallStatus> {
    using T = talvorn::game::InstallStatus;
    static constexpr std::string_view name = "InstallStatus";
    static constexpr auto fields() {
        return std::make_tuple(json::required("game_found", &T::game_found),
                               json::optional("install_path", &T::install_path),
                               json::optional("binaries_path", &T::binaries_path),
                               json::required("platform", &T::platform),
                               json::required("ue4ss_installed", &T::ue4ss_installed),
                               json::required("modpack_enabled", &T::modpack_enabled),
                               json::optional("manifest_version", &T::manifest_version),
                               json::optional("ue4ss_version", &T::ue4ss_version),
                               json::required("source", &T::source),
                               json::optional("manual_path", &T::manual_path));
    }
};

template <>
struct talvorn::json::Schema<talvorn::game::GameDetection> {
    using T = talvorn::game::GameDetection;
    static constexpr std::string_view name = "GameDetection";
    static constexpr auto fields() {
        return std::make_tuple(json::required("found", &T::found),
                               json::optional("install_path", &T::install_path),
                               json::required("ue4ss_installed", &T::ue4ss_installed),
                               json::optional("mods_path", &T::mods_path));
    }
};

template <>
struct talvorn::json::Schema<talvorn::game::PathCheck> {
    using T = talvorn::game::PathCheck;
    static constexpr std::string_view name = "PathCheck";
    static constexpr auto fields() {
        return std::make_tuple(json::required("valid", &T::valid),
                               json::optional("resolved", &T::resolved),
                               json::required("ue4ss_installed", &T::ue4ss_installed),
                               json::required("message", &T::message));
    }
};

template <>
struct talvorn::json::Schema<talvorn::game::BuildInfo> {
    using T = talvorn::game::BuildInfo;
    static constexpr std::string_view name = "BuildInfo";
    static constexpr auto fields() {
        return std::make_tuple(json::required("launcher_version", &T::launcher_version),
                               json::required("game_found", &T::game_found),
                               json::optional("install_path", &T::install_path),
                               json::required("install_source", &T::install_source),
                               json::required("ue4ss_installed", &T::ue4ss_installed),
                               json::optional("mods_path", &T::mods_path),
                               json::required("mods_count", &T::mods_count));
    }
};

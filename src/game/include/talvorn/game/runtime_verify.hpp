#pragma once

// Looking after an installed modding runtime: checking its files against the installed-runtime
// record, switching it off and on by renaming its proxy loader, and removing it. Each command
// finds the game afresh and keeps nothing between calls.

#include <cstdint>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "talvorn/encoding/json/read.hpp"
#include "talvorn/game/detection.hpp"

namespace talvorn::game {

// File names in the binaries folder.
inline constexpr const char* proxy_loader = "dwmapi.dll";
inline constexpr const char* proxy_loader_off = "dwmapi.dll.disabled";
// Relative to the maps folder of the map-pack layout.
inline constexpr const char* map_registration_record = ".talvornhub-registered.json";
// In the pak folder, with the extensions "utoc", "ucas" and "pak".
inline constexpr const char* registration_container = "pakchunk996-TALVORNREG_P";

// Answer of `verify_install`. `checked` = `passed` + the lengths of both lists; items follow the
// record's order.
struct VerifyReport {
    std::uint64_t checked = 0;
    std::uint64_t passed = 0;
    std::vector<std::string> failed;   // path, or "{} (read error)"
    std::vector<std::string> missing;  // path

    friend bool operator==(const VerifyReport&, const VerifyReport&) = default;
};

// Hashes every record entry that is not a configuration file against its `sha256`. A path that
// is not a safe relative path counts as missing without the disk being asked. Errors: "Game not
// found"; "No manifest found. Install the modpack first, or reinstall to generate a manifest."
tl::expected<VerifyReport, std::string> verify_install(
    const GameSearch& search = default_game_search());

// Renames the proxy loader to switch the runtime on or off (replacing a copy under the other
// name) and answers `enabled`. Nothing to do when it is already so. Errors: "Game not found",
// "Failed to enable modpack: {}", "Failed to disable modpack: {}", "dwmapi.dll not found. Try
// reinstalling the modpack."
tl::expected<bool, std::string> set_modpack_enabled(
    bool enabled, const GameSearch& search = default_game_search());

// Removes the loader under both names, the map-registration container when the launcher
// registered maps, the UE4SS folder and the installed-runtime record. Each step first asks
// whether its target exists, so a partial removal is continued by running it again; the
// recursive delete never follows links. Errors: "Game not found", "Failed to remove dwmapi.dll:
// {}", "Failed to remove dwmapi.dll.disabled: {}", "Failed to remove ue4ss directory: {}".
tl::expected<void, std::string> uninstall_modpack(const GameSearch& search = default_game_search());

}  // namespace talvorn::game

template <>
struct talvorn::json::Schema<talvorn::game::VerifyReport> {
    using T = talvorn::game::VerifyReport;
    static constexpr std::string_view name = "VerifyReport";
    static constexpr auto fields() {
        return std::make_tuple(
            json::required("checked", &T::checked), json::required("passed", &T::passed),
            json::required("failed", &T::failed), json::required("missing", &T::missing));
    }
};

#pragma once

// Mods that the launcher did not install: containers in the pak folder that belong neither to
// the game nor to the launcher, and switched-on UE4SS Lua mods that are neither the launcher's,
// nor installed by it, nor among those that come with UE4SS. The scan opens no file: containers
// are recognised by name and sizes come from the folder listings.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "talvorn/encoding/json/read.hpp"
#include "talvorn/game/detection.hpp"

namespace talvorn::game {

// One unsupported item.
struct UnsupportedMod {
    std::string kind;  // "pak" for a container group, "ue4ss" for a UE4SS mod folder
    // A container's file name without its extension (as first found), or the mod's folder name.
    std::string name;
    // Paths relative to the game root with "/" separators: every file of the container group, or
    // the one entry of the mod's folder.
    std::vector<std::string> files;
    std::uint64_t bytes = 0;  // the group's files, or every file under the mod folder

    friend bool operator==(const UnsupportedMod&, const UnsupportedMod&) = default;
};

// The error of the commands that need the game when detection finds none.
inline constexpr const char* game_not_found_text = "The game was not found.";

// The UE4SS mods that come with UE4SS; never unsupported (compared without ASCII case).
inline constexpr std::string_view stock_ue4ss_mods[] = {
    "ActorDumperMod",     "BPML_GenericFunctions",
    "BPModLoaderMod",     "CheatManagerEnablerMod",
    "ConsoleCommandsMod", "ConsoleEnablerMod",
    "jsbLuaProfilerMod",  "Keybinds",
    "LineTraceMod",       "shared",
    "SplitScreenMod"};

// A "pakchunk" stem cut into its number and the rest.
struct PakchunkName {
    std::string digits;  // at least one ASCII digit
    std::string rest;    // possibly empty

    friend bool operator==(const PakchunkName&, const PakchunkName&) = default;
};

// When the stem is longer than eight characters, begins with "pakchunk" in any case and goes on
// with at least one ASCII digit: the run of digits and what follows it; otherwise none.
std::optional<PakchunkName> split_pakchunk_name(std::string_view stem);

// The unsupported items of a game root: the container groups in ascending order of their keys
// (relative path without extension, ASCII lower case), then the mod folders by name in byte
// order. Reads the code-mod records and the installed-runtime record for the names the launcher
// owns. Never fails: whatever cannot be read or listed only shortens the list. Any thread.
std::vector<UnsupportedMod> find_unsupported_mods(const std::filesystem::path& root);

// Command body: the unsupported items of the detected game, or "The game was not found.".
tl::expected<std::vector<UnsupportedMod>, std::string> unsupported_mods(
    const GameSearch& search = default_game_search());

}  // namespace talvorn::game

template <>
struct talvorn::json::Schema<talvorn::game::UnsupportedMod> {
    using T = talvorn::game::UnsupportedMod;
    static constexpr std::string_view name = "UnsupportedMod";
    static constexpr auto fields() {
        return std::make_tuple(json::required("kind", &T::kind), json::required("name", &T::name),
                               json::required("files", &T::files),
                               json::required("bytes", &T::bytes));
    }
};

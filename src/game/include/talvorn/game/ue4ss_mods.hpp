#pragma once

// The UE4SS Lua mods in `ue4ss/Mods` of the binaries folder. Which mods run is decided by
// `mods.txt` in that folder ("Name : 1" lines) and, for a mod it does not list, by an
// `enabled.txt` marker in the mod's folder.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "talvorn/encoding/json/read.hpp"
#include "talvorn/game/detection.hpp"

namespace talvorn::game {

struct Ue4ssMod {
    std::string name;
    bool enabled = false;
    std::string description;  // never empty
    std::string version;      // "1.0.0" when `main.lua` gives none
    // True for a mod the installed runtime's record lists (placed by the launcher with the
    // runtime); none otherwise, and then not written.
    std::optional<bool> runtime;

    friend bool operator==(const Ue4ssMod&, const Ue4ssMod&) = default;
};

// The mods of a mods folder: the lines of `mods.txt` in file order (a name on several lines gives
// several rows, a listed mod without a folder still gives one), then the folders with a `Scripts`
// subfolder that `mods.txt` does not list, sorted by their UTF-8 bytes. Never fails: unreadable
// files and folders only shorten the list. Any thread.
std::vector<Ue4ssMod> list_ue4ss_mods(const std::filesystem::path& mods_folder);

// The first comment line of the mod's `Scripts/main.lua` that reads as prose, else "{name} mod".
std::string mod_description(const std::filesystem::path& mods_folder, std::string_view name);

// The quoted text of the first `main.lua` line that holds VERSION, "=" and a double quote, else
// "1.0.0".
std::string mod_version(const std::filesystem::path& mods_folder, std::string_view name);

// Sets the mod's line in `mods.txt` to "{name} : 1" or "{name} : 0": every line whose key is the
// name is rewritten, else the line is appended. Switching off a mod when `mods.txt` does not exist
// writes nothing. Answers true when a line was appended. The error is the text of the failing read
// or write. A name that would not read back as itself (one holding a line break or ":",
// beginning with "#" or ";", or with white space at its ends) is refused before anything is
// read or written. Rewrites of `mods.txt` are serialised process-wide and replace the file whole.
tl::expected<bool, std::string> set_mods_txt_entry(const std::filesystem::path& mods_folder,
                                                   std::string_view name, bool enabled);

// Switches a mod on in `mods.txt` only when no line lists it: a line lists it when the text
// before its first ":" (the whole line without one), trimmed, is the name. Then "{name} : 1" and
// a line feed are appended, after a line feed of its own when the text does not end with one; a
// missing `mods.txt` counts as empty. A mod already listed, on or off, keeps its line and nothing
// is written. Answers true when the line was added. A `mods.txt` that exists but cannot be read as
// UTF-8 text is left alone and its read error is the answer; a failed write answers its text.
// Refuses the names `set_mods_txt_entry` refuses, and shares its serialisation.
tl::expected<bool, std::string> add_mods_txt_entry_if_unlisted(
    const std::filesystem::path& mods_folder, std::string_view name);

// Command bodies. `get_mods` never fails (an empty list when the game or its mods folder is
// missing) and marks the rows of the runtime's own mods (`runtime`); `toggle_mod` fails with "Game
// not found" or the text of `set_mods_txt_entry`.
tl::expected<std::vector<Ue4ssMod>, std::string> get_mods(
    const GameSearch& search = default_game_search());
tl::expected<void, std::string> toggle_mod(const std::string& name, bool enabled,
                                           const GameSearch& search = default_game_search());

}  // namespace talvorn::game

template <>
struct talvorn::json::Schema<talvorn::game::Ue4ssMod> {
    using T = talvorn::game::Ue4ssMod;
    static constexpr std::string_view name = "Ue4ssMod";
    static constexpr auto fields() {
        return std::make_tuple(
            json::required("name", &T::name), json::required("enabled", &T::enabled),
            json::required("description", &T::description), json::required("version", &T::version),
            json::omitted_if_none("runtime", &T::runtime));
    }
};

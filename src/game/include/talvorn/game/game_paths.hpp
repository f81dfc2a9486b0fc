#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "talvorn/encoding/path_text.hpp"

namespace talvorn::game {

// Folders of an install, relative to the game root (the folder that holds `Duvivorar`).
inline constexpr const char* win64_binaries = "Duvivorar/Binaries/Win64";
inline constexpr const char* wingdk_binaries = "Duvivorar/Binaries/WinGDK";
inline constexpr const char* pak_folder = "Duvivorar/Content/Paks";
// Relative to the binaries folder.
inline constexpr const char* ue4ss_folder = "ue4ss";
inline constexpr const char* ue4ss_mods_folder = "ue4ss/Mods";
inline constexpr const char* ue4ss_settings_file = "UE4SS-settings.ini";

// The word in the name of every file the hub mirror places in the pak folder, hyphens included
// and compared case-sensitively anywhere in the name: the mirror deletes exactly these files
// before it copies, and the scan for mods the launcher did not install passes over them.
inline constexpr std::string_view hub_container_marker = "-TALVORNHUB-";

// The game folder names that a library or a picked parent folder may hold.
inline constexpr std::string_view game_folder_names[] = {"Halo Campaign Evolved",
                                                         "Halo- Campaign Evolved"};

// Probes of the file system: an entry exists when its attributes can be read (links followed);
// a path that cannot be examined counts as absent. Any thread.
bool entry_exists(const std::filesystem::path& path);
bool is_folder(const std::filesystem::path& path);
bool is_file(const std::filesystem::path& path);

// A path as text for records and messages (the base library's; bytes that are not UTF-8 become
// U+FFFD).
using text::path_text;

// True when one of the Win64 binaries, WinGDK binaries or pak folders below `folder` is a folder.
bool is_game_root(const std::filesystem::path& folder);

// The game root in or at `folder`: its `Content` subfolder when that is a game root (the Xbox app
// keeps the game one level down), else the folder itself when it is one, else none.
std::optional<std::filesystem::path> find_root_in(const std::filesystem::path& folder);

// The binaries folder of a root: Win64 when it is a folder, else WinGDK when it is a folder, else
// the Win64 path although it does not exist. Always a path.
std::filesystem::path binaries_dir(const std::filesystem::path& root);

// The game root for a folder or file that the player typed or picked, or none. Quotes and white
// space around the text are dropped; a file stands for its folder; the folder may hold the game
// folder, be the root or its `Content` parent, or lie at most four levels below the root.
std::optional<std::filesystem::path> resolve_install_root(std::string_view text);

// Whether the runtime's loader is present in a binaries folder (`dwmapi.dll` or
// `dwmapi.dll.disabled`), and whether it is switched on (`dwmapi.dll`).
struct ModpackDllState {
    bool present = false;
    bool enabled = false;
};
ModpackDllState modpack_dll_state(const std::filesystem::path& binaries);

}  // namespace talvorn::game

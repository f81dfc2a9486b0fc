#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace talvorn::game {

// A drive of the Windows-style search steps, mapped onto a folder: the fixed Steam folders, the
// Xbox app folders and the Xbox package folder are looked for below it.
struct Drive {
    char letter = 'C';  // upper case
    std::filesystem::path root;
};

// Where the automatic search looks, besides the override. Production takes
// `default_game_search()`; tests hand in fixture folders.
struct GameSearch {
    // Steam installations whose `steamapps/libraryfolders.vdf` names the libraries, searched in
    // order (they stand in for the registry's Steam folder). A mapped drive C adds its
    // "Program Files (x86)/Steam" after these.
    std::vector<std::filesystem::path> steam_roots;
    // Empty on Linux.
    std::vector<Drive> drives;
};

// The Linux search: the Steam roots `~/.steam/steam`, `~/.local/share/Steam` and the Flatpak
// Steam data folder `~/.var/app/com.valvesoftware.Steam/.local/share/Steam` (none when HOME is
// not an absolute path), and no drives. Worked out afresh from the environment on every call.
GameSearch default_game_search();

// The game's folder in the default Steam library, as the page shows it for an example of a game
// location: `$HOME/.local/share/Steam/steamapps/common/Halo Campaign Evolved`, with "~" in place
// of HOME when HOME is not an absolute path. Worked out afresh from the environment.
std::string example_game_folder();

// The game folder named outside the detection.
struct InstallOverride {
    std::string path;    // trimmed of white space, never empty
    std::string source;  // "manual" (the settings' `install_path`) or "env" (`TALVORN_GAME_DIR`)

    friend bool operator==(const InstallOverride&, const InstallOverride&) = default;
};

// The settings' `install_path` when it is not blank, else `TALVORN_GAME_DIR` when it is set, valid
// UTF-8 and not blank, else none. Reads the settings afresh. Any thread.
std::optional<InstallOverride> install_override();

// The result of detection.
struct GameInstall {
    std::filesystem::path root;
    std::string platform;  // "steam", "gamepass" or "manual"

    friend bool operator==(const GameInstall&, const GameInstall&) = default;
};

// The platform of an override's root, from its text: "steam" when it names a `steamapps` folder,
// "gamepass" for the Xbox folders, else "manual" (ASCII letters compared without case).
std::string override_platform(const std::filesystem::path& root);

// Finds the game: the override alone when there is one (none when it does not resolve), else the
// fixed Steam folders, the Steam libraries, the Xbox app folders and the Xbox package folder in
// that order. Never fails, caches nothing; any thread.
std::optional<GameInstall> detect_install(const GameSearch& search = default_game_search());

// The Steam libraries that the search's Steam installations list in `libraryfolders.vdf`, in
// search order and then file order, each path exactly as written; a library listed by two
// installations comes twice. Whether a library exists is not looked at. Any thread.
std::vector<std::filesystem::path> steam_libraries(
    const GameSearch& search = default_game_search());

// The binaries folder of the detected root, or none when the game is not found.
std::optional<std::filesystem::path> find_binaries_dir(
    const GameSearch& search = default_game_search());

}  // namespace talvorn::game

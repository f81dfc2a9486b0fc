/*
 * Finds the installed game by trying sources in a fixed order and stopping at the first hit: the
 * player's override, the fixed Steam folders, the libraries named in Steam's own files, the Xbox
 * folders and finally WindowsApps. The caller's GameSearch supplies the drives and Steam
 * installations, so the folder tests depend on it and not on globals. The override is read from
 * the settings and the environment on each call, and no result is cached here.
 */
#include "talvorn/game/detection.hpp"

#include <string_view>
#include <system_error>

#include "talvorn/encoding/text.hpp"
#include "talvorn/files/files.hpp"
#include "talvorn/game/game_paths.hpp"
#include "talvorn/game/settings.hpp"
#include "talvorn/platform/environment.hpp"
#include "text_lines.hpp"

namespace talvorn::game {

namespace fs = std::filesystem;

namespace {

constexpr const char* steam_game_folder = "steamapps/common/Halo Campaign Evolved";

struct DriveFolder {
    char letter;
    const char* tail;
};

// The fixed Steam folders, tested in this order.
constexpr DriveFolder fixed_steam_folders[] = {
    {'C', "Program Files (x86)/Steam/steamapps/common/Halo Campaign Evolved"},
    {'C', "Program Files/Steam/steamapps/common/Halo Campaign Evolved"},
    {'D', "SteamLibrary/steamapps/common/Halo Campaign Evolved"},
    {'E', "SteamLibrary/steamapps/common/Halo Campaign Evolved"},
};
// Stops at the Steam root because libraries_of appends "steamapps" itself.
constexpr DriveFolder default_steam_root = {'C', "Program Files (x86)/Steam"};
constexpr DriveFolder windows_apps = {'C', "Program Files/WindowsApps"};

constexpr char xbox_drive_letters[] = {'C', 'D', 'E', 'F', 'G'};
constexpr const char* xbox_folder_names[] = {"XboxGames", "Xbox Games"};

// The answer points into search.drives, so it holds only while that list is unchanged. Letters are
// compared exactly, and an unlisted drive gives null.
const fs::path* drive_root(const GameSearch& search, char letter) {
    for (const Drive& drive : search.drives) {
        if (drive.letter == letter) return &drive.root;
    }
    return nullptr;
}

// Only joins the path; callers must test whether it exists.
std::optional<fs::path> on_drive(const GameSearch& search, DriveFolder folder) {
    const fs::path* root = drive_root(search, folder.letter);
    if (root == nullptr) return std::nullopt;
    return *root / folder.tail;
}

// The library folder of one `libraryfolders.vdf` line, kept exactly as written (its doubled
// backslashes are not undone), or none for any other line.
std::optional<std::string_view> library_of_line(std::string_view trimmed) {
    if (!trimmed.starts_with("\"path\"")) return std::nullopt;
    // The text after the third double quote, up to a fourth one when there is one.
    std::size_t quote = 0;
    std::size_t start = 0;
    // For the line "path" "/mnt/games", with its quotes, the first two quotes enclose the key and
    // the third opens the value, so start ends up at the slash and the result is /mnt/games. Fewer
    // than three quotes means there is no value.
    for (int seen = 0; seen < 3; ++seen) {
        quote = trimmed.find('"', start);
        if (quote == std::string_view::npos) return std::nullopt;
        start = quote + 1;
    }
    std::size_t end = trimmed.find('"', start);
    if (end == std::string_view::npos) return trimmed.substr(start);
    return trimmed.substr(start, end - start);
}

// The libraries that one Steam installation's `libraryfolders.vdf` lists, in file order; none
// when the file cannot be read.
std::vector<fs::path> libraries_of(const fs::path& steam_root) {
    std::vector<fs::path> libraries;
    auto text = files::read_text(steam_root / "steamapps" / "libraryfolders.vdf");
    if (!text) return libraries;
    for (std::string_view line : split_lines(*text)) {
        std::string trimmed = text::trim(line);
        // The view points into trimmed, which dies with this iteration, so the text is copied into
        // the path.
        if (auto library = library_of_line(trimmed)) libraries.emplace_back(std::string(*library));
    }
    return libraries;
}

// The Steam installations in search order: the search's own, then drive C's default one.
std::vector<fs::path> steam_roots_of(const GameSearch& search) {
    // Works on a copy, so the fallback is appended without changing the caller's search.
    std::vector<fs::path> steam_roots = search.steam_roots;
    if (auto fallback = on_drive(search, default_steam_root)) steam_roots.push_back(*fallback);
    return steam_roots;
}

std::optional<fs::path> search_xbox_folders(const GameSearch& search) {
    for (char letter : xbox_drive_letters) {
        const fs::path* root = drive_root(search, letter);
        for (const char* folder : xbox_folder_names) {
            for (std::string_view game : game_folder_names) {
                if (root == nullptr) continue;
                if (auto found = find_root_in(*root / folder / game)) return found;
            }
        }
    }
    return std::nullopt;
}

// Matches folder names by substring, case-sensitively, and answers the matching folder itself.
// Directory order is unspecified, so with several matches any of them may be returned.
std::optional<fs::path> search_windows_apps(const GameSearch& search) {
    auto folder = on_drive(search, windows_apps);
    if (!folder || !entry_exists(*folder)) return std::nullopt;
    std::error_code error;
    fs::directory_iterator it(*folder, error);
    if (error) return std::nullopt;
    for (; it != fs::directory_iterator(); it.increment(error)) {
        if (error) break;
        const std::string name = it->path().filename().native();
        if (name.find("HaloCampaignEvolved") != std::string::npos ||
            name.find("Duvivorar") != std::string::npos) {
            return it->path();
        }
    }
    return std::nullopt;
}

}  // namespace

GameSearch default_game_search() {
    GameSearch search;
    auto home = platform::get_env("HOME");
    // A relative HOME would make the roots depend on the current directory, so only an absolute
    // one is used.
    if (home && !home->empty() && (*home)[0] == '/') {
        fs::path base(*home);
        search.steam_roots = {base / ".steam/steam", base / ".local/share/Steam",
                              base / ".var/app/com.valvesoftware.Steam/.local/share/Steam"};
    }
    return search;
}

std::string example_game_folder() {
    const std::string tail =
        std::string("/.local/share/Steam/steamapps/common/") + std::string(game_folder_names[0]);
    auto home = platform::get_env("HOME");
    if (home && !home->empty() && (*home)[0] == '/' && text::is_valid_utf8(*home)) {
        std::string base = *home;
        // "/home/user/" becomes "/home/user". A bare "/" survives this loop and is replaced by an
        // empty string below, so the result never starts with "//".
        while (base.size() > 1 && base.back() == '/')
            base.pop_back();
        return (base == "/" ? std::string() : base) + tail;
    }
    return "~" + tail;
}

// The saved path wins over the environment variable. A path of white space alone counts as unset
// and falls through to the next source.
std::optional<InstallOverride> install_override() {
    LauncherSettings settings = get_settings();
    if (settings.install_path) {
        std::string path = text::trim(*settings.install_path);
        if (!path.empty()) return InstallOverride{std::move(path), "manual"};
    }
    auto env = platform::get_env("TALVORN_GAME_DIR");
    if (env && text::is_valid_utf8(*env)) {
        std::string path = text::trim(*env);
        if (!path.empty()) return InstallOverride{std::move(path), "env"};
    }
    return std::nullopt;
}

// Guesses the platform from the path text, ignoring ASCII case: "/mnt/XboxGames/Game" gives
// "gamepass". "steamapps" is tested first and wins when both kinds of name occur.
std::string override_platform(const fs::path& root) {
    const std::string lower = text::ascii_lower(path_text(root));
    if (lower.find("steamapps") != std::string::npos) return "steam";
    for (std::string_view xbox : {"xboxgames", "xbox games", "windowsapps"}) {
        if (lower.find(xbox) != std::string::npos) return "gamepass";
    }
    return "manual";
}

std::optional<GameInstall> detect_install(const GameSearch& search) {
    // An override settles the search alone: when it does not resolve to a root, the answer is none
    // and no automatic location is tried.
    if (auto manual = install_override()) {
        auto root = resolve_install_root(manual->path);
        if (!root) return std::nullopt;
        // Must be computed before root is moved into the result.
        std::string platform = override_platform(*root);
        return GameInstall{std::move(*root), std::move(platform)};
    }

    for (DriveFolder folder : fixed_steam_folders) {
        auto path = on_drive(search, folder);
        if (path && entry_exists(*path)) return GameInstall{std::move(*path), "steam"};
    }

    for (const fs::path& steam_root : steam_roots_of(search)) {
        for (const fs::path& library : libraries_of(steam_root)) {
            // Library "/mnt/games" gives "/mnt/games/steamapps/common/Halo Campaign Evolved".
            fs::path candidate = library / steam_game_folder;
            if (entry_exists(candidate)) return GameInstall{std::move(candidate), "steam"};
        }
    }

    if (auto root = search_xbox_folders(search)) return GameInstall{std::move(*root), "gamepass"};
    if (auto root = search_windows_apps(search)) return GameInstall{std::move(*root), "gamepass"};
    return std::nullopt;
}

// Duplicates are kept and existence is not checked, so a library listed by two installations
// appears twice.
std::vector<fs::path> steam_libraries(const GameSearch& search) {
    std::vector<fs::path> libraries;
    for (const fs::path& steam_root : steam_roots_of(search)) {
        for (fs::path& library : libraries_of(steam_root))
            libraries.push_back(std::move(library));
    }
    return libraries;
}

// Runs the whole detection again on each call.
std::optional<fs::path> find_binaries_dir(const GameSearch& search) {
    auto install = detect_install(search);
    if (!install) return std::nullopt;
    return binaries_dir(install->root);
}

}  // namespace talvorn::game

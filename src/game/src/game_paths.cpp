/*
 * Turns a typed or picked path into the root folder of a game install and finds the binaries
 * folder below it. `is_game_root` is the one test of a root, and `resolve_install_root` applies it
 * first to folders below the path, then to the path itself, then to its ancestors. The tests read
 * the disk on each call, so an answer holds only for that moment.
 */
#include "talvorn/game/game_paths.hpp"

#include <system_error>

#include "talvorn/encoding/text.hpp"

namespace talvorn::game {

namespace fs = std::filesystem;

namespace {

// Symbolic links are followed and an error counts as not found, so a dangling link or a path that
// cannot be looked up reads as absent.
fs::file_type entry_type(const fs::path& path) {
    std::error_code error;
    auto status = fs::status(path, error);
    if (error) return fs::file_type::not_found;
    return status.type();
}

// The folder that holds `path`, trailing separators disregarded; none for a root, an empty path
// or a single relative name.
std::optional<fs::path> parent_folder(const fs::path& path) {
    std::string text = path.native();
    // `parent_path` of `/games/halo/` is `/games/halo`, so the separators go first. The size test
    // keeps a lone `/` whole.
    while (text.size() > 1 && text.back() == '/')
        text.pop_back();
    fs::path trimmed(text);
    if (!trimmed.has_relative_path()) return std::nullopt;
    fs::path parent = trimmed.parent_path();
    if (parent.empty()) return std::nullopt;
    return parent;
}

// The upward walk tests the folder and its four nearest ancestors.
constexpr int upward_tests = 5;

}  // namespace

bool entry_exists(const fs::path& path) {
    auto type = entry_type(path);
    return type != fs::file_type::not_found && type != fs::file_type::none;
}

bool is_folder(const fs::path& path) {
    return entry_type(path) == fs::file_type::directory;
}

bool is_file(const fs::path& path) {
    return entry_type(path) == fs::file_type::regular;
}

bool is_game_root(const fs::path& folder) {
    return is_folder(folder / win64_binaries) || is_folder(folder / wingdk_binaries) ||
           is_folder(folder / pak_folder);
}

std::optional<fs::path> find_root_in(const fs::path& folder) {
    auto content = folder / "Content";
    // Content is tried first and so wins when both folders qualify.
    if (is_game_root(content)) return content;
    if (is_game_root(folder)) return folder;
    return std::nullopt;
}

fs::path binaries_dir(const fs::path& root) {
    auto win64 = root / win64_binaries;
    if (is_folder(win64)) return win64;
    auto wingdk = root / wingdk_binaries;
    if (is_folder(wingdk)) return wingdk;
    // Neither folder exists here, so callers that need a real one must test the result.
    return win64;
}

std::optional<fs::path> resolve_install_root(std::string_view typed) {
    std::string trimmed = text::trim(typed);
    fs::path path(text::trim(text::strip_quotes(trimmed)));

    if (is_file(path)) {
        auto parent = parent_folder(path);
        if (!parent) return std::nullopt;
        path = *parent;
    }
    if (!is_folder(path)) return std::nullopt;

    for (std::string_view name : game_folder_names) {
        if (auto root = find_root_in(path / name)) return root;
    }
    if (auto root = find_root_in(path)) return root;

    std::optional<fs::path> folder = path;
    // For `/a/b/c/d/e/f` this tests f, e, d, c and b and gives up before `/a`.
    for (int test = 0; test < upward_tests && folder; ++test) {
        if (is_game_root(*folder)) return folder;
        folder = parent_folder(*folder);
    }
    return std::nullopt;
}

ModpackDllState modpack_dll_state(const fs::path& binaries) {
    ModpackDllState state;
    // With both names on disk the loader counts as enabled.
    state.enabled = entry_exists(binaries / "dwmapi.dll");
    state.present = state.enabled || entry_exists(binaries / "dwmapi.dll.disabled");
    return state;
}

}  // namespace talvorn::game

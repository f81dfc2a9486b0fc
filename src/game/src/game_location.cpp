/*
 * Reports where the game is installed and whether its loader is in place, and judges a folder
 * typed by hand. The reports start from `detect_install`, and finding no game gives an early,
 * mostly unfilled result, not an error. A new path must pass `resolve_install_root` before it is
 * saved, so the settings hold the resolved root instead of the typed text, and the status is then
 * worked out afresh.
 */
#include "talvorn/game/game_location.hpp"

#include <fmt/format.h>

#include "talvorn/build_config.hpp"
#include "talvorn/encoding/text.hpp"
#include "talvorn/game/game_paths.hpp"
#include "talvorn/game/manifest.hpp"
#include "talvorn/game/settings.hpp"
#include "talvorn/game/ue4ss_mods.hpp"

namespace talvorn::game {

namespace fs = std::filesystem;

namespace {

// The result is a view into the caller's text, which must outlive it. Both kinds of separator go,
// so `D:\Halo\/` becomes `D:\Halo` and a lone `/` becomes empty.
std::string_view strip_trailing_separators(std::string_view text) {
    while (!text.empty() && (text.back() == '/' || text.back() == '\\'))
        text.remove_suffix(1);
    return text;
}

// The UE4SS folder and its settings file: the test of `detect_game` and, with the loader, of the
// install status.
bool ue4ss_folder_complete(const fs::path& binaries) {
    return entry_exists(binaries / ue4ss_folder) &&
           entry_exists(binaries / ue4ss_folder / ue4ss_settings_file);
}

}  // namespace

tl::expected<InstallStatus, std::string> get_install_status(const GameSearch& search) {
    auto manifest = read_installed_manifest();
    auto manual = install_override();
    InstallStatus status;
    // Filled before detection, so a manual path is still reported when no game is found.
    if (manual) {
        status.source = manual->source;
        status.manual_path = manual->path;
    }
    auto install = detect_install(search);
    if (!install) return status;

    fs::path binaries = binaries_dir(install->root);
    ModpackDllState dll = modpack_dll_state(binaries);
    status.game_found = true;
    status.install_path = path_text(install->root);
    status.binaries_path = path_text(binaries);
    status.platform = install->platform;
    // This needs the loader DLL, under its enabled or disabled name, as well as the folder and its
    // settings file. A switched-off loader therefore gives installed true and enabled false.
    status.ue4ss_installed = dll.present && ue4ss_folder_complete(binaries);
    status.modpack_enabled = dll.enabled;
    if (manifest) {
        status.manifest_version = manifest->version;
        status.ue4ss_version = manifest->ue4ss_version;
    }
    if (!manual) status.source = "auto";
    return status;
}

tl::expected<InstallStatus, std::string> set_install_path(const std::optional<std::string>& path,
                                                          const GameSearch& search) {
    std::optional<std::string> install_path;
    if (path) {
        std::string trimmed = text::trim(*path);
        // A missing or blank path leaves `install_path` without a value, and saving that clears
        // the earlier choice.
        if (!trimmed.empty()) {
            auto root = resolve_install_root(trimmed);
            // The check resolves the same text and fails the same way, so it supplies the message.
            // It returns a value on both of its paths, so the dereference holds.
            if (!root) return tl::make_unexpected(check_install_path(trimmed)->message);
            install_path = path_text(*root);
        }
    }
    LauncherSettings settings = get_settings();
    settings.install_path = std::move(install_path);
    if (auto saved = save_settings(settings); !saved) {
        return tl::make_unexpected(std::move(saved.error()));
    }
    return get_install_status(search);
}

tl::expected<PathCheck, std::string> check_install_path(const std::string& path) {
    PathCheck check;
    auto root = resolve_install_root(path);
    if (!root) {
        check.message = fmt::format(
            "No Halo Campaign Evolved install at {}. Pick the folder holding Duvivorar\\Binaries "
            "\u2014 usually the one named \"Halo Campaign Evolved\", or its Content folder for the "
            "Xbox app version.",
            text::trim(path));
        return check;
    }
    fs::path binaries = binaries_dir(*root);
    check.valid = true;
    check.resolved = path_text(*root);
    // The settings file is not tested here, so this can be true where `get_install_status` reports
    // UE4SS as not installed.
    check.ue4ss_installed =
        modpack_dll_state(binaries).present && entry_exists(binaries / ue4ss_folder);

    const std::string trimmed = text::trim(path);
    std::string_view given = strip_trailing_separators(text::strip_quotes(trimmed));
    // This view points into `check.resolved`, which must stay unchanged until the comparison is
    // done.
    std::string_view resolved = strip_trailing_separators(*check.resolved);
    // Letter case and trailing separators do not count as a difference, so the root is spelled out
    // only when another folder was resolved.
    if (text::ascii_iequals(given, resolved)) {
        check.message = "Halo Campaign Evolved found here.";
    } else {
        check.message =
            fmt::format("Halo Campaign Evolved found. Using the install root: {}", *check.resolved);
    }
    return check;
}

tl::expected<GameDetection, std::string> detect_game(const GameSearch& search) {
    GameDetection detection;
    auto install = detect_install(search);
    if (!install) return detection;
    fs::path binaries = binaries_dir(install->root);
    detection.found = true;
    detection.install_path = path_text(install->root);
    detection.ue4ss_installed = ue4ss_folder_complete(binaries);
    fs::path mods = binaries / ue4ss_mods_folder;
    if (entry_exists(mods)) detection.mods_path = path_text(mods);
    return detection;
}

tl::expected<BuildInfo, std::string> get_build_info(const GameSearch& search) {
    // `detect_game` returns a value even when no game is found, so it is dereferenced without a
    // test.
    GameDetection detection = *detect_game(search);
    auto mods = get_mods(search);
    auto manual = install_override();

    BuildInfo info;
    info.launcher_version = build::version;
    info.game_found = detection.found;
    info.install_path = detection.install_path;
    // A manual setting is named as the source even if detection found nothing; `none` means there
    // is neither.
    info.install_source = manual ? manual->source : detection.found ? "auto" : "none";
    info.ue4ss_installed = detection.ue4ss_installed;
    info.mods_path = detection.mods_path;
    info.mods_count = mods ? mods->size() : 0;
    return info;
}

}  // namespace talvorn::game

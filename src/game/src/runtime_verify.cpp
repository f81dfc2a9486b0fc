/*
 * Checks, switches on or off, and removes an installed modpack in the game's binaries folder. Each
 * of the three operations first locates that folder through the given search and stops with an
 * error if there is none. Checking compares the files on disk with the installed record, switching
 * renames the proxy loader between two names, and removal deletes the loader, the map registration
 * container, the ue4ss folder and finally the record. No state is held between calls: what is on
 * disk decides what each one does.
 */
#include "talvorn/game/runtime_verify.hpp"

#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "runtime_placement.hpp"
#include "talvorn/common/data_folder.hpp"
#include "talvorn/common/error_text.hpp"
#include "talvorn/common/hashing.hpp"
#include "talvorn/common/parallel.hpp"
#include "talvorn/common/path_rules.hpp"
#include "talvorn/game/game_paths.hpp"
#include "talvorn/game/manifest.hpp"
#include "talvorn/game/map_pack_layout.hpp"

namespace talvorn::game {

namespace fs = std::filesystem;

namespace {

constexpr const char* game_not_found = "Game not found";
constexpr const char* loader_not_found = "dwmapi.dll not found. Try reinstalling the modpack.";

// Deletes one file or empty entry (not a folder tree); the I/O error text on failure.
tl::expected<void, std::string> remove_entry(const fs::path& path) {
    std::error_code error;
    // A path with nothing at it is not an error here, so removing twice succeeds.
    fs::remove(path, error);
    if (error) return tl::make_unexpected(os_error_text(error));
    return {};
}

tl::expected<void, std::string> rename_entry(const fs::path& from, const fs::path& to) {
    std::error_code error;
    fs::rename(from, to, error);
    if (error) return tl::make_unexpected(os_error_text(error));
    return {};
}

}  // namespace

// Differences are data, not errors: the call fails only when the folder or the record is not
// found. Files marked as config are neither checked nor counted.
tl::expected<VerifyReport, std::string> verify_install(const GameSearch& search) {
    auto binaries = find_binaries_dir(search);
    if (!binaries) return tl::make_unexpected(std::string(game_not_found));
    auto record = read_installed_manifest();
    if (!record) {
        return tl::make_unexpected(std::string(
            "No manifest found. Install the modpack first, or reinstall to generate a manifest."));
    }
    // Points into the record's own list, which must stay alive and unchanged until the report is
    // built.
    std::vector<const ManifestFile*> checked;
    for (const auto& file : record->files) {
        if (!file.config) checked.push_back(&file);
    }
    // The files are read and hashed on several threads: one thread spends about a sixth of its
    // time copying the bytes out of the page cache, so alone it cannot keep up with the hashing.
    // Each outcome goes to the file's own slot, and the report lists them in the record's order.
    enum class Outcome { passed, missing, changed, unreadable };
    // Sized before the threads start, so each one writes a separate element and no lock is needed.
    std::vector<Outcome> outcomes(checked.size());
    for_each_index_in_parallel(checked.size(), file_hashing_threads(), [&](std::size_t i) {
        const ManifestFile& file = *checked[i];
        // A record path is joined to the binaries folder only when it stays below it.
        if (!is_safe_relative_path(file.path) || file.path.back() == '/') {
            outcomes[i] = Outcome::missing;
            return;
        }
        const fs::path target = *binaries / file.path;
        if (!entry_exists(target)) {
            outcomes[i] = Outcome::missing;
            return;
        }
        // A file that exists but cannot be hashed is kept apart from one whose content differs, so
        // the report can say which it was.
        auto digest = sha256_file(target);
        outcomes[i] = !digest                  ? Outcome::unreadable
                      : *digest != file.sha256 ? Outcome::changed
                                               : Outcome::passed;
    });

    VerifyReport report;
    // Every checked file lands in exactly one group: with 10 checked, 1 missing, 1 changed and 1
    // unreadable, passed is 7 and failed holds 2 entries.
    report.checked = checked.size();
    for (std::size_t i = 0; i < checked.size(); ++i) {
        const std::string& path = checked[i]->path;
        switch (outcomes[i]) {
            case Outcome::passed:
                ++report.passed;
                break;
            case Outcome::missing:
                report.missing.push_back(path);
                break;
            case Outcome::changed:
                report.failed.push_back(path);
                break;
            case Outcome::unreadable:
                report.failed.push_back(fmt::format("{} (read error)", path));
                break;
        }
    }
    return report;
}

// Returns the state asked for. Asking for the state that already holds succeeds without a change,
// and only when neither name exists is the loader reported as not found.
tl::expected<bool, std::string> set_modpack_enabled(bool enabled, const GameSearch& search) {
    auto binaries = find_binaries_dir(search);
    if (!binaries) return tl::make_unexpected(std::string(game_not_found));
    const fs::path on = *binaries / proxy_loader;
    const fs::path off = *binaries / proxy_loader_off;
    if (enabled) {
        // The switched-off name is looked at first, so if both files exist the rename replaces the
        // active one with it. Disabling mirrors this, and the active file then replaces the other.
        if (entry_exists(off)) {
            auto renamed = rename_entry(off, on);
            if (!renamed)
                return tl::make_unexpected("Failed to enable modpack: " + renamed.error());
        } else if (!entry_exists(on)) {
            return tl::make_unexpected(std::string(loader_not_found));
        }
    } else {
        if (entry_exists(on)) {
            auto renamed = rename_entry(on, off);
            if (!renamed) {
                return tl::make_unexpected("Failed to disable modpack: " + renamed.error());
            }
        } else if (!entry_exists(off)) {
            return tl::make_unexpected(std::string(loader_not_found));
        }
    }
    return enabled;
}

// Steps whose target is absent are skipped, so after a failure the call can simply be repeated.
// The first failure to remove the loader or the ue4ss folder ends it, with the later steps not
// done.
tl::expected<void, std::string> uninstall_modpack(const GameSearch& search) {
    auto binaries = find_binaries_dir(search);
    if (!binaries) return tl::make_unexpected(std::string(game_not_found));
    // An install killed while placing would otherwise be finished at the next start.
    detail::discard_placement();

    // Both names are tried, because the modpack may be switched on or off at this moment.
    for (const char* name : {proxy_loader, proxy_loader_off}) {
        const fs::path loader = *binaries / name;
        if (!entry_exists(loader)) continue;
        auto removed = remove_entry(loader);
        if (!removed) {
            return tl::make_unexpected(
                fmt::format("Failed to remove {}: {}", name, removed.error()));
        }
    }

    // This step is optional: without a detected install it is skipped, and uninstalling goes on.
    if (auto install = detect_install(search)) {
        const fs::path paks = install->root / pak_folder;
        const MapPackLayout layout = map_pack_layout(paks);
        // The container files are deleted only if the registration record stands in the maps
        // folder; without it they are left alone.
        if (is_file(layout.maps_dir / map_registration_record)) {
            for (const char* extension : {"utoc", "ucas", "pak"}) {
                std::error_code ignored;
                fs::remove(paks / fmt::format("{}.{}", registration_container, extension), ignored);
            }
        }
    }

    const fs::path ue4ss = *binaries / ue4ss_folder;
    if (entry_exists(ue4ss)) {
        // remove_all deletes a link itself, never what it points to.
        std::error_code error;
        fs::remove_all(ue4ss, error);
        if (error) {
            return tl::make_unexpected(
                fmt::format("Failed to remove ue4ss directory: {}", os_error_text(error)));
        }
    }

    // Comes last, so an uninstall that stopped earlier still has its record. A failure to delete
    // it does not fail the call.
    const fs::path record = data_file("manifest.json");
    if (entry_exists(record)) {
        std::error_code ignored;
        fs::remove(record, ignored);
    }
    return {};
}

}  // namespace talvorn::game

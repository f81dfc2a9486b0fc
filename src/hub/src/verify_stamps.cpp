/*
 * Checks the cached files of installed mods against their recorded hashes and keeps a stamp, the
 * size and modification time, for each file found intact. Stamps live in one JSON file under keys
 * of the form "release id/file", which is loaded, changed and saved as a whole. Verification
 * hashes every file and does not consult the stamps itself. A separate, cheaper check looks only
 * at whether files are present in the cache and in the game folder.
 */
#include "talvorn/hub/verify_stamps.hpp"

#include <chrono>
#include <set>
#include <system_error>

#include <fmt/format.h>

#include "talvorn/common/hashing.hpp"
#include "talvorn/common/path_rules.hpp"
#include "talvorn/encoding/json/write.hpp"
#include "talvorn/files/files.hpp"
#include "talvorn/game/game_paths.hpp"
#include "talvorn/hub/map_pack_files.hpp"
#include "talvorn/hub/paks_mirror.hpp"

namespace talvorn::hub {

namespace fs = std::filesystem;

namespace {

constexpr const char* stamps_file = "verify_stamps.json";
constexpr const char* stamps_temporary = "verify_stamps.json.tmp";

}  // namespace

std::optional<Stamp> current_stamp(const fs::path& path) {
    std::error_code error;
    const auto size = fs::file_size(path, error);
    if (error) return std::nullopt;
    const auto time = fs::last_write_time(path, error);
    if (error) return std::nullopt;
    // The epoch of file_clock differs between platforms, so the time is converted to the system
    // clock before it is stored as a number.
    const auto since_epoch = std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::file_clock::to_sys(time).time_since_epoch());
    // The stamp's time is unsigned; a time before 1970 would turn into a huge value, so such a
    // file gets no stamp.
    if (since_epoch.count() < 0) return std::nullopt;
    return Stamp{size, static_cast<json::u128>(since_epoch.count())};
}

fs::path verify_stamps_path() {
    return app_data_dir() / stamps_file;
}

// A file that is absent, unreadable or malformed gives an empty set, which callers treat like a
// first run.
VerifyStamps load_verify_stamps() {
    auto text = files::read_text(verify_stamps_path());
    if (!text) return {};
    auto stamps = json::read_text<VerifyStamps>(*text);
    if (!stamps) return {};
    return std::move(*stamps);
}

void save_verify_stamps(VerifyStamps stamps) {
    std::set<std::string> releases;
    for (const auto& record : installed_hub_mods())
        releases.insert(record.release_id);
    // Drops stamps of releases no longer installed. The id is the part before the first slash, so
    // "r1/sub/a.ucas" belongs to "r1" and an id must not contain a slash itself. A mod has to be
    // in the installed list before its stamps are saved, or they are removed here.
    std::erase_if(stamps, [&](const auto& entry) {
        const std::string& key = entry.first;
        return !releases.contains(key.substr(0, key.find('/')));
    });
    // Each write is flushed: a save that would change nothing writes nothing.
    if (stamps == load_verify_stamps()) return;
    // Failures are silent: a lost stamp only costs a later hash.
    auto document = json::to_compact(stamps);
    if (!document) return;
    const fs::path dir = app_data_dir();
    (void)files::write_atomic_via(dir / stamps_file, dir / stamps_temporary, *document);
}

// Adds to the stored stamps or replaces them for the given files only; those of other files are
// carried over, subject to the pruning in save_verify_stamps.
void refresh_verify_stamps(std::string_view release_id, const std::vector<std::string>& files) {
    VerifyStamps stamps = load_verify_stamps();
    if (auto cache = release_cache_dir(release_id)) {
        for (const auto& file : files) {
            if (!is_safe_relative_path(file)) continue;
            if (auto stamp = current_stamp(*cache / file)) {
                stamps.insert_or_assign(fmt::format("{}/{}", release_id, file), *stamp);
            }
        }
    }
    save_verify_stamps(std::move(stamps));
}

VerifyResult make_verify_result(const InstalledHubMod& record, std::vector<std::string> tampered,
                                std::vector<std::string> missing) {
    // Worked out before the lists are moved into the result, since they could be empty afterwards.
    const bool ok = tampered.empty() && missing.empty();
    return VerifyResult{record.slug,         record.name,        record.release_id,        ok,
                        std::move(tampered), std::move(missing), record.signature_verified};
}

// A record without hashes comes out as ok, because both lists stay empty.
VerifyResult verify_installed_mod(const InstalledHubMod& record) {
    std::vector<std::string> intact, tampered, missing;
    const auto cache = release_cache_dir(record);
    // `container_hashes` is ordered, so the lists come out in ascending byte order.
    for (const auto& [file, expected] : record.container_hashes) {
        // With no cache folder, or a path that fails the check, the file is reported as missing
        // without being opened. A file that cannot be hashed is reported the same way below.
        if (!cache || !is_safe_relative_path(file)) {
            missing.push_back(file);
            continue;
        }
        auto digest = sha256_file(*cache / file);
        if (!digest) {
            missing.push_back(file);
        } else if (*digest == expected) {
            intact.push_back(file);
        } else {
            tampered.push_back(file);
        }
    }
    refresh_verify_stamps(record.release_id, intact);
    return make_verify_result(record, std::move(tampered), std::move(missing));
}

// Tests presence only, so a damaged file still passes. The "map" folder is required only of
// records with map code.
bool cached_files_present(const InstalledHubMod& record) {
    const auto cache = release_cache_dir(record);
    if (!cache) return false;
    for (const auto& container : record.containers) {
        if (!is_present_file(*cache / (container + ".utoc")) ||
            !is_present_file(*cache / (container + ".ucas"))) {
            return false;
        }
    }
    return !record.map_code || game::is_folder(*cache / "map");
}

std::vector<VerifyResult> hub_verify_installed() {
    std::vector<VerifyResult> results;
    for (const auto& record : hub_state().installed)
        results.push_back(verify_installed_mod(record));
    return results;
}

tl::expected<std::vector<std::string>, std::string> hub_missing_files() {
    const HubState state = hub_state();
    // A set, because one mod can be found both here and in the game folder check, and its slug
    // should be listed once. It also sorts the answer.
    std::set<std::string> slugs;
    for (const auto& record : state.installed) {
        if (!cached_files_present(record) || !missing_map_files(record).empty()) {
            slugs.insert(record.slug);
        }
    }
    // Returns before the plan and the game lookup, so having no mods installed is not an error
    // even when the game cannot be found.
    if (state.installed.empty()) return std::vector<std::string>{};
    auto plan = plan_hub_containers(state);
    if (!plan) return tl::make_unexpected(plan.error());
    auto paks = find_paks_dir();
    if (!paks) return tl::make_unexpected(paks.error());
    // The plan holds only enabled mods of the active profile, so a disabled one is not expected in
    // the game folder, though its cache was checked above.
    for (const auto& planned : *plan) {
        if (paks_files_missing(*paks, planned)) slugs.insert(planned.slug);
    }
    return std::vector<std::string>(slugs.begin(), slugs.end());
}

}  // namespace talvorn::hub

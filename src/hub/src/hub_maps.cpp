/*
 * Keeps the game's maps folder in step with the enabled hub maps of a profile and registers them
 * with the game. Data runs from profile entries to a list of code and cache folder pairs, then to
 * mirrored folders carrying a marker file, and last to a registration container in the pak folder.
 * A record of the sorted codes and a fingerprint of the game's own containers decides whether that
 * last step has to run again. Stale folders and stopped temporaries are cleared before anything is
 * placed, and the record is written only after the registration succeeds. Without a UE4SS folder,
 * full registration does nothing, while placing a single map fails.
 */
#include "talvorn/hub/hub_maps.hpp"

#include <algorithm>
#include <mutex>
#include <set>
#include <system_error>

#include <fmt/format.h>

#include "mirror_steps.hpp"
#include "rizu_pack/driver.hpp"
#include "rizu_pack/layout.hpp"
#include "rizu_pack/maps.hpp"
#include "rizu_pack/registration_container.hpp"
#include "stray_temporaries.hpp"
#include "talvorn/common/error_text.hpp"
#include "talvorn/common/hashing.hpp"
#include "talvorn/encoding/json/write.hpp"
#include "talvorn/encoding/text.hpp"
#include "talvorn/files/files.hpp"
#include "talvorn/game/game_paths.hpp"
#include "talvorn/hub/map_pack_files.hpp"
#include "talvorn/hub/paks_mirror.hpp"
#include "talvorn/platform/folder_listing.hpp"
#include "ue_asset/carried_mappings.hpp"
#include "ue_asset/usmap.hpp"

namespace talvorn::hub {

namespace fs = std::filesystem;

namespace {

// Stem for the three container files in the pak folder and for their staged ".tmp" names, so the
// wholeness check and the clean-up look for the same files.
constexpr std::string_view registration_name = rizu_pack::kRegistrationContainerName;

// The name a stale map folder is renamed to before it is deleted: no map code, so never placed
// or wanted, and the launcher's own, so a deletion stopped half-way is finished at the next run.
constexpr std::string_view removing_suffix = ".talvornhub-removing";

tl::expected<void, std::string> io_failure(const std::error_code& error) {
    return tl::make_unexpected(os_error_text(error));
}

std::string not_a_map_code(std::string_view code) {
    return fmt::format("{} is not a map code", text::debug_quoted(code));
}

// Each non-folder entry of a tree with its "/"-separated path below the root; links are
// entries, never walked. A folder that cannot be listed is the error.
using TreeVisitor = std::function<tl::expected<void, std::string>(const std::string& relative,
                                                                  platform::EntryKind kind)>;

// Visits the entries of one level first and goes into its subfolders only once that level is fully
// listed. An empty prefix means the root itself; with prefix "a", an entry "b.txt" is reported as
// "a/b.txt". The first failure, from a listing or from the visitor, ends the whole walk. Folders
// are not reported to the visitor, so empty ones go unnoticed.
tl::expected<void, std::string> walk_tree(const fs::path& root, const std::string& prefix,
                                          const TreeVisitor& visit) {
    auto listing = platform::FolderListing::open_checked(prefix.empty() ? root : root / prefix);
    if (!listing) return tl::make_unexpected(listing.error());
    std::vector<std::string> folders;
    while (auto entry = listing->next()) {
        std::string relative =
            prefix.empty() ? std::string(entry->name) : fmt::format("{}/{}", prefix, entry->name);
        if (entry->kind == platform::EntryKind::folder) {
            folders.push_back(std::move(relative));
        } else if (auto visited = visit(relative, entry->kind); !visited) {
            return visited;
        }
    }
    // The loop above ends the same way at the end of the folder and on a read failure. Without
    // this check a partly read source would pass as complete, and mirror_folder would then delete
    // the target files it had not seen.
    if (auto failed = listing->read_error()) return tl::make_unexpected(*failed);
    for (const auto& folder : folders) {
        if (auto walked = walk_tree(root, folder, visit); !walked) return walked;
    }
    return {};
}

// Makes every folder below `root` down to `relative` a real folder: a link or a file in the way
// is deleted as an entry and replaced by a folder, so a copy never lands outside. The root is
// created with its parents when missing.
tl::expected<void, std::string> real_folders(const fs::path& root, const fs::path& relative) {
    // An empty relative path, as for a file at the top of the tree, makes only the root, because
    // the loop below has no segments to go through.
    if (auto made = files::create_dirs(root); !made) return tl::make_unexpected(made.error());
    fs::path current = root;
    for (const auto& segment : relative) {
        current /= segment;
        std::error_code error;
        // The status of the entry itself is needed here: following a link to a folder would report
        // a directory, and the link would stay in the path.
        auto status = fs::symlink_status(current, error);
        if (status.type() == fs::file_type::directory) continue;
        if (status.type() != fs::file_type::not_found) {
            if (fs::remove(current, error); error) return io_failure(error);
        }
        if (fs::create_directory(current, error); error) return io_failure(error);
    }
    return {};
}

// Whether the target is a regular file (not a link) of the source's size, not older than it.
bool up_to_date(const fs::path& source, const fs::path& target) {
    // Every failed query answers false, which leads to a copy attempt that can report the real
    // problem. Contents are not compared: a 500-byte target with the same time as its 500-byte
    // source or a later one is kept, while one a second older is copied again.
    std::error_code error;
    if (fs::symlink_status(target, error).type() != fs::file_type::regular) return false;
    auto source_size = fs::file_size(source, error);
    if (error) return false;
    auto target_size = fs::file_size(target, error);
    if (error || target_size != source_size) return false;
    auto source_time = fs::last_write_time(source, error);
    if (error) return false;
    auto target_time = fs::last_write_time(target, error);
    return !error && target_time >= source_time;
}

tl::expected<void, std::string> copy_if_changed(const fs::path& source, const fs::path& target) {
    std::error_code error;
    // The source's metadata must be readable, as the copy decision needs it.
    (void)fs::last_write_time(source, error);
    if (error) return io_failure(error);
    if (up_to_date(source, target)) return {};
    // Reached when the target is missing, is a link, differs in size, is older, or could not be
    // queried.
    auto copied = detail::copy_replacing(source, target);
    if (!copied) return tl::make_unexpected(copied.error());
    return {};
}

// Places one map pack's files under its code in the maps folder with the marker.
tl::expected<void, std::string> place_source(const fs::path& maps_dir, const HubMapSource& source) {
    const fs::path placed = maps_dir / source.code;
    std::error_code error;
    if (fs::symlink_status(placed, error).type() == fs::file_type::symlink) {
        // The placed folder itself must not lead elsewhere.
        fs::remove(placed, error);
    }
    if (auto made = files::create_dirs(placed); !made) {
        return tl::make_unexpected(fmt::format("{}: {}", game::path_text(placed), made.error()));
    }
    // Files already under this code that the source lacks are deleted by the mirroring, apart from
    // the marker, so the folder ends up holding the source's files only.
    if (auto mirrored = mirror_folder(source.dir, placed); !mirrored) {
        return tl::make_unexpected(fmt::format("{}: {}", source.code, mirrored.error()));
    }
    // Written after the mirroring has succeeded. The marker is what later lets remove_stale treat
    // the folder as the launcher's and delete it once no source has its code.
    return files::write_atomic(placed / hub_map_marker_name, hub_map_marker_text);
}

// Deletes the launcher-placed map folders whose code no source has. Each is first renamed away
// from its code in one step, so a deletion that is stopped never leaves part of a map under its
// code without the marker (the registration would offer it as the player's own); folders left
// under the removing name are deleted first. A listing that cannot be opened skips the step.
tl::expected<void, std::string> remove_stale(const fs::path& maps_dir,
                                             const std::vector<HubMapSource>& sources) {
    auto listing = platform::FolderListing::open(maps_dir);
    if (!listing) return {};
    // Names are only collected while the folder is being listed; renames and deletions wait until
    // the loop is over, so they don't disturb the listing.
    std::vector<std::string> stale;
    std::vector<std::string> removing;
    while (auto entry = listing->next()) {
        if (entry->kind == platform::EntryKind::folder && entry->name.ends_with(removing_suffix)) {
            removing.emplace_back(entry->name);
            continue;
        }
        if (entry->kind != platform::EntryKind::folder || !is_map_code(entry->name)) continue;
        const bool wanted = std::any_of(sources.begin(), sources.end(), [&](const HubMapSource& s) {
            return s.code == entry->name;
        });
        if (wanted) continue;
        // A folder with a valid code but no marker is taken to be the player's own and is left
        // alone, even though no source wants it.
        if (is_present_file(maps_dir / std::string(entry->name) / hub_map_marker_name)) {
            stale.emplace_back(entry->name);
        }
    }
    const auto remove_folder = [](const fs::path& folder) -> tl::expected<void, std::string> {
        std::error_code error;
        // remove_all deletes links inside as entries and never follows them.
        fs::remove_all(folder, error);
        if (error) {
            return tl::make_unexpected(
                fmt::format("{}: {}", game::path_text(folder), os_error_text(error)));
        }
        return {};
    };
    // Clearing leftovers first also frees their names. If a code was left half deleted, placed
    // again and has now gone stale once more, the rename below would otherwise meet a folder that
    // still has files in it and fail.
    for (const auto& name : removing) {
        if (auto removed = remove_folder(maps_dir / name); !removed) return removed;
    }
    for (const auto& name : stale) {
        const fs::path folder = maps_dir / name;
        fs::path away = maps_dir / (name + std::string(removing_suffix));
        std::error_code error;
        if (fs::rename(folder, away, error); error) {
            return tl::make_unexpected(
                fmt::format("{}: {}", game::path_text(folder), os_error_text(error)));
        }
        if (auto removed = remove_folder(away); !removed) return removed;
    }
    return {};
}

// Deletes the temporaries that a stopped write of `target` left beside it.
void remove_stopped_temporaries(const fs::path& folder, std::string_view target) {
    // Matching is by prefix, so for "maps.json" both "maps.json.tmp" and "maps.json.tmp12" are
    // matched, while "maps.json" itself is not.
    const std::string stem = fmt::format("{}.tmp", target);
    detail::remove_stopped_temporaries(
        folder, [&](std::string_view name) { return name.starts_with(stem); });
}

// Whether the registration container is whole in the pak folder: its three files present, and
// no staged file of a run that stopped before putting them in place.
bool registration_whole(const fs::path& paks_dir) {
    for (std::string_view extension : {".utoc", ".ucas", ".pak"}) {
        if (!is_present_file(paks_dir / fmt::format("{}{}", registration_name, extension))) {
            return false;
        }
    }
    // A staged name counts if anything at all is there, even a dangling link, and so does a status
    // that cannot be read. In doubt the container is reported as not whole, which leads to another
    // registration rather than a skipped one.
    for (std::string_view extension : {".tmp.utoc", ".tmp.ucas"}) {
        std::error_code error;
        const auto staged =
            fs::symlink_status(paks_dir / fmt::format("{}{}", registration_name, extension), error);
        if (staged.type() != fs::file_type::not_found) return false;
    }
    return true;
}

// A missing, unreadable or unparsable record all give nullopt. The caller then behaves as if
// nothing had been registered yet, so a damaged record costs one extra registration instead of an
// error.
std::optional<HubMapRecord> read_record(const fs::path& path) {
    auto bytes = files::read_text(path);
    if (!bytes) return std::nullopt;
    auto record = json::read_text<HubMapRecord>(*bytes);
    if (!record) return std::nullopt;
    return std::move(*record);
}

}  // namespace

// Yields sources in profile order. Entries that are disabled, not installed or without a map code
// are skipped silently, but a cache folder that cannot be determined fails the whole list, since
// leaving that map out would make its placed folder look stale. Whether the "map" folder exists is
// not checked here; that shows when it is mirrored.
tl::expected<std::vector<HubMapSource>, std::string> hub_map_sources(
    const Profile& profile, const std::vector<InstalledHubMod>& installed) {
    std::vector<HubMapSource> sources;
    for (const auto& entry : profile.entries) {
        if (!entry.enabled) continue;
        auto record =
            std::find_if(installed.begin(), installed.end(),
                         [&](const InstalledHubMod& mod) { return mod.slug == entry.slug; });
        if (record == installed.end() || !record->map_code) continue;
        auto cache = release_cache_dir(*record);
        if (!cache) return tl::make_unexpected(cache.error());
        sources.push_back(HubMapSource{*record->map_code, *cache / "map"});
    }
    return sources;
}

// The folder is derived as the parent of the layout's maps folder. The other functions use nullopt
// as the sign that no loader is installed.
std::optional<fs::path> installed_ue4ss_dir(const fs::path& paks_dir) {
    fs::path ue4ss = rizu_pack::map_pack_layout(paks_dir).maps_dir.parent_path();
    if (!game::is_folder(ue4ss)) return std::nullopt;
    return ue4ss;
}

std::string game_fingerprint(const fs::path& paks_dir) {
    std::vector<std::string> lines;
    if (auto listing = platform::FolderListing::open(paks_dir)) {
        while (auto entry = listing->next()) {
            const std::string name = text::lossy_utf8(entry->name);
            if (!name.ends_with(".utoc") || name.find("TALVORN") != std::string::npos) continue;
            auto size = listing->size_of(entry->name);
            auto modified = listing->modified_of(entry->name);
            if (!size || !modified) continue;
            const auto seconds =
                std::chrono::floor<std::chrono::seconds>(modified->time_since_epoch()).count();
            // Times before the clock's epoch are recorded as 0, so the number is never negative.
            lines.push_back(
                fmt::format("{}:{}:{}", name, *size, std::max<std::int64_t>(seconds, 0)));
        }
    }
    // Listing order is not fixed, so without sorting the same set of files could give different
    // hashes and force needless registrations.
    std::sort(lines.begin(), lines.end());
    std::string joined;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i > 0) joined.push_back('\n');
        joined += lines[i];
    }
    return sha256_hex(joined);
}

// Works in two passes: copy what is new or changed, then delete what the source doesn't have. A
// failed copy returns before the second pass, so nothing is deleted on the strength of an
// incomplete list. The target must already exist if the source holds no files, because only a copy
// creates it.
tl::expected<void, std::string> mirror_folder(const fs::path& source, const fs::path& target) {
    std::set<std::string> kept;
    auto copied = walk_tree(
        source, "",
        [&](const std::string& relative,
            platform::EntryKind kind) -> tl::expected<void, std::string> {
            // Links and other special entries are not copied and not added to the kept set, so an
            // entry of that name in the target is removed by the second pass.
            if (kind != platform::EntryKind::file) return {};
            const fs::path relative_path(relative);
            if (auto parents = real_folders(target, relative_path.parent_path()); !parents) {
                return parents;
            }
            if (auto done = copy_if_changed(source / relative_path, target / relative_path);
                !done) {
                return done;
            }
            // Files skipped as up to date reach this line too; otherwise the second pass would
            // delete them.
            kept.insert(relative);
            return {};
        });
    if (!copied) return copied;
    return walk_tree(
        target, "",
        [&](const std::string& relative, platform::EntryKind) -> tl::expected<void, std::string> {
            // The marker is spared only at the top of the target, where the relative path equals
            // its bare name. Links are removed as entries, and folders that become empty stay.
            if (relative == hub_map_marker_name || kept.contains(relative)) return {};
            std::error_code error;
            if (fs::remove(target / fs::path(relative), error); error) return io_failure(error);
            return {};
        });
}

// Returns the registration's log, or an empty list when there was nothing to do. Folders are
// brought up to date on every call; only the container step is skipped when the record still
// matches.
tl::expected<std::vector<std::string>, std::string> register_hub_content(
    const fs::path& paks_dir, const std::vector<HubMapSource>& sources) {
    if (!installed_ue4ss_dir(paks_dir)) return std::vector<std::string>{};
    const rizu_pack::MapPackLayout layout = rizu_pack::map_pack_layout(paks_dir);
    const fs::path& maps_dir = layout.maps_dir;
    if (auto made = files::create_dirs(maps_dir); !made) {
        return tl::make_unexpected(fmt::format("{}: {}", game::path_text(maps_dir), made.error()));
    }
    if (auto removed = remove_stale(maps_dir, sources); !removed) {
        return tl::make_unexpected(removed.error());
    }
    remove_stopped_temporaries(maps_dir, "maps.json");
    remove_stopped_temporaries(maps_dir, hub_map_record_name);
    remove_stopped_temporaries(paks_dir, fmt::format("{}.pak", registration_name));
    for (const auto& source : sources) {
        // The code becomes a folder name below the maps folder, so it is checked before any path
        // is built from it. Sources earlier in the list have already been placed when a later one
        // is refused.
        if (!is_map_code(source.code)) return tl::make_unexpected(not_a_map_code(source.code));
        if (auto placed = place_source(maps_dir, source); !placed) {
            return tl::make_unexpected(placed.error());
        }
    }

    HubMapRecord wanted;
    for (const auto& source : sources)
        wanted.codes.push_back(source.code);
    // Sorted so that reordering the profile does not count as a change: "B", "A" and "A", "B" give
    // the same record.
    std::sort(wanted.codes.begin(), wanted.codes.end());
    wanted.game = game_fingerprint(paks_dir);

    const fs::path record_path = maps_dir / hub_map_record_name;
    const auto record = read_record(record_path);
    const bool container_present = registration_whole(paks_dir);
    // With no record and no maps there is no earlier registration to undo, so no container or
    // record is created for players without hub maps.
    if (!record && wanted.codes.empty()) return std::vector<std::string>{};
    // Removing the last map still registers once: a record with code "A" differs from the empty
    // wanted list, so the container step runs and an empty list is recorded. On the next run the
    // two are equal and the container's state no longer matters. With codes present, a missing or
    // half-staged container forces a new registration even if the record matches.
    if (record && *record == wanted && (wanted.codes.empty() || container_present)) {
        return std::vector<std::string>{};
    }

    auto usmap = ue_asset::load_usmap(ue_asset::carried_mappings());
    if (!usmap) {
        return tl::make_unexpected(fmt::format("bundled usmap: {}", to_string(usmap.error())));
    }
    auto outcome = rizu_pack::register_map_packs(rizu_pack::map_pack_layout(paks_dir), {}, *usmap);
    if (!outcome) return tl::make_unexpected(outcome.error());

    auto document = json::to_pretty(wanted);
    if (!document) return tl::make_unexpected(document.error().to_string());
    // Written last, so a failure or stop before this point leaves the old record in place, or
    // none, and the next run registers again.
    if (auto written = files::write_atomic(record_path, *document); !written) {
        return tl::make_unexpected(
            fmt::format("{}: {}", game::path_text(record_path), written.error()));
    }
    return std::move(outcome->log);
}

namespace detail {

// Takes no lock itself: it is the form for callers that already hold the mirror mutex. The
// registration log is dropped here and only success or failure is passed on.
tl::expected<void, std::string> register_hub_maps_held(const HubState& state,
                                                       const fs::path& paks_dir) {
    const Profile* profile = active_profile(state);
    if (profile == nullptr) return tl::make_unexpected("Active profile missing");
    auto sources = hub_map_sources(*profile, state.installed);
    if (!sources) return tl::make_unexpected(fmt::format("Registering maps: {}", sources.error()));
    auto registered = register_hub_content(paks_dir, *sources);
    if (!registered) {
        return tl::make_unexpected(fmt::format("Registering maps: {}", registered.error()));
    }
    return {};
}

}  // namespace detail

tl::expected<void, std::string> register_hub_maps(const HubState& state, const fs::path& paks_dir) {
    // Held for the whole run, because deleting, placing and recording have to be one unit towards
    // other holders of this mutex.
    std::lock_guard guard(detail::mirror_mutex());
    return detail::register_hub_maps_held(state, paks_dir);
}

// Places one map without touching the container, the record or other maps' folders. The placed
// folder gets the marker, so a later full registration deletes it if its code is not among the
// profile's sources.
tl::expected<void, std::string> place_hub_map(const fs::path& paks_dir,
                                              const HubMapSource& source) {
    if (!is_map_code(source.code)) return tl::make_unexpected(not_a_map_code(source.code));
    if (!installed_ue4ss_dir(paks_dir)) {
        return tl::make_unexpected("UE4SS is not installed, so no loader can start the map");
    }
    const rizu_pack::MapPackLayout layout = rizu_pack::map_pack_layout(paks_dir);
    if (auto placed = place_source(layout.maps_dir, source); !placed) return placed;
    // Comes after the placement, so that the refresh finds the new folder with its files already
    // complete.
    auto refreshed = rizu_pack::refresh_maps_json(rizu_pack::map_pack_layout(paks_dir));
    if (!refreshed) return tl::make_unexpected(refreshed.error());
    return {};
}

}  // namespace talvorn::hub

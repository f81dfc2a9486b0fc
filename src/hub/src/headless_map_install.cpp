#include "talvorn/hub/headless_map_install.hpp"

#include <algorithm>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "mirror_journal.hpp"
#include "mirror_steps.hpp"
#include "stray_temporaries.hpp"
#include "talvorn/encoding/ascii.hpp"
#include "talvorn/encoding/json/write.hpp"
#include "talvorn/encoding/text.hpp"
#include "talvorn/files/files.hpp"
#include "talvorn/game/game_paths.hpp"
#include "talvorn/game/game_running.hpp"
#include "talvorn/hub/hub_change_lock.hpp"
#include "talvorn/hub/hub_client.hpp"
#include "talvorn/hub/hub_maps.hpp"
#include "talvorn/hub/map_pack_files.hpp"
#include "talvorn/hub/verify_stamps.hpp"
#include "talvorn/platform/folder_listing.hpp"
#include "talvorn/platform/held_files.hpp"
#include "ue_iostore/companion_pak.hpp"

namespace talvorn::hub {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

using Fail = tl::unexpected<std::string>;

constexpr int rename_attempts = 20;
constexpr auto rename_pause = 25ms;
constexpr auto download_record_interval = 100ms;
constexpr std::size_t max_release_id = 64;
constexpr std::uint64_t first_generation = 2;

bool is_release_id(std::string_view release) {
    return release.size() <= max_release_id &&
           std::all_of(release.begin(), release.end(),
                       [](char c) { return text::is_ascii_hex_digit(c) || c == '-'; });
}

// A non-negative integer of a generic JSON value, or none.
std::optional<std::uint64_t> file_size_of(const nlohmann::json* value) {
    if (value == nullptr || !value->is_number_unsigned()) return std::nullopt;
    return value->get<std::uint64_t>();
}

const nlohmann::json* member(const nlohmann::json& object, const char* key) {
    if (!object.is_object()) return nullptr;
    auto found = object.find(key);
    return found == object.end() ? nullptr : &*found;
}

// The archive size the hub announces for the install: of the release when one is named, else
// of the map's current release in the map document.
std::optional<std::uint64_t> expected_size(const std::optional<std::string>& release,
                                           const nlohmann::json& map) {
    if (release) {
        auto reply = hub_get_json(hub_base_url() + "/releases/" + hub_path_segment(*release));
        if (!reply) return std::nullopt;
        return file_size_of(member(json::to_generic((*reply)->root), "file_size"));
    }
    const nlohmann::json* current = member(map, "release");
    return file_size_of(current ? member(*current, "file_size") : nullptr);
}

const InstalledHubMod* first_with_code(const HubState& state, std::string_view code,
                                       bool cache_intact) {
    for (const auto& record : state.installed) {
        if (record.map_code == code && (!cache_intact || cached_files_present(record))) {
            return &record;
        }
    }
    return nullptr;
}

// Whether a stem is the Paks name or one of its generations ("{base}_{g}_P").
bool is_name_or_generation(std::string_view stem, std::string_view paks_name) {
    if (stem == paks_name) return true;
    std::string_view base = paks_name;
    if (base.size() >= 2 && base.ends_with("_P")) base.remove_suffix(2);
    if (!stem.starts_with(base) || stem.size() < base.size() + 4) return false;
    std::string_view rest = stem.substr(base.size());
    if (!rest.starts_with("_") || !rest.ends_with("_P")) return false;
    rest = rest.substr(1, rest.size() - 3);
    return !rest.empty() && std::all_of(rest.begin(), rest.end(), text::is_ascii_digit);
}

// The error record of a failed run.
int failed(const fs::path& progress, const std::string& message) {
    write_progress_record(progress, {{"stage", "error"}, {"message", message}});
    return 1;
}

// The steps after the start record; the error text of the first failure.
tl::expected<MountResult, std::string> install_and_place(std::string_view code,
                                                         const std::optional<std::string>& release,
                                                         const fs::path& progress,
                                                         const MapInstallSeams& seams) {
    DownloadProgress download(progress, seams.clock);

    if (!is_map_code(code)) {
        return Fail(fmt::format("{} is not a map code", text::debug_quoted(code)));
    }
    if (release && !is_release_id(*release)) {
        return Fail(fmt::format("{} is not a release id", text::debug_quoted(*release)));
    }

    auto reply = hub_get_json(hub_base_url() + "/maps/" + hub_path_segment(code));
    if (!reply) return Fail(fmt::format("The hub has no map {}: {}", code, reply.error()));
    const nlohmann::json map = json::to_generic((*reply)->root);
    const nlohmann::json* slug_value = member(map, "slug");
    if (slug_value == nullptr || !slug_value->is_string()) {
        return Fail(fmt::format("The hub has no map {}", code));
    }
    const std::string slug = slug_value->get<std::string>();

    std::optional<InstalledHubMod> previous;
    const HubState before = hub_state();
    if (const auto* found = first_with_code(before, code, true)) previous = *found;

    const bool current = previous && (!release || *release == previous->release_id) &&
                         missing_map_files(*previous).empty();
    if (!current) {
        std::optional<std::string> to_install = release;
        if (!to_install && previous) to_install = previous->release_id;
        DownloadObserver observer;
        observer.expected_total = expected_size(to_install, map);
        observer.on_progress = [&download](std::uint64_t received,
                                           std::optional<std::uint64_t> total) {
            download.report_download_progress(received, total);
        };
        if (auto installed = seams.install(slug, to_install, 0, &observer); !installed) {
            return Fail(installed.error());
        }
    }

    // From here on the run changes the hub state and the pak folder: one change at a time
    // across processes (the install above took the lock already when it wrote the cache).
    if (auto held = hold_hub_change_lock(); !held) return Fail(held.error());

    const HubState after = hub_state();
    const InstalledHubMod* found = first_with_code(after, code, false);
    if (found == nullptr) return Fail(fmt::format("{} did not install", code));
    const InstalledHubMod installed = *found;
    // A journal that names the mod (an install saved, or a placement began, and nothing placed
    // it since) counts as a changed release: present names may hold the old or half-written
    // containers.
    const bool release_changed =
        (previous && previous->release_id != installed.release_id) ||
        detail::mirror_pending(detail::read_mirror_journal(), installed.slug);

    // Switched on in the active profile under the state's lock: a window of the launcher may be
    // changing the state at the same time.
    auto state = update_hub_state([&](HubState& doc) -> tl::expected<void, std::string> {
        auto profile = std::find_if(doc.profiles.begin(), doc.profiles.end(),
                                    [&](const Profile& p) { return p.name == doc.active; });
        if (profile == doc.profiles.end()) return {};
        auto entry = std::find_if(profile->entries.begin(), profile->entries.end(),
                                  [&](const ProfileEntry& e) { return e.slug == installed.slug; });
        if (entry == profile->entries.end()) {
            profile->entries.push_back({installed.slug, true});
        } else {
            entry->enabled = true;
        }
        return {};
    });
    if (!state) return Fail(state.error());

    auto paks = find_paks_dir();
    if (!paks) return Fail(paks.error());
    auto plan = plan_hub_containers(*state);
    if (!plan) return Fail(plan.error());

    std::vector<std::string> own_names;
    for (const auto& planned : *plan) {
        if (planned.slug == installed.slug) own_names.push_back(planned.paks_name);
    }
    if (auto marked = detail::mark_mod_pending(installed.slug, own_names); !marked) {
        return Fail(marked.error());
    }

    MountResult result{
        std::string(code), installed.slug, installed.version, installed.release_id, {}, {}};
    std::vector<std::string> keep;
    for (const auto& planned : *plan) {
        if (planned.slug != installed.slug) continue;
        keep.push_back(planned.paks_name);
        if (!release_changed && !paks_files_missing(*paks, planned)) continue;
        if (copy_container_as(*paks, planned, planned.paks_name)) {
            result.mount.push_back(game_relative_container_path(planned.paks_name));
            continue;
        }
        // The running game holds the planned name: the next generation that is not there.
        std::uint64_t generation = first_generation;
        while (
            game::entry_exists(*paks / (generation_name(planned.paks_name, generation) + ".utoc")))
            ++generation;
        const std::string name = generation_name(planned.paks_name, generation);
        if (auto copied = copy_container_as(*paks, planned, name); !copied) {
            return Fail(fmt::format("{}: {}", planned.slug, copied.error()));
        }
        result.mount.push_back(game_relative_container_path(name));
        result.unmount.push_back(game_relative_container_path(planned.paks_name));
        for (std::uint64_t older = first_generation; older < generation; ++older) {
            result.unmount.push_back(
                game_relative_container_path(generation_name(planned.paks_name, older)));
        }
    }
    for (const auto& path : result.mount)
        keep.push_back(container_base_name(path));

    for (const auto& stem : stale_containers(*paks, installed.slug, keep)) {
        // Names carry the slug only as sanitised, which two slugs can share (map-a1b_ and
        // map-a1b): a container the plan gives another mod, or a generation of one, is its.
        const bool anothers = std::any_of(plan->begin(), plan->end(), [&](const auto& planned) {
            return planned.slug != installed.slug && is_name_or_generation(stem, planned.paks_name);
        });
        if (anothers) continue;
        if (!remove_container_files(*paks, stem)) {
            result.unmount.push_back(game_relative_container_path(stem));
        }
    }

    // Temporaries of a copy whose run was stopped are never renamed over their names: they go.
    detail::remove_stopped_temporaries(*paks, [](std::string_view name) {
        return name.find("-TALVORNHUB-") != std::string_view::npos;
    });

    auto cache = release_cache_dir(installed);
    if (!cache) return Fail(cache.error());
    if (auto placed = place_hub_map(*paks, {std::string(code), *cache / "map"}); !placed) {
        return Fail(placed.error());
    }
    return result;
}

}  // namespace

fs::path progress_temporary_path(const fs::path& progress) {
    return files::handoff_temporary_path(progress);
}

void write_progress_record(const fs::path& progress, const nlohmann::json& record) {
    (void)files::write_handoff(progress, json::to_compact_lossy(record), rename_attempts,
                               rename_pause);
}

DownloadProgress::DownloadProgress(fs::path progress,
                                   std::function<std::chrono::steady_clock::time_point()> clock)
    : progress_(std::move(progress)), clock_(std::move(clock)), last_record_(clock_() - 1s) {}

void DownloadProgress::report_download_progress(std::uint64_t received,
                                                std::optional<std::uint64_t> total) {
    const auto now = clock_();
    const bool complete = total && received == *total;
    if (now - last_record_ < download_record_interval && !complete) return;
    last_record_ = now;
    write_progress_record(progress_, {{"stage", "download"},
                                      {"received", received},
                                      {"total", total ? nlohmann::json(*total) : nullptr}});
}

bool is_numeric_suffix(std::string_view text) {
    if (text.empty()) return false;
    for (;;) {
        const std::size_t cut = text.find('_');
        const std::string_view part = text.substr(0, cut);
        if (part.empty() || !std::all_of(part.begin(), part.end(), text::is_ascii_digit))
            return false;
        if (cut == std::string_view::npos) return true;
        text.remove_prefix(cut + 1);
    }
}

std::string generation_name(std::string_view paks_name, std::uint64_t generation) {
    if (paks_name.size() >= 2 && paks_name.ends_with("_P")) paks_name.remove_suffix(2);
    return fmt::format("{}_{}_P", paks_name, generation);
}

tl::expected<void, std::string> copy_container_as(const fs::path& paks_dir,
                                                  const PlannedContainer& container,
                                                  std::string_view name) {
    const std::string base(name);
    if (game::entry_exists(paks_dir / (base + ".ucas"))) {
        if (auto free =
                platform::check_not_held(paks_dir / (base + ".ucas"), game::game_holds_files);
            !free) {
            return Fail(free.error());
        }
    }
    // A failure part way takes out what this call placed under the name, so no half container
    // (a new `.ucas` beside an old `.utoc`, say) stays and passes for placed.
    const auto undo = [&](std::string text) {
        for (const char* extension : {".ucas", ".utoc", ".pak"}) {
            std::error_code ignored;
            fs::remove(paks_dir / (base + extension), ignored);
        }
        return Fail(std::move(text));
    };
    for (const char* extension : {".ucas", ".utoc"}) {
        auto copied = detail::copy_replacing(
            container.cache_dir / (container.container + extension), paks_dir / (base + extension));
        if (!copied) return undo(std::move(copied.error()));
    }
    // The pak arrives by a rename, so a stopped run never leaves a torn one that passes for
    // placed, and a link at its name is replaced rather than written through.
    const auto pak = ue_iostore::write_companion_pak(base);
    auto written =
        files::write_atomic(paks_dir / (base + ".pak"),
                            std::string_view(reinterpret_cast<const char*>(pak.data()), pak.size()),
                            files::document_mode, files::Flush::skip);
    if (!written) {
        return undo(
            fmt::format("{}: {}", game::path_text(paks_dir / (base + ".pak")), written.error()));
    }
    return {};
}

bool remove_container_files(const fs::path& paks_dir, std::string_view stem) {
    for (const char* extension : {".ucas", ".utoc", ".pak"}) {
        if (!platform::remove_unless_held(paks_dir / (std::string(stem) + extension),
                                          game::game_holds_files)) {
            return false;
        }
    }
    return true;
}

std::vector<std::string> stale_containers(const fs::path& paks_dir, std::string_view slug,
                                          const std::vector<std::string>& keep) {
    const std::string marker = fmt::format("-TALVORNHUB-{}-", sanitize_slug(slug));
    std::vector<std::string> stale;
    auto listing = platform::FolderListing::open(paks_dir);
    if (!listing) return stale;
    while (auto entry = listing->next()) {
        const std::string name = text::lossy_utf8(entry->name);
        if (!name.ends_with(".pak")) continue;
        const std::string_view stem = std::string_view(name).substr(0, name.size() - 4);
        const std::size_t at = stem.find(marker);
        if (at == std::string_view::npos) continue;
        const std::string_view rest = stem.substr(at + marker.size());
        if (rest.size() < 2 || !rest.ends_with("_P") ||
            !is_numeric_suffix(rest.substr(0, rest.size() - 2))) {
            continue;
        }
        if (std::find(keep.begin(), keep.end(), stem) != keep.end()) continue;
        if (stem.size() < 8 || !stem.starts_with("pakchunk")) continue;
        stale.emplace_back(stem);
    }
    return stale;
}

int install_map_cli(std::string_view code, const std::optional<std::string>& release,
                    const fs::path& progress, const MapInstallSeams& seams) {
    write_progress_record(progress, {{"stage", "start"}, {"code", std::string(code)}});
    HubChangeScope change(HubChangeWait{[&progress] {
                                            write_progress_record(
                                                progress, {{"stage", "waiting"},
                                                           {"message", hub_change_waiting_text}});
                                        },
                                        seams.change_wait_limit});
    auto result = install_and_place(code, release, progress, seams);
    if (!result) return failed(progress, result.error());
    write_progress_record(progress, {{"stage", "done"},
                                     {"code", result->code},
                                     {"slug", result->slug},
                                     {"version", result->version},
                                     {"release_id", result->release_id},
                                     {"mount", result->mount},
                                     {"unmount", result->unmount}});
    // Only once the game has been told what to mount are the containers no longer in doubt: a
    // run killed before this point is placed and reported again by the next one.
    (void)detail::finish_mod(result->slug);
    return 0;
}

}  // namespace talvorn::hub

#include "talvorn/hub/official_maps.hpp"

#include <algorithm>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "talvorn/common/install_progress.hpp"
#include "talvorn/hub/hub_change_lock.hpp"
#include "talvorn/hub/hub_client.hpp"
#include "talvorn/hub/map_pack_files.hpp"
#include "talvorn/hub/paks_mirror.hpp"
#include "talvorn/hub/releases.hpp"
#include "talvorn/hub/verify_stamps.hpp"

namespace talvorn::hub {

namespace {

using Fail = tl::unexpected<std::string>;

// A text member of a generic value, or none.
std::optional<std::string> text_of(const nlohmann::json& value, const char* key) {
    if (!value.is_object()) return std::nullopt;
    auto found = value.find(key);
    if (found == value.end() || !found->is_string()) return std::nullopt;
    return found->get<std::string>();
}

const nlohmann::json& member_or_null(const nlohmann::json& value, const char* key) {
    static const nlohmann::json null;
    if (!value.is_object()) return null;
    auto found = value.find(key);
    return found == value.end() ? null : *found;
}

// The elements of the hub's list for one game, in list order; an element that names no game is
// one of Halo's.
std::vector<nlohmann::json> select_maps(const nlohmann::json& answer, std::string_view game) {
    std::vector<nlohmann::json> selected;
    const nlohmann::json& maps = member_or_null(answer, "maps");
    if (!maps.is_array()) return selected;
    for (const auto& element : maps) {
        if (text_of(element, "game").value_or("halo1") == game) selected.push_back(element);
    }
    return selected;
}

// The slugs of the planned containers that lack a file in the pak folder; none when the plan or
// the folder cannot be had (the mirror then reports why).
std::set<std::string> slugs_missing_from_paks() {
    std::set<std::string> slugs;
    auto plan = plan_hub_containers(hub_state());
    auto paks = find_paks_dir();
    if (!plan || !paks) return slugs;
    for (const auto& planned : *plan) {
        if (paks_files_missing(*paks, planned)) slugs.insert(planned.slug);
    }
    return slugs;
}

bool is_current(const HubState& state, const std::string& slug, const std::string& release_id,
                const std::string& version) {
    return std::any_of(state.installed.begin(), state.installed.end(),
                       [&](const InstalledHubMod& record) {
                           return record.slug == slug &&
                                  (record.release_id == release_id ||
                                   !is_newer_version(version, record.version)) &&
                                  cached_files_present(record) && missing_map_files(record).empty();
                       });
}

// The wait for another process's change, reported as a step of the command.
HubChangeWait waiting_reported(const OfficialMapsProgress& progress, float fraction) {
    HubChangeWait wait;
    wait.on_wait = [&progress, fraction] { progress(hub_change_waiting_text, fraction); };
    return wait;
}

}  // namespace

void report_multiplayer_progress(AppHandle* app, std::string_view message, float fraction) {
    emit_install_progress(app, "multiplayer", message, fraction * 100.0f);
}

void report_halo2_maps_progress(AppHandle* app, std::string_view message, float fraction) {
    emit_install_progress(app, "halo2-maps", message, fraction * 100.0f);
}

tl::expected<OfficialMapsResult, std::string> install_official_maps(
    bool halo2, const OfficialMapsProgress& progress, const OfficialMapsSources& sources) {
    const std::string game = halo2 ? "halo2" : "halo1";
    progress("Checking the multiplayer mods", 0.0f);
    if (auto ensured = ensure_code_mods(sources.code_mods); !ensured) {
        return Fail(ensured.error());
    }

    auto reply = hub_get_json(fmt::format("{}/maps?official=1&game={}", hub_base_url(), game));
    if (!reply) return Fail(reply.error());
    const std::vector<nlohmann::json> maps = select_maps(json::to_generic((*reply)->root), game);
    if (maps.empty()) {
        return Fail(halo2 ? "The hub lists no official Halo 2 maps yet."
                          : "The hub lists no official maps yet.");
    }
    const std::size_t n = maps.size();

    OfficialMapsResult result{{}, {}, {}, default_hub_state()};
    std::vector<std::string> put_back;
    const std::set<std::string> missing_from_paks = slugs_missing_from_paks();

    for (std::size_t i = 0; i < n; ++i) {
        const nlohmann::json& map = maps[i];
        const std::string title = text_of(map, "title").value_or("?");
        const auto slug = text_of(map, "slug");
        const nlohmann::json& release = member_or_null(map, "release");
        const auto release_id = text_of(release, "id");
        if (!slug || !release_id) {
            result.failed.push_back(fmt::format("{}: no published release", title));
            continue;
        }
        const std::string version = text_of(release, "version").value_or("");

        if (is_current(hub_state(), *slug, *release_id, version)) {
            (missing_from_paks.count(*slug) ? put_back : result.current).push_back(title);
            continue;
        }
        const float done = static_cast<float>(i) / static_cast<float>(n + 1);
        progress(fmt::format("Installing {}", title), done);
        // Each map is one change: the lock its install takes for the cache write is let go when
        // the install ends, so no download waits behind it, and every later step reads the state
        // afresh under the lock.
        HubChangeScope change(waiting_reported(progress, done));
        if (auto installed = sources.install(*slug, release_id, 0, nullptr); installed) {
            result.installed.push_back(title);
        } else {
            result.failed.push_back(fmt::format("{}: {}", title, installed.error()));
        }
    }

    const float registering = static_cast<float>(n) / static_cast<float>(n + 1);
    progress("Registering the maps with the game", registering);
    // The state is read once the lock is held: another process's change made meanwhile (a
    // headless install of an update, say) is mirrored, never replaced by an older plan.
    HubChangeScope change(waiting_reported(progress, registering));
    if (auto held = hold_hub_change_lock(); !held) return Fail(held.error());
    HubState state = hub_state();
    if (auto mirrored = apply_hub_state(state); !mirrored) return Fail(mirrored.error());
    result.installed.insert(result.installed.end(), put_back.begin(), put_back.end());
    progress("Done", 1.0f);
    result.state = std::move(state);
    return result;
}

}  // namespace talvorn::hub

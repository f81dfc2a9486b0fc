/*
 * Brings the game's pak folder in line with the installed hub mods just before a launch. The entry
 * point leaves early when there is nothing to do, takes both locks without waiting, and passes a
 * freshly read state to sync_held. That function compares plan, cache and pak folder, then runs
 * either the full mirror or just the map registration. hub_launch_hooks ties the check into the
 * launch.
 */
#include "talvorn/hub/launch_sync.hpp"

#include <mutex>
#include <set>
#include <unordered_set>

#include <fmt/format.h>

#include "mirror_journal.hpp"
#include "mirror_steps.hpp"
#include "talvorn/encoding/text.hpp"
#include "talvorn/hub/hub_change_lock.hpp"
#include "talvorn/hub/hub_state.hpp"
#include "talvorn/hub/paks_mirror.hpp"
#include "talvorn/platform/folder_listing.hpp"

namespace talvorn::hub {

namespace {

// Whether the pak folder holds a launcher-placed file that the plan does not name.
tl::expected<bool, std::string> has_stray_file(const std::filesystem::path& paks,
                                               const std::vector<PlannedContainer>& plan) {
    std::unordered_set<std::string> expected;
    for (const auto& planned : plan) {
        for (auto& name : container_file_names(planned.paks_name))
            expected.insert(std::move(name));
    }
    auto listing = platform::FolderListing::open_checked(paks);
    if (!listing) return tl::make_unexpected(listing.error());
    bool stray = false;
    // The loop reads on after a hit, so a read error later in the listing is still returned
    // instead of a plain yes.
    while (auto entry = listing->next()) {
        std::string name = text::lossy_utf8(entry->name);
        if (name.find(hub_container_marker) != std::string::npos && !expected.contains(name)) {
            stray = true;
        }
    }
    if (auto failed = listing->read_error()) return tl::make_unexpected(*failed);
    return stray;
}

tl::expected<void, std::string> sync_held(const HubState& state, bool pending) {
    auto paks = find_paks_dir();
    if (!paks) return tl::make_unexpected(paks.error());
    auto plan = plan_hub_containers(state);
    if (!plan) return tl::make_unexpected(plan.error());

    // A set names each mod once in the message, even when several of its containers lost files.
    std::set<std::string> lost;
    for (const auto& planned : *plan) {
        if (cache_files_missing(planned)) lost.insert(planned.slug);
    }
    if (!lost.empty()) {
        // The maps are registered even though the sync is about to fail. If that fails too, its
        // error is returned in place of the list of lost files.
        if (auto registered = detail::register_hub_maps_held(state, *paks); !registered) {
            return registered;
        }
        return tl::make_unexpected(
            fmt::format("The launcher's cache lost files for {}; reinstall to restore them",
                        fmt::join(lost, ", ")));
    }

    // A change that did not finish: the names may all match while the contents do not.
    if (pending) return detail::apply_hub_state_held(state);
    for (const auto& planned : *plan) {
        if (paks_files_missing(*paks, planned)) return detail::apply_hub_state_held(state);
    }
    auto stray = has_stray_file(*paks, *plan);
    if (!stray) return tl::make_unexpected(stray.error());
    if (*stray) return detail::apply_hub_state_held(state);
    // All planned names are present and no stray is left, so no container has to be copied and
    // registering the maps is enough.
    return detail::register_hub_maps_held(state, *paks);
}

}  // namespace

tl::expected<void, std::string> sync_hub_mods_for_launch() {
    // Nothing installed and no change left unfinished: the game folder is not looked at (and
    // the data folder not created for the lock).
    if (hub_state().installed.empty() && !detail::read_mirror_journal()) return {};
    HubChangeScope scope;
    if (!try_hold_hub_change_lock()) return tl::make_unexpected(mirror_busy_text);
    std::unique_lock guard(detail::mirror_mutex(), std::try_to_lock);
    if (!guard.owns_lock()) return tl::make_unexpected(mirror_busy_text);
    // The first check ran without the locks, so state and journal may have changed since. Both are
    // read again here, and the decision rests on these values.
    const HubState state = hub_state();
    const bool pending = detail::read_mirror_journal().has_value();
    if (state.installed.empty() && !pending) return {};
    return sync_held(state, pending);
}

game::LaunchHooks hub_launch_hooks() {
    game::LaunchHooks hooks = game::default_launch_hooks();
    hooks.sync_hub_mods_for_launch = [] { return sync_hub_mods_for_launch(); };
    return hooks;
}

}  // namespace talvorn::hub

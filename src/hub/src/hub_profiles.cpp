#include "talvorn/hub/hub_profiles.hpp"

#include <algorithm>
#include <filesystem>
#include <optional>
#include <system_error>

#include "mirror_journal.hpp"
#include "talvorn/encoding/text.hpp"
#include "talvorn/hub/hub_change_lock.hpp"
#include "talvorn/hub/paks_mirror.hpp"

namespace talvorn::hub {

namespace {

using Done = tl::expected<void, std::string>;

// The closing steps every command shares: the change saved in one cycle, then the mirror of
// exactly the saved state, then that state as the answer.
tl::expected<HubState, std::string> change_and_apply(const HubStateChange& change) {
    HubChangeScope scope;
    if (auto held = hold_hub_change_lock(); !held) return tl::make_unexpected(held.error());
    clear_stray_hub_files();
    // The saved change can give names already in the pak folder other contents (two slugs that
    // sanitise alike trading places in the load order), which the launch check cannot tell by the
    // names: until the mirror has run, every container is in doubt.
    const auto journal = detail::read_mirror_journal();
    if (auto marked = detail::mark_all_pending(); !marked) {
        return tl::make_unexpected(marked.error());
    }
    auto saved = update_hub_state(change);
    if (!saved) {
        // Nothing saved: the folder is in as much doubt as before.
        (void)detail::restore_mirror_journal(journal);
        return tl::make_unexpected(saved.error());
    }
    if (auto applied = apply_hub_state(*saved); !applied) {
        return tl::make_unexpected(applied.error());
    }
    return saved;
}

// `active_profile` of a state this cycle may change.
Profile* active_of(HubState& state) {
    return const_cast<Profile*>(active_profile(state));
}

// The active profile's first entry of the slug, with the refusals the entry commands share.
tl::expected<std::vector<ProfileEntry>::iterator, std::string> active_entry(
    HubState& state, const std::string& slug) {
    Profile* profile = active_of(state);
    if (profile == nullptr) return tl::make_unexpected("Active profile missing");
    auto it = std::find_if(profile->entries.begin(), profile->entries.end(),
                           [&](const ProfileEntry& entry) { return entry.slug == slug; });
    if (it == profile->entries.end()) return tl::make_unexpected("Not in this profile");
    return it;
}

bool has_profile(const HubState& state, const std::string& name) {
    return std::any_of(state.profiles.begin(), state.profiles.end(),
                       [&](const Profile& profile) { return profile.name == name; });
}

}  // namespace

tl::expected<HubState, std::string> hub_set_enabled(const std::string& slug, bool enabled) {
    return change_and_apply([&](HubState& state) -> Done {
        auto entry = active_entry(state, slug);
        if (!entry) return tl::make_unexpected(entry.error());
        (*entry)->enabled = enabled;
        return {};
    });
}

tl::expected<HubState, std::string> hub_set_order(const std::string& slug, std::uint64_t index) {
    return change_and_apply([&](HubState& state) -> Done {
        auto entry = active_entry(state, slug);
        if (!entry) return tl::make_unexpected(entry.error());
        std::vector<ProfileEntry>& entries = active_of(state)->entries;
        const ProfileEntry moved = **entry;
        entries.erase(*entry);
        const auto at = static_cast<std::ptrdiff_t>(
            std::min<std::uint64_t>(index, static_cast<std::uint64_t>(entries.size())));
        entries.insert(entries.begin() + at, moved);
        return {};
    });
}

tl::expected<HubState, std::string> hub_profile_create(const std::string& name, bool copy_active) {
    // Checked before the state is read. A name that is not UTF-8 has no length in characters,
    // and a state holding it could not be saved.
    const std::string trimmed = text::is_valid_utf8(name) ? text::trim(name) : std::string();
    if (trimmed.empty() || text::scalar_count(trimmed) > max_profile_name) {
        return tl::make_unexpected("Profile names are 1-40 characters");
    }
    return change_and_apply([&](HubState& state) -> Done {
        if (has_profile(state, trimmed)) {
            return tl::make_unexpected("A profile with that name exists");
        }
        Profile profile{trimmed, {}};
        if (const Profile* active = active_of(state); copy_active && active != nullptr) {
            profile.entries = active->entries;
        }
        state.profiles.push_back(std::move(profile));
        state.active = trimmed;
        return {};
    });
}

tl::expected<HubState, std::string> hub_profile_switch(const std::string& name) {
    return change_and_apply([&](HubState& state) -> Done {
        if (!has_profile(state, name)) return tl::make_unexpected("No such profile");
        state.active = name;
        return {};
    });
}

tl::expected<HubState, std::string> hub_profile_delete(const std::string& name) {
    return change_and_apply([&](HubState& state) -> Done {
        constexpr const char* last = "Cannot delete the last profile";
        if (state.profiles.size() == 1) return tl::make_unexpected(last);
        std::erase_if(state.profiles, [&](const Profile& profile) { return profile.name == name; });
        // A hand-edited document can hold no profile, or only profiles of this name: refusing
        // keeps `active` naming a profile. The refusal leaves the document as it was.
        if (state.profiles.empty()) return tl::make_unexpected(last);
        if (state.active == name) state.active = state.profiles.front().name;
        return {};
    });
}

tl::expected<HubState, std::string> hub_uninstall(const std::string& slug) {
    HubChangeScope scope;
    if (auto held = hold_hub_change_lock(); !held) return tl::make_unexpected(held.error());
    clear_stray_hub_files();
    // The saved removal takes the mod's containers out of the plan; until the mirror has
    // removed them from the game, they are in doubt (also when no mod is left, which the launch
    // check would otherwise not look at).
    if (auto marked = detail::mark_mod_pending(slug); !marked) {
        return tl::make_unexpected(marked.error());
    }
    std::optional<std::string> release;
    auto saved = update_hub_state([&](HubState& state) -> Done {
        const auto record =
            std::find_if(state.installed.begin(), state.installed.end(),
                         [&](const InstalledHubMod& mod) { return mod.slug == slug; });
        release.reset();
        if (record != state.installed.end()) release = record->release_id;
        std::erase_if(state.installed,
                      [&](const InstalledHubMod& mod) { return mod.slug == slug; });
        for (Profile& profile : state.profiles) {
            std::erase_if(profile.entries,
                          [&](const ProfileEntry& entry) { return entry.slug == slug; });
        }
        return {};
    });
    if (!saved) return tl::make_unexpected(saved.error());
    // The cache folder goes only once the saved state no longer names it, and never while
    // another record names the same release. Only a plain release id names a folder;
    // remove_all removes links inside as entries and never follows them. A folder that cannot
    // be removed stays, silently.
    const bool still_named =
        release &&
        std::any_of(saved->installed.begin(), saved->installed.end(),
                    [&](const InstalledHubMod& mod) { return mod.release_id == *release; });
    if (release && !still_named) {
        if (auto folder = release_cache_dir(*release)) {
            std::error_code ignored;
            std::filesystem::remove_all(*folder, ignored);
        }
    }
    if (auto applied = apply_hub_state(*saved); !applied) {
        return tl::make_unexpected(applied.error());
    }
    return saved;
}

}  // namespace talvorn::hub

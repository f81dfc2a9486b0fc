#pragma once

// The page's commands that change profiles and their entries: switch a mod on or off, move it in
// the load order, create, switch and delete profiles, and remove an installed hub mod.
//
// Each makes its change in one `update_hub_state` cycle, then mirrors the saved state into the
// game (`apply_hub_state`) and answers that state as it was saved (the document is not read
// again). A refusal saves and mirrors nothing. When the mirror fails, its text is the answer and
// the saved change stays. The save and the mirror run also when the change leaves the state as
// it was. Names and slugs are compared byte for byte; a lookup takes the first match; the active
// profile is the first whose name equals `active`. Blocking workers; any number at once: each
// command holds the hub change lock (hub_change_lock.hpp) from its save through its mirror,
// waiting for another process's change, and fails with `hub_change_busy_text` when that one does
// not finish in time. Before the save the mirror journal puts every container in doubt (a new
// load order can give the same pak-folder names other contents, when two slugs sanitise alike),
// so a mirror that a kill stops, or that never starts, is redone by the launch check; a refused
// change puts the journal back as it was.

#include <cstddef>
#include <cstdint>
#include <string>

#include <tl/expected.hpp>

#include "talvorn/hub/hub_state.hpp"

namespace talvorn::hub {

// The longest profile name, in Unicode scalar values.
inline constexpr std::size_t max_profile_name = 40;

// Sets the `enabled` of the slug's entry in the active profile. Errors: "Active profile missing",
// "Not in this profile".
tl::expected<HubState, std::string> hub_set_enabled(const std::string& slug, bool enabled);

// Moves the slug's entry of the active profile to `index` among the others (0 first; any index
// at or past the end last). Errors: those of `hub_set_enabled`.
tl::expected<HubState, std::string> hub_set_order(const std::string& slug, std::uint64_t index);

// Adds a profile under the name trimmed of Unicode white space at both ends, at the end of the
// list, and makes it active; with `copy_active`, it starts with a copy of the active profile's
// entries (none when there is no active profile). Errors, checked in this order:
// "Profile names are 1-40 characters" (before the state is read; also for a name that is not
// UTF-8), "A profile with that name exists".
tl::expected<HubState, std::string> hub_profile_create(const std::string& name, bool copy_active);

// Makes the named profile active. Error: "No such profile".
tl::expected<HubState, std::string> hub_profile_switch(const std::string& name);

// Removes every profile of that name (none is no error); when it was the active one, the first
// remaining profile becomes active. Error: "Cannot delete the last profile" when exactly one
// profile exists, whatever the name, and whenever the removal would leave none, so `active`
// always names a profile afterwards.
tl::expected<HubState, std::string> hub_profile_delete(const std::string& name);

// Removes the installed mod: removes every record and every profile entry of the slug, and once
// that state is saved deletes the cache folder of its first record, unless another record still
// names that release (failures ignored; a release id that is no plain path segment is never used
// as a path, and links inside are removed, not followed). A failed save, or a kill before it,
// thus leaves the record with its whole cache; the mirror journal, written before the save,
// has the launch check take the mod's containers out of the game when the mirror never came. A
// slug that is not installed still loses its stale entries. Leaves the verification stamps, the
// code-mod records and `mods.txt` alone. No error of its own.
tl::expected<HubState, std::string> hub_uninstall(const std::string& slug);

}  // namespace talvorn::hub

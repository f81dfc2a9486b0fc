#pragma once

// The check before every start of the game: brings the pak folder back in line with the active
// profile when a game update, a file check or another tool changed it, and otherwise only brings
// the map registration up to date.

#include <string>

#include <tl/expected.hpp>

#include "talvorn/game/launch.hpp"

namespace talvorn::hub {

// The text of a launch check that finds the mirror busy with another command.
inline constexpr const char* mirror_busy_text =
    "Another task is changing the hub mods in the game right now, so they were not checked";

// With no installed hub mod, nothing is looked at. Otherwise makes the plan of the active
// profile and decides from names and existence alone: when planned containers have lost cache
// files, it registers the maps and fails with "The launcher's cache lost files for {slugs};
// reinstall to restore them" (slugs in byte order, once each, joined with ", "), leaving the pak
// folder as it is; when a planned pak-folder file is missing, or a launcher-placed file is there
// that the plan does not name (exact comparison), it mirrors the state (`apply_hub_state`);
// otherwise it only registers the maps. Contents, sizes and times are not compared, except that
// a mirror journal left behind (a mirror or an install that did not finish, see
// mirror_journal.hpp) always brings the full mirror, even when nothing is installed any more.
//
// It runs on the event-loop thread (the launch is a quick command), so it never waits for the
// mirror lock or the hub change lock: when another command or process holds one, it fails with
// `mirror_busy_text` at once. Other
// errors: those of `find_paks_dir`, `plan_hub_containers`, the pak folder's listing (its I/O
// text), the mirror and the map registration.
tl::expected<void, std::string> sync_hub_mods_for_launch();

// The launch hooks of `game::default_launch_hooks` with this check filled in; every start of the
// game (the command and the lobby join) takes them.
game::LaunchHooks hub_launch_hooks();

}  // namespace talvorn::hub

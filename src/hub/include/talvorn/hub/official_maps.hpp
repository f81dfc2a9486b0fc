#pragma once

// Making the game ready for multiplayer in one call: the four multiplayer code mods are ensured,
// then every official map of one game (Halo or Halo 2) that the hub lists is installed unless the
// installed copy is current and intact, and the active profile is mirrored into the game.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "talvorn/encoding/json/read.hpp"
#include "talvorn/hub/code_mod_commands.hpp"
#include "talvorn/hub/hub_mod_installer.hpp"
#include "talvorn/hub/hub_state.hpp"
#include "talvorn/platform/app_handle.hpp"

namespace talvorn::hub {

// The answer of both commands.
struct OfficialMapsResult {
    // Titles of the maps installed now, then of current maps whose containers had to be put back
    // into the pak folder.
    std::vector<std::string> installed;
    // Titles of the maps that were current.
    std::vector<std::string> current;
    // "{title}: no published release" or "{title}: {installer's text}", one per map.
    std::vector<std::string> failed;
    // The state as mirrored.
    HubState state;

    friend bool operator==(const OfficialMapsResult&, const OfficialMapsResult&) = default;
};

// A progress report: a message and the fraction done, 0 to 1.
using OfficialMapsProgress = std::function<void(std::string_view message, float fraction)>;

// The "install-progress" events of the two commands, stages "multiplayer" and "halo2-maps", with
// the fraction as a percent.
void report_multiplayer_progress(AppHandle* app, std::string_view message, float fraction);
void report_halo2_maps_progress(AppHandle* app, std::string_view message, float fraction);

// Where the code mods and the maps come from.
struct OfficialMapsSources {
    CodeModSources code_mods;
    HubModInstaller install = hub_mod_installer();
};

// The body of `hub_install_multiplayer` (`halo2` false: the maps of "halo1") and
// `hub_install_halo2_maps` (true). A map is current while an installed record of its slug has its
// release id, or a version the hub's is not newer than, with its cached files and map files all
// there; a current map whose containers are missing from the pak folder counts as installed once
// the mirror has put them back. Map failures are collected, not fatal. Errors: those of
// `ensure_code_mods` and of the map list request, "The hub lists no official maps yet." or "The
// hub lists no official Halo 2 maps yet.", `hub_change_busy_text`, and the mirror's text. Runs on
// a blocking worker.
//
// Each map's install is a hub change of its own (hub_change_lock.hpp): its lock, taken for the
// cache write, is let go when that install ends, so no download waits behind it and another
// process's change may come between two maps. That is sound because an install saves its record
// under the lock and marks the mod in the mirror journal first, and nothing read before is used
// after: the final mirror reads the state only once it holds the lock. A wait for another
// process, for a map or for the mirror, is reported as the step `hub_change_waiting_text` at the
// fraction of the step it holds up.
tl::expected<OfficialMapsResult, std::string> install_official_maps(
    bool halo2, const OfficialMapsProgress& progress, const OfficialMapsSources& sources = {});

}  // namespace talvorn::hub

template <>
struct talvorn::json::Schema<talvorn::hub::OfficialMapsResult> {
    using T = talvorn::hub::OfficialMapsResult;
    static constexpr std::string_view name = "OfficialMapsResult";
    static constexpr auto fields() {
        return std::make_tuple(
            json::required("installed", &T::installed), json::required("current", &T::current),
            json::required("failed", &T::failed), json::required("state", &T::state));
    }
};

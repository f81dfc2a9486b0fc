#pragma once

// The check of the installed files before a play (`preflight_verify`): the core runtime's files
// in the game folder, the cached containers of every installed hub mod and the files of every
// installed code mod, each against the hashes recorded when it was installed. Rows go to the
// same list as the update checks', in group "files". Hub-mod files are remembered in
// `verify_stamps.json` (size and modification time): a file whose stamp still matches is taken
// as intact without being read; every other file is hashed.

#include <optional>
#include <string>
#include <vector>

#include "talvorn/encoding/json/read.hpp"
#include "talvorn/game/detection.hpp"
#include "talvorn/platform/app_handle.hpp"
#include "talvorn/preflight/check_rows.hpp"

namespace talvorn::preflight {

// One damaged install, with what the page needs to offer its reinstall.
struct DamagedItem {
    std::string kind;  // "core", "content" or "code"
    // "modpack" for the core; the hub mod's slug; the code mod's id.
    std::string id;
    std::string name;
    std::string detail;
    // The installed release of a hub mod (the one to download again).
    std::optional<std::string> release_id;

    friend bool operator==(const DamagedItem&, const DamagedItem&) = default;
};

// The check, on the calling thread: rows "files:core", "files:{slug}" per installed hub mod in
// the state's order, "files:code" and "files:code:{id}"; answers the damaged installs in that
// order. Never fails and never sends "fail": an unreadable file is missing (hub mods) or changed
// (code mods), a missing game or runtime record is "nothing on record". Saves the stamps after a
// hub mod only when they changed.
std::vector<DamagedItem> verify_installed_files(
    const ProgressCallback& progress, const game::GameSearch& search = game::default_game_search());

// Command body of `preflight_verify`: the check with its rows sent to the window.
std::vector<DamagedItem> preflight_verify(
    AppHandlePtr app, const game::GameSearch& search = game::default_game_search());

}  // namespace talvorn::preflight

template <>
struct talvorn::json::Schema<talvorn::preflight::DamagedItem> {
    using T = talvorn::preflight::DamagedItem;
    static constexpr std::string_view name = "DamagedItem";
    static constexpr auto fields() {
        return std::make_tuple(json::required("kind", &T::kind), json::required("id", &T::id),
                               json::required("name", &T::name),
                               json::required("detail", &T::detail),
                               json::optional("release_id", &T::release_id));
    }
};

#pragma once

// Starting the game by the launch method of the launcher settings: through Steam, through the
// Xbox app, or by starting an executable.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "talvorn/encoding/json/read.hpp"
#include "talvorn/game/detection.hpp"
#include "talvorn/game/process_launcher.hpp"
#include "talvorn/game/settings.hpp"

namespace talvorn::game {

inline constexpr const char* steam_launch_url = "steam://rungameid/2806050";
// The Xbox application id used whenever it cannot be built from the game's `appxmanifest.xml`.
inline constexpr const char* fallback_xbox_app_id =
    "Microsoft.198377053870B_8wekyb3d8bbwe!AppHaloCampaignEvolvedShipping";
// The 32 characters of a publisher id: digits, then lower-case letters without i, l, o and u.
inline constexpr std::string_view publisher_id_alphabet = "0123456789abcdefghjkmnpqrstvwxyz";

// The answer of the lobby join: whether it started the game.
struct LaunchResult {
    bool launched = false;
};

// The value of `attribute` in the opening tag that starts at the first occurrence of `element`
// (its literal start, such as "<Identity "), found by plain text search: the pattern is a blank,
// the name, "=" and a double quote, and the value runs to the next double quote inside the tag.
// The value is unescaped by five passes in order: &quot; &apos; &lt; &gt; &amp;. None when the
// element, its ">", the attribute or its closing quote is missing.
std::optional<std::string> xml_attribute(std::string_view text, std::string_view element,
                                         std::string_view attribute);

// The 13-character publisher id of a publisher text: the first 8 bytes of the SHA-256 of its
// UTF-16LE code units, with a zero bit appended, cut into 5-bit groups from the top.
std::string publisher_id(std::string_view publisher);

// The Xbox application id "{Name}_{publisher id}!{Id}" from the text of an `appxmanifest.xml`,
// or the fallback id when a value is missing. The Name and Id come from outside and go into the
// shell's argument, so they must have the forms the package format allows (a package name of 3
// to 50 ASCII letters, digits, "." and "-"; an application id of at most 64 characters, made of
// dot-separated runs of ASCII letters and digits each starting with a letter); otherwise the
// fallback id is used as well.
std::string xbox_application_id(std::string_view appxmanifest);

// The steps of a launch that belong to other parts of the launcher, and the start of the
// set-aside watcher. An unset hook does nothing.
struct LaunchHooks {
    std::function<void()> keep_session_log;
    std::function<tl::expected<void, std::string>()> sync_hub_mods_for_launch;
    // Started when the set-aside ledger holds entries.
    std::function<void()> spawn_set_aside_watcher;
};

// The hooks this module fills itself: the set-aside watcher.
LaunchHooks default_launch_hooks();

// Command body: reads the settings afresh, keeps the session log, brings the hub mods and the
// UE4SS settings file (`apply_ue4ss_settings`) up to date (their errors go to standard error
// only), starts the set-aside
// watcher when the ledger holds entries, then starts the game by the launch method. Does not
// check whether the game already runs. Errors: "Failed to launch via Steam: {}", "Failed to
// launch the Xbox app version ({}): {}", "Executable not found: {}", "No game executable found.
// Please set the EXE path in Settings.", "Failed to launch {}: {}".
tl::expected<void, std::string> launch_game(const LaunchHooks& hooks = default_launch_hooks(),
                                            ProcessLauncher& launcher = system_process_launcher(),
                                            const GameSearch& search = default_game_search());

}  // namespace talvorn::game

template <>
struct talvorn::json::Schema<talvorn::game::LaunchResult> {
    using T = talvorn::game::LaunchResult;
    static constexpr std::string_view name = "LaunchResult";
    static constexpr auto fields() {
        return std::make_tuple(json::required("launched", &T::launched));
    }
};

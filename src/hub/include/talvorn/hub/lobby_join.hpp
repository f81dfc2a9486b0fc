#pragma once

// Joining a multiplayer lobby from the page. The launcher does not talk to the lobby: it checks
// that the game is ready for multiplayer, leaves a join request in the folder of the lobby mod
// (one of the multiplayer code mods), and starts the game when it is not running yet. What the
// game does with the request is the lobby mod's business.

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "talvorn/game/detection.hpp"
#include "talvorn/game/game_running.hpp"
#include "talvorn/game/launch.hpp"
#include "talvorn/game/process_launcher.hpp"

namespace talvorn::hub {

// The hub mod of the CE runtime pack that the official maps share.
inline constexpr std::string_view runtime_pack_slug = "talvorn-ce-runtime";

// The prefix of every readiness failure of the join, which the page recognises.
inline constexpr std::string_view not_ready_prefix = "not_ready:";

// Whether a text is a lobby id: 1 to 64 bytes, each an ASCII letter, an ASCII digit or "-".
bool is_lobby_id(std::string_view lobby);

// The readiness check: the game is found, the four multiplayer code mods are folders of the
// UE4SS Mods folder and switched on in its mod list, and the runtime pack is installed with an
// intact cache and enabled in the active profile. Answers the lobby mod's folder
// (`{binaries}/ue4ss/Mods/TALVORNLobby`). Errors, checked in this order: "The game was not
// found."; "The multiplayer mods are not installed or are switched off: {names}." (the missing
// ones in their fixed order, joined with ", "); "The CE runtime pack the maps share is not
// installed or is switched off.". Reads only. Any thread.
tl::expected<std::filesystem::path, std::string> find_lobby_mod_dir(
    const game::GameSearch& search = game::default_game_search());

// Writes `native/pending_join.txt` in the lobby mod's folder: "lobby={id}\nat={seconds}\n", the
// seconds since 1970 of `now` (0 before it), through `pending_join.txt.tmp` renamed over the
// request, so the game never reads half a request and a new request replaces an older one.
// Errors: "{folder}: {I/O text}" for the `native` folder, the temporary file or the request.
tl::expected<void, std::string> write_join_request(const std::filesystem::path& lobby_mod_dir,
                                                   std::string_view lobby,
                                                   std::chrono::system_clock::time_point now);

// What the join uses of the world: the application gives the launch hooks (the same ones the
// launch command takes); tests replace the rest.
struct LobbyJoinSeams {
    game::LaunchHooks hooks;
    game::ProcessLauncher* launcher = &game::system_process_launcher();
    game::ProcessSource processes = platform::list_processes;
    std::function<std::chrono::system_clock::time_point()> clock = [] {
        return std::chrono::system_clock::now();
    };
    game::GameSearch search = game::default_game_search();
};

// Command body of `hub_join_lobby`: checks the id ("{id quoted} is not a lobby id"), the
// readiness ("not_ready:" followed by the text of `find_lobby_mod_dir`), writes the request (its
// texts unchanged), and starts the game through `game::launch_game` unless it already runs.
// Answers whether this call started the game. A failed start answers the launch's text and
// leaves the request in place. Runs on a blocking worker.
tl::expected<game::LaunchResult, std::string> hub_join_lobby(std::string_view lobby,
                                                             const LobbyJoinSeams& seams);

}  // namespace talvorn::hub

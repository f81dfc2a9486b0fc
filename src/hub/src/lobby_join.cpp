/*
 * Sends the player to a multiplayer lobby by leaving a small request file in the lobby mod's
 * folder. hub_join_lobby checks the id, has find_lobby_mod_dir confirm that the game, the code
 * mods and the runtime pack are ready, and writes the request. Only then does it start the game,
 * or leave the request to a game that is already running. A failure at any step ends the join
 * there.
 */
#include "talvorn/hub/lobby_join.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "talvorn/encoding/ascii.hpp"
#include "talvorn/encoding/text.hpp"
#include "talvorn/files/files.hpp"
#include "talvorn/game/game_paths.hpp"
#include "talvorn/game/ue4ss_mods.hpp"
#include "talvorn/hub/code_mod_commands.hpp"
#include "talvorn/hub/code_mod_tree.hpp"
#include "talvorn/hub/hub_state.hpp"
#include "talvorn/hub/map_pack_files.hpp"
#include "talvorn/hub/paks_mirror.hpp"
#include "talvorn/hub/verify_stamps.hpp"

namespace talvorn::hub {

namespace fs = std::filesystem;

namespace {

using Fail = tl::unexpected<std::string>;

constexpr std::size_t max_lobby_id = 64;

// Neither a line break nor an equals sign passes, so an accepted id cannot add or split a line in
// the request file.
bool is_lobby_char(char c) {
    return text::is_ascii_alnum(c) || c == '-';
}

// Whether some record of the runtime pack has its cached files and its map files.
bool runtime_pack_intact(const HubState& state) {
    // One complete record is enough; other records of the same pack may lack files.
    return std::any_of(state.installed.begin(), state.installed.end(),
                       [](const InstalledHubMod& record) {
                           return record.slug == runtime_pack_slug &&
                                  cached_files_present(record) && missing_map_files(record).empty();
                       });
}

bool runtime_pack_enabled(const HubState& state) {
    const Profile* profile = active_profile(state);
    // Without an active profile the pack counts as switched off.
    if (profile == nullptr) return false;
    return std::any_of(
        profile->entries.begin(), profile->entries.end(),
        [](const ProfileEntry& entry) { return entry.slug == runtime_pack_slug && entry.enabled; });
}

}  // namespace

bool is_lobby_id(std::string_view lobby) {
    // An id of 64 characters passes and one of 65 does not. The empty check is needed because
    // all_of is true for an empty range.
    return !lobby.empty() && lobby.size() <= max_lobby_id &&
           std::all_of(lobby.begin(), lobby.end(), is_lobby_char);
}

tl::expected<fs::path, std::string> find_lobby_mod_dir(const game::GameSearch& search) {
    auto install = game::detect_install(search);
    if (!install) return Fail("The game was not found.");
    const fs::path mods = game::binaries_dir(install->root) / game::ue4ss_mods_folder;

    const auto rows = game::list_ue4ss_mods(mods);
    std::vector<std::string> missing;
    for (std::string_view name : multiplayer_code_mods) {
        const bool switched_on =
            std::any_of(rows.begin(), rows.end(),
                        [&](const game::Ue4ssMod& row) { return row.name == name && row.enabled; });
        // A mod must have both its folder and an enabled row in the list. The loop goes on after a
        // failure, so the message names each mod that needs attention.
        if (!game::is_folder(mods / name) || !switched_on) missing.emplace_back(name);
    }
    if (!missing.empty()) {
        return Fail(fmt::format("The multiplayer mods are not installed or are switched off: {}.",
                                fmt::join(missing, ", ")));
    }

    const HubState state = hub_state();
    if (!runtime_pack_enabled(state) || !runtime_pack_intact(state)) {
        return Fail("The CE runtime pack the maps share is not installed or is switched off.");
    }
    return mods / std::string(lobby_mod_id);
}

tl::expected<void, std::string> write_join_request(const fs::path& lobby_mod_dir,
                                                   std::string_view lobby,
                                                   std::chrono::system_clock::time_point now) {
    const fs::path request = lobby_mod_dir / std::string(join_request_path);
    const fs::path temporary = lobby_mod_dir / std::string(join_request_temporary_path);
    const fs::path folder = request.parent_path();
    if (auto made = files::create_dirs(folder); !made) {
        return Fail(fmt::format("{}: {}", game::path_text(folder), made.error()));
    }
    const auto since_epoch = now.time_since_epoch();
    // A clock before the epoch is written as 0. Otherwise the cast drops the fraction, so 1999
    // milliseconds become 1 second.
    const auto seconds =
        since_epoch.count() < 0
            ? 0
            : std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
    // Receives the step that was reached, which decides the path in the error: the request itself
    // when the rename failed, the temporary file otherwise.
    files::ReplaceStep step = files::ReplaceStep::write;
    auto written = files::write_atomic_via(request, temporary,
                                           fmt::format("lobby={}\nat={}\n", lobby, seconds),
                                           files::document_mode, files::Flush::to_disk, &step);
    if (!written) {
        const fs::path& named = step == files::ReplaceStep::rename ? request : temporary;
        return Fail(fmt::format("{}: {}", game::path_text(named), written.error()));
    }
    return {};
}

tl::expected<game::LaunchResult, std::string> hub_join_lobby(std::string_view lobby,
                                                             const LobbyJoinSeams& seams) {
    if (!is_lobby_id(lobby)) {
        return Fail(fmt::format("{} is not a lobby id", text::debug_quoted(lobby)));
    }
    auto folder = find_lobby_mod_dir(seams.search);
    // The prefix is put only on failures of the readiness check, which sets them apart from a bad
    // id, a failed write or a failed launch.
    if (!folder) return Fail(std::string(not_ready_prefix) + folder.error());
    if (auto written = write_join_request(*folder, lobby, seams.clock()); !written) {
        return Fail(written.error());
    }
    // A check that gives no answer counts as "not running", so the launch is still tried. The
    // request is already on disk by now, whichever way this goes. The result holds false when no
    // launch was made and true after one.
    if (game::game_is_running(seams.processes).value_or(false)) {
        return game::LaunchResult{false};
    }
    if (auto launched = game::launch_game(seams.hooks, *seams.launcher, seams.search); !launched) {
        return Fail(launched.error());
    }
    return game::LaunchResult{true};
}

}  // namespace talvorn::hub

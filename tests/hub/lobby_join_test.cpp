/*
 * Joins a lobby through hub_join_lobby in a temporary game folder and checks what it refuses, what
 * it writes and what it starts. A join first checks the lobby id, then that the game, the
 * multiplayer code mods and the runtime pack are ready, then writes pending_join.txt, and last
 * starts the game unless it already runs. The tests break one of these stages at a time and
 * compare the error text. The fixture begins in a state where a join succeeds, and its seams stand
 * in for the launcher, the process list, the clock and the session log hook.
 */
#include "talvorn/hub/lobby_join.hpp"

#include <gtest/gtest.h>

#include "hub_game.hpp"
#include "support/recording_launcher.hpp"
#include "support/temp_env.hpp"
#include "talvorn/hub/code_mod_commands.hpp"

namespace talvorn::hub {
namespace {

namespace fs = std::filesystem;
using talvorn::testing::read_file;
using talvorn::testing::write_file;
using testing::HubGame;
using testing::state_of;

// The same text answers an entry that is off, an active profile that does not exist, lost cache
// files and a missing record.
constexpr const char* runtime_text =
    "not_ready:The CE runtime pack the maps share is not installed or is switched off.";

using talvorn::testing::RecordingLauncher;

// A game ready for a join: the four multiplayer mods present and on, the runtime pack installed
// and enabled in the active profile; the game is not running and starts are recorded.
class LobbyJoin : public ::testing::Test {
  protected:
    // The join reads the mod list and the hub state from disk, so both must be written before a
    // test calls join. A mod counts here through two things together: its folder and a "name : 1"
    // line in mods.txt.
    LobbyJoin() {
        std::string lines;
        for (std::string_view name : multiplayer_code_mods) {
            fs::create_directories(mods() / name / "Scripts");
            lines += std::string(name) + " : 1\n";
        }
        write_file(mods() / "mods.txt", lines);
        runtime = hub.install(std::string(runtime_pack_slug), {"Runtime"});
        EXPECT_TRUE(save_hub_state(state_of({runtime}, {runtime.slug})));

        seams.launcher = &launcher;
        // These lambdas read the fixture's members when they are called, so a test can change the
        // processes or the time between two joins without building the seams again.
        seams.processes = [this] { return processes; };
        seams.clock = [this] { return now; };
        seams.search = {};
        seams.hooks.keep_session_log = [this] { ++session_logs; };
    }

    fs::path mods() { return hub.game().root() / "Duvivorar/Binaries/Win64/ue4ss/Mods"; }
    fs::path request() { return mods() / "TALVORNLobby/native/pending_join.txt"; }
    tl::expected<game::LaunchResult, std::string> join(std::string_view lobby) {
        return hub_join_lobby(lobby, seams);
    }
    // A join that succeeds by mistake gives "joined", which then shows up as a plain text mismatch
    // instead of a read of an error that is not there.
    std::string error_of(std::string_view lobby) {
        auto joined = join(lobby);
        return joined ? "joined" : joined.error();
    }

    HubGame hub;
    InstalledHubMod runtime;
    RecordingLauncher launcher;
    std::vector<platform::ProcessEntry> processes;
    // Ten seconds after the epoch, which the first request must show as at=10.
    std::chrono::system_clock::time_point now{std::chrono::seconds(10)};
    int session_logs = 0;
    LobbyJoinSeams seams;
};

TEST_F(LobbyJoin, LobbyIdsAreCheckedBeforeAnythingElse) {
    fs::remove_all(mods());  // a valid id goes on to the readiness check and fails there
    struct Case {
        std::string lobby;
        std::string error;
    };
    const std::string not_ready =
        "not_ready:The multiplayer mods are not installed or are "
        "switched off: TALVORNCore, TALVORNLevelLoader, TALVORNLobby, "
        "TALVORNHud.";
    // The limit is 64 characters: 64 pass and 65 do not. Letters, digits and hyphens pass, while
    // an underscore, a blank and a non-ASCII letter are refused. The refused id is quoted with
    // quotes, backslashes and newlines escaped, but UTF-8 bytes are kept as they are.
    const Case cases[] = {
        {std::string(64, 'a'), not_ready},
        {"Ab-09", not_ready},
        {std::string(65, 'a'), "\"" + std::string(65, 'a') + "\" is not a lobby id"},
        {"", "\"\" is not a lobby id"},
        {"ab_c", "\"ab_c\" is not a lobby id"},
        {"ab c", "\"ab c\" is not a lobby id"},
        {"a\"b\\\n", "\"a\\\"b\\\\\\n\" is not a lobby id"},
        {"caf\xc3\xa9", "\"caf\xc3\xa9\" is not a lobby id"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(error_of(c.lobby), c.error) << c.lobby;
    EXPECT_TRUE(launcher.started.empty());
}

TEST_F(LobbyJoin, MissingOrSwitchedOffCodeModsAreNamedInTheirOrder) {
    // Core keeps its line in the mod list but loses its folder, and Hud keeps its folder but is
    // set to 0. Either fault alone is enough to be named.
    fs::remove_all(mods() / "TALVORNCore");
    write_file(mods() / "mods.txt",
               "TALVORNCore : 1\nTALVORNLevelLoader : 1\nTALVORNLobby : 1\nTALVORNHud : 0\n");
    EXPECT_EQ(error_of("lobby"),
              "not_ready:The multiplayer mods are not installed or are switched off: "
              "TALVORNCore, TALVORNHud.");

    // A folder the mod list does not name counts when it holds its `enabled.txt`.
    write_file(mods() / "mods.txt", "TALVORNLevelLoader : 1\nTALVORNLobby : 1\n");
    // Core has its folder back, but no list line and no enabled.txt, so it still counts as off,
    // while Hud now passes through its enabled.txt.
    fs::create_directories(mods() / "TALVORNCore/Scripts");
    write_file(mods() / "TALVORNHud/enabled.txt", "");
    EXPECT_EQ(error_of("lobby"),
              "not_ready:The multiplayer mods are not installed or are "
              "switched off: TALVORNCore.");

    hub.env().set("TALVORN_GAME_DIR", std::nullopt);
    EXPECT_EQ(error_of("lobby"), "not_ready:The game was not found.");
    // None of the refusals above may leave a request behind that the game could pick up later.
    EXPECT_FALSE(fs::exists(request()));
}

TEST_F(LobbyJoin, TheRuntimePackMustBeIntactAndOnInTheActiveProfile) {
    EXPECT_EQ(find_lobby_mod_dir({}), mods() / "TALVORNLobby");

    // Its entry off in the active profile, on in another one.
    HubState state = state_of({runtime}, {runtime.slug}, {runtime.slug});
    // The entry that is on sits in a profile that is not active, so it must not help.
    state.profiles.push_back({"Other", {{runtime.slug, true}}});
    ASSERT_TRUE(save_hub_state(state));
    EXPECT_EQ(error_of("lobby"), runtime_text);

    // An entry switched off before one switched on: the one that is on counts.
    state.profiles[0].entries.push_back({runtime.slug, true});
    ASSERT_TRUE(save_hub_state(state));
    EXPECT_TRUE(find_lobby_mod_dir({}));

    // The first profile still has the pack switched on, but the active name matches no profile, so
    // no entry counts and there is no fallback to another profile.
    state.active = "Missing";
    ASSERT_TRUE(save_hub_state(state));
    EXPECT_EQ(error_of("lobby"), runtime_text);

    // One cached container deleted; a second, intact record of the slug still qualifies.
    ASSERT_TRUE(save_hub_state(state_of({runtime}, {runtime.slug})));
    fs::remove(hub.cache(runtime.release_id) / "Runtime.ucas");
    EXPECT_EQ(error_of("lobby"), runtime_text);
    // The cache folder goes by release id, so this record has its own complete files although the
    // slug is the same.
    auto second = hub.install(runtime.slug, {"Runtime"}, "rel-second");
    ASSERT_TRUE(save_hub_state(state_of({runtime, second}, {runtime.slug})));
    EXPECT_TRUE(find_lobby_mod_dir({}));

    // A map pack whose cached map files are gone.
    auto map_pack = hub.install(runtime.slug, {"Runtime"}, "rel-map");
    // The container was just placed in the cache, so it is the map part that makes this record
    // fail.
    map_pack.map_code = "RT1";
    map_pack.map_files_kept = true;
    ASSERT_TRUE(save_hub_state(state_of({map_pack}, {runtime.slug})));
    EXPECT_EQ(error_of("lobby"), runtime_text);

    ASSERT_TRUE(save_hub_state(state_of({}, {})));
    EXPECT_EQ(error_of("lobby"), runtime_text);
    EXPECT_TRUE(launcher.started.empty());
}

TEST_F(LobbyJoin, WritesTheRequestThenStartsTheGameUnlessItRuns) {
    auto joined = join("Lobby-1");
    ASSERT_TRUE(joined) << joined.error();
    EXPECT_TRUE(joined->launched);
    EXPECT_EQ(read_file(request()), "lobby=Lobby-1\nat=10\n");
    // The text is written under the temporary name and then moved to the final one, so a finished
    // request leaves no temporary file.
    EXPECT_FALSE(fs::exists(request().string() + ".tmp"));
    ASSERT_EQ(launcher.started.size(), 1u);
    EXPECT_EQ(launcher.started[0].args, std::vector<std::string>{game::steam_launch_url});
    // The application's launch hooks run with the start.
    EXPECT_EQ(session_logs, 1);

    // The game runs: a second request replaces the first, and nothing is started.
    processes = {{4242, "HaloCampaignEvolved.exe"}};
    now = std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000));
    joined = join("second");
    ASSERT_TRUE(joined) << joined.error();
    EXPECT_FALSE(joined->launched);
    EXPECT_EQ(read_file(request()), "lobby=second\nat=1700000000\n");
    EXPECT_EQ(launcher.started.size(), 1u);
    EXPECT_EQ(session_logs, 1);

    // A failed start answers the launch's text; the request stays. A clock before 1970 is 0.
    processes.clear();
    // The request is written before the start is tried, which is why the third lobby is on disk
    // even though nothing was started. Five seconds before the epoch would be -5 and is written as
    // 0.
    launcher.failure = "no such program";
    now = std::chrono::system_clock::time_point(std::chrono::seconds(-5));
    EXPECT_EQ(error_of("third"), "Failed to launch via Steam: no such program");
    EXPECT_EQ(read_file(request()), "lobby=third\nat=0\n");
}

TEST_F(LobbyJoin, RequestFailuresNameThePathThatFailed) {
    const fs::path native = mods() / "TALVORNLobby/native";
    // A plain file at this path keeps the folder from being created, so the error names the folder
    // and not the request inside it.
    write_file(native, "a file where the folder belongs");
    EXPECT_EQ(error_of("lobby"), native.string() + ": File exists (os error 17)");

    fs::remove(native);
    // Both names are blocked by folders. The temporary file is opened first, so its path is the
    // one in the error.
    fs::create_directories(native / "pending_join.txt.tmp");
    fs::create_directories(native / "pending_join.txt" / "inside");
    const auto temporary = write_join_request(mods() / "TALVORNLobby", "lobby", now);
    ASSERT_FALSE(temporary);
    EXPECT_TRUE(temporary.error().starts_with((native / "pending_join.txt.tmp").string() + ": "))
        << temporary.error();

    // With the temporary name free again, the write succeeds and the move onto the final name is
    // what fails.
    fs::remove(native / "pending_join.txt.tmp");
    EXPECT_EQ(error_of("lobby"),
              (native / "pending_join.txt").string() + ": Is a directory (os error 21)");
    // A request that could not be written must also stop the start, or the game would open without
    // a lobby to join.
    EXPECT_TRUE(launcher.started.empty());
}

}  // namespace
}  // namespace talvorn::hub

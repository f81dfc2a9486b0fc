/*
 * Checks the command table from two sides: the declared shape of its entries and the answers of
 * its real bodies. The shape tests walk the result of make_command_table() and compare names,
 * routes, arguments, the task position and body signatures with fixed expectations. The other
 * tests build a Harness and go through call(), so arguments pass the same reading step as a
 * request from the page before a body sees them. State carries over between the calls of one test:
 * a pairing is started before it is polled, and a profile is created before it is listed or
 * deleted.
 */
#include "talvorn/app/command_table.hpp"

#include <map>
#include <set>
#include <stdexcept>

#include <gtest/gtest.h>

#include "dispatch_support.hpp"
#include "support/fake_hub.hpp"
#include "support/steam_library.hpp"
#include "support/temp_env.hpp"

namespace talvorn::app {
namespace {

using nlohmann::json;
using testing_support::Harness;

// One line per command: name, route, then key:kind for each argument in declared order ("app"
// alone for the application handle).
std::string describe(const CommandSpec& spec) {
    // The route text can itself hold a comma and spaces, as in "fetch_changelog async, no pool
    // product:optional text", so the result is good for comparing but not for parsing back.
    std::string out = std::string(spec.name) + " " + std::string(to_string(spec.route));
    for (const auto& arg : spec.args) {
        // The handle comes from the caller of dispatch and not from the page's JSON, so its key is
        // left out. Other kinds give key:kind, which makes install_tool read "install_tool async
        // app id:text task:optional text".
        out += arg.kind == ArgKind::app
                   ? std::string(" app")
                   : " " + std::string(arg.key) + ":" + std::string(to_string(arg.kind));
    }
    return out;
}

// Compares the whole table as text, so a renamed key, a changed kind or a moved command shows up
// as a differing line instead of reaching the page unnoticed.
TEST(CommandTable, TheCommandsWithRoutesAndArguments) {
    // Order matters at both levels. The lines follow the order of commands(), and the arguments
    // within a line follow the order in which they are read, which decides the argument a
    // rejection names when several are bad.
    const std::vector<std::string> expected = {
        "take_pending_link sync",
        "fetch_changelog async, no pool product:optional text since:optional text",
        "get_settings sync",
        "save_settings sync settings:settings",
        "detect_game sync",
        "get_install_status sync",
        "set_install_path sync path:optional text",
        "check_install_path sync path:text",
        "get_build_info sync",
        "check_modpack_update async",
        "install_modpack async app task:optional text",
        "verify_install sync",
        "set_modpack_enabled sync enabled:flag",
        "uninstall_modpack sync",
        "set_ue4ss_console sync show:flag",
        "get_mods sync",
        "toggle_mod sync name:text enabled:flag",
        "unsupported_mods async",
        "unsupported_set_aside async",
        "unsupported_restore async",
        "set_aside_status sync",
        "preflight_check async app",
        "preflight_verify async app",
        "launch_game sync",
        "game_is_running async",
        "get_tools async",
        "install_tool async app id:text task:optional text",
        "launch_tool sync id:text",
        "uninstall_tool sync id:text",
        "hub_auth_start async",
        "hub_auth_poll async",
        "hub_auth_status sync",
        "hub_session_check async",
        "hub_sign_out sync",
        "hub_api async method:text path:text body:optional JSON",
        "hub_state sync",
        "hub_install async app slug:text releaseId:optional text task:optional text",
        "hub_uninstall async slug:text",
        "hub_set_order async slug:text index:index",
        "hub_set_enabled async slug:text enabled:flag",
        "hub_profile_create async name:text copyActive:flag",
        "hub_profile_switch async name:text",
        "hub_profile_delete async name:text",
        "hub_check_conflicts async",
        "hub_check_updates async",
        "hub_verify_installed async",
        "hub_missing_files async",
        "hub_install_multiplayer async app",
        "hub_install_halo2_maps async app",
        "hub_join_lobby async lobby:text",
        "code_mods_status async",
        "code_mods_install async app id:text task:optional text",
        "code_mods_install_defaults async",
        "crash_list async",
        "crash_folders_found async",
        "crash_send async id:text",
        "crash_send_dump async id:text",
        "crash_dismiss sync id:text",
        "crash_decline_dump sync id:text",
    };
    const CommandTable table = make_command_table();
    std::vector<std::string> actual;
    // operator[] starts a missing route at zero, so the counting needs no setup.
    std::map<Route, int> routes;
    for (const auto& command : table.commands()) {
        actual.push_back(describe(command->spec));
        ++routes[command->spec.route];
        // Both bounds are met exactly: hub_api has 7 characters and code_mods_install_defaults has
        // 26. A name outside that range needs the bound changed together with the list.
        EXPECT_GE(command->spec.name.size(), 7u) << command->spec.name;
        EXPECT_LE(command->spec.name.size(), 26u) << command->spec.name;
        // Compares addresses: find has to return the entry that commands() holds, not an equal
        // copy.
        EXPECT_EQ(table.find(command->spec.name), command.get());
        // The flag decides what a throwing body answers. With it the page gets false, without it a
        // task join error, so setting it on another command would hide that command's faults.
        EXPECT_EQ(command->spec.false_on_fault, command->spec.name == "game_is_running");
    }
    EXPECT_EQ(actual, expected);
    // The route counts add up to the total, 23 + 35 + 1 = 59. A new command therefore changes the
    // list, this number and one of the route counts.
    EXPECT_EQ(actual.size(), 59u);
    EXPECT_EQ(routes[Route::sync], 23);
    EXPECT_EQ(routes[Route::async], 35);
    EXPECT_EQ(routes[Route::async_no_pool], 1);
}

// Holds in both directions: the four named commands must have a task position, and a command
// outside the set must have none, even if it also installs something, as hub_install_multiplayer
// does.
TEST(CommandTable, OnlyTheTaskCommandsOpenATransferScope) {
    const std::set<std::string_view> with_task = {"hub_install", "install_tool", "install_modpack",
                                                  "code_mods_install"};
    for (const auto& command : make_command_table().commands()) {
        // count on a set gives 0 or 1, so the comparison with 1 turns membership into the bool
        // that has_value is held against.
        EXPECT_EQ(command->task_arg.has_value(), with_task.count(command->spec.name) == 1)
            << command->spec.name;
        if (command->task_arg) {
            // task_arg is a position in spec.args, where the application handle takes a place too.
            // For install_modpack it is 1, right after the handle; for hub_install it is 3, after
            // the handle, slug and releaseId.
            EXPECT_EQ(command->spec.args[*command->task_arg].key, "task");
        }
    }
}

// Minimal valid arguments for a command: a value of the right type for every required key.
json minimal_args(const CommandSpec& spec) {
    // Starting from an empty object matters for commands without required keys: they are sent {}
    // and not null.
    json args = json::object();
    for (const auto& arg : spec.args) {
        switch (arg.kind) {
            case ArgKind::text:
                args[std::string(arg.key)] = "x";
                break;
            case ArgKind::flag:
                args[std::string(arg.key)] = true;
                break;
            case ArgKind::index:
                // Zero is the lowest index that argument reading accepts; a negative number is
                // refused before the body runs.
                args[std::string(arg.key)] = 0;
                break;
            case ArgKind::settings:
                // launch_method is the one field settings cannot do without. An empty object would
                // be turned down with "missing field `launch_method`" before reaching the body.
                args[std::string(arg.key)] = json::parse(R"({"launch_method":"steam"})");
                break;
            // The handle and the optional kinds are left out on purpose: the handle is not part of
            // the JSON, and an absent optional key reaches the body as none.
            default:
                break;
        }
    }
    return args;
}

// Commands whose bodies are connected are not called here: some reach the network or the game.
TEST(CommandTable, BodiesNotInThisBuildSaySo) {
    testing::IsolatedEnv env;
    Harness h;
    // A name missing from this set is called for real by the loop below, so a command has to be
    // listed here as soon as its body does actual work.
    const std::set<std::string_view> connected = {"get_settings",
                                                  "save_settings",
                                                  "fetch_changelog",
                                                  "take_pending_link",
                                                  "detect_game",
                                                  "get_install_status",
                                                  "set_install_path",
                                                  "check_install_path",
                                                  "get_build_info",
                                                  "get_mods",
                                                  "toggle_mod",
                                                  "game_is_running",
                                                  "check_modpack_update",
                                                  "install_modpack",
                                                  "verify_install",
                                                  "set_modpack_enabled",
                                                  "uninstall_modpack",
                                                  "set_ue4ss_console",
                                                  "unsupported_mods",
                                                  "unsupported_set_aside",
                                                  "unsupported_restore",
                                                  "set_aside_status",
                                                  "launch_game",
                                                  "get_tools",
                                                  "install_tool",
                                                  "launch_tool",
                                                  "uninstall_tool",
                                                  "hub_state",
                                                  "crash_dismiss",
                                                  "crash_decline_dump",
                                                  "crash_list",
                                                  "crash_folders_found",
                                                  "crash_send",
                                                  "crash_send_dump",
                                                  "hub_verify_installed",
                                                  "hub_missing_files",
                                                  "hub_auth_start",
                                                  "hub_auth_poll",
                                                  "hub_auth_status",
                                                  "hub_session_check",
                                                  "hub_sign_out",
                                                  "hub_api",
                                                  "hub_check_conflicts",
                                                  "code_mods_status",
                                                  "code_mods_install",
                                                  "code_mods_install_defaults",
                                                  "hub_check_updates",
                                                  "hub_set_enabled",
                                                  "hub_set_order",
                                                  "hub_profile_create",
                                                  "hub_profile_switch",
                                                  "hub_profile_delete",
                                                  "hub_uninstall",
                                                  "hub_install",
                                                  "preflight_check",
                                                  "preflight_verify",
                                                  "hub_install_multiplayer",
                                                  "hub_install_halo2_maps",
                                                  "hub_join_lobby"};
    for (const auto& command : h.table.commands()) {
        const std::string name(command->spec.name);
        if (connected.count(name)) continue;
        // The arguments have to be valid, because reading comes before the body: with a required
        // key missing, the answer would be "invalid args" and say nothing about the body.
        EXPECT_EQ(h.call(name, minimal_args(command->spec)),
                  "reject:" + name + " is not available in this build");
    }
}

// The sign-in and pass-through commands as the page calls them, against a fake hub and without
// any session bus (so no keyring is reached).
TEST(CommandTable, HubSignInAndPassThroughCommands) {
    testing::IsolatedEnv env;
    // Both variables have to go. When the bus address is missing, libdbus can still start or find
    // a session bus through the X display.
    env.set("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
    env.set("DISPLAY", std::nullopt);
    testing::FakeHub hub(env);
    // The reply has no expires_in, which is why the 600 in the answer to hub_auth_start has to
    // come from the launcher's own default, while the interval of 5 is the hub's.
    hub.route("POST", "/auth/device/start",
              testing::json_reply(200, R"({"device_code":"d","user_code":"C1","interval":5})"));
    // The user here lacks display_name and avatar_url; the answers further down show both as null
    // instead of leaving the keys out.
    hub.route("POST", "/auth/device/token",
              testing::json_reply(200, R"({"status":"approved","key":"the-key",)"
                                       R"("user":{"id":"u","username":"n","role":"r"}})"));
    // The 401 is what makes hub_session_check report the session as expired after a pairing that
    // succeeded.
    hub.route("GET", "/account/me", testing::json_reply(401, ""));
    hub.route("PATCH", "/mods/x", testing::json_reply(200, R"({"b":1,"a":2})"));
    Harness h;

    EXPECT_EQ(h.call("hub_auth_status", json::object()), "resolve:null");
    // Polling depends on a pairing begun by hub_auth_start. Without one it is rejected at once.
    EXPECT_EQ(h.call("hub_auth_poll", json::object()), "reject:No pairing in progress");
    // rfind with position 0 can match only at the start, so this is a prefix test. What follows
    // user_code is left open.
    EXPECT_EQ(h.call("hub_auth_start", json::object())
                  .rfind(R"(resolve:{"expires_in":600,"interval":5,"user_code":"C1",)", 0),
              0u);
    // The user in record order, id first. The poll answer below holds the same values with sorted
    // keys, avatar_url first, so the two texts cannot share one constant.
    const std::string user =
        R"({"id":"u","username":"n","display_name":null,"avatar_url":null,"role":"r"})";
    EXPECT_EQ(h.call("hub_auth_poll", json::object()),
              R"(resolve:{"status":"approved","user":{"avatar_url":null,"display_name":null,)"
              R"("id":"u","role":"r","username":"n"}})");
    EXPECT_EQ(h.call("hub_auth_status", json::object()), "resolve:" + user);
    // An expired session still names the user, so the page can say who has to sign in again. The
    // 401 does not sign the user out.
    EXPECT_EQ(h.call("hub_session_check", json::object()),
              R"(resolve:{"state":"expired","user":)" + user +
                  R"(,"expires_at":null,"missing_scopes":[]})");
    // The lower-case "patch" has to arrive at the PATCH route, and a null body counts as no body.
    // The hub's {"b":1,"a":2} comes back with sorted keys, wrapped together with the HTTP status.
    EXPECT_EQ(h.call("hub_api", json{{"method", "patch"}, {"path", "/mods/x"}, {"body", nullptr}}),
              R"(resolve:{"body":{"a":2,"b":1},"status":200})");
    // The key received by the poll is sent as a bearer token, and it is still in use after the
    // session check reported "expired".
    EXPECT_EQ(hub.requests().back().header("Authorization"), "Bearer the-key");
    // Nothing is installed in this environment, so the conflict and update checks have nothing to
    // compare and answer with empty lists.
    EXPECT_EQ(h.call("hub_check_conflicts", json::object()), R"(resolve:{"pairs":[]})");
    EXPECT_EQ(h.call("hub_check_updates", json::object()), "resolve:[]");
    EXPECT_EQ(h.call("hub_sign_out", json::object()), "resolve:null");
    // Same answer as before the pairing: signing out leaves no user behind.
    EXPECT_EQ(h.call("hub_auth_status", json::object()), "resolve:null");
}

// The commands that change the hub state read their arguments under the page's keys and answer
// the state; without a game the mirror's text is the answer and the change stays saved.
TEST(CommandTable, HubStateCommands) {
    testing::IsolatedEnv env;
    env.set("TALVORN_GAME_DIR", std::nullopt);
    Harness h;
    // Two effects behind one rejection: the name is trimmed from " Raid " to "Raid", and the new
    // profile is stored and made active although the call is answered with the missing game. The
    // next call proves both.
    EXPECT_EQ(h.call("hub_profile_create", json{{"name", " Raid "}, {"copyActive", true}}),
              "reject:Game not found. Install Halo Campaign Evolved first.");
    EXPECT_EQ(h.call("hub_state", json::object()),
              R"(resolve:{"installed":[],"profiles":[{"name":"Default","entries":[]},)"
              R"({"name":"Raid","entries":[]}],"active":"Raid"})");
    // Profile names are matched by case, so "raid" does not find "Raid". The answer speaks of the
    // profile and not of the game, so the lookup comes first.
    EXPECT_EQ(h.call("hub_profile_switch", json{{"name", "raid"}}), "reject:No such profile");
    // An unknown slug is refused before the game is needed, which is why this text differs from
    // the one for creating a profile.
    EXPECT_EQ(h.call("hub_set_enabled", json{{"slug", "m"}, {"enabled", false}}),
              "reject:Not in this profile");
    EXPECT_EQ(h.call("hub_set_order", json{{"slug", "m"}, {"index", 2}}),
              "reject:Not in this profile");
    // Rejected because of the game, yet the deletion is kept: the next call finds Default to be
    // the last profile, which it could not be if Raid were still there.
    EXPECT_EQ(h.call("hub_profile_delete", json{{"name", "Raid"}}),
              "reject:Game not found. Install Halo Campaign Evolved first.");
    EXPECT_EQ(h.call("hub_profile_delete", json{{"name", "Default"}}),
              "reject:Cannot delete the last profile");
    // Here the missing game is reported first, although the slug is not installed either.
    EXPECT_EQ(h.call("hub_uninstall", json{{"slug", "m"}}),
              "reject:Game not found. Install Halo Campaign Evolved first.");
}

// The lobby join as the page calls it: its readiness failures carry the page's prefix.
TEST(CommandTable, LobbyJoinCommand) {
    testing::IsolatedEnv env;
    Harness h;
    // The underscore makes the id invalid, and the id is judged before readiness, so this text has
    // no "not_ready:" prefix. "abc" passes that step and gets as far as the missing game.
    EXPECT_EQ(h.call("hub_join_lobby", json{{"lobby", "a_b"}}),
              R"(reject:"a_b" is not a lobby id)");
    EXPECT_EQ(h.call("hub_join_lobby", json{{"lobby", "abc"}}),
              "reject:not_ready:The game was not found.");
}

// The crash sends as the page calls them: a bad id is the shell's argument error and a missing
// sign-in reaches the page as it stands; the hub hears of neither.
TEST(CommandTable, CrashSendCommands) {
    testing::IsolatedEnv env;
    env.set("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
    env.set("DISPLAY", std::nullopt);
    testing::FakeHub hub(env);
    Harness h;
    // The element type is std::string so that the name can be joined to the literals below with +.
    for (const std::string name : {"crash_send", "crash_send_dump"}) {
        EXPECT_EQ(h.call(name, json::object()), "reject:invalid args `id` for command `" + name +
                                                    "`: command " + name +
                                                    " missing required key id");
        EXPECT_EQ(h.call(name, json{{"id", 5}}),
                  "reject:invalid args `id` for command `" + name +
                      "`: invalid type: integer `5`, expected a string");
        // No crash with this id is on record, yet the answer is about signing in, so the sign-in
        // is tested before the record.
        EXPECT_EQ(h.call(name, json{{"id", "UECC-1"}}),
                  "reject:signed_out: Sign in to the TALVORN hub to send crash reports.");
    }
    // Checked once after the loop, so it covers all six calls.
    EXPECT_TRUE(hub.requests().empty());
}

// The crash list as the page gets it: an array in page form, empty without crashes; and whether
// there is a crash folder to look in at all.
TEST(CommandTable, CrashListAnswersAnArray) {
    testing::IsolatedEnv env;
    env.set("TALVORN_GAME_DIR", std::nullopt);
    Harness h;
    EXPECT_EQ(h.call("crash_list", json::object()), "resolve:[]");
    // An empty list and a missing folder are told apart: crash_list resolves in both cases, and
    // this command tells the page which one it has.
    EXPECT_EQ(h.call("crash_folders_found", json::object()), "resolve:false");
    // Under Proton a game's Windows user folders lie in its prefix below compatdata in the Steam
    // library. The folder is created empty, so its existence is enough to turn the answer to true.
    const auto local =
        env.root() / "steamapps/compatdata/2806050/pfx/drive_c/users/steamuser/AppData/Local";
    std::filesystem::create_directories(local);
    // The library has to be listed in Steam's own folder file to be found. The same Harness
    // answered false a moment ago, so the search runs again for each call.
    testing::write_library_folders(env.home() / ".steam/steam",
                                   testing::library_folders_vdf({env.root()}));
    EXPECT_EQ(h.call("crash_folders_found", json::object()), "resolve:true");
}

// set_body has two ways to refuse: it throws std::logic_error when the parameters of the body do
// not fit the declared arguments, and it returns false when no command has that name.
TEST(CommandTable, BodiesMustTakeTheDeclaredArguments) {
    CommandTable table = make_command_table();
    EXPECT_TRUE(table.set_body("hub_set_order", body_of([](std::string, std::uint64_t) {})));
    // The task argument is the transfer scope's, not the body's.
    EXPECT_TRUE(table.set_body("install_tool", body_of([](AppHandlePtr, const std::string&) {})));
    EXPECT_THROW(table.set_body("hub_set_order", body_of([](std::string) {})), std::logic_error);
    // The number of parameters fits, but bool stands where the index needs std::uint64_t. C++
    // would convert between the two silently, so the types themselves are compared.
    EXPECT_THROW(table.set_body("hub_set_order", body_of([](std::string, bool) {})),
                 std::logic_error);
    // The declaration of install_tool does list task, but a body that asks for it is refused,
    // since dispatch keeps that argument for the transfer scope.
    EXPECT_THROW(table.set_body("install_tool", body_of([](AppHandlePtr, std::string,
                                                           std::optional<std::string>) {})),
                 std::logic_error);
    EXPECT_FALSE(table.set_body("no_such_command", body_of([] {})));

    std::vector<Command> twice(2);
    twice[0].spec = {"same_name", Route::sync, {}};
    twice[1].spec = {"same_name", Route::async, {}};
    // Both entries get a body, and their routes differ, so what they have in common is the name.
    // The constructor has to reject that, because lookup by name could reach just one of them.
    twice[0].body = twice[1].body = body_of([] {});
    EXPECT_THROW(CommandTable{twice}, std::logic_error);
}

}  // namespace
}  // namespace talvorn::app

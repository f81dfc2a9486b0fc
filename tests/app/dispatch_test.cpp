/*
 * Follows a command from its name and JSON arguments to the one answer its responder gets, and
 * then tests the TaskRuntime that carries the asynchronous ones. dispatch_command looks up the
 * name, reads the arguments in declared order and runs the body, on the calling thread for the
 * synchronous commands tried here and on the pool for the asynchronous ones. Many tests swap a
 * body through replace() or stub_all() to watch a single step, while others run the real bodies
 * against files in an isolated environment. Promises and latches, not sleeps, fix the order
 * between threads wherever the order is what is being tested.
 */
#include "talvorn/app/dispatch.hpp"

#include <atomic>
#include <filesystem>
#include <future>
#include <latch>
#include <stdexcept>
#include <thread>

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "dispatch_support.hpp"
#include "support/temp_env.hpp"
#include "talvorn/common/transfer.hpp"

namespace talvorn::app {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing_support::AnswerBox;
using testing_support::Harness;

TEST(Dispatch, NamesMatchWholeAndByteForByte) {
    Harness h;
    h.stub_all();
    // Near misses of get_mods: a prefix, other capitals, a space on either side, an extra letter,
    // the empty string and a bare group prefix. None may be trimmed, folded or completed into a
    // match.
    for (const char* name :
         {"get_mod", "Get_mods", "get_mods ", " get_mods", "get_modsx", "", "GET_MODS", "hub_"}) {
        AnswerBox box;
        EXPECT_FALSE(
            dispatch_command(h.table, h.runtime, name, json::object(), h.app, box.responder()))
            << name;
        // When dispatch returns false the responder has not been used, so answering the page is
        // left to the caller, who can use command_not_found for the text.
        EXPECT_EQ(box.count(), 0u) << name;
    }
    EXPECT_EQ(command_not_found("get_mod"), "Command get_mod not found");
    EXPECT_EQ(command_not_found("Get_mods"), "Command Get_mods not found");
    // The exact name does reach its stub, which shows that the refusals above come from the names
    // and not from the table.
    EXPECT_EQ(h.call("get_mods", json::object()), "reject:get_mods is not available in this build");
}

// Each row sends one set of arguments to a stubbed command. A row ends either in the exact
// rejection text or in the stub's answer, which means that the arguments were accepted.
TEST(Dispatch, ArgumentKindsAndTheirRejectionTexts) {
    struct Case {
        const char* command;
        const char* args;
        const char* answer;
    };
    // Rows for accepted arguments give just "reject:" and the command name; this ending is added
    // to them in the loop.
    const std::string stub = " is not available in this build";
    // Rules the rows pin down: a required key that is null is a type error and not a missing key;
    // arguments that are not an object count as having no keys; unknown keys are ignored; keys
    // match exactly, so copy_active does not stand in for copyActive. For an index, -1 is an
    // invalid value and 1.5 an invalid type, while 18446744073709551615, the largest 64-bit
    // unsigned number, is accepted.
    const Case cases[] = {
        // text
        {"check_install_path", R"({})",
         "reject:invalid args `path` for command `check_install_path`: command "
         "check_install_path missing required key path"},
        {"check_install_path", R"({"path":null})",
         "reject:invalid args `path` for command `check_install_path`: invalid type: null, "
         "expected a string"},
        {"check_install_path", R"({"path":5})",
         "reject:invalid args `path` for command `check_install_path`: invalid type: integer "
         "`5`, expected a string"},
        {"check_install_path", R"({"path":1.5})",
         "reject:invalid args `path` for command `check_install_path`: invalid type: floating "
         "point `1.5`, expected a string"},
        {"check_install_path", R"({"path":true})",
         "reject:invalid args `path` for command `check_install_path`: invalid type: boolean "
         "`true`, expected a string"},
        {"check_install_path", R"({"path":[]})",
         "reject:invalid args `path` for command `check_install_path`: invalid type: sequence, "
         "expected a string"},
        {"check_install_path", R"({"path":{}})",
         "reject:invalid args `path` for command `check_install_path`: invalid type: map, "
         "expected a string"},
        {"check_install_path", R"({"path":""})", "reject:check_install_path"},
        {"check_install_path", R"([])",
         "reject:invalid args `path` for command `check_install_path`: command "
         "check_install_path missing required key path"},
        // optional text
        {"hub_install", R"({"slug":"a","releaseId":5})",
         "reject:invalid args `releaseId` for command `hub_install`: invalid type: integer `5`, "
         "expected a string"},
        {"hub_install", R"({"slug":"a","releaseId":null,"task":null})", "reject:hub_install"},
        {"hub_install", R"({"slug":"a","task":["x"]})",
         "reject:invalid args `task` for command `hub_install`: invalid type: sequence, expected "
         "a string"},
        // flag
        {"set_modpack_enabled", R"({"enabled":"true"})",
         "reject:invalid args `enabled` for command `set_modpack_enabled`: invalid type: string "
         "\"true\", expected a boolean"},
        {"set_modpack_enabled", R"({"enabled":null})",
         "reject:invalid args `enabled` for command `set_modpack_enabled`: invalid type: null, "
         "expected a boolean"},
        {"set_modpack_enabled", R"({"enabled":1})",
         "reject:invalid args `enabled` for command `set_modpack_enabled`: invalid type: "
         "integer `1`, expected a boolean"},
        {"set_modpack_enabled", R"({"enabled":false})", "reject:set_modpack_enabled"},
        // index
        {"hub_set_order", R"({"slug":"a","index":-1})",
         "reject:invalid args `index` for command `hub_set_order`: invalid value: integer `-1`, "
         "expected u64"},
        {"hub_set_order", R"({"slug":"a","index":1.5})",
         "reject:invalid args `index` for command `hub_set_order`: invalid type: floating point "
         "`1.5`, expected u64"},
        {"hub_set_order", R"({"slug":"a","index":"0"})",
         "reject:invalid args `index` for command `hub_set_order`: invalid type: string \"0\", "
         "expected u64"},
        {"hub_set_order", R"({"slug":"a","index":null})",
         "reject:invalid args `index` for command `hub_set_order`: invalid type: null, expected "
         "u64"},
        {"hub_set_order", R"({"slug":"a","index":0})", "reject:hub_set_order"},
        {"hub_set_order", R"({"slug":"a","index":18446744073709551615})", "reject:hub_set_order"},
        // declared order: the first failing argument is the only one named
        {"hub_set_order", R"({"index":-1})",
         "reject:invalid args `slug` for command `hub_set_order`: command hub_set_order missing "
         "required key slug"},
        {"toggle_mod", R"({})",
         "reject:invalid args `name` for command `toggle_mod`: command toggle_mod missing "
         "required key name"},
        {"toggle_mod", R"({"name":"x"})",
         "reject:invalid args `enabled` for command `toggle_mod`: command toggle_mod missing "
         "required key enabled"},
        {"hub_uninstall", R"({})",
         "reject:invalid args `slug` for command `hub_uninstall`: command hub_uninstall missing "
         "required key slug"},
        {"hub_uninstall", R"({"slug":"a","extra":{"x":1}})", "reject:hub_uninstall"},
        {"hub_profile_create", R"({"name":"p","copy_active":true})",
         "reject:invalid args `copyActive` for command `hub_profile_create`: command "
         "hub_profile_create missing required key copyActive"},
        // optional JSON never fails
        {"hub_api", R"({"method":"GET","path":"/x","body":[1,{"b":null}]})", "reject:hub_api"},
        // settings
        {"save_settings", R"({})",
         "reject:invalid args `settings` for command `save_settings`: command save_settings "
         "missing required key settings"},
        {"save_settings", R"({"settings":null})",
         "reject:invalid args `settings` for command `save_settings`: invalid type: null, "
         "expected struct LauncherSettings"},
        {"save_settings", R"({"settings":{}})",
         "reject:invalid args `settings` for command `save_settings`: missing field "
         "`launch_method`"},
        {"save_settings", R"({"settings":{"launch_method":"exe","show_ue4ss_console":"yes"}})",
         "reject:invalid args `settings` for command `save_settings`: invalid type: string "
         "\"yes\", expected a boolean"},
    };
    testing::IsolatedEnv env;
    Harness h;
    // With the real bodies the accepted rows would start installs and change settings; the stubs
    // leave argument reading as the one thing under test.
    h.stub_all();
    for (const auto& c : cases) {
        std::string expected = c.answer;
        // The full rejection texts contain spaces and the short form has none. So "reject:hub_api"
        // grows into "reject:hub_api is not available in this build", and the other rows stay as
        // written.
        if (expected.find(' ') == std::string::npos) expected += stub;
        EXPECT_EQ(h.call(c.command, json::parse(c.args)), expected) << c.command << " " << c.args;
    }
}

// Replaces a body with one that records what it was given.
template <class F>
void replace(Harness& h, std::string_view name, F fn) {
    // An ASSERT in a helper leaves only the helper, so after a wrong name the test goes on with
    // the old body. A body whose parameters do not fit makes set_body throw instead.
    ASSERT_TRUE(h.table.set_body(name, body_of(std::move(fn))));
}

// An absent key and an explicit null have to look the same to a body, for optional text as well as
// for optional JSON.
TEST(Dispatch, OptionalValuesReachTheBodyAsNone) {
    Harness h;
    std::vector<std::string> seen;
    // set_install_path runs on the test's thread and hub_api on a pool thread, so both bodies lock
    // before they touch the shared list.
    std::mutex mutex;
    replace(h, "set_install_path", [&](std::optional<std::string> path) {
        std::lock_guard lock(mutex);
        seen.push_back(path ? "path " + *path : "no path");
    });
    replace(h, "hub_api",
            [&](std::string method, std::string path, std::optional<nlohmann::json> body) {
                std::lock_guard lock(mutex);
                seen.push_back(method + " " + path + " " + (body ? body->dump() : "no body"));
            });
    // The replaced body returns nothing, and such a body is answered with null.
    EXPECT_EQ(h.call("set_install_path", json::object()), "resolve:null");
    EXPECT_EQ(h.call("set_install_path", json::parse(R"({"path":null})")), "resolve:null");
    EXPECT_EQ(h.call("set_install_path", json::parse(R"({"path":"/g"})")), "resolve:null");
    EXPECT_EQ(h.call("hub_api", json::parse(R"({"method":"GET","path":"/a"})")), "resolve:null");
    EXPECT_EQ(h.call("hub_api", json::parse(R"({"method":"GET","path":"/a","body":null})")),
              "resolve:null");
    EXPECT_EQ(h.call("hub_api", json::parse(R"({"method":"PUT","path":"/a","body":{"z":1}})")),
              "resolve:null");
    // Read without the lock, because each call above has been answered and no body is still
    // running.
    EXPECT_EQ(seen, (std::vector<std::string>{"no path", "no path", "path /g", "GET /a no body",
                                              "GET /a no body", R"(PUT /a {"z":1})"}));
}

// Covers how return types become answers: a JSON value, a bool, a list of strings and an expected
// that holds an error.
TEST(Dispatch, AnswersAreCompactRecordsOrSortedForeignValues) {
    Harness h;
    // The body is dereferenced without a test, so this replacement may only be called with a body
    // key that is not null.
    replace(h, "hub_api", [](std::string, std::string, std::optional<nlohmann::json> body) {
        return tl::expected<nlohmann::json, std::string>(*body);
    });
    replace(h, "game_is_running", [] { return true; });
    replace(h, "hub_missing_files", [] { return std::vector<std::string>{"a", "b\"c"}; });
    replace(h, "crash_dismiss", [](std::string id) -> tl::expected<void, std::string> {
        return tl::make_unexpected("No crash " + id + " on record");
    });
    // Keys are sorted at each depth: z and a swap places, and so do y and b inside the array,
    // while the array keeps its own order. The é stays as it is and is not escaped.
    EXPECT_EQ(h.call("hub_api",
                     json::parse(
                         R"({"method":"GET","path":"/","body":{"z":[1,{"y":2,"b":3}],"a":"é"}})")),
              R"(resolve:{"a":"é","z":[1,{"b":3,"y":2}]})");
    EXPECT_EQ(h.call("game_is_running", json::object()), "resolve:true");
    EXPECT_EQ(h.call("hub_missing_files", json::object()), R"(resolve:["a","b\"c"])");
    // A body's error text goes back unchanged, prefixes and all.
    EXPECT_EQ(h.call("crash_dismiss", json::parse(R"({"id":"signed_out: x"})")),
              "reject:No crash signed_out: x on record");
}

TEST(Dispatch, SettingsCommandsReachTheSettingsDocument) {
    testing::IsolatedEnv env;
    Harness h;
    // With nothing saved yet, the answer is the full record of defaults, with unset paths as null.
    EXPECT_EQ(
        h.call("get_settings", json::object()),
        R"(resolve:{"launch_method":"steam","custom_exe_path":null,"install_path":null,"show_ue4ss_console":false})");
    // Only two of the four fields are sent, and in another order. The next answer shows the other
    // two at their defaults and the record back in its own order.
    EXPECT_EQ(h.call("save_settings",
                     json::parse(R"({"settings":{"install_path":"/g","launch_method":"exe"}})")),
              "resolve:null");
    EXPECT_EQ(
        h.call("get_settings", json::parse(R"({"ignored":1})")),
        R"(resolve:{"launch_method":"exe","custom_exe_path":null,"install_path":"/g","show_ue4ss_console":false})");
}

TEST(Dispatch, CrashCommandsReachTheCrashList) {
    testing::IsolatedEnv env;
    Harness h;
    // Without a crash file no id is on record, and dismissing one is an error and not a silent
    // success.
    EXPECT_EQ(h.call("crash_dismiss", json::parse(R"({"id":"UECC-1"})")),
              "reject:No crash UECC-1 on record");
    // The file appears after the Harness was built and a command has already run, so the commands
    // have to read it anew for each call.
    testing::write_file(
        env.launcher_data() / "crash_reports.json",
        R"({"since":1,"crashes":{"UECC-1":{"status":"new","dump_requested":{"url":"/d"}}}})");
    EXPECT_EQ(h.call("crash_decline_dump", json::parse(R"({"id":"UECC-1"})")), "resolve:null");
    EXPECT_EQ(h.call("crash_dismiss", json::parse(R"({"id":"UECC-1"})")), "resolve:null");
    // The two calls together leave the crash dismissed and without a dump request. The rewritten
    // file also spells out fields that the input lacked, such as report_id and dump_sent, with two
    // spaces of indentation.
    EXPECT_EQ(testing::read_file(env.launcher_data() / "crash_reports.json"), R"({
  "since": 1,
  "crashes": {
    "UECC-1": {
      "status": "dismissed",
      "report_id": null,
      "dump_requested": null,
      "dump_sent": false,
      "summary": null
    }
  }
})");
}

// The launch keeps the session log of a recent crash before it starts the game: here a Steam
// library under Proton whose game has no executable, so the start itself fails.
TEST(Dispatch, LaunchKeepsTheSessionLogFirst) {
    testing::IsolatedEnv env;
    testing::TempDir dir;
    // Copies the layout of a Steam library: the game lies under common and its Proton prefix under
    // compatdata, side by side. The crash folder is found through that neighbourhood, so the two
    // paths have to share this parent.
    const auto library = dir / "library/steamapps";
    const auto root = library / "common/Halo Campaign Evolved";
    const auto local = library / "compatdata/2806050/pfx/drive_c/users/steamuser/AppData/Local";
    env.set("TALVORN_GAME_DIR", root.string());
    // With the "exe" method the launcher has to find an executable itself. There is none, so the
    // call ends in a known error and no process is started.
    testing::write_file(env.launcher_data() / "launcher_settings.json",
                        R"({"launch_method":"exe"})");

    // Cut down to whole seconds because the log stamps show no fractions and the tick sum below
    // multiplies a count of seconds.
    const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
    const auto stamp = [](auto time) {
        return fmt::format("[{:%Y-%m-%d %H:%M:%S}]",
                           fmt::gmtime(std::chrono::system_clock::to_time_t(time)));
    };
    // The log runs from one hour ago until now, so a crash ten seconds ago falls inside the
    // session it describes.
    const std::string log = stamp(now - 1h) + " start\n" + stamp(now) + " end\n";
    testing::write_file(root / "Duvivorar/Binaries/Win64/ue4ss/UE4SS.log", log);
    // The sum maps Unix time to ticks: second 0 gives 621355968000000000, and each further second
    // adds 10,000,000, which makes a tick 100 nanoseconds. Taking 10 seconds off now puts the
    // crash before the last log line.
    const auto ticks =
        621355968000000000ULL +
        static_cast<std::uint64_t>((now - 10s).time_since_epoch().count()) * 10'000'000ULL;
    testing::write_file(local / "Duvivorar/Saved/Crashes/UECC-1/CrashContext.runtime-xml",
                        fmt::format("<TimeOfCrash>{}</TimeOfCrash>", ticks));

    Harness h;
    EXPECT_EQ(h.call("launch_game", json::object()),
              "reject:No game executable found. Please set the EXE path in Settings.");
    // The log is kept byte for byte although the launch was rejected, so the copy is made before
    // the executable is looked for. Copying later would risk the new session overwriting the log.
    EXPECT_EQ(testing::read_file(env.launcher_data() / "crash-reports/UECC-1/UE4SS.log"), log);
}

TEST(Dispatch, HubStateAnswersTheStoredStateCompactly) {
    testing::IsolatedEnv env;
    Harness h;
    EXPECT_EQ(
        h.call("hub_state", json::object()),
        R"(resolve:{"installed":[],"profiles":[{"name":"Default","entries":[]}],"active":"Default"})");
    // Asking for the state must not write it: the default profile is made up in memory, and not
    // even the data folder is created.
    EXPECT_FALSE(std::filesystem::exists(env.launcher_data()));

    // The stored mod has an unknown key x and lacks the fields from author onwards. The answer
    // drops the first and fills in the others with null, false or an empty object.
    testing::write_file(
        env.launcher_data() / "hub_state.json",
        R"({"installed":[{"slug":"s","name":"n","release_id":"r","version":"1","sha256":"h",
            "containers":["C"],"summary":null,"x":1}],
            "profiles":[{"name":"P","entries":[{"slug":"s","enabled":true}]}],"active":"P"})");
    EXPECT_EQ(
        h.call("hub_state", json::object()),
        R"(resolve:{"installed":[{"slug":"s","name":"n","release_id":"r","version":"1","sha256":"h",)"
        R"("containers":["C"],"summary":null,"author":null,"category":null,"installed_at":null,)"
        R"("signature_verified":false,"container_hashes":{},"signer_fingerprint":null,)"
        R"("published_by":null,"signature_notice":null,"map_code":null,"map_files_kept":false}],)"
        R"("profiles":[{"name":"P","entries":[{"slug":"s","enabled":true}]}],"active":"P"})");
}

TEST(Dispatch, SynchronousCommandsAnswerOnTheCallingThreadBeforeReturning) {
    Harness h;
    std::thread::id ran_on;
    // The plain thread id needs no lock, since a synchronous body writes it on the same thread
    // that reads it below.
    replace(h, "hub_state", [&] {
        ran_on = std::this_thread::get_id();
        return std::string("state");
    });
    AnswerBox box;
    ASSERT_TRUE(
        dispatch_command(h.table, h.runtime, "hub_state", json::object(), h.app, box.responder()));
    // Counted before any waiting: the answer has to be there when dispatch_command returns.
    EXPECT_EQ(box.count(), 1u);
    // A timeout of zero is enough for an answer that is already in the box. The string comes back
    // as JSON, hence the inner quotes.
    EXPECT_EQ(box.wait(0ms), "resolve:\"state\"");
    EXPECT_EQ(ran_on, std::this_thread::get_id());
}

TEST(Dispatch, AsynchronousCommandsReturnAtOnceAndAnswerFromThePool) {
    Harness h;
    std::promise<void> release;
    auto released = release.get_future().share();
    // Atomic because a pool thread writes the id and the test's thread reads it.
    std::atomic<std::thread::id> ran_on{};
    replace(h, "hub_check_updates", [&] {
        ran_on = std::this_thread::get_id();
        released.wait();
        return std::vector<std::string>{};
    });
    AnswerBox box;
    ASSERT_TRUE(dispatch_command(h.table, h.runtime, "hub_check_updates", json::object(), h.app,
                                 box.responder()));
    // The body is held at released.wait(), so no answer can have come, however fast the pool is.
    // That makes the check free of timing.
    EXPECT_EQ(box.count(), 0u);
    // Has to come before the wait, or the body would stay blocked and the box would give up after
    // its 20 seconds.
    release.set_value();
    EXPECT_EQ(box.wait(), "resolve:[]");
    EXPECT_NE(ran_on.load(), std::this_thread::get_id());
    EXPECT_EQ(box.count(), 1u);
}

TEST(Dispatch, CallsOfTheSameCommandRunSideBySide) {
    Harness h;
    // If the runtime ran equal commands one after the other, the first body would wait here for a
    // second that never starts, and no answer would arrive in time.
    std::latch both_running(2);
    replace(h, "hub_check_updates", [&] {
        both_running.arrive_and_wait();  // returns only once both bodies are inside
        return std::vector<std::string>{"done"};
    });
    AnswerBox first, second;
    ASSERT_TRUE(dispatch_command(h.table, h.runtime, "hub_check_updates", json::object(), h.app,
                                 first.responder()));
    ASSERT_TRUE(dispatch_command(h.table, h.runtime, "hub_check_updates", json::object(), h.app,
                                 second.responder()));
    EXPECT_EQ(first.wait(), R"(resolve:["done"])");
    EXPECT_EQ(second.wait(), R"(resolve:["done"])");
}

TEST(Dispatch, AsynchronousArgumentErrorsAnswerWithoutRunningTheBody) {
    Harness h;
    std::atomic<bool> ran{false};
    replace(h, "hub_uninstall", [&](std::string) {
        ran = true;
        return std::string();
    });
    // hub_uninstall is asynchronous, yet its argument error has the same text as for a synchronous
    // command, and the body is not started for it.
    EXPECT_EQ(h.call("hub_uninstall", json::object()),
              "reject:invalid args `slug` for command `hub_uninstall`: command hub_uninstall "
              "missing required key slug");
    EXPECT_FALSE(ran);
}

// An exception in a body becomes an answer and does not end the process or leave the page waiting.
TEST(Dispatch, FaultingBodiesAnswerTaskJoinError) {
    Harness h;
    replace(h, "hub_check_updates", []() -> std::vector<std::string> {
        throw std::runtime_error("index \"3\" out of range");
    });
    // An int has no message to pass on, so the text ends at "panicked", without the "with message"
    // part.
    replace(h, "crash_list", []() -> std::vector<std::string> { throw 7; });
    replace(h, "game_is_running", []() -> bool { throw std::runtime_error("proc gone"); });
    replace(h, "hub_state", []() -> std::string { throw std::logic_error("broken"); });

    // The task id in the middle differs from run to run, so only the start and the end of the text
    // are compared. The quotes inside the message come back escaped.
    const std::string updates = h.call("hub_check_updates", json::object());
    EXPECT_TRUE(updates.starts_with("reject:Task join error: task ")) << updates;
    EXPECT_TRUE(updates.ends_with(R"( panicked with message "index \"3\" out of range")"))
        << updates;
    const std::string crashes = h.call("crash_list", json::object());
    EXPECT_TRUE(crashes.starts_with("reject:Task join error: task ")) << crashes;
    EXPECT_TRUE(crashes.ends_with(" panicked")) << crashes;
    // This command is marked false_on_fault, so the same kind of exception resolves to false and
    // the page sees no error.
    EXPECT_EQ(h.call("game_is_running", json::object()), "resolve:false");
    // A synchronous body is guarded too: its exception does not pass through dispatch_command to
    // the caller.
    const std::string state = h.call("hub_state", json::object());
    EXPECT_TRUE(state.starts_with("reject:Task join error: task ")) << state;

    // The runtime is still there for the next call.
    replace(h, "hub_check_updates", [] { return std::vector<std::string>{}; });
    EXPECT_EQ(h.call("hub_check_updates", json::object()), "resolve:[]");
}

TEST(Dispatch, TaskArgumentOpensATransferScopeOnTheBodysThread) {
    Harness h;
    std::atomic<bool> scoped{false};
    replace(h, "install_modpack", [&](AppHandlePtr app) -> tl::expected<void, std::string> {
        // Asked inside the body, because the scope belongs to the thread the body runs on and
        // would not show from the test's thread.
        scoped = transfer_active();
        EXPECT_NE(app, nullptr);
        // Without a scope this call has nothing to report to, and the first run below sees no
        // transfer event from it.
        transfer_add_written(12);
        return {};
    });
    EXPECT_EQ(h.call("install_modpack", json::object()), "resolve:null");
    EXPECT_FALSE(scoped);
    EXPECT_TRUE(h.app->payloads("transfer").empty());

    EXPECT_EQ(h.call("install_modpack", json::parse(R"({"task":"t-9"})")), "resolve:null");
    EXPECT_TRUE(scoped);
    const auto events = h.app->payloads("transfer");
    // An ASSERT, since front and back on an empty list would be undefined. More than two events
    // are allowed, as only the first and the last are fixed.
    ASSERT_GE(events.size(), 2u);
    // The scope announces itself with zeros before any work is done, and its last event carries
    // the 12 bytes added by the body.
    EXPECT_EQ(events.front(), R"({"task":"t-9","received":0,"total":null,"written":0})");
    EXPECT_EQ(events.back(), R"({"task":"t-9","received":0,"total":null,"written":12})");

    // The task is not passed on: the body of hub_install takes slug and release id.
    replace(h, "hub_install",
            [](AppHandlePtr, std::string slug, std::optional<std::string> release) {
                return slug + "@" + release.value_or("newest");
            });
    // Drops the events of install_modpack so that the count below belongs to this call alone.
    h.app->clear();
    // releaseId is absent, so the body gets none and answers "newest". The task "t" does not
    // appear among its parameters.
    EXPECT_EQ(h.call("hub_install", json::parse(R"({"slug":"m","task":"t"})")),
              R"(resolve:"m@newest")");
    // A body that transfers nothing still gives two events, one for opening the scope and one for
    // closing it.
    EXPECT_EQ(h.app->payloads("transfer").size(), 2u);
}

TEST(Dispatch, ResponderThatThrowsDoesNotDisturbTheRuntime) {
    testing::IsolatedEnv env;  // crash_list looks for the game's crash folders
    Harness h;
    std::atomic<int> calls{0};
    Responder throwing = [&](Answer) {
        ++calls;
        throw std::runtime_error("transport closed");
    };
    // hub_state answers on this thread, so the exception is thrown inside dispatch_command, which
    // still has to return true.
    EXPECT_TRUE(dispatch_command(h.table, h.runtime, "hub_state", json::object(), h.app, throwing));
    EXPECT_TRUE(
        dispatch_command(h.table, h.runtime, "crash_list", json::object(), h.app, throwing));
    // Uses its own working responder and shows that the pool goes on serving calls next to one
    // whose responder threw.
    EXPECT_EQ(h.call("crash_list", json::object()), "resolve:[]");
    // The asynchronous answer may still be on its way, so this polls for at most 1000 times 5 ms,
    // about five seconds, and ends as soon as both calls are counted.
    for (int i = 0; i < 1000 && calls.load() < 2; ++i)
        std::this_thread::sleep_for(5ms);
    // Exactly two: a responder that throws is not called a second time with an error answer.
    EXPECT_EQ(calls.load(), 2);
}

// ---- the runtime ---------------------------------------------------------------------------

TEST(TaskRuntime, JoinErrorTexts) {
    EXPECT_EQ((JoinError{7, JoinError::Kind::cancelled, std::nullopt}).to_string(),
              "task 7 was cancelled");
    EXPECT_EQ((JoinError{8, JoinError::Kind::panicked, std::nullopt}).to_string(),
              "task 8 panicked");
    EXPECT_EQ((JoinError{9, JoinError::Kind::panicked, "a \"b\"\\\n\x01"}).to_string(),
              R"(task 9 panicked with message "a \"b\"\\\n\u{1}")");
}

// Three jobs block until released, and a fourth still has to finish in the meantime, which works
// only if the pool adds a thread for it.
TEST(TaskRuntime, BlockingPoolGrowsSoLongJobsDoNotStarveShortOnes) {
    std::promise<void> release;
    auto released = release.get_future().share();
    std::latch long_started(3);
    std::atomic<int> finished{0};
    std::promise<int> short_done;
    // Declared last so that it is gone, every thread joined, before what the jobs use.
    TaskRuntime runtime(RuntimeOptions{1, 64, 10'000ms});
    for (int i = 0; i < 3; ++i) {
        runtime.spawn_blocking(std::function<void()>([&] {
                                   long_started.count_down();
                                   released.wait();
                               }),
                               [&](std::optional<JoinError>) { ++finished; });
    }
    // Waits until all three long jobs hold a thread; otherwise the short one might get a thread
    // before them and prove nothing.
    long_started.wait();
    runtime.spawn_blocking<int>([] { return 5; },
                                [&](tl::expected<int, JoinError> r) { short_done.set_value(*r); });
    auto short_future = short_done.get_future();
    ASSERT_EQ(short_future.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(short_future.get(), 5);
    // Three threads are still blocked and the short job needed one more, so at least four exist.
    // The long keep-alive stops the idle one from ending before this line.
    EXPECT_GE(runtime.blocking_threads(), 4u);
    // The runtime's destructor joins its threads, so the long jobs have to be let go before the
    // scope ends.
    release.set_value();
}

TEST(TaskRuntime, IdleThreadsEndAfterTheKeepAlive) {
    std::promise<void> done, again;
    TaskRuntime runtime(RuntimeOptions{1, 8, 20ms});
    runtime.spawn_blocking(std::function<void()>([] {}),
                           [&](std::optional<JoinError>) { done.set_value(); });
    done.get_future().wait();
    // A thread ends some time after its 20 ms are over, so the count is polled for up to 500 times
    // 10 ms instead of being read once.
    for (int i = 0; i < 500 && runtime.blocking_threads() > 0; ++i)
        std::this_thread::sleep_for(10ms);
    EXPECT_EQ(runtime.blocking_threads(), 0u);
    // A later job starts a thread again.
    runtime.spawn_blocking(std::function<void()>([] {}),
                           [&](std::optional<JoinError>) { again.set_value(); });
    EXPECT_EQ(again.get_future().wait_for(10s), std::future_status::ready);
}

TEST(TaskRuntime, ShutdownCancelsJobsNoThreadHasTaken) {
    std::promise<void> release;
    std::promise<void> started;
    std::promise<std::string> first_outcome, second_outcome;
    // One blocking thread at most, so that a second job has to queue. Held by pointer so that the
    // test can choose the moment of destruction.
    auto runtime = std::make_unique<TaskRuntime>(RuntimeOptions{1, 1, 10'000ms});
    runtime->spawn_blocking(
        std::function<void()>([&] {
            started.set_value();
            release.get_future().wait();
        }),
        [&](std::optional<JoinError> e) { first_outcome.set_value(e ? e->to_string() : "ok"); });
    // Only once the first job is running is the single thread surely taken; without this wait the
    // shutdown could find both jobs in the queue.
    started.get_future().wait();
    const TaskId queued = runtime->spawn_blocking(
        std::function<void()>([] {}),
        [&](std::optional<JoinError> e) { second_outcome.set_value(e ? e->to_string() : "ok"); });

    // Destruction waits for the running job, which waits for release. On the test's own thread
    // that would block for good, so another thread does it.
    std::thread closer([&] { runtime.reset(); });
    auto second = second_outcome.get_future();
    ASSERT_EQ(second.wait_for(10s), std::future_status::ready);
    // The queued job is reported as cancelled while the first one is still running, so its
    // callback does not have to wait for the join.
    EXPECT_EQ(second.get(), "task " + std::to_string(queued) + " was cancelled");
    release.set_value();
    closer.join();
    // A job that has started is not cancelled: it runs to its end and reports success even though
    // the runtime was closing.
    EXPECT_EQ(first_outcome.get_future().get(), "ok");
}

TEST(TaskRuntime, TaskIdsAreDistinct) {
    std::promise<TaskId> seen;
    TaskRuntime runtime;
    // The task receives its own id as an argument, so it does not depend on spawn having returned
    // the value to the caller first.
    const TaskId id = runtime.spawn([&](TaskId own) { seen.set_value(own); });
    EXPECT_EQ(seen.get_future().get(), id);
    // Reserved ids come from the same supply as those of spawned tasks, so a reserved one cannot
    // equal the id already given out.
    EXPECT_NE(runtime.reserve_id(), id);
}

}  // namespace
}  // namespace talvorn::app

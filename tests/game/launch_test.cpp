/*
 * Checks how a launch request becomes one started process, or an error text, from the saved
 * settings, the game folder and the steps run beforehand. Most launch tests go through a fixture
 * that builds a temporary game folder, saves settings, runs the launch against a recording
 * launcher and then compares the recorded commands, the hook calls or the message. The tests
 * before them cover the pieces that form an Xbox application id: the publisher hash, the attribute
 * search and the id built from both. One test uses the real process launcher to get a genuine
 * start failure.
 */
#include "talvorn/game/launch.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/recording_launcher.hpp"
#include "support/temp_env.hpp"
#include "talvorn/encoding/json/write.hpp"
#include "talvorn/game/set_aside.hpp"
#include "talvorn/game/ue4ss_settings.hpp"

namespace talvorn::game {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::IsolatedEnv;
using testing::TempDir;
using testing::write_file;

using testing::RecordingLauncher;

// The game root reaches the launch only through the environment variable set in the constructor,
// so a test with several instances runs each one before it builds the next. The hooks capture
// `this`, so an instance must stay where it was built. `dir` has to be declared before `root`,
// which is initialised from it.
struct Launch {
    IsolatedEnv env;
    TempDir dir;
    fs::path root;
    RecordingLauncher launcher;
    std::vector<std::string> calls;
    LaunchHooks hooks;

    Launch() : root(dir / "game") {
        fs::create_directories(root / "Duvivorar/Binaries/Win64");
        env.set("TALVORN_GAME_DIR", root.string());
        // Each default hook appends its label to `calls`, so a test can compare the order of the
        // steps as a plain list. Tests replace single hooks to observe or fail one step.
        hooks.keep_session_log = [this] { calls.push_back("session log"); };
        hooks.sync_hub_mods_for_launch = [this]() -> tl::expected<void, std::string> {
            calls.push_back("hub mods");
            return {};
        };
        hooks.spawn_set_aside_watcher = [this] { calls.push_back("watcher"); };
    }

    // Every call saves a complete settings value, so leaving out `exe` also clears a custom path
    // saved earlier. A failed assertion returns from this helper only; the calling test goes on.
    void settings(std::string method, std::optional<std::string> exe = std::nullopt) {
        LauncherSettings s;
        s.launch_method = std::move(method);
        s.custom_exe_path = std::move(exe);
        ASSERT_TRUE(save_settings(s));
    }

    tl::expected<void, std::string> run() { return launch_game(hooks, launcher, {}); }
};

// The result for "abc" returns as the middle part of the application ids expected further down, so
// a change to the hash breaks those tests as well.
TEST(PublisherId, KnownValues) {
    EXPECT_EQ(publisher_id("abc"), "2fh2gnkyg94zr");
    EXPECT_EQ(publisher_id("CN=Microsoft Corporation, O=Microsoft Corporation, L=Redmond, "
                           "S=Washington, C=US"),
              "8wekyb3d8bbwe");
    // Outside the Basic Multilingual Plane: a surrogate pair of UTF-16 units.
    EXPECT_EQ(publisher_id("CN=\xC3\xA9\xF0\x9F\x98\x80"), "b99c06fqy5tm6");
}

// The search works on text and does not parse XML. A value counts only in double quotes directly
// after `Name=`, with the attribute name standing on its own: `XName="x"` is passed over and
// `Name="y"` is found. The space that ends "<Identity " keeps it from matching `<IdentityX`.
TEST(XmlAttribute, PlainTextSearch) {
    struct Case {
        const char* text;
        const char* element;
        const char* attribute;
        std::optional<std::string> value;
    };
    // The tag ends at its first `>`, even inside quotes: `Name="unclosed>"` is cut to
    // `Name="unclosed`, which has no closing quote and gives no value. A tag without any `>` gives
    // none either. Entities are decoded once, so `&amp;lt;` becomes `&lt;` and not `<`, and
    // numeric references such as `&#65;` stay as written.
    const Case cases[] = {
        {R"(<Identity Name="A&amp;B" Publisher="abc"/>)", "<Identity ", "Name", "A&B"},
        {R"(<Identity Name="A&amp;B" Publisher="abc"/>)", "<Identity ", "Publisher", "abc"},
        {R"(<Identity Name="&amp;lt;" />)", "<Identity ", "Name", "&lt;"},
        {R"(<Identity Name="&quot;&apos;&lt;&gt;&#65;" />)", "<Identity ", "Name", "\"'<>&#65;"},
        {R"(<Identity Name='single' />)", "<Identity ", "Name", std::nullopt},
        {R"(<Identity Name = "spaced" />)", "<Identity ", "Name", std::nullopt},
        {R"(<Identity XName="x" Name="y" />)", "<Identity ", "Name", "y"},
        {R"(<Identity Other="x"><Child Name="y"/>)", "<Identity ", "Name", std::nullopt},
        {R"(<Identity Name="unclosed>")", "<Identity ", "Name", std::nullopt},
        {R"(<Identity Name="no end")", "<Identity ", "Name", std::nullopt},
        {R"(<IdentityX Name="a"/><Identity Name="b"/>)", "<Identity ", "Name", "b"},
        {R"(<Application Id="App" />)", "<Identity ", "Name", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(xml_attribute(c.text, c.element, c.attribute), c.value) << c.text;
}

TEST(XboxApplicationId, BuiltOrFallback) {
    auto manifest = [](std::string name, std::string id) {
        return R"(<?xml version="1.0"?><Package><Identity Name=")" + name +
               R"(" Publisher="abc" Version="1.0.0.0" /><Applications><Application Id=")" + id +
               R"(" Executable="x.exe"></Application></Applications></Package>)";
    };
    // The id is the identity name, an underscore, the publisher hash, an exclamation mark and the
    // application's id.
    EXPECT_EQ(xbox_application_id(manifest("Microsoft.Game-1", "App")),
              "Microsoft.Game-1_2fh2gnkyg94zr!App");
    EXPECT_EQ(xbox_application_id(manifest("Pkg", "App.Main2")), "Pkg_2fh2gnkyg94zr!App.Main2");
    // Values the package format does not allow are not put into the shell's argument.
    for (auto [name, id] :
         std::initializer_list<std::pair<std::string, std::string>>{{"A&amp;B", "App"},
                                                                    {"Pk", "App"},
                                                                    {std::string(51, 'a'), "App"},
                                                                    {"Pkg\\..\\x", "App"},
                                                                    {"Pkg", "1App"},
                                                                    {"Pkg", "App."},
                                                                    {"Pkg", "App!x"},
                                                                    {"Pkg", std::string(65, 'a')},
                                                                    {"Pkg", ""}}) {
        // One unusable part is enough to drop the whole built id. "Pk" is too short while "Pkg"
        // passes above, and 51 and 65 characters lie one past the limits of 50 for a name and 64
        // for an id. A leading digit, a trailing dot, an exclamation mark and an empty id are
        // refused too.
        EXPECT_EQ(xbox_application_id(manifest(name, id)), fallback_xbox_app_id) << name << id;
    }
    EXPECT_EQ(xbox_application_id("<Identity Name=\"Pkg\" />"), fallback_xbox_app_id);
    // Pins the length of the constant, so an edit that drops or adds a character is noticed.
    EXPECT_EQ(std::string_view(fallback_xbox_app_id).size(), 68u);
}

// Steam is the default branch: an empty method, an unknown one and "Steam" with a capital all end
// there. The start is a URL handed to the desktop's opener, so it needs no working folder or extra
// environment.
TEST(LaunchGame, SteamForEveryOtherMethod) {
    for (const char* method : {"steam", "Steam", "", "xbox"}) {
        Launch launch;
        launch.settings(method);
        ASSERT_TRUE(launch.run()) << method;
        ASSERT_EQ(launch.launcher.started.size(), 1u);
        const auto& command = launch.launcher.started[0];
        EXPECT_EQ(command.program, "xdg-open");
        EXPECT_THAT(command.args, ElementsAre("steam://rungameid/2806050"));
        EXPECT_FALSE(command.working_dir);
        EXPECT_TRUE(command.env.empty());
    }
    Launch defaults;  // no settings file
    ASSERT_TRUE(defaults.run());
    EXPECT_EQ(defaults.launcher.started.at(0).program, "xdg-open");

    Launch failing;
    failing.launcher.failure = "No such file or directory (os error 2)";
    EXPECT_EQ(failing.run().error(),
              "Failed to launch via Steam: No such file or directory (os error 2)");
}

TEST(LaunchGame, StepsBeforeTheStartInOrder) {
    Launch launch;
    const fs::path ini = launch.root / "Duvivorar/Binaries/Win64/ue4ss/UE4SS-settings.ini";
    write_file(ini, "[General]\n");
    // Reads the file at the moment a hook asks, which turns "has the settings step run yet" into
    // part of the recorded label.
    auto ini_rewritten = [&] { return testing::read_file(ini) != "[General]\n"; };
    launch.hooks.sync_hub_mods_for_launch = [&]() -> tl::expected<void, std::string> {
        launch.calls.push_back(ini_rewritten() ? "hub mods after ini" : "hub mods");
        return {};
    };
    launch.hooks.spawn_set_aside_watcher = [&] {
        launch.calls.push_back(ini_rewritten() ? "watcher after ini" : "watcher");
    };
    // With method "exe" and no custom path the launch needs a known executable in the game folder,
    // or it would end in an error instead of a start.
    write_file(launch.root / "Duvivorar/Binaries/Win64/HaloCampaignEvolved.exe", "");
    launch.settings("exe");
    ASSERT_TRUE(launch.run());
    // No ledger entries: no watcher.
    EXPECT_THAT(launch.calls, ElementsAre("session log", "hub mods"));
    EXPECT_THAT(testing::read_file(ini), HasSubstr("EnableHotReloadSystem = 0"));

    // With ledger entries the watcher is started after the UE4SS settings; failures of the
    // earlier steps only reach standard error.
    launch.calls.clear();
    // The first run has already rewritten the file. Without this reset the hub mods hook would
    // record "hub mods after ini" in the second run.
    write_file(ini, "[General]\n");
    write_file(launch.env.launcher_data() / "set_aside.json",
               R"({"entries": [{"from": "a", "to": "b", "kind": "pak", "at": 1}]})");
    ASSERT_TRUE(launch.run());
    EXPECT_THAT(launch.calls, ElementsAre("session log", "hub mods", "watcher after ini"));

    launch.calls.clear();
    // The settings file becomes a folder below, so the hook that compares its contents is replaced
    // by one that only records its call.
    launch.hooks.spawn_set_aside_watcher = [&] { launch.calls.push_back("watcher"); };
    launch.hooks.sync_hub_mods_for_launch = [] {
        return tl::expected<void, std::string>(tl::unexpect, "cache lost files");
    };
    fs::remove(ini);
    fs::create_directories(ini);  // a folder where the settings file is read
    ::testing::internal::CaptureStderr();
    auto result = launch.run();
    std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(result);
    // The failing hub mods hook records nothing, which leaves two labels. The watcher still starts
    // after both failed steps.
    EXPECT_THAT(launch.calls, ElementsAre("session log", "watcher"));
    EXPECT_THAT(err, HasSubstr("hub mods: cache lost files\n"));
    EXPECT_THAT(err, HasSubstr("ue4ss settings: Failed to read " + ini.string() + ": "));
    // The recorder keeps its list across runs: three launches so far, three starts, the one with
    // failed steps included.
    EXPECT_EQ(launch.launcher.started.size(), 3u);

    // Unset hooks do nothing.
    launch.hooks = {};
    // Calling an empty `std::function` throws, so the launch has to test each hook before it calls
    // it.
    EXPECT_TRUE(launch.run());
}

// The lobby join launches from a worker while the page may switch the console: a switch made
// after the launch read its settings still reaches the options file.
TEST(LaunchGame, AConsoleSwitchDuringTheLaunchIsNotUndone) {
    Launch launch;
    const fs::path ini = launch.root / "Duvivorar/Binaries/Win64/ue4ss/UE4SS-settings.ini";
    write_file(ini, "[Debug]\nConsoleEnabled = 0\n");
    launch.settings("steam");
    // This hook plays the part of the page, turning the console on in the middle of the launch.
    // The settings step comes after it and would write 0 back if it used the value read at the
    // beginning; it has to take the current one.
    launch.hooks.sync_hub_mods_for_launch = [] { return set_ue4ss_console(true, {}); };
    ASSERT_TRUE(launch.run());
    EXPECT_TRUE(get_settings().show_ue4ss_console);
    EXPECT_THAT(testing::read_file(ini), HasSubstr("ConsoleEnabled = 1\n"));
}

TEST(LaunchGame, XboxAppIsNotAvailable) {
    const std::string tail = "): the Xbox app is not available on Linux";
    // Without a manifest the message carries the fallback id. The id in the text is how these
    // cases show which one was chosen, as nothing is started.
    Launch steam_install;  // no appxmanifest.xml in the root
    steam_install.settings("gamepass");
    EXPECT_EQ(steam_install.run().error(),
              std::string("Failed to launch the Xbox app version (") + fallback_xbox_app_id + tail);
    EXPECT_TRUE(steam_install.launcher.started.empty());

    Launch xbox;
    xbox.settings("gamepass");
    write_file(xbox.root / "appxmanifest.xml",
               R"(<Identity Name="Pkg.Name" Publisher="abc"/><Application Id="App">)");
    EXPECT_EQ(xbox.run().error(),
              "Failed to launch the Xbox app version (Pkg.Name_2fh2gnkyg94zr!App" + tail);

    // The byte 0xFF cannot occur in UTF-8, so the manifest is not used, although its publisher and
    // application id are fine.
    Launch not_utf8;
    not_utf8.settings("gamepass");
    write_file(not_utf8.root / "appxmanifest.xml",
               "<Identity Name=\"Pkg\xff\" Publisher=\"abc\"/><Application Id=\"App\">");
    EXPECT_THAT(not_utf8.run().error(), HasSubstr(fallback_xbox_app_id));
}

TEST(LaunchGame, CustomExecutable) {
    Launch launch;
    const fs::path exe = launch.root / "My Game/Game.exe";
    write_file(exe, "");
    launch.settings("exe", exe.string());
    ASSERT_TRUE(launch.run());
    ASSERT_EQ(launch.launcher.started.size(), 1u);
    EXPECT_EQ(launch.launcher.started[0].program, exe);
    EXPECT_TRUE(launch.launcher.started[0].args.empty());
    // The program runs in its own folder, not in the game root.
    EXPECT_EQ(launch.launcher.started[0].working_dir, exe.parent_path());

    // Used exactly as stored: no trimming.
    launch.settings("exe", " " + exe.string());
    // The message shows two spaces, one from its own text and one from the stored path. The
    // leading space makes the path a relative one that does not exist.
    EXPECT_EQ(launch.run().error(), "Executable not found:  " + exe.string());

    launch.launcher.failure = "Exec format error (os error 8)";
    launch.settings("exe", exe.string());
    EXPECT_EQ(launch.run().error(),
              "Failed to launch " + exe.string() + ": Exec format error (os error 8)");
}

TEST(LaunchGame, FolderAtTheCustomPathFailsToStart) {
    Launch launch;
    launch.settings("exe", launch.root.string());
    // A folder passes the existence check, so the error comes from the real attempt to start it
    // and not from "Executable not found". The system's wording may vary, so only the fixed parts
    // are compared.
    auto result = launch_game(launch.hooks, system_process_launcher(), {});
    EXPECT_THAT(result.error(),
                ::testing::StartsWith("Failed to launch " + launch.root.string() + ": "));
    EXPECT_THAT(result.error(), HasSubstr("(os error"));
}

TEST(LaunchGame, ExecutableCandidates) {
    const fs::path bin = "Duvivorar/Binaries/Win64";
    struct Case {
        std::vector<fs::path> files;
        std::optional<fs::path> started;
    };
    // The file lists show the precedence: in the binaries folder `HaloCampaignEvolved.exe` wins
    // over the Win64 shipping name, and the WinGDK one over `Duvivorar.exe`; in the root
    // `Duvivorar.exe` wins over `HaloCE.exe`. An unknown name is not picked up.
    const Case cases[] = {
        {{bin / "Duvivorar-Win64-Shipping.exe", bin / "HaloCampaignEvolved.exe"},
         bin / "HaloCampaignEvolved.exe"},
        {{bin / "Duvivorar-WinGDK-Shipping.exe", bin / "Duvivorar.exe"},
         bin / "Duvivorar-WinGDK-Shipping.exe"},
        {{"Duvivorar.exe", "HaloCE.exe"}, "Duvivorar.exe"},
        {{"HaloCE.exe"}, "HaloCE.exe"},
        {{bin / "Other.exe"}, std::nullopt},
    };
    for (const auto& c : cases) {
        // A new instance for each case, so files of an earlier case cannot win the search.
        Launch launch;
        launch.settings("exe");
        for (const auto& file : c.files)
            write_file(launch.root / file, "");
        auto result = launch.run();
        if (!c.started) {
            EXPECT_EQ(result.error(),
                      "No game executable found. Please set the EXE path in Settings.");
            continue;
        }
        ASSERT_TRUE(result) << *c.started;
        ASSERT_EQ(launch.launcher.started.size(), 1u);
        EXPECT_EQ(launch.launcher.started[0].program, launch.root / *c.started);
        EXPECT_EQ(launch.launcher.started[0].working_dir, (launch.root / *c.started).parent_path());
    }

    // The first candidate that exists is the one started, whatever the outcome.
    Launch failing;
    failing.settings("exe");
    // A folder under the candidate's name counts as existing. Its start fails, and `HaloCE.exe` is
    // not tried in its place: one start is recorded.
    fs::create_directories(failing.root / bin / "HaloCampaignEvolved.exe");
    write_file(failing.root / "HaloCE.exe", "");
    failing.launcher.failure = "Permission denied (os error 13)";
    EXPECT_THAT(failing.run().error(), HasSubstr("HaloCampaignEvolved.exe: Permission denied"));
    EXPECT_EQ(failing.launcher.started.size(), 1u);

    Launch no_game;
    no_game.settings("exe");
    // Without a game folder the search ends in the same message as a folder with no known
    // executable.
    no_game.env.set("TALVORN_GAME_DIR", std::nullopt);
    EXPECT_EQ(no_game.run().error(),
              "No game executable found. Please set the EXE path in Settings.");
}

TEST(LaunchResultJson, OneKey) {
    EXPECT_EQ(json::to_compact(LaunchResult{true}).value(), R"({"launched":true})");
}

}  // namespace
}  // namespace talvorn::game

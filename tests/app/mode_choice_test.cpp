/*
 * Starts the real launcher once per command line and tells which mode it chose by the exit code,
 * stderr and the files it leaves. Each run has an isolated home that is also its working folder,
 * so relative progress paths end up inside it. Two further tests call the option search and the
 * launcher file writer directly in the test process.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/temp_env.hpp"
#include "talvorn/app/entry.hpp"
#include "talvorn/platform/process.hpp"

namespace talvorn::app {
namespace {

using namespace std::chrono_literals;

// A row that sets progress must set message too, since the check passes it to rfind, which can't
// take a null pointer.
struct Case {
    std::vector<std::string> args;
    int exit_code;
    const char* stderr_text;  // what the unconnected mode names; empty: nothing printed
    // The map install: its progress file in the working folder and the start of the error it
    // ends with, which shows the selector and release id the mode was given.
    const char* progress = nullptr;
    const char* message = nullptr;
};

// The windowed start, run where no display can be opened, stops at the window.
constexpr const char* no_window = "running the application failed: cannot open the display";
// The hub of the map installs refuses connections at once.
constexpr const char* closed_hub = "http://127.0.0.1:1/api/v1";

// The real executable, in an isolated home, for each command line.
TEST(ModeChoice, RealExecutableTable) {
    // An option takes the next argument as its value even if that looks like an option: in
    // "--install-map --progress p.json" the code is "--progress", yet p.json still receives the
    // error. A trailing "--release" counts as not given, while a trailing "--install-map" or
    // "--progress" ends with 2. Other spellings, such as "--install-map=ABC", match no mode and
    // reach the window.
    const Case cases[] = {
        {{}, 101, no_window},
        {{"--install-map", "ABC", "--progress", "p.json"},
         1,
         "",
         "p.json",
         "The hub has no map ABC: "},
        {{"--progress", "p.json", "--release", "42", "--install-map", "ABC"},
         1,
         "",
         "p.json",
         "The hub has no map ABC: "},
        {{"--progress", "p.json", "--release", "4x", "--install-map", "ABC"},
         1,
         "",
         "p.json",
         "\"4x\" is not a release id"},
        {{"--install-map"}, 2, ""},
        {{"--install-map", "--progress", "p.json"},
         1,
         "",
         "p.json",
         "\"--progress\" is not a map code"},
        {{"--install-map", "ABC", "--progress", "p.json", "--release"},
         1,
         "",
         "p.json",
         "The hub has no map ABC: "},
        {{"--check-updates", "--install-map", "X", "--progress", "p"},
         1,
         "",
         "p",
         "\"X\" is not a map code"},
        {{"--check-updates"}, 2, ""},
        {{"--check-updates", "--out"}, 2, ""},
        {{"--Install-Map", "ABC", "--progress", "p.json"}, 101, no_window},
        {{"--install-map=ABC", "--progress", "p.json"}, 101, no_window},
        {{"--install-map", "ABC", "--progress"}, 2, ""},
    };
    for (const auto& c : cases) {
        // Made anew for each case, because the exit code 2 rows require that no launcher data
        // folder exists.
        testing::IsolatedEnv env;
        std::string shown;
        for (const auto& a : c.args)
            shown += a + " ";
        auto run = platform::run_captured({TALVORN_LAUNCHER_PATH,
                                           c.args,
                                           env.root(),
                                           {{"DISPLAY", ""},
                                            {"WAYLAND_DISPLAY", ""},
                                            {"GDK_BACKEND", "x11"},
                                            {"TALVORN_HUB_URL", closed_hub}}},
                                          30s);
        ASSERT_TRUE(run) << run.error();
        EXPECT_EQ(run->exit_code, c.exit_code) << shown;
        auto features = env.launcher_data() / "launcher_features.txt";
        // Exit code 2 must come before the launcher files are written; the other modes write them
        // even when they fail later.
        if (c.exit_code == 2) {
            EXPECT_EQ(run->err, "") << shown;
            EXPECT_FALSE(std::filesystem::exists(env.launcher_data())) << shown;
        } else {
            // An empty text is found at position 0, so the map install rows get their check for
            // silent stderr in the progress block below.
            EXPECT_NE(run->err.find(c.stderr_text), std::string::npos) << shown << run->err;
            EXPECT_EQ(testing::read_file(features), "check-updates\nupdate-link\n") << shown;
            EXPECT_EQ(testing::read_file(env.launcher_data() / "launcher_exe.txt"),
                      std::filesystem::canonical(TALVORN_LAUNCHER_PATH).string())
                << shown;
        }
        if (c.progress) {
            EXPECT_EQ(run->err, "") << shown;
            const auto record = nlohmann::json::parse(testing::read_file(env.root() / c.progress));
            EXPECT_EQ(record["stage"], "error") << shown;
            // Searching back from position 0 makes this a prefix test, leaving the connection
            // error after "ABC: " open.
            EXPECT_EQ(record["message"].get<std::string>().rfind(c.message, 0), 0u)
                << shown << record;
        }
    }
}

TEST(ModeChoice, FindOptionMatchesWholeArgumentsFromTheStart) {
    std::vector<std::string> args = {"prog", "--out", "a", "--out", "b"};
    EXPECT_EQ(find_option(args, "--out"), 1u);
    EXPECT_EQ(find_option(args, "--ou"), std::nullopt);
    EXPECT_EQ(find_option(args, "prog"), 0u);
}

TEST(LauncherFiles, ReplacedWholeOnEveryStart) {
    testing::IsolatedEnv env;
    // The old text has 28 characters and the new one 26, so overwriting without truncating would
    // leave "er" at the end.
    testing::write_file(env.launcher_data() / "launcher_features.txt",
                        "stale content that is longer");
    write_launcher_files();
    EXPECT_EQ(testing::read_file(env.launcher_data() / "launcher_features.txt"),
              "check-updates\nupdate-link\n");
}

}  // namespace
}  // namespace talvorn::app

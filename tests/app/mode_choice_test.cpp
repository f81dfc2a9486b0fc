#include <gtest/gtest.h>

#include "support/temp_env.hpp"
#include "talvorn/app/entry.hpp"
#include "talvorn/platform/process.hpp"

namespace talvorn::app {
namespace {

using namespace std::chrono_literals;

struct Case {
    std::vector<std::string> args;
    int exit_code;
    const char* stderr_text;  // what the unconnected mode names; empty: nothing printed
};

// The windowed start, run where no display can be opened, stops at the window.
constexpr const char* no_window = "running the application failed: cannot open the display";

// The real executable, in an isolated home, for each command line.
TEST(ModeChoice, RealExecutableTable) {
    const Case cases[] = {
        {{}, 101, no_window},
        {{"--install-map", "ABC", "--progress", "p.json"},
         1,
         "map \"ABC\", release none, progress \"p.json\""},
        {{"--progress", "p.json", "--release", "42", "--install-map", "ABC"},
         1,
         "map \"ABC\", release \"42\", progress \"p.json\""},
        {{"--install-map"}, 2, ""},
        {{"--install-map", "--progress", "p.json"},
         1,
         "map \"--progress\", release none, progress \"p.json\""},
        {{"--install-map", "ABC", "--progress", "p.json", "--release"},
         1,
         "map \"ABC\", release none, progress \"p.json\""},
        {{"--check-updates", "--install-map", "X", "--progress", "p"},
         1,
         "map \"X\", release none, progress \"p\""},
        {{"--check-updates"}, 2, ""},
        {{"--check-updates", "--out"}, 2, ""},
        {{"--Install-Map", "ABC", "--progress", "p.json"}, 101, no_window},
        {{"--install-map=ABC", "--progress", "p.json"}, 101, no_window},
        {{"--install-map", "ABC", "--progress"}, 2, ""},
    };
    for (const auto& c : cases) {
        testing::IsolatedEnv env;
        std::string shown;
        for (const auto& a : c.args)
            shown += a + " ";
        auto run = platform::run_captured(
            {TALVORN_LAUNCHER_PATH,
             c.args,
             env.root(),
             {{"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}, {"GDK_BACKEND", "x11"}}},
            30s);
        ASSERT_TRUE(run) << run.error();
        EXPECT_EQ(run->exit_code, c.exit_code) << shown;
        auto features = env.launcher_data() / "launcher_features.txt";
        if (c.exit_code == 2) {
            EXPECT_EQ(run->err, "") << shown;
            EXPECT_FALSE(std::filesystem::exists(env.launcher_data())) << shown;
        } else {
            EXPECT_NE(run->err.find(c.stderr_text), std::string::npos) << shown << run->err;
            EXPECT_EQ(testing::read_file(features), "check-updates\nupdate-link\n") << shown;
            EXPECT_EQ(testing::read_file(env.launcher_data() / "launcher_exe.txt"),
                      std::filesystem::canonical(TALVORN_LAUNCHER_PATH).string())
                << shown;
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
    testing::write_file(env.launcher_data() / "launcher_features.txt",
                        "stale content that is longer");
    write_launcher_files();
    EXPECT_EQ(testing::read_file(env.launcher_data() / "launcher_features.txt"),
              "check-updates\nupdate-link\n");
}

}  // namespace
}  // namespace talvorn::app

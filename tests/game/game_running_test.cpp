#include "talvorn/game/game_running.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "support/child_process.hpp"
#include "support/temp_env.hpp"
#include "talvorn/game/settings.hpp"

namespace talvorn::game {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

ProcessSource listing(std::vector<std::string> names) {
    return [names] {
        std::vector<platform::ProcessEntry> entries;
        int pid = 100;
        for (const auto& name : names)
            entries.push_back({pid++, name});
        return entries;
    };
}

TEST(GameRunning, ProcessNames) {
    testing::IsolatedEnv env;
    struct Case {
        const char* process;
        bool running;
    };
    const Case cases[] = {
        {"duvivorar-win64-shipping.exe", true},
        {"HALOCAMPAIGNEVOLVED.EXE", true},
        {"Duvivorar-WinGDK-Shipping.exe", true},
        {"Duvivorar.exe", true},
        {"HaloCE.exe", false},
        {"Duvivorar.exe ", false},
        {"Duvivorar.ex", false},
        {"\"Duvivorar.exe\"", false},
        // Only ASCII letters are folded.
        {"DUV\xC4\xB0VORAR.exe", false},
    };
    for (const auto& c : cases) {
        auto running = game_is_running(listing({"bash", c.process, "sleep"}));
        ASSERT_TRUE(running);
        EXPECT_EQ(*running, c.running) << c.process;
    }
    EXPECT_EQ(game_is_running(listing({})), false);
}

TEST(GameRunning, CustomExecutableNameCountsWhateverTheLaunchMethod) {
    testing::IsolatedEnv env;
    const auto processes = listing({"init", "MYGAME.EXE"});
    EXPECT_EQ(game_is_running(processes), false);
    for (const char* path : {"C:\\Games\\MyGame.exe", "/opt/games/MyGame.exe", "MyGame.exe",
                             "Z:\\Games/MyGame.exe\\"}) {
        ASSERT_TRUE(save_settings({"steam", path, std::nullopt, false}));
        EXPECT_EQ(game_is_running(processes), true) << path;
    }
    ASSERT_TRUE(save_settings({"exe", "C:\\Games\\Other.exe", std::nullopt, false}));
    EXPECT_EQ(game_is_running(processes), false);
}

// A custom executable that is a script runs under its interpreter: its file name then counts as
// the second word of an interpreter's command line, and only there.
TEST(GameRunning, ACustomScriptCountsUnderItsInterpreter) {
    testing::IsolatedEnv env;
    const auto one = [](std::string first, std::string second) -> ProcessSource {
        return [=] { return std::vector<platform::ProcessEntry>{{100, first, second}}; };
    };
    struct Case {
        const char* first;
        const char* second;
        bool running;
    };
    const Case cases[] = {
        {"sh", "run-halo.sh", true},
        {"bash", "RUN-HALO.SH", true},
        {"dash", "run-halo.sh", true},
        {"python3", "run-halo.sh", true},
        {"env", "run-halo.sh", true},
        {"run-halo.sh", "", true},
        {"sleep", "run-halo.sh", false},
        {"shell", "run-halo.sh", false},
        {"sh", "other.sh", false},
        {"sh", "run-halo.sh.bak", false},
        {"sh", "", false},
    };
    ASSERT_TRUE(save_settings({"exe", "/home/player/bin/run-halo.sh", std::nullopt, false}));
    for (const Case& c : cases) {
        EXPECT_EQ(game_is_running(one(c.first, c.second)), c.running) << c.first << " " << c.second;
    }
    // Without a custom executable no script counts, not even one under a game's name.
    ASSERT_TRUE(save_settings({"steam", std::nullopt, std::nullopt, false}));
    EXPECT_EQ(game_is_running(one("sh", "run-halo.sh")), false);
    EXPECT_EQ(game_is_running(one("sh", "Duvivorar.exe")), false);
}

TEST(GameRunning, ExeFileName) {
    EXPECT_EQ(exe_file_name("C:\\Games\\MyGame.exe"), "MyGame.exe");
    EXPECT_EQ(exe_file_name("/opt/My Game/run.sh"), "run.sh");
    EXPECT_EQ(exe_file_name("game.exe"), "game.exe");
    EXPECT_EQ(exe_file_name("C:\\Games\\"), "Games");
    EXPECT_EQ(exe_file_name(""), std::nullopt);
    EXPECT_EQ(exe_file_name("/"), std::nullopt);
    EXPECT_EQ(exe_file_name("C:\\Games\\.."), std::nullopt);
}

// Starts a copy of /bin/sleep under `name` and waits until the process list shows it.
class RunningCopy {
  public:
    RunningCopy(const fs::path& folder, const std::string& name) {
        auto program = folder / name;
        fs::copy_file("/bin/sleep", program);
        pid_ = ::fork();
        if (pid_ == 0) {
            ::execl(program.c_str(), program.c_str(), "30", nullptr);
            ::_exit(127);
        }
        for (int i = 0; i < 200; ++i) {
            auto list = platform::list_processes();
            for (const auto& entry : list) {
                if (entry.pid == pid_ && entry.name == name) return;
            }
            std::this_thread::sleep_for(5ms);
        }
        ADD_FAILURE() << name << " did not show up in the process list";
    }
    ~RunningCopy() {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }

  private:
    pid_t pid_ = -1;
};

TEST(GameRunning, SeesARealProcessUnderTheGameName) {
    testing::IsolatedEnv env;
    testing::TempDir folder;
    RunningCopy game(folder.path(), "Duvivorar-Win64-Shipping.exe");
    EXPECT_EQ(game_is_running(), true);
}

TEST(GameRunning, SeesARealProcessUnderTheCustomName) {
    testing::IsolatedEnv env;
    testing::TempDir folder;
    const std::string name = "talvorn-custom-" + std::to_string(::getpid()) + ".exe";
    ASSERT_TRUE(save_settings({"exe", "D:\\Games\\" + name, std::nullopt, false}));
    // Tests that run beside this one start copies under the game's own names for a moment;
    // wait until none is left, so that the answer below comes from the custom name alone.
    bool running = true;
    for (int i = 0; i < 400 && running; ++i) {
        running = game_is_running().value_or(true);
        if (running) std::this_thread::sleep_for(25ms);
    }
    EXPECT_FALSE(running);
    RunningCopy game(folder.path(), name);
    EXPECT_EQ(game_is_running(), true);
}

// Only the child's own entry of the real process list: tests that run beside this one start
// copies under the game's names.
ProcessSource only(pid_t pid) {
    return [pid] {
        auto list = platform::list_processes();
        std::erase_if(list,
                      [pid](const platform::ProcessEntry& entry) { return entry.pid != pid; });
        return list;
    };
}

// Real processes as the game shows under Linux: a custom script run by `/bin/sh` or `bash`, or
// started itself (its "#!" line makes the kernel run `/bin/sh script`), and a Windows program
// under Wine, whose first word is its Windows path.
TEST(GameRunning, SeesRealScriptsAndWindowsPaths) {
    testing::IsolatedEnv env;
    testing::TempDir folder;
    const fs::path script = folder / "run-halo.sh";
    testing::write_file(script, "#!/bin/sh\nread line\n");
    ASSERT_TRUE(save_settings({"exe", script.string(), std::nullopt, false}));
    for (const char* shell : {"/bin/sh", "/bin/bash"}) {
        testing::ChildProcess child(shell, {shell, script.string()});
        ASSERT_TRUE(child.listed()) << shell;
        EXPECT_EQ(game_is_running(only(child.pid())), true) << shell;
    }
    fs::permissions(script, fs::perms::owner_all);
    testing::ChildProcess started(script, {script.string()}, "sh");
    ASSERT_TRUE(started.listed());
    EXPECT_EQ(game_is_running(only(started.pid())), true);

    ASSERT_TRUE(save_settings({"exe", "C:\\Games\\MyGame.exe", std::nullopt, false}));
    for (const char* windows : {"Z:\\home\\player\\Games\\MyGame.exe", "C:\\Games\\MyGame.exe",
                                "C:\\Games\\Duvivorar-Win64-Shipping.exe"}) {
        testing::ChildProcess game("/bin/sh", {windows});  // a shell reading its standard input
        ASSERT_TRUE(game.listed()) << windows;
        EXPECT_EQ(game_is_running(only(game.pid())), true) << windows;
    }
}

// The held test is the running test over the held-test process list, which a test environment
// narrows to the test's own children: a game process of another test (here a forked copy that is
// no `ChildProcess`) does not count, the test's own fake game does, the custom name included.
TEST(GameHoldsFiles, WhileAGameProcessOfTheTestRuns) {
    testing::IsolatedEnv env;
    testing::TempDir folder;
    EXPECT_FALSE(game_holds_files());
    {
        RunningCopy other(folder.path(), "Duvivorar-Win64-Shipping.exe");
        EXPECT_FALSE(game_holds_files());
    }
    {
        testing::ChildProcess game("/bin/sh", {"C:\\Games\\Duvivorar-Win64-Shipping.exe"});
        ASSERT_TRUE(game.listed());
        EXPECT_TRUE(game_holds_files());
    }
    EXPECT_FALSE(game_holds_files());
    ASSERT_TRUE(save_settings({"exe", "C:\\Games\\MyGame.exe", std::nullopt, false}));
    testing::ChildProcess custom("/bin/sh", {"Z:\\home\\player\\MyGame.exe"});
    ASSERT_TRUE(custom.listed());
    EXPECT_TRUE(game_holds_files());
}

}  // namespace
}  // namespace talvorn::game

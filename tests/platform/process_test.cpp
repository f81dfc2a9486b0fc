#include "talvorn/platform/process.hpp"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "support/child_process.hpp"
#include "support/temp_env.hpp"

namespace talvorn::platform {
namespace {

using namespace std::chrono_literals;

TEST(Process, CapturedRunGivesOutputAndExitCode) {
    auto run = run_captured({"/bin/sh", {"-c", "echo out; echo err >&2; exit 3"}, {}, {}}, 5s);
    ASSERT_TRUE(run) << run.error();
    EXPECT_EQ(run->out, "out\n");
    EXPECT_EQ(run->err, "err\n");
    EXPECT_EQ(run->exit_code, 3);

    auto env = run_captured(
        {"/bin/sh", {"-c", "echo $TALVORN_X; pwd"}, "/tmp", {{"TALVORN_X", "y z"}}}, 5s);
    ASSERT_TRUE(env);
    EXPECT_EQ(env->out, "y z\n/tmp\n");
}

TEST(Process, ExecFailuresAreReported) {
    auto missing = run_captured({"/nonexistent/program", {}, {}, {}}, 5s);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
    auto detached = spawn_detached({"/nonexistent/program", {}, {}, {}});
    ASSERT_FALSE(detached);
    EXPECT_EQ(detached.error(), "No such file or directory (os error 2)");
    auto bad_dir = spawn_detached({"/bin/true", {}, "/nonexistent/dir", {}});
    ASSERT_FALSE(bad_dir);
}

TEST(Process, CapturedRunTimesOut) {
    auto run = run_captured({"/bin/sleep", {"10"}, {}, {}}, 200ms);
    ASSERT_FALSE(run);
    EXPECT_EQ(run.error(), "timed out");
}

TEST(Process, DetachedProgramRunsInItsFolderAndLeavesNoZombie) {
    testing::TempDir dir;
    ASSERT_TRUE(spawn_detached({"/bin/sh",
                                {"-c", "pwd > where.txt; echo \"$V\" >> where.txt"},
                                dir.path(),
                                {{"V", "v1"}}}));
    for (int i = 0; i < 100 && !std::filesystem::exists(dir / "where.txt"); ++i) {
        std::this_thread::sleep_for(20ms);
    }
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(testing::read_file(dir / "where.txt"), dir.path().string() + "\nv1\n");
    // The intermediate child has been reaped: no child of ours is left to wait for.
    EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
}

// The program's name is one of no game: a launcher under test beside this one (a browser test)
// lists the machine's processes, and would take a game-named one for the running game.
TEST(Process, ProcessListSeesARunningProgramByFileName) {
    testing::TempDir dir;
    auto program = dir / "ProcessListProbe-Win64-Shipping.exe";
    std::filesystem::copy_file("/bin/sleep", program);
    pid_t pid = ::fork();
    if (pid == 0) {
        ::execl(program.c_str(), program.c_str(), "5", nullptr);
        ::_exit(127);
    }
    bool seen = false;
    for (int i = 0; i < 100 && !seen; ++i) {
        auto list = list_processes();
        seen = std::any_of(list.begin(), list.end(), [&](const ProcessEntry& e) {
            return e.pid == pid && e.name == "ProcessListProbe-Win64-Shipping.exe";
        });
        if (!seen) std::this_thread::sleep_for(10ms);
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    EXPECT_TRUE(seen);
}

// The first two words of real command lines: a script under its interpreter, a Windows path as
// Wine shows it (a file name may hold "\\" on Linux, which counts as a separator here too), and
// a process with a single word. Each shell reads its standard input and waits.
TEST(Process, ProcessListGivesTheFileNamesOfTheFirstTwoArguments) {
    testing::TempDir dir;
    const std::string script = (dir / "run-game.sh").string();
    const std::string windows_script = (dir / "C:\\saves\\slot.sh").string();
    testing::write_file(script, "read line\n");
    testing::write_file(windows_script, "read line\n");
    struct Case {
        const char* program;
        std::vector<std::string> argv;
        std::string name;
        std::string second_name;
    };
    const Case cases[] = {
        {"/bin/sh", {"/bin/sh", script}, "sh", "run-game.sh"},
        {"/bin/bash", {"bash", script}, "bash", "run-game.sh"},
        {"/bin/sh", {"Z:\\home\\player\\Game.exe", windows_script}, "Game.exe", "slot.sh"},
        {"/bin/sh", {"C:\\Games\\Game.exe"}, "Game.exe", ""},
    };
    for (const Case& c : cases) {
        testing::ChildProcess child(c.program, c.argv);
        ASSERT_TRUE(child.listed()) << c.argv[0];
        const auto list = list_processes();
        const auto entry = std::find_if(
            list.begin(), list.end(), [&](const ProcessEntry& e) { return e.pid == child.pid(); });
        ASSERT_NE(entry, list.end()) << c.argv[0];
        EXPECT_EQ(entry->name, c.name);
        EXPECT_EQ(entry->second_name, c.second_name) << c.argv[0];
    }
}

}  // namespace
}  // namespace talvorn::platform

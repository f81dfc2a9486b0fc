#include "talvorn/platform/process.hpp"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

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

TEST(Process, ProcessListSeesARunningProgramByFileName) {
    testing::TempDir dir;
    auto program = dir / "Duvivorar-Win64-Shipping.exe";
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
            return e.pid == pid && e.name == "Duvivorar-Win64-Shipping.exe";
        });
        if (!seen) std::this_thread::sleep_for(10ms);
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    EXPECT_TRUE(seen);
}

}  // namespace
}  // namespace talvorn::platform

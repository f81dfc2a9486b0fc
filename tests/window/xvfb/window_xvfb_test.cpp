// Tests of the real window; they need a display and run under xvfb-run (see CMakeLists.txt).
// Every child runs in an isolated HOME and XDG folders, with no session bus.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "support/temp_env.hpp"
#include "talvorn/platform/process.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The environment every window child gets on top of the isolated folders: no accessibility bus,
// and no leak report at exit (GTK and WebKit keep their one-time allocations until the end).
std::vector<std::pair<std::string, std::string>> window_env() {
    return {{"NO_AT_BRIDGE", "1"}, {"ASAN_OPTIONS", "detect_leaks=0"}};
}

void isolate(talvorn::testing::IsolatedEnv& env) {
    env.set("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
    env.set("XDG_CACHE_HOME", (env.root() / "cache").string());
    fs::permissions(env.runtime_dir(), fs::perms::owner_all, fs::perm_options::replace);
}

// A child that keeps running: its standard error goes to a file.
struct Child {
    pid_t pid = -1;
    ~Child() { stop(); }
    void stop() {
        if (pid <= 0) return;
        ::kill(pid, SIGTERM);
        int status = 0;
        for (int i = 0; i < 100 && ::waitpid(pid, &status, WNOHANG) == 0; ++i)
            std::this_thread::sleep_for(50ms);
        if (::waitpid(pid, &status, WNOHANG) == 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
        }
        pid = -1;
    }
};

Child start_child(const fs::path& program, const fs::path& err_file, const fs::path& cwd) {
    Child child;
    child.pid = ::fork();
    if (child.pid == 0) {
        for (const auto& [k, v] : window_env())
            ::setenv(k.c_str(), v.c_str(), 1);
        int fd = ::open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (fd >= 0) {
            ::dup2(fd, 2);
            ::dup2(fd, 1);
        }
        if (::chdir(cwd.c_str()) != 0) ::_exit(126);
        ::execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    return child;
}

bool wait_for(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (condition()) return true;
        std::this_thread::sleep_for(50ms);
    }
    return condition();
}

std::string read_or_empty(const fs::path& p) {
    std::error_code ec;
    if (!fs::exists(p, ec)) return {};
    return talvorn::testing::read_file(p);
}

TEST(Window, OpensThePageAnswersACommandAndDeliversAnEvent) {
    ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run under xvfb-run";
    talvorn::testing::IsolatedEnv env;
    isolate(env);
    fs::path shot = fs::path(TALVORN_SCREENSHOT_DIR) / "window-smoke.png";
    fs::remove(shot);
    auto run = talvorn::platform::run_captured({TALVORN_SMOKE_PATH,
                                                {"--screenshot", shot.string(), "--timeout", "60"},
                                                env.root(),
                                                window_env()},
                                               120s);
    ASSERT_TRUE(run) << run.error();
    EXPECT_EQ(run->exit_code, 0) << run->out << run->err;
    EXPECT_NE(run->out.find("smoke: passed"), std::string::npos) << run->out << run->err;
    ASSERT_TRUE(fs::exists(shot));
    std::string png = talvorn::testing::read_file(shot);
    EXPECT_EQ(png.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
    EXPECT_GT(png.size(), 2000u);
    // The set-up hook registered the scheme for this executable in the isolated folders.
    EXPECT_TRUE(
        fs::exists(env.data_home() / "applications" / "com.ketterby808.talvorn-launcher.desktop"));
}

// From its first frame the window shows the page's background, not the theme's light grey nor
// the web view's white.
TEST(Window, ShowsThePageBackgroundFromTheFirstFrame) {
    ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run under xvfb-run";
    talvorn::testing::IsolatedEnv env;
    isolate(env);
    auto run = talvorn::platform::run_captured(
        {TALVORN_FIRST_FRAME_PATH, {"--timeout", "60"}, env.root(), window_env()}, 120s);
    ASSERT_TRUE(run) << run.error();
    EXPECT_EQ(run->exit_code, 0) << run->out << run->err;
    EXPECT_NE(run->out.find("first-frame: passed"), std::string::npos) << run->out << run->err;
}

TEST(Window, ASecondStartHandsOverAndEndsWithoutAWindow) {
    ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run under xvfb-run";
    talvorn::testing::IsolatedEnv env;
    isolate(env);
    fs::path primary_err = env.root() / "primary.log";
    Child primary = start_child(TALVORN_LAUNCHER_PATH, primary_err, env.root());
    fs::path socket = env.runtime_dir() / "com.ketterby808.talvorn-launcher" / "siw";
    ASSERT_TRUE(wait_for([&] { return fs::exists(socket); }, 30s)) << read_or_empty(primary_err);
    fs::path features = env.launcher_data() / "launcher_features.txt";
    fs::remove(features);

    auto started = std::chrono::steady_clock::now();
    auto second = talvorn::platform::run_captured(
        {TALVORN_LAUNCHER_PATH, {"talvorn://nowhere/x"}, env.root(), window_env()}, 30s);
    auto took = std::chrono::steady_clock::now() - started;
    ASSERT_TRUE(second) << second.error();
    EXPECT_EQ(second->exit_code, 0) << second->err;
    EXPECT_EQ(second->err, "");
    EXPECT_LT(took, 10s);
    // The second start rewrote the launcher files before it handed over.
    EXPECT_EQ(read_or_empty(features), "check-updates\nupdate-link\n");
    // The running launcher took the link (this one it ignores, which it says).
    EXPECT_TRUE(wait_for(
        [&] {
            return read_or_empty(primary_err).find("links: ignored talvorn://nowhere/x") !=
                   std::string::npos;
        },
        10s))
        << read_or_empty(primary_err);

    // Without a display the second start still hands over: it ends before any window exists.
    auto headless = talvorn::platform::run_captured({TALVORN_LAUNCHER_PATH,
                                                     {"talvorn://nowhere/y"},
                                                     env.root(),
                                                     {{"DISPLAY", ""},
                                                      {"WAYLAND_DISPLAY", ""},
                                                      {"GDK_BACKEND", "x11"},
                                                      {"ASAN_OPTIONS", "detect_leaks=0"}}},
                                                    30s);
    ASSERT_TRUE(headless) << headless.error();
    EXPECT_EQ(headless->exit_code, 0) << headless->err;
    EXPECT_TRUE(wait_for(
        [&] {
            return read_or_empty(primary_err).find("links: ignored talvorn://nowhere/y") !=
                   std::string::npos;
        },
        10s));
    primary.stop();
}

}  // namespace

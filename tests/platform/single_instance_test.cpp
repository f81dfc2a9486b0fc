/*
 * Tests how one process claims a guard folder and how later starts reach it. The first start takes
 * the role Primary and listens on the socket "siw" in the folder; a later start sends its folder
 * and arguments there and ends, or runs alone when the socket can't be reached. Second starts are
 * real processes of the peer program, whose printed role and hand-over lines are compared. The
 * payload format and the choice of the default folder are tested on their own.
 */
#include "talvorn/platform/single_instance.hpp"

#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "support/temp_env.hpp"
#include "talvorn/platform/process.hpp"

namespace talvorn::platform {
namespace {

using namespace std::chrono_literals;
const std::string identifier = "com.ketterby808.talvorn-launcher";

// Collects hand-overs for a test to wait on. The mutex and condition let the handler run on
// another thread than the test.
struct Received {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::pair<std::string, std::vector<std::string>>> handovers;

    // The handler holds a pointer to this object, so the object must outlive the guard it is given
    // to. The tests declare it before the guard, which is therefore destroyed first.
    SingleInstance::Handler handler() {
        return [this](std::vector<std::string> args, std::string folder) {
            std::lock_guard lock(mutex);
            handovers.emplace_back(std::move(folder), std::move(args));
            changed.notify_all();
        };
    }
    // The count is the total since the object was made, not the number of new hand-overs. Answers
    // false if it is not reached within 10 seconds.
    bool wait_for(std::size_t count) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, 10s, [&] { return handovers.size() >= count; });
    }
};

TEST(SingleInstance, PayloadFormat) {
    // The length is given because the text ends in a NUL that a plain literal would lose: 4 + 1 +
    // 11 + 1 + 16 characters and the NUL make 34.
    EXPECT_EQ(SingleInstance::encode("C:/w", {"/p/launcher", "talvorn://update"}),
              std::string("C:/w|/p/launcher|talvorn://update\0", 34));
    // Decoding stops at the NUL, so "junk" is dropped, while the bar just before it still yields a
    // last, empty argument.
    auto [folder, args] = SingleInstance::decode(std::string("/w|/p|a|\0junk", 13));
    EXPECT_EQ(folder, "/w");
    EXPECT_EQ(args, (std::vector<std::string>{"/p", "a", ""}));
}

TEST(SingleInstance, SecondProcessHandsOverAndEnds) {
    testing::TempDir dir;
    auto folder = dir / "guard";
    Received received;
    SingleInstance::Role role{};
    auto guard =
        SingleInstance::start(folder, identifier, {"/me"}, "/here", received.handler(), role);
    ASSERT_TRUE(guard) << guard.error();
    ASSERT_EQ(role, SingleInstance::Role::Primary);
    struct stat info {};
    ASSERT_EQ(::stat(folder.c_str(), &info), 0);
    // Only the owner may enter the folder, so other users can't reach the socket in it.
    EXPECT_EQ(info.st_mode & 0777, 0700u);

    auto second =
        run_captured({TALVORN_PEER_PATH, {folder.string(), "talvorn://mod/ab"}, {}, {}}, 20s);
    ASSERT_TRUE(second) << second.error();
    EXPECT_EQ(second->exit_code, 0);
    EXPECT_EQ(second->out, "handed-over\n");
    ASSERT_TRUE(received.wait_for(1));
    EXPECT_EQ(received.handovers[0].first, "/work-folder");
    EXPECT_EQ(received.handovers[0].second,
              (std::vector<std::string>{TALVORN_PEER_PATH, "talvorn://mod/ab"}));
}

TEST(SingleInstance, TwoPeerProcessesAndAStaleSocket) {
    testing::TempDir dir;
    auto folder = dir / "guard";
    // A socket file left by an instance that is gone does not stop the next start.
    std::filesystem::create_directories(folder);
    std::filesystem::permissions(folder, std::filesystem::perms::owner_all);
    testing::write_file(folder / "siw", "stale");

    std::vector<std::string> first_out;
    // run_captured returns only when the peer has ended, so the first peer needs a thread of its
    // own. Its output is read after the join, which makes the unguarded vector sound.
    std::thread first([&] {
        auto run = run_captured(
            {TALVORN_PEER_PATH, {folder.string()}, {}, {{"TALVORN_PEER_SECONDS", "3"}}}, 20s);
        if (run) first_out.push_back(run->out);
    });
    // Wait for the first peer to claim the guard.
    for (int i = 0; i < 200 && !std::filesystem::is_socket(folder / "siw"); ++i) {
        // Polls for up to 200 times 10 ms. The stale file is a regular one, so is_socket turns
        // true only once the peer has replaced it.
        std::this_thread::sleep_for(10ms);
    }
    // The bar separates arguments in the payload and is not escaped, so "x|y" arrives as the two
    // arguments x and y.
    auto second = run_captured({TALVORN_PEER_PATH, {folder.string(), "x|y"}, {}, {}}, 20s);
    first.join();
    ASSERT_TRUE(second);
    EXPECT_EQ(second->out, "handed-over\n");
    ASSERT_EQ(first_out.size(), 1u);
    EXPECT_EQ(first_out[0],
              std::string("primary\nhandover /work-folder [") + TALVORN_PEER_PATH + "] [x] [y]\n");
}

TEST(SingleInstance, LockHeldButUnreachableRunsAlone) {
    testing::TempDir dir;
    auto folder = dir / "guard";
    Received received;
    SingleInstance::Role role{};
    auto guard = SingleInstance::start(folder, identifier, {"/me"}, "/", received.handler(), role);
    ASSERT_TRUE(guard);
    // The guard still holds its lock, but nobody can connect any more. The peer can neither claim
    // nor hand over, and must still start.
    std::filesystem::remove(folder / "siw");
    auto second = run_captured(
        {TALVORN_PEER_PATH, {folder.string()}, {}, {{"TALVORN_PEER_SECONDS", "0"}}}, 20s);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->out, "alone\n");
}

TEST(SingleInstance, RefusesAFolderThatIsNotAFolder) {
    testing::TempDir dir;
    testing::write_file(dir / "guard", "file");
    SingleInstance::Role role{};
    auto guard = SingleInstance::start(dir / "guard", identifier, {}, "", {}, role);
    EXPECT_FALSE(guard);
}

}  // namespace
}  // namespace talvorn::platform

namespace talvorn::platform {
namespace {

TEST(SingleInstance, DefaultFolderKeepsTheSocketPathBindable) {
    testing::IsolatedEnv env;
    auto data = env.launcher_data();
    EXPECT_EQ(SingleInstance::default_folder(data), env.runtime_dir() / data.filename());
    env.set("XDG_RUNTIME_DIR", std::nullopt);
    EXPECT_EQ(SingleInstance::default_folder(data), data / "instance");
    // The folder part alone is over 130 characters, too long for a Linux socket address, whose
    // path field has 108 bytes with the closing NUL. The default must therefore move elsewhere,
    // and the start below shows that a socket can really be bound there.
    auto deep = env.root() / std::string(100, 'd') / "com.ketterby808.talvorn-launcher";
    auto folder = SingleInstance::default_folder(deep);
    EXPECT_LT((folder / "siw").native().size(), 108u);
    SingleInstance::Role role{};
    auto guard =
        SingleInstance::start(folder, "com.ketterby808.talvorn-launcher", {"/me"}, "/", {}, role);
    ASSERT_TRUE(guard) << guard.error();
    EXPECT_EQ(role, SingleInstance::Role::Primary);
}

}  // namespace
}  // namespace talvorn::platform

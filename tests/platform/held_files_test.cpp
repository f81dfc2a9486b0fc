/*
 * Checks that a file is removed or reported free by the answer of a held test that the caller
 * passes in, here one of two constants, so that no game process is needed. Failures come back as
 * system error texts, and the tests look at the disk afterwards to see what was touched. The last
 * test replaces the process list that held_test_processes reads, a setting that outlives the test
 * and has to be put back.
 */
#include "talvorn/platform/held_files.hpp"

#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include <gtest/gtest.h>

#include "support/temp_env.hpp"
#include "talvorn/platform/file_lock.hpp"

namespace talvorn::platform {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

const HeldTest game_runs = [] { return true; };
const HeldTest game_stopped = [] { return false; };

// The held test alone decides: an advisory lock, which a Windows program under Wine never takes,
// is no hold, and a running game holds every file whether or not anything has it open.
TEST(RemoveUnlessHeld, RefusesEveryFileWhileTheGameRunsAndNeverFollowsALink) {
    TempDir dir;
    write_file(dir / "c.utoc", "x");
    // The file could be deleted at this point, so the error can come only from the held test. The
    // read that follows shows that the refusal left the content alone.
    EXPECT_EQ(remove_unless_held(dir / "c.utoc", game_runs).error(),
              "Device or resource busy (os error 16)");
    EXPECT_EQ(read_file(dir / "c.utoc"), "x");
    {
        auto lock = FileLock::acquire(dir / "c.utoc");
        ASSERT_TRUE(lock) << lock.error();
        EXPECT_TRUE(remove_unless_held(dir / "c.utoc", game_stopped));
    }
    EXPECT_FALSE(fs::exists(dir / "c.utoc"));

    write_file(dir / "target.txt", "kept");
    // Removal works on the link itself: the link goes, and the file it points to keeps its
    // content.
    fs::create_symlink(dir / "target.txt", dir / "link.utoc");
    EXPECT_TRUE(remove_unless_held(dir / "link.utoc", game_stopped));
    EXPECT_FALSE(fs::is_symlink(dir / "link.utoc"));
    EXPECT_EQ(read_file(dir / "target.txt"), "kept");

    fs::create_directory(dir / "folder.utoc");
    EXPECT_EQ(remove_unless_held(dir / "folder.utoc", game_stopped).error(),
              "Is a directory (os error 21)");
    EXPECT_EQ(remove_unless_held(dir / "none", game_stopped).error(),
              "No such file or directory (os error 2)");
}

TEST(CheckNotHeld, TellsAHeldFileAndLeavesEveryFileAsItWas) {
    TempDir dir;
    write_file(dir / "c.ucas", "content");
    EXPECT_EQ(check_not_held(dir / "c.ucas", game_runs).error(),
              "Device or resource busy (os error 16)");
    {
        auto lock = FileLock::acquire(dir / "c.ucas");
        ASSERT_TRUE(lock) << lock.error();
        EXPECT_TRUE(check_not_held(dir / "c.ucas", game_stopped));
    }
    EXPECT_EQ(read_file(dir / "c.ucas"), "content");

    EXPECT_EQ(check_not_held(dir / "none", game_stopped).error(),
              "No such file or directory (os error 2)");
    // Asking about a missing path must not create it, as an open with creation allowed would.
    EXPECT_FALSE(fs::exists(dir / "none"));
    fs::create_directory(dir / "folder.ucas");
    EXPECT_EQ(check_not_held(dir / "folder.ucas", game_stopped).error(),
              "Is a directory (os error 21)");
}

TEST(HeldTestProcesses, ReadsTheListSetAndTheMachinesWithoutOne) {
    auto before = set_held_test_processes([] { return std::vector<ProcessEntry>{{7, "a.exe"}}; });
    auto set = held_test_processes();
    ASSERT_EQ(set.size(), 1u);
    EXPECT_EQ(set[0].name, "a.exe");

    // Setting nullptr clears the list and returns the one set above, which still answers with its
    // single entry. With no list set, the machine's real processes are read, and this test's own
    // pid must be among them.
    auto mine = set_held_test_processes(nullptr);
    EXPECT_EQ(mine().size(), 1u);
    auto machine = held_test_processes();
    EXPECT_TRUE(std::any_of(machine.begin(), machine.end(),
                            [](const ProcessEntry& entry) { return entry.pid == ::getpid(); }));
    set_held_test_processes(std::move(before));
}

}  // namespace
}  // namespace talvorn::platform

#include "talvorn/platform/file_lock.hpp"

#include <filesystem>

#include <gtest/gtest.h>

#include "support/temp_env.hpp"
#include "talvorn/platform/folder_listing.hpp"

namespace talvorn::platform {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_file;

TEST(RemoveUnlessLocked, RefusesAHeldFileAndNeverFollowsALink) {
    TempDir dir;
    write_file(dir / "held.utoc", "x");
    {
        auto lock = FileLock::acquire(dir / "held.utoc");
        ASSERT_TRUE(lock) << lock.error();
        EXPECT_EQ(remove_unless_locked(dir / "held.utoc").error(),
                  "Device or resource busy (os error 16)");
        EXPECT_TRUE(fs::exists(dir / "held.utoc"));
    }
    EXPECT_TRUE(remove_unless_locked(dir / "held.utoc"));
    EXPECT_FALSE(fs::exists(dir / "held.utoc"));

    write_file(dir / "target.txt", "kept");
    fs::create_symlink(dir / "target.txt", dir / "link.utoc");
    EXPECT_TRUE(remove_unless_locked(dir / "link.utoc"));
    EXPECT_FALSE(fs::is_symlink(dir / "link.utoc"));
    EXPECT_TRUE(fs::exists(dir / "target.txt"));

    fs::create_directory(dir / "folder.utoc");
    EXPECT_EQ(remove_unless_locked(dir / "folder.utoc").error(), "Is a directory (os error 21)");
    EXPECT_EQ(remove_unless_locked(dir / "none").error(), "No such file or directory (os error 2)");
}

TEST(CheckNotLocked, TellsAHeldFileAndLeavesEveryFileAsItWas) {
    TempDir dir;
    write_file(dir / "c.ucas", "content");
    {
        auto lock = FileLock::acquire(dir / "c.ucas");
        ASSERT_TRUE(lock) << lock.error();
        EXPECT_EQ(check_not_locked(dir / "c.ucas").error(),
                  "Device or resource busy (os error 16)");
    }
    EXPECT_TRUE(check_not_locked(dir / "c.ucas"));
    EXPECT_EQ(testing::read_file(dir / "c.ucas"), "content");
    // The probe's own lock is gone with it.
    EXPECT_TRUE(FileLock::try_acquire(dir / "c.ucas"));

    EXPECT_EQ(check_not_locked(dir / "none").error(), "No such file or directory (os error 2)");
    EXPECT_FALSE(fs::exists(dir / "none"));
    fs::create_directory(dir / "folder.ucas");
    EXPECT_EQ(check_not_locked(dir / "folder.ucas").error(), "Is a directory (os error 21)");
}

TEST(FolderListing, OpenCheckedNamesWhyAndModifiedTimesAreTheEntrysOwn) {
    TempDir dir;
    EXPECT_EQ(FolderListing::open_checked(dir / "none").error(),
              "No such file or directory (os error 2)");
    write_file(dir / "file", "x");
    EXPECT_EQ(FolderListing::open_checked(dir / "file").error(), "Not a directory (os error 20)");

    const auto stamp = fs::file_time_type::clock::from_sys(
        std::chrono::sys_time<std::chrono::nanoseconds>(std::chrono::nanoseconds(1'500'000'123)));
    fs::last_write_time(dir / "file", stamp);
    fs::create_symlink(dir / "file", dir / "link");
    auto listing = FolderListing::open_checked(dir.path());
    ASSERT_TRUE(listing);
    int entries = 0;
    while (listing->next())
        ++entries;
    EXPECT_EQ(entries, 2);
    EXPECT_FALSE(listing->read_error());
    EXPECT_EQ(listing->modified_of("file")->time_since_epoch(),
              std::chrono::nanoseconds(1'500'000'123));
    EXPECT_NE(listing->modified_of("link")->time_since_epoch(),
              std::chrono::nanoseconds(1'500'000'123));
    EXPECT_FALSE(listing->modified_of("none"));
}

}  // namespace
}  // namespace talvorn::platform

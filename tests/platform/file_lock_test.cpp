/*
 * Checks the errors and entry times that FolderListing reports, and that the FileLock functions
 * act on the entry at the given path, not on what a link there points to. Errors are compared as
 * full text including the number, which ties these tests to Linux.
 */
#include "talvorn/platform/file_lock.hpp"

#include <filesystem>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "support/temp_env.hpp"
#include "talvorn/platform/folder_listing.hpp"

namespace talvorn::platform {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_file;

TEST(FolderListing, OpenCheckedNamesWhyAndModifiedTimesAreTheEntrysOwn) {
    TempDir dir;
    EXPECT_EQ(FolderListing::open_checked(dir / "none").error(),
              "No such file or directory (os error 2)");
    write_file(dir / "file", "x");
    EXPECT_EQ(FolderListing::open_checked(dir / "file").error(), "Not a directory (os error 20)");

    // 1.500000123 seconds after 1970. The trailing 123 ns would vanish if the time were cut to
    // microseconds anywhere on the way.
    const auto stamp = fs::file_time_type::clock::from_sys(
        std::chrono::sys_time<std::chrono::nanoseconds>(std::chrono::nanoseconds(1'500'000'123)));
    // Set before the link exists, so the link keeps its own creation time and can be told apart
    // from its target.
    fs::last_write_time(dir / "file", stamp);
    fs::create_symlink(dir / "file", dir / "link");
    auto listing = FolderListing::open_checked(dir.path());
    ASSERT_TRUE(listing);
    int entries = 0;
    while (listing->next())
        ++entries;
    // The file and the link; "." and ".." are not returned.
    EXPECT_EQ(entries, 2);
    EXPECT_FALSE(listing->read_error());
    EXPECT_EQ(listing->modified_of("file")->time_since_epoch(),
              std::chrono::nanoseconds(1'500'000'123));
    EXPECT_NE(listing->modified_of("link")->time_since_epoch(),
              std::chrono::nanoseconds(1'500'000'123));
    EXPECT_FALSE(listing->modified_of("none"));
}

// Every lock is taken on the entry at the path itself: a link there is refused, never followed.
// The file it names is not locked, and a dangling link's target is not created.
TEST(FileLock, ALinkAtTheLockPathIsRefusedNeverFollowed) {
    TempDir dir;
    write_file(dir / "outside" / "file", "precious");
    fs::create_directories(dir / "outside" / "folder");
    fs::create_directories(dir / "here");
    fs::create_symlink(dir / "outside" / "file", dir / "here" / "to_file");
    fs::create_symlink(dir / "outside" / "absent", dir / "here" / "dangling");
    fs::create_symlink(dir / "outside" / "folder", dir / "here" / "to_folder");
    // ELOOP, which Linux gives when an open that must not follow links finds one as the last part
    // of the path.
    constexpr const char* loop = "Too many levels of symbolic links (os error 40)";
    // Not followed, the link itself is no folder.
    constexpr const char* not_folder = "Not a directory (os error 20)";

    // The lock functions return different types, so each is wrapped to give either nothing or an
    // error text, and one loop can check them all.
    struct Case {
        const char* link;
        std::function<tl::expected<void, std::string>(const fs::path&)> take;
        const char* error;
    };
    // The lock object is a local, destroyed when the wrapper returns. The checks therefore show
    // that a path can be taken, not that it stays held.
    const auto try_take = [](const fs::path& p) -> tl::expected<void, std::string> {
        auto taken = FileLock::try_take(p);
        if (!taken) return tl::make_unexpected(taken.error());
        // try_take can succeed without getting the lock. That outcome gets a text of its own, so
        // it cannot pass for the refusal of a link.
        if (!*taken) return tl::make_unexpected(std::string("held elsewhere"));
        return {};
    };
    const auto acquire = [](const fs::path& p) -> tl::expected<void, std::string> {
        auto taken = FileLock::acquire(p);
        if (!taken) return tl::make_unexpected(taken.error());
        return {};
    };
    const auto hold_folder = [](const fs::path& p) -> tl::expected<void, std::string> {
        auto held = FileLock::hold_folder(p);
        if (!held) return tl::make_unexpected(held.error());
        return {};
    };
    const Case cases[] = {
        {"to_file", try_take, loop},
        {"dangling", try_take, loop},
        {"to_file", acquire, loop},
        {"dangling", acquire, loop},
        {"to_folder", hold_folder, not_folder},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.link);
        auto taken = c.take(dir / "here" / c.link);
        ASSERT_FALSE(taken);
        EXPECT_EQ(taken.error(), c.error);
        // The refusal must leave the link in place, neither removed nor replaced by a lock file.
        EXPECT_TRUE(fs::is_symlink(dir / "here" / c.link));
    }
    // These two are tested only for failure, so they stand outside the table of error texts.
    EXPECT_FALSE(FileLock::try_acquire(dir / "here" / "to_file"));
    EXPECT_FALSE(FileLock::try_hold_folder(dir / "here" / "to_folder"));
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "outside" / "absent")));
    EXPECT_EQ(testing::read_file(dir / "outside" / "file"), "precious");

    // The entries themselves are taken.
    EXPECT_TRUE(try_take(dir / "outside" / "file"));
    EXPECT_TRUE(acquire(dir / "outside" / "file"));
    EXPECT_TRUE(hold_folder(dir / "outside" / "folder"));
    EXPECT_TRUE(FileLock::try_hold_folder(dir / "outside" / "folder"));
    // Shows that the lock file is absent, so the next line proves that taking the lock creates it.
    EXPECT_EQ(fs::status(dir / "here" / "new.lock").type(), fs::file_type::not_found);
    EXPECT_TRUE(try_take(dir / "here" / "new.lock"));
    // Exactly 0600: group and others get no access to a newly created lock file.
    EXPECT_EQ(fs::status(dir / "here" / "new.lock").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
}

}  // namespace
}  // namespace talvorn::platform

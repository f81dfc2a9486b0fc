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

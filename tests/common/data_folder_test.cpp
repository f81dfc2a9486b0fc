/*
 * Checks where the data folder is looked up and which path texts are accepted as a single segment
 * or as a relative path.
 */
#include <gtest/gtest.h>

#include "support/temp_env.hpp"
#include "talvorn/common/data_folder.hpp"
#include "talvorn/common/path_rules.hpp"
#include "talvorn/encoding/text.hpp"

namespace talvorn {
namespace {

TEST(DataFolder, FollowsTheEnvironmentAndIsNotCreatedByReaders) {
    testing::IsolatedEnv env;
    // Asking for the path must leave the disk alone; the folder appears with ensure_data_dir.
    EXPECT_EQ(data_dir(), env.launcher_data());
    EXPECT_FALSE(std::filesystem::exists(env.launcher_data()));
    ASSERT_TRUE(ensure_data_dir());
    EXPECT_TRUE(std::filesystem::is_directory(env.launcher_data()));
    env.set("XDG_DATA_HOME", std::nullopt);
    env.set("HOME", std::nullopt);
    EXPECT_EQ(data_dir(), std::filesystem::current_path() / "com.ketterby808.talvorn-launcher");
}

TEST(PathRules, PlainSegmentsAndRelativePaths) {
    for (const char* good : {"mod", "a.b", "Mod Name", "ü"})
        EXPECT_TRUE(is_plain_segment(good)) << good;
    for (const char* bad : {"", ".", "..", "a/b", "a\\b", "C:", "/abs"}) {
        EXPECT_FALSE(is_plain_segment(bad)) << bad;
    }
    // The length is given because a plain literal would stop at the NUL and be tested as "a",
    // which is accepted.
    EXPECT_FALSE(is_plain_segment(std::string_view("a\0b", 3)));
    // One trailing slash is allowed, but an empty segment inside the path ("a//b") or a lone "/"
    // is not.
    for (const char* good : {"ue4ss/UE4SS.dll", "a/b/c.txt", "dir/"}) {
        EXPECT_TRUE(is_safe_relative_path(good)) << good;
    }
    for (const char* bad :
         {"", "/etc/passwd", "a//b", "../x", "a/../b", "a/./b", "C:/x", "a\\b", "/"}) {
        EXPECT_FALSE(is_safe_relative_path(bad)) << bad;
    }
    EXPECT_TRUE(text::has_alphabetic("12é"));
    EXPECT_FALSE(text::has_alphabetic("12-_ 3"));
}

}  // namespace
}  // namespace talvorn

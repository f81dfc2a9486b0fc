/*
 * Checks which environment variables decide the user data folder and that the process can find its
 * own executable.
 */
#include "talvorn/platform/environment.hpp"

#include <gtest/gtest.h>

#include "support/temp_env.hpp"

namespace talvorn::platform {
namespace {

TEST(Environment, DataBaseFollowsXdgThenHome) {
    testing::IsolatedEnv env;
    EXPECT_EQ(user_data_base(), env.data_home());
    env.set("XDG_DATA_HOME", std::nullopt);
    EXPECT_EQ(user_data_base(), env.home() / ".local" / "share");
    // A relative XDG_DATA_HOME is ignored as if unset, so HOME decides. Without HOME there is no
    // fallback left.
    env.set("XDG_DATA_HOME", "relative/path");
    EXPECT_EQ(user_data_base(), env.home() / ".local" / "share");
    env.set("HOME", std::nullopt);
    EXPECT_EQ(user_data_base(), std::nullopt);
}

TEST(Environment, ExecutablePathIsThisTestBinary) {
    auto path = executable_path();
    ASSERT_TRUE(path.has_value()) << path.error();
    EXPECT_EQ(path->filename(), "platform_tests");
}

}  // namespace
}  // namespace talvorn::platform

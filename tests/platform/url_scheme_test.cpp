/*
 * Tests how the launcher registers itself as the handler of a URL scheme. Registering writes a
 * desktop entry with the executable's path and names that entry in mimeapps.list; the question
 * whether a path is registered is answered from them. Each registry test runs in an isolated home,
 * so the user's own files are not touched.
 */
#include "talvorn/platform/url_scheme.hpp"

#include <gtest/gtest.h>

#include "support/temp_env.hpp"

namespace talvorn::platform {
namespace {

TEST(UrlScheme, ExecLineQuoting) {
    EXPECT_EQ(desktop_exec_line("/opt/TALVORN Launcher/talvorn"),
              "\"/opt/TALVORN Launcher/talvorn\" %u");
    // Dollar, backquote and double quote each gain one backslash, the percent sign is doubled, and
    // a single backslash becomes four. The %u stays outside the quotes, where it is still a field
    // code.
    EXPECT_EQ(desktop_exec_line("/a/$x`y\"z%\\w"), "\"/a/\\$x\\`y\\\"z%%\\\\\\\\w\" %u");
}

TEST(UrlScheme, RegisterThenAskAndMovedExecutable) {
    testing::IsolatedEnv env;
    auto registry = UrlSchemeRegistry::for_user("com.ketterby808.talvorn-launcher", "talvorn");
    ASSERT_TRUE(registry);
    // With no files yet the answer is a plain false, not an error.
    EXPECT_EQ(*registry->is_registered_to("/opt/a/talvorn"), false);
    // Only the line of this scheme may change: the other section, the other handler and their
    // order must come through as they were.
    testing::write_file(
        env.config_home() / "mimeapps.list",
        "[Added Associations]\ntext/plain=gedit.desktop;\n\n[Default Applications]\n"
        "x-scheme-handler/talvorn=other.desktop\nx-scheme-handler/https=firefox.desktop\n");
    ASSERT_TRUE(registry->register_for("/opt/a/talvorn"));
    EXPECT_EQ(*registry->is_registered_to("/opt/a/talvorn"), true);
    // mimeapps.list names the same desktop entry for either path, so the difference must come from
    // the Exec line in the entry.
    EXPECT_EQ(*registry->is_registered_to("/opt/b/talvorn"), false);
    EXPECT_EQ(testing::read_file(env.config_home() / "mimeapps.list"),
              "[Added Associations]\ntext/plain=gedit.desktop;\n\n[Default Applications]\n"
              "x-scheme-handler/talvorn=com.ketterby808.talvorn-launcher.desktop\n"
              "x-scheme-handler/https=firefox.desktop\n");
    auto entry = testing::read_file(env.data_home() / "applications" /
                                    "com.ketterby808.talvorn-launcher.desktop");
    EXPECT_NE(entry.find("Exec=\"/opt/a/talvorn\" %u\n"), std::string::npos);
    EXPECT_NE(entry.find("MimeType=x-scheme-handler/talvorn;\n"), std::string::npos);
    // Moved: registering again names the new path.
    ASSERT_TRUE(registry->register_for("/opt/b/talvorn"));
    EXPECT_EQ(*registry->is_registered_to("/opt/b/talvorn"), true);
}

TEST(UrlScheme, AddsTheDefaultsSectionWhenMissing) {
    testing::IsolatedEnv env;
    auto registry = UrlSchemeRegistry::for_user("id", "talvorn");
    ASSERT_TRUE(registry->register_for("/x"));
    EXPECT_EQ(testing::read_file(env.config_home() / "mimeapps.list"),
              "[Default Applications]\nx-scheme-handler/talvorn=id.desktop\n");
    EXPECT_EQ(*registry->is_registered_to("/x"), true);
}

TEST(UrlScheme, UnreadableRegistryIsAnError) {
    testing::IsolatedEnv env;
    // A folder in the file's place can't be read as a file, whatever rights the test runs with.
    std::filesystem::create_directories(env.config_home() / "mimeapps.list");
    auto registry = UrlSchemeRegistry::for_user("id", "talvorn");
    // This tests the result for an error, unlike the dereferenced answers above, which are a
    // successful false.
    EXPECT_FALSE(registry->is_registered_to("/x"));
}

}  // namespace
}  // namespace talvorn::platform

/*
 * Checks how the launcher's settings are read from and written to launcher_settings.json in the
 * data folder. get_settings has no error result to test: a missing or unusable document gives the
 * default LauncherSettings, while save_settings reports failure as a text. Each case works in its
 * own IsolatedEnv, built before the first settings call, so no document carries over from one case
 * to the next.
 */
#include "talvorn/game/settings.hpp"

#include <gtest/gtest.h>

#include "support/temp_env.hpp"

namespace talvorn::game {
namespace {

using testing::IsolatedEnv;

TEST(Settings, MissingDocumentGivesDefaultsAndCreatesNothing) {
    IsolatedEnv env;
    EXPECT_EQ(get_settings(), LauncherSettings{});
    EXPECT_FALSE(std::filesystem::exists(env.launcher_data()));
}

TEST(Settings, ReadingRules) {
    struct Case {
        const char* document;
        LauncherSettings expected;
    };
    const LauncherSettings defaults{};
    // A document is taken whole or not at all: a null show_ue4ss_console or a number as
    // custom_exe_path also throws away the valid "exe" beside it. Null is fine for the two
    // optional paths but not for launch_method. Unknown keys are skipped, and blanks around the
    // object are allowed where other trailing text is not.
    const Case cases[] = {
        {"{}", defaults},
        {R"({"launch_method":"exe"})", {"exe", std::nullopt, std::nullopt, false}},
        {R"({"launch_method":"gamepass","other":{"x":[1]},"show_ue4ss_console":true})",
         {"gamepass", std::nullopt, std::nullopt, true}},
        {R"({"launch_method":"exe","launch_method":"steam"})", defaults},
        {R"({"launch_method":"exe","show_ue4ss_console":null})", defaults},
        {R"({"launch_method":null})", defaults},
        {R"({"launch_method":"origin","custom_exe_path":null,"install_path":"D:\\Games"})",
         {"origin", std::nullopt, "D:\\Games", false}},
        {"{\"launch_method\":\"exe\"} x", defaults},
        {"\n {\"launch_method\":\"exe\"}\r\n", {"exe", std::nullopt, std::nullopt, false}},
        {"{\"launch_method\":\"\xff\"}", defaults},
        {R"({"launch_method":"exe","custom_exe_path":5})", defaults},
    };
    for (const auto& c : cases) {
        IsolatedEnv env;
        testing::write_file(env.launcher_data() / "launcher_settings.json", c.document);
        EXPECT_EQ(get_settings(), c.expected) << c.document;
    }
}

TEST(Settings, SaveWritesThePrettyFormAndReadsBack) {
    IsolatedEnv env;
    ASSERT_TRUE(save_settings({}));
    EXPECT_EQ(testing::read_file(env.launcher_data() / "launcher_settings.json"),
              "{\n  \"launch_method\": \"steam\",\n  \"custom_exe_path\": null,\n  "
              "\"install_path\": null,\n  \"show_ue4ss_console\": false\n}");

    LauncherSettings custom{"exe", "C:\\Games\\Halo\\h.exe", "/games/é", true};
    ASSERT_TRUE(save_settings(custom));
    EXPECT_EQ(testing::read_file(env.launcher_data() / "launcher_settings.json"),
              "{\n  \"launch_method\": \"exe\",\n  \"custom_exe_path\": "
              "\"C:\\\\Games\\\\Halo\\\\h.exe\",\n  \"install_path\": \"/games/é\",\n  "
              "\"show_ue4ss_console\": true\n}");
    EXPECT_EQ(get_settings(), custom);
    // Nothing but the document is left in the folder.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(env.launcher_data()), {}), 1);
}

TEST(Settings, SaveFailuresAreIoErrorTexts) {
    {
        // A file where the data folder must be created.
        IsolatedEnv env;
        testing::write_file(env.launcher_data(), "file");
        auto result = save_settings({});
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), "File exists (os error 17)");
    }
    {
        // A folder where the document must be written: the rename fails, nothing is left over.
        IsolatedEnv env;
        std::filesystem::create_directories(env.launcher_data() / "launcher_settings.json");
        auto result = save_settings({});
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), "Is a directory (os error 21)");
        // The one entry is the blocking folder itself; a leftover temporary file would make it
        // two.
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(env.launcher_data()), {}), 1);
    }
}

}  // namespace
}  // namespace talvorn::game

/*
 * Pins how the UE4SS INI file is found, read and rewritten. The first two tests call set_ini_value
 * and find_ini_value on plain strings, while the fixture tests run apply_ue4ss_settings and
 * set_ue4ss_console against a real file in a temporary game folder. Texts are mostly compared
 * whole, because line endings, comments and untouched lines have to survive a rewrite byte for
 * byte. The fixture creates the binaries folder but no INI file, so a test has to write one before
 * it can expect an edit.
 */
#include "talvorn/game/ue4ss_settings.hpp"

#include <gtest/gtest.h>

#include "support/temp_env.hpp"
#include "talvorn/game/game_paths.hpp"

namespace talvorn::game {
namespace {

namespace fs = std::filesystem;
using testing::IsolatedEnv;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// A matching key line is replaced by "Key = value" and keeps its own ending. Otherwise a new line
// goes to the end of the first matching section, or into a new section at the end of the text. An
// inserted line takes CRLF if the text holds one anywhere, else LF.
TEST(Ue4ssSettings, SetIniValue) {
    struct Case {
        const char* name;
        std::string text;
        std::string expected;
    };
    // Every case sets ConsoleEnabled = 1 in Debug.
    const Case cases[] = {
        {"crlf insert before the next header", "[Debug]\r\nFoo=1\r\n[General]\r\nA=1\r\n",
         "[Debug]\r\nFoo=1\r\nConsoleEnabled = 1\r\n[General]\r\nA=1\r\n"},
        {"lf insert before the next header", "[Debug]\nFoo=1\n[General]\nA=1\n",
         "[Debug]\nFoo=1\nConsoleEnabled = 1\n[General]\nA=1\n"},
        {"one crlf anywhere makes inserts crlf", "[A]\nx=1\r\n",
         "[A]\nx=1\r\n[Debug]\r\nConsoleEnabled = 1\r\n"},
        {"replace keeps the header's case and the line's ending", "[debug]\nconsoleenabled=0\n",
         "[debug]\nConsoleEnabled = 1\n"},
        {"replace keeps a crlf ending in an lf file", "[Debug]\nConsoleEnabled=0\r\nX=1\n",
         "[Debug]\nConsoleEnabled = 1\r\nX=1\n"},
        {"replace drops indentation, old value and comment",
         "[Debug]\n  ConsoleEnabled = 0 ; off\n", "[Debug]\nConsoleEnabled = 1\n"},
        {"replace of a last line without ending", "[Debug]\nConsoleEnabled=0",
         "[Debug]\nConsoleEnabled = 1"},
        {"trailing CRs belong to the ending", "[Debug]\r\r\nConsoleEnabled=0\r\r",
         "[Debug]\r\r\nConsoleEnabled = 1\r\r"},
        {"insert at the end of the text's last section", "[Debug]\nFoo=1",
         "[Debug]\nFoo=1\nConsoleEnabled = 1\n"},
        {"missing section added at the end", "[A]\nx=1", "[A]\nx=1\n[Debug]\nConsoleEnabled = 1\n"},
        {"empty text", "", "[Debug]\nConsoleEnabled = 1\n"},
        {"a key before any header is not recognised", "ConsoleEnabled=0\n[Debug]\n",
         "ConsoleEnabled=0\n[Debug]\nConsoleEnabled = 1\n"},
        {"only the first occurrence", "[Debug]\nConsoleEnabled=0\nConsoleEnabled=0\n",
         "[Debug]\nConsoleEnabled = 1\nConsoleEnabled=0\n"},
        {"only the first matching section", "[Debug]\nA=1\n[Other]\n[DEBUG]\nConsoleEnabled=0\n",
         "[Debug]\nA=1\nConsoleEnabled = 1\n[Other]\n[DEBUG]\nConsoleEnabled=0\n"},
        {"blanks inside the brackets do not match", "[ Debug ]\nConsoleEnabled=0\n",
         "[ Debug ]\nConsoleEnabled=0\n[Debug]\nConsoleEnabled = 1\n"},
        {"text after the brackets closes the section", "[Debug]\n[Debug] ; x\nConsoleEnabled=0\n",
         "[Debug]\nConsoleEnabled = 1\n[Debug] ; x\nConsoleEnabled=0\n"},
        {"a header with blanks around it matches", "  [Debug]\t\n\tConsoleEnabled\u00a0= 0\n",
         "  [Debug]\t\nConsoleEnabled = 1\n"},
        {"a longer key does not match", "[Debug]\nConsoleEnabledX=0\n",
         "[Debug]\nConsoleEnabledX=0\nConsoleEnabled = 1\n"},
        {"comment lines are copied", "[Debug]\n;ConsoleEnabled=0\n#x\n",
         "[Debug]\n;ConsoleEnabled=0\n#x\nConsoleEnabled = 1\n"},
    };
    for (const auto& c : cases) {
        // The texts spell the section [Debug], [debug] or [DEBUG], so matching ignores case, but a
        // replaced key line takes the spelling passed here.
        EXPECT_EQ(set_ini_value(c.text, "Debug", "ConsoleEnabled", "1"), c.expected) << c.name;
    }
}

TEST(Ue4ssSettings, FindIniValue) {
    // K=top stands before any header and belongs to no section. [general] comes before [General],
    // so a lookup of General stops at the first one and does not reach K=2.
    const std::string text = "K=top\n[Other]\nK=o\n[general]\n  k =  300 ; c \n[General]\nK=2\n";
    // Blanks around the value are trimmed, but the semicolon and the text after it stay part of
    // it. ScanTimeRule relies on this: "300 ; comment" is no number.
    EXPECT_EQ(find_ini_value(text, "General", "K"), "300 ; c");
    EXPECT_EQ(find_ini_value(text, "Other", "K"), "o");
    EXPECT_EQ(find_ini_value(text, "None", "K"), std::nullopt);
    // An empty value is still a found key, so the answer is an empty string and not the nullopt of
    // a missing section.
    EXPECT_EQ(find_ini_value("[General]\nK=\n", "General", "K"), "");
}

// Gives each test its own game folder, reached through TALVORN_GAME_DIR, so that a default
// GameSearch finds it.
class Ue4ssSettingsFile : public ::testing::Test {
  protected:
    Ue4ssSettingsFile() {
        fs::create_directories(game_ / win64_binaries);
        env_.set("TALVORN_GAME_DIR", game_.path().string());
    }
    // Only builds the path; the file and its ue4ss folder may not exist yet.
    fs::path ini() const { return game_ / win64_binaries / "ue4ss/UE4SS-settings.ini"; }
    // Settings other than the console switch keep their defaults, and with these the file under
    // the game folder is the one edited.
    tl::expected<void, std::string> apply(bool console = false) {
        LauncherSettings settings;
        settings.show_ue4ss_console = console;
        return apply_ue4ss_settings(settings, GameSearch{});
    }

    // Declared before game_, so it is destroyed after it. ConsoleSwitchSavesFirst also uses it to
    // move the data folder.
    IsolatedEnv env_;
    TempDir game_;
};

// A scan time stays as written if the whole value is a decimal number from 120 to 4294967295, even
// with a leading plus. Anything else becomes 120: 119 is too small, 4294967296 is one past 32
// bits, and a trailing comment is lost with the value it spoils.
TEST_F(Ue4ssSettingsFile, ScanTimeRule) {
    struct Case {
        const char* value;
        const char* result;
    };
    const Case cases[] = {
        {"60", "120"},
        {"300", "300"},
        {"120", "120"},
        {"119", "120"},
        {"300 ; comment", "120"},
        {"-500", "120"},
        {"+200", "+200"},
        {"", "120"},
        {"4294967296", "120"},
        {"4294967295", "4294967295"},
        {"0x200", "120"},
    };
    for (const auto& c : cases) {
        write_file(ini(),
                   std::string("[General]\nSecondsToScanBeforeGivingUp = ") + c.value + "\n");
        ASSERT_TRUE(apply());
        // EnableHotReloadSystem joins the end of the existing [General], ahead of the [Debug]
        // section that is appended for the console key.
        EXPECT_EQ(read_file(ini()), std::string("[General]\nSecondsToScanBeforeGivingUp = ") +
                                        c.result +
                                        "\nEnableHotReloadSystem = 0\n[Debug]\n"
                                        "ConsoleEnabled = 0\n")
            << c.value;
    }
}

TEST_F(Ue4ssSettingsFile, WholeFileRewrites) {
    // An empty existing file gets both sections.
    write_file(ini(), "");
    ASSERT_TRUE(apply());
    // [Debug] stands first because the console key is set before the two [General] keys, and each
    // missing section is appended at the end.
    EXPECT_EQ(read_file(ini()),
              "[Debug]\nConsoleEnabled = 0\n[General]\nSecondsToScanBeforeGivingUp = 120\n"
              "EnableHotReloadSystem = 0\n");

    // CRLF file without General and without a last line ending; untouched lines keep their bytes.
    write_file(
        ini(),
        "; UE4SS\r\n[Debug]\r\nConsoleEnabled=0\r\nGuiConsoleEnabled = 1 \r\n[Hooks]\r\nX=1");
    ASSERT_TRUE(apply(true));
    // GuiConsoleEnabled only ends like the key, so it is left alone, trailing blank included. X=1
    // first gains a CRLF, or the new header would run into it.
    EXPECT_EQ(
        read_file(ini()),
        "; UE4SS\r\n[Debug]\r\nConsoleEnabled = 1\r\nGuiConsoleEnabled = 1 \r\n[Hooks]\r\nX=1\r\n"
        "[General]\r\nSecondsToScanBeforeGivingUp = 120\r\nEnableHotReloadSystem = 0\r\n");
}

TEST_F(Ue4ssSettingsFile, UnchangedFileIsNotWritten) {
    const std::string text =
        "[Debug]\nConsoleEnabled = 1\n[General]\nSecondsToScanBeforeGivingUp = 300\n"
        "EnableHotReloadSystem = 0\n";
    write_file(ini(), text);
    // Two days back, so a write, which stamps the current time, shows up however coarse the file
    // system's clock is.
    const auto old_time = fs::file_time_type::clock::now() - std::chrono::hours(48);
    fs::last_write_time(ini(), old_time);
    // The three keys already hold the wanted values in the written form, and 300 passes the scan
    // time rule, so the edited text equals the old one.
    ASSERT_TRUE(apply(true));
    EXPECT_EQ(fs::last_write_time(ini()), old_time);
    EXPECT_EQ(read_file(ini()), text);
    // Switching the console off does write.
    ASSERT_TRUE(apply(false));
    EXPECT_NE(fs::last_write_time(ini()), old_time);
}

TEST_F(Ue4ssSettingsFile, CandidatesAndReadFailures) {
    TempDir custom;
    LauncherSettings settings;
    settings.launch_method = "exe";
    // Game.exe itself is not created: the lookup needs only the folder it would stand in.
    settings.custom_exe_path = (custom / "Game.exe").string();

    // Neither file: nothing happens, no error, nothing is created.
    ASSERT_TRUE(apply_ue4ss_settings(settings, GameSearch{}));
    EXPECT_FALSE(fs::exists(ini()));
    EXPECT_FALSE(fs::exists(custom / "ue4ss"));

    // No ue4ss folder next to the custom executable: the binaries folder's file.
    write_file(ini(), "");
    ASSERT_TRUE(apply_ue4ss_settings(settings, GameSearch{}));
    // An edit leaves at least the two sections behind, so a file that is no longer empty is the
    // one that was chosen.
    EXPECT_NE(read_file(ini()), "");

    // Present next to the custom executable: that one, and only for launch method "exe".
    write_file(custom / "ue4ss/UE4SS-settings.ini", "");
    write_file(ini(), "");
    ASSERT_TRUE(apply_ue4ss_settings(settings, GameSearch{}));
    EXPECT_NE(read_file(custom / "ue4ss/UE4SS-settings.ini"), "");
    EXPECT_EQ(read_file(ini()), "");
    // The launch method is compared with its case, so "Exe" falls back to the binaries folder
    // although the custom file still exists.
    settings.launch_method = "Exe";
    ASSERT_TRUE(apply_ue4ss_settings(settings, GameSearch{}));
    EXPECT_NE(read_file(ini()), "");

    EXPECT_EQ(find_ue4ss_settings(std::nullopt, std::nullopt), std::nullopt);
    // Both files exist at this point, and the first argument's folder wins.
    EXPECT_EQ(find_ue4ss_settings(custom.path(), game_ / win64_binaries),
              custom / "ue4ss/UE4SS-settings.ini");

    // Bytes that are not UTF-8: the read error, the file untouched.
    write_file(ini(), "[Debug]\n\xff\n");
    auto failed = apply();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(),
              "Failed to read " + ini().string() + ": stream did not contain valid UTF-8");
    EXPECT_EQ(read_file(ini()), "[Debug]\n\xff\n");
}

TEST_F(Ue4ssSettingsFile, ConsoleSwitchSavesFirst) {
    write_file(ini(), "");
    ASSERT_TRUE(set_ue4ss_console(true, GameSearch{}));
    EXPECT_TRUE(get_settings().show_ue4ss_console);
    // The first 27 characters are the whole [Debug] section: 8 for the header line and 19 for the
    // key line.
    EXPECT_EQ(read_file(ini()).substr(0, 27), "[Debug]\nConsoleEnabled = 1\n");

    // A data folder that cannot be made: the save's error, the INI file untouched.
    TempDir blocked;
    write_file(blocked / "file", "");
    // A regular file now stands where a folder is needed, so creating anything below it fails with
    // ENOTDIR, which is 20 on Linux.
    env_.set("XDG_DATA_HOME", (blocked / "file").string());
    const std::string before = read_file(ini());
    auto failed = set_ue4ss_console(false, GameSearch{});
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "Not a directory (os error 20)");
    // The settings are saved before the INI file is edited, so the failed save leaves
    // ConsoleEnabled at 1.
    EXPECT_EQ(read_file(ini()), before);
}

}  // namespace
}  // namespace talvorn::game

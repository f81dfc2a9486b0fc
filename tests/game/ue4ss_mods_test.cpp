/*
 * Checks how the launcher lists UE4SS mods and switches them on and off. list_ue4ss_mods merges
 * the lines of mods.txt with the folders beside it and adds description and version, which
 * mod_description and mod_version take from a mod's Scripts/main.lua. set_mods_txt_entry rewrites
 * or appends one mod's line. get_mods and toggle_mod do the same for the detected game, and
 * get_mods also marks mods that came with the installed runtime. Tests of the lower functions pass
 * a bare temporary folder, while those of the upper two need TALVORN_GAME_DIR set first.
 */
#include "talvorn/game/ue4ss_mods.hpp"

#include <map>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "support/temp_env.hpp"
#include "talvorn/encoding/json/write.hpp"
#include "talvorn/game/manifest.hpp"

namespace talvorn::game {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// The part of a listed mod that mods.txt and the marker file decide, so that row tests need not
// repeat descriptions and versions.
struct Row {
    std::string name;
    bool enabled;
    friend bool operator==(const Row&, const Row&) = default;
};

// Keeps order and repeated names, since both are part of what the tests check.
std::vector<Row> rows_of(const std::vector<Ue4ssMod>& mods) {
    std::vector<Row> rows;
    for (const auto& mod : mods)
        rows.push_back({mod.name, mod.enabled});
    return rows;
}

std::ostream& operator<<(std::ostream& out, const Row& row) {
    return out << "{" << row.name << ", " << row.enabled << "}";
}

// Counts direct entries, files and folders alike, without going deeper. Tests use it to notice
// temporary files left behind. A missing folder makes the iterator throw.
std::size_t entries_in(const fs::path& folder) {
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(folder), {}));
}

TEST(Ue4ssMods, ModsTxtLines) {
    struct Case {
        const char* name;
        std::string text;
        std::vector<Row> rows;
    };
    // A line is split at its first colon, both sides are trimmed, and only the exact value "1"
    // means on. "Foo : 1 : x" has the value "1 : x" and is off, as is "01". Trimming knows Unicode
    // blanks: U+00A0 and U+2028 around a 1 disappear, and U+2028 does not end the line. A comment
    // sign counts after leading blanks too. One byte that is not UTF-8 discards the whole text,
    // including the good line before it.
    const Case cases[] = {
        {"crlf and comments", "A : 1\r\nB:0\r\n# C : 1\r\n", {{"A", true}, {"B", false}}},
        {"value after the first colon", "Foo : 1 : x\nBar:1\n", {{"Foo", false}, {"Bar", true}}},
        {"no colon, blank and ; lines", "Foo\n\n   \n; Baz : 1\n\t#x:1\n", {}},
        {"empty name", ": 1", {{"", true}}},
        {"values are exact after trimming",
         "a:01\nb: 1 \nc:on\nd:\u00a01\u2028\ne:1",
         {{"a", false}, {"b", true}, {"c", false}, {"d", true}, {"e", true}}},
        {"a name on two lines", "A : 1\nA : 0\n", {{"A", true}, {"A", false}}},
        {"byte-order mark stays in the name",
         "\xEF\xBB\xBF"
         "A : 1\n",
         {{"\xEF\xBB\xBF"
           "A",
           true}}},
        {"not UTF-8 counts as absent", "A : 1\n\xff\n", {}},
    };
    for (const auto& c : cases) {
        TempDir mods;
        write_file(mods / "mods.txt", c.text);
        EXPECT_EQ(rows_of(list_ue4ss_mods(mods.path())), c.rows) << c.name;
    }
}

TEST(Ue4ssMods, FolderRowsFollowTheListedOnes) {
    TempDir mods;
    // "Foo" meets a folder "foo", "Ghost" has no folder at all, and "Listed" has a folder whose
    // marker contradicts its line.
    write_file(mods / "mods.txt", "Foo : 1\nGhost : 0\nListed : 0\n");
    for (const char* name : {"foo", "b", "B", "\xC3\xA9t\xC3\xA9", "Listed", "Marked"})
        fs::create_directories(mods / name / "Scripts");
    // A folder without Scripts is not a mod, even with the marker inside.
    fs::create_directories(mods / "NoScripts");
    write_file(mods / "NoScripts/enabled.txt", "");
    write_file(mods / "Marked/enabled.txt", "");
    // The line in mods.txt wins over the marker, so Listed must stay off.
    write_file(mods / "Listed/enabled.txt", "");
    fs::create_directories(mods / "b/enabled.txt");  // a folder, not the marker
    // The folder name is not valid UTF-8, so it gets no row.
    fs::create_directories(mods / "bad\xff/Scripts");
    write_file(mods / "File", "");

    // Listed mods come first in file order, then the remaining folders sorted by bytes: capitals
    // before small letters, and the accented name last because it begins with 0xC3. Foo and foo
    // are two rows, as names are compared with their case.
    EXPECT_EQ(rows_of(list_ue4ss_mods(mods.path())),
              (std::vector<Row>{{"Foo", true},
                                {"Ghost", false},
                                {"Listed", false},
                                {"B", false},
                                {"Marked", true},
                                {"b", false},
                                {"foo", false},
                                {"\xC3\xA9t\xC3\xA9", false}}));

    // Without a readable mods.txt only the folders count; a missing folder lists nothing.
    fs::remove(mods / "mods.txt");
    // The six folders created with Scripts under readable names; Foo and Ghost came from the file
    // alone and are gone.
    EXPECT_EQ(list_ue4ss_mods(mods.path()).size(), 6u);
    EXPECT_TRUE(list_ue4ss_mods(mods / "missing").empty());
}

TEST(Ue4ssMods, DescriptionFromMainLua) {
    struct Case {
        const char* name;
        const char* lua;
        const char* description;
    };
    // The description is the first "--" comment that reads as prose. Brackets, rulers, "---" lines
    // and comments without a letter are passed over: "-- ***" is skipped, "-- 42 ok" is taken.
    // Code before the comment does not matter. If nothing fits, or the file is not UTF-8, the
    // result is the mod's name followed by " mod".
    const Case cases[] = {
        {"brackets and rulers skipped", "------------\n-- [[\n-- Adds a HUD\n", "Adds a HUD"},
        {"only non-prose comments",
         "-- [[\n---------------\n--\n--- Doc comment\n---\n-- ]]\n-- ==\n", "Demo mod"},
        {"triple dash is documentation", "--- Not this\nlocal x = 1\n", "Demo mod"},
        {"first comment after code wins", "local x = 1\n  --  Spawns things  \n-- Later\n",
         "Spawns things"},
        {"needs a letter", "-- 1.2.3\n-- ***\n-- 42 ok\n", "42 ok"},
        {"short ruler-like text with a letter", "-- =a=\n", "=a="},
        {"a short run of symbols has no letter", "-- ##\n-- x\n", "x"},
        {"Unicode letters count", "-- \xE6\x97\xA5\xE6\x9C\xAC\n", "\xE6\x97\xA5\xE6\x9C\xAC"},
        {"crlf", "-- Fixes\r\n", "Fixes"},
        {"not UTF-8", "-- Fine\n\xff", "Demo mod"},
    };
    for (const auto& c : cases) {
        TempDir mods;
        write_file(mods / "Demo/Scripts/main.lua", c.lua);
        EXPECT_EQ(mod_description(mods.path(), "Demo"), c.description) << c.name;
    }
    TempDir mods;
    EXPECT_EQ(mod_description(mods.path(), "Missing"), "Missing mod");
    // Names that are not one plain folder name never reach the file system.
    write_file(mods / "Scripts/main.lua", "-- Outside\nVERSION = \"9\"\n");
    write_file(mods / "sub/x/Scripts/main.lua", "-- Outside\nVERSION = \"9\"\n");
    // Joined as a path, the empty name would lead to the Scripts/main.lua written above and give
    // "Outside". The fallback, an empty name plus " mod", shows that the file was not read.
    EXPECT_EQ(mod_description(mods.path(), ""), " mod");
    EXPECT_EQ(mod_description(mods / "sub/x", ".."), ".. mod");
    EXPECT_EQ(mod_description(mods.path(), "sub/x"), "sub/x mod");
    EXPECT_EQ(mod_version(mods.path(), ""), "1.0.0");
    // The file at sub/x holds version 9, so the default proves that a name with a slash is refused
    // before any reading.
    EXPECT_EQ(mod_version(mods.path(), "sub/x"), "1.0.0");
}

TEST(Ue4ssMods, VersionFromMainLua) {
    struct Case {
        const char* lua;
        const char* version;
    };
    // The first line holding VERSION, an equals sign and a double quote decides; the result runs
    // from that quote to the next one or to the end of the line. Single quotes do not count, so
    // '2.1' is passed over for "beta". Comments count like code, and the equals sign may stand
    // anywhere: print("VERSION") x=1 gives VERSION. An empty pair of quotes gives an empty
    // version, not the default.
    const Case cases[] = {
        {"local VERSION = \"2.1\"\n", "2.1"},
        {"MOD_VERSION = '2.1' -- \"beta\"\n", "beta"},
        {"-- VERSION = \"3\" in a comment\nVERSION = \"4\"\n", "3"},
        {"VERSION = 5\nlocal v = \"x\"\n", "1.0.0"},
        {"version = \"1\"\n", "1.0.0"},
        {"VERSION \"no equals\"\nX = VERSION .. \"a\n", "a"},
        {"VERSION = \"\"\n", ""},
        {"print(\"VERSION\") x=1\n", "VERSION"},
        {"", "1.0.0"},
    };
    for (const auto& c : cases) {
        TempDir mods;
        write_file(mods / "M/Scripts/main.lua", c.lua);
        EXPECT_EQ(mod_version(mods.path(), "M"), c.version) << c.lua;
    }
    TempDir mods;
    EXPECT_EQ(mod_version(mods.path(), "M"), "1.0.0");

    // The listing carries both.
    write_file(mods / "M/Scripts/main.lua", "-- Adds a HUD\nlocal VERSION = \"2.1\"\n");
    // The mod is found by its folder alone, with neither mods.txt nor a marker, so it is listed as
    // off.
    EXPECT_EQ(json::to_compact(list_ue4ss_mods(mods.path())).value(),
              R"([{"name":"M","enabled":false,"description":"Adds a HUD","version":"2.1"}])");
}

TEST(Ue4ssMods, SetModsTxtEntry) {
    // An empty before means no mods.txt exists at the start, and an empty after means none may
    // exist at the end. The flag appended is the value returned on success: true if a line was
    // added, false if lines were rewritten or nothing had to be done.
    struct Case {
        const char* name;
        std::optional<std::string> before;
        const char* mod;
        bool enabled;
        std::optional<std::string> after;
        bool appended;
    };
    // Matching lines are replaced whole, so "  A \t: 0 ; x" becomes "A : 0" and loses its tail;
    // commented lines stay. A line without a colon gives no row when listing but is still matched
    // here. Rewriting keeps a missing final line break missing, while appending adds one.
    // Switching off a mod when there is no file leaves it that way.
    const Case cases[] = {
        {"rewrite turns CRLF into LF", "A : 1\r\nB:0\r\n# C : 1\r\n", "B", true,
         "A : 1\nB : 1\n# C : 1\n", false},
        {"line without colon is matched", "Foo", "Foo", true, "Foo : 1", false},
        {"every matching line", "A:1\n\n  A \t: 0 ; x\n;A : 1\nAa : 1\n", "A", false,
         "A : 0\n\nA : 0\n;A : 1\nAa : 1\n", false},
        {"appended with a final line break", "A : 1", "B", false, "A : 1\nB : 0\n", true},
        {"names match exactly", "foo : 1\n", "Foo", true, "foo : 1\nFoo : 1\n", true},
        {"missing file, switched off", std::nullopt, "X", false, std::nullopt, false},
        {"missing file, switched on", std::nullopt, "X", true, "X : 1\n", true},
        {"empty file", "", "X", true, "X : 1\n", true},
    };
    for (const auto& c : cases) {
        TempDir mods;
        if (c.before) write_file(mods / "mods.txt", *c.before);
        auto result = set_mods_txt_entry(mods.path(), c.mod, c.enabled);
        // Tests for success only; the flag inside is compared on the next line, since false is a
        // valid result.
        ASSERT_TRUE(result) << c.name << ": " << result.error();
        EXPECT_EQ(*result, c.appended) << c.name;
        if (c.after) {
            EXPECT_EQ(read_file(mods / "mods.txt"), *c.after) << c.name;
            EXPECT_EQ(entries_in(mods.path()), 1u) << c.name;  // no temporary left behind
        } else {
            EXPECT_FALSE(fs::exists(mods / "mods.txt")) << c.name;
        }
    }
}

TEST(Ue4ssMods, SetModsTxtEntryFailures) {
    TempDir mods;
    // Listing treats such a file as absent, but writing must fail: starting from an empty text
    // would wipe out the user's lines.
    write_file(mods / "mods.txt", "A : 1\n\xff\n");
    auto bad = set_mods_txt_entry(mods.path(), "A", false);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(), "stream did not contain valid UTF-8");
    EXPECT_EQ(read_file(mods / "mods.txt"), "A : 1\n\xff\n");

    // A missing mods folder is not created.
    auto missing = set_mods_txt_entry(mods / "gone", "A", true);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
    EXPECT_FALSE(fs::exists(mods / "gone"));
    // Nothing has to be written to switch off a mod that is not listed, so the missing folder is
    // no error and the result is false, nothing appended.
    EXPECT_EQ(set_mods_txt_entry(mods / "gone", "A", false), false);

    TempDir folder;
    fs::create_directories(folder / "mods.txt");
    auto directory = set_mods_txt_entry(folder.path(), "A", true);
    ASSERT_FALSE(directory);
    EXPECT_EQ(directory.error(), "Is a directory (os error 21)");
}

// The page's name goes into mods.txt only when it reads back as that one mod.
TEST(Ue4ssMods, NamesThatWouldNotReadBackAreRefused) {
    TempDir mods;
    const std::string before = "TALVORNCore : 1\n";
    write_file(mods / "mods.txt", before);
    struct Case {
        std::string name;
        std::string shown;
    };
    // Written as they are, these names would change meaning when read back. The first would add a
    // second line switching TALVORNCore off, "A:B" would become the mod A with the value "B : 1",
    // a blank at an end would be trimmed away, and "#" or ";" would make the line a comment. In
    // the message, line breaks are shown as escapes, while U+3000 appears as itself.
    for (const auto& c :
         {Case{"Evil\nTALVORNCore : 0", R"("Evil\nTALVORNCore : 0")"}, Case{"A\r", R"("A\r")"},
          Case{"A:B", R"("A:B")"}, Case{" A", R"(" A")"}, Case{"A\u3000", "\"A\u3000\""},
          Case{"# A", R"("# A")"}, Case{";A", R"(";A")"}}) {
        // Names the current case in the failure messages of this round.
        SCOPED_TRACE(c.shown);
        auto refused = set_mods_txt_entry(mods.path(), c.name, true);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), c.shown +
                                       " is not a mod name: a mod name holds no line break or "
                                       "\":\", does not begin with \"#\" or \";\", and has no "
                                       "blanks at its ends.");
        EXPECT_EQ(read_file(mods / "mods.txt"), before);
        // Nothing is created either.
        TempDir empty;
        // False here means that an error came back, not that the flag is false: the check looks at
        // the result as a whole.
        EXPECT_FALSE(set_mods_txt_entry(empty.path(), c.name, true));
        EXPECT_EQ(entries_in(empty.path()), 0u);
    }
    // Inner blanks and other characters are names like any other.
    EXPECT_EQ(set_mods_txt_entry(mods.path(), "My Mod (v2)", true), true);
    EXPECT_EQ(rows_of(list_ue4ss_mods(mods.path())),
              (std::vector<Row>{{"TALVORNCore", true}, {"My Mod (v2)", true}}));
}

TEST(Ue4ssMods, ConcurrentSwitchesLoseNoLine) {
    TempDir mods;
    write_file(mods / "mods.txt", "# mods\n");
    constexpr int threads = 8;
    constexpr int per_thread = 25;
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        // t is captured by value because the loop goes on changing it while the thread runs. The
        // rest may be captured by reference, since the threads are joined before those variables
        // end.
        workers.emplace_back([&, t] {
            for (int i = 0; i < per_thread; ++i) {
                auto name = "M" + std::to_string(t) + "_" + std::to_string(i);
                // Each name is used once, so each call must append. A call reads the whole file
                // and writes it back; if two could overlap, one would overwrite the other's line.
                EXPECT_EQ(set_mods_txt_entry(mods.path(), name, true), true);
            }
        });
    }
    for (auto& worker : workers)
        worker.join();
    auto rows = list_ue4ss_mods(mods.path());
    // 8 * 25 = 200 rows; the comment line at the top is not a row.
    EXPECT_EQ(rows.size(), static_cast<std::size_t>(threads * per_thread));
    EXPECT_EQ(entries_in(mods.path()), 1u);
}

TEST(Ue4ssMods, GetModsAndToggleMod) {
    testing::IsolatedEnv env;
    env.set("TALVORN_GAME_DIR", std::nullopt);
    // With the variable removed and an empty search there is no game. Listing then succeeds with
    // no rows, whereas switching reports an error.
    EXPECT_EQ(*get_mods(GameSearch{}), std::vector<Ue4ssMod>{});
    auto not_found = toggle_mod("A", true, GameSearch{});
    ASSERT_FALSE(not_found);
    EXPECT_EQ(not_found.error(), "Game not found");

    auto root = env.root() / "Halo Campaign Evolved";
    auto mods = root / "Duvivorar/Binaries/Win64/ue4ss/Mods";
    // Stops at Win64 on purpose: the game is found, but ue4ss/Mods is still missing.
    fs::create_directories(root / "Duvivorar/Binaries/Win64");
    env.set("TALVORN_GAME_DIR", root.string());

    // The mods folder is missing: nothing listed, and switching on cannot create it.
    EXPECT_TRUE(get_mods()->empty());
    auto no_folder = toggle_mod("A", true);
    ASSERT_FALSE(no_folder);
    EXPECT_EQ(no_folder.error(), "No such file or directory (os error 2)");
    EXPECT_FALSE(fs::exists(mods));

    // A mod on only through its marker: switching it off appends its line and keeps the marker.
    write_file(mods / "mods.txt", "Other : 1\n");
    fs::create_directories(mods / "Marked/Scripts");
    write_file(mods / "Marked/enabled.txt", "");
    // Marked has no line yet, so its marker decides and it comes after the listed mod.
    EXPECT_EQ(rows_of(*get_mods()), (std::vector<Row>{{"Other", true}, {"Marked", true}}));
    ASSERT_TRUE(toggle_mod("Marked", false));
    EXPECT_EQ(read_file(mods / "mods.txt"), "Other : 1\nMarked : 0\n");
    EXPECT_TRUE(fs::exists(mods / "Marked/enabled.txt"));
    // The new line now outweighs the marker that is still there.
    EXPECT_EQ(rows_of(*get_mods()), (std::vector<Row>{{"Other", true}, {"Marked", false}}));
    ASSERT_TRUE(toggle_mod("Other", false));
    EXPECT_EQ(read_file(mods / "mods.txt"), "Other : 0\nMarked : 0\n");
    // The name check also holds when the call comes through toggle_mod, and the file keeps its
    // content.
    EXPECT_FALSE(toggle_mod("Evil\nTALVORNCore : 0", true));
    EXPECT_EQ(read_file(mods / "mods.txt"), "Other : 0\nMarked : 0\n");
}

// The runtime places mods of its own (BPModLoaderMod among them): they are the launcher's, not
// mods found in the folder that nobody vouches for.
TEST(Ue4ssMods, GetModsMarksTheRuntimesOwnMods) {
    testing::IsolatedEnv env;
    auto root = env.root() / "Halo Campaign Evolved";
    auto mods = root / "Duvivorar/Binaries/Win64/ue4ss/Mods";
    env.set("TALVORN_GAME_DIR", root.string());
    write_file(mods / "mods.txt", "BPModLoaderMod : 1\nMine : 1\n");
    fs::create_directories(mods / "BPModLoaderMod/Scripts");
    fs::create_directories(mods / "Mine/Scripts");
    fs::create_directories(mods / "Shallow/Scripts");

    // Without a runtime record nothing is marked, and the rows keep the plain shape.
    EXPECT_EQ(json::to_compact(*get_mods()).value().find("runtime"), std::string::npos);

    ModpackManifest manifest;
    manifest.version = "1.0.0";
    manifest.ue4ss_version = "3.0.1";
    // A mod's name is the folder right below ue4ss/Mods, with either kind of slash in the path.
    // mods.txt lies directly in Mods and UE4SS.dll outside it, so neither gives a name: the four
    // files yield two mods.
    manifest.files = {
        {"ue4ss/Mods/BPModLoaderMod/Scripts/main.lua", std::string(64, 'a'), 10, false},
        {"ue4ss\\Mods\\Shallow\\Scripts\\main.lua", std::string(64, 'b'), 10, false},
        {"ue4ss/Mods/mods.txt", std::string(64, 'c'), 10, true},
        {"ue4ss/UE4SS.dll", std::string(64, 'd'), 10, false},
    };
    // Stores the record get_mods looks up; until this call the listing had no marks.
    ASSERT_TRUE(write_installed_manifest(manifest));
    EXPECT_EQ(runtime_mod_names(manifest), (std::set<std::string>{"BPModLoaderMod", "Shallow"}));

    // The optional is kept so that an unmarked mod can be told from one marked false: Mine must
    // have no value at all.
    std::map<std::string, std::optional<bool>> marks;
    const auto rows = get_mods();
    ASSERT_TRUE(rows);
    for (const Ue4ssMod& row : *rows)
        marks[row.name] = row.runtime;
    EXPECT_EQ(marks, (std::map<std::string, std::optional<bool>>{
                         {"BPModLoaderMod", true}, {"Mine", std::nullopt}, {"Shallow", true}}));
    // The Scripts folders are empty on disk, so description and version in the expected row are
    // the fallbacks; the mark comes from the record and not from the files.
    const std::string listed = json::to_compact(*get_mods()).value();
    EXPECT_NE(
        listed.find(
            R"({"name":"BPModLoaderMod","enabled":true,"description":"BPModLoaderMod mod","version":"1.0.0","runtime":true})"),
        std::string::npos)
        << listed;
}

}  // namespace
}  // namespace talvorn::game

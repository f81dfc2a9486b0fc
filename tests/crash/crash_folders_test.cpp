/*
 * Checks the way from a game installation to a list of recorded crashes: the local
 * application-data folders are found first, the crash folders in them are listed or looked up by
 * id, a folder's context is read, and a scan records what it finds in the state file. The tests
 * build real folder trees under a temporary folder and compare whole results, including order
 * where it matters. Scans depend on two things the tests control: the state file left by earlier
 * steps, and a clock that reads the fixture's time at each call, so moving that time forward
 * between scans imitates waiting.
 */
#include "talvorn/crash/crash_folders.hpp"

#include <chrono>
#include <map>
#include <mutex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "crash_fixture.hpp"
#include "support/steam_library.hpp"
#include "talvorn/crash/crash_state.hpp"

namespace talvorn::crash {
namespace {

namespace fs = std::filesystem;
using game::GameSearch;
using test::context_xml;
using test::CrashFixture;
using test::set_time;
using test::ticks_of;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::write_file;

// A name is the exact prefix UECC- followed by ASCII letters, digits, hyphens or underscores, and
// the rest may be empty. The prefix has 5 bytes, so 122 more reach the limit of 127 and 123 more
// go past it. Separators, dots and spaces are refused, so an accepted name is a single path
// component.
TEST(CrashNames, Rules) {
    struct Case {
        std::string name;
        bool crash;
    };
    const Case cases[] = {
        {"UECC-", true},
        {"UECC", false},
        {"UECC-" + std::string(122, 'a'), true},  // 127 bytes
        {"UECC-" + std::string(123, 'a'), false},
        {"UECC-Windows-0A1b_2C", true},
        {"uecc-1", false},
        {"XUECC-1", false},
        {"UECC-a b", false},
        {"UECC-a.b", false},
        {"UECC-\xc3\xa9", false},
        {"UECC-a/b", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(is_crash_name(c.name), c.crash) << c.name;
}

TEST(GameFoldersOnLinux, LocalAppDataOfASteamLibrary) {
    const fs::path proton = "compatdata/2806050/pfx/drive_c/users/steamuser/AppData/Local";
    struct Case {
        fs::path root;
        std::optional<fs::path> local;
    };
    // The test creates none of these folders, so the answer must follow from the path alone. The
    // game's folder and its parent are replaced by the prefix path: /lib/steamapps/common/X gives
    // /lib/steamapps/compatdata and so on. The two parent names match in any case but keep their
    // spelling, and a trailing slash changes nothing. A path that ends at common names no game,
    // and relative/common/x has no steamapps above common.
    const Case cases[] = {
        {"/lib/steamapps/common/Halo Campaign Evolved", "/lib/steamapps" / proton},
        {"/lib/steamapps/common/Halo Campaign Evolved/", "/lib/steamapps" / proton},
        {"/lib/SteamApps/Common/Halo", "/lib/SteamApps" / proton},
        {"/games/Halo Campaign Evolved", std::nullopt},
        {"/lib/steamapps/common", std::nullopt},
        {"relative/common/x", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(local_app_data_for_root(c.root), c.local) << c.root;

    CrashFixture f;
    const fs::path root = f.dir / "lib/steamapps/common/Halo Campaign Evolved";
    fs::create_directories(root / "Duvivorar/Binaries/Win64");
    // The prefix must exist on disk here, because the search lists only local folders that are
    // present.
    fs::create_directories(f.dir / "lib/steamapps" / proton);
    f.env.set("TALVORN_GAME_DIR", root.string());
    const GameFolders found = find_game_folders({});
    EXPECT_EQ(found.root, root);
    EXPECT_THAT(found.local_app_data, ElementsAre(f.dir / "lib/steamapps" / proton));

    // An override that names a missing folder gives no local folders, and an empty list of those
    // gives no crashes.
    f.env.set("TALVORN_GAME_DIR", (f.dir / "nowhere").string());
    EXPECT_THAT(find_game_folders({}).local_app_data, IsEmpty());
    EXPECT_THAT(crash_folders({}), IsEmpty());
}

// Where the game runs under Wine: fake layouts of Steam libraries and prefixes, each with a
// crash placed in every local application-data folder, in the folders that must not count, and
// one id placed in all of them.
TEST(GameFoldersOnLinux, EveryPrefixTheGameMayRunIn) {
    const std::string proton =
        "steamapps/compatdata/2806050/pfx/drive_c/users/steamuser/AppData/Local";
    const std::string lutris = "Games/halo/drive_c";
    // The paths are relative to a base folder made for each layout. The order of the expected
    // folders is part of the check, since the first folder wins when an id is in several.
    struct Layout {
        const char* name;
        std::vector<std::string> libraries;  // listed by the Steam root's libraryfolders.vdf
        std::string game;                    // the game root
        bool game_by_override;               // named by TALVORN_GAME_DIR, else found by Steam
        std::vector<std::string> expected;   // the local application-data folders, in order
        std::vector<std::string> not_counted = {};  // folders holding crashes that are not listed
        bool linked_steam_root = false;             // a second Steam root that links to the first
    };
    // Together the rows fix the order: the prefix that contains the game comes first, with its
    // user folders by name and Public skipped, then the library that holds the game, then the
    // other libraries. A library counts even when the game lies elsewhere, but only if its prefix
    // has the expected user folder.
    const Layout layouts[] = {
        {"Steam library with its prefix",
         {"lib1"},
         "lib1/steamapps/common/Halo Campaign Evolved",
         false,
         {"lib1/" + proton}},
        {"game in a second library, prefix in the first",
         {"lib1", "lib2"},
         "lib2/steamapps/common/Halo Campaign Evolved",
         false,
         {"lib1/" + proton}},
        {"prefixes in both libraries: the game's own first",
         {"lib1", "lib2"},
         "lib2/steamapps/common/Halo Campaign Evolved",
         false,
         {"lib2/" + proton, "lib1/" + proton}},
        {"game moved out of Steam, prefix left in the library",
         {"lib1"},
         "elsewhere/Halo Campaign Evolved",
         true,
         {"lib1/" + proton}},
        {"game inside a Lutris-style prefix",
         {},
         lutris + "/Games/Halo Campaign Evolved",
         true,
         {lutris + "/users/player/AppData/Local"},
         {lutris + "/users/Public/AppData/Local"}},
        {"a prefix with two user folders, then a Steam library",
         {"lib1"},
         lutris + "/Program Files/Halo Campaign Evolved",
         true,
         {lutris + "/users/alice/AppData/Local", lutris + "/users/bob/AppData/Local",
          "lib1/" + proton},
         {lutris + "/users/Public/AppData/Local"}},
        {"one library seen through a linked Steam root",
         {"lib1"},
         "lib1/steamapps/common/Halo Campaign Evolved",
         false,
         {"lib1/" + proton},
         {},
         true},
        {"none",
         {"lib1"},
         "elsewhere/Halo Campaign Evolved",
         true,
         {},
         {"lib1/steamapps/compatdata/2806050/pfx/drive_c/users/Public/AppData/Local"}},
    };
    // Gives each layout a base folder of its own, so no tree can leak into the next one.
    int n = 0;
    for (const Layout& layout : layouts) {
        SCOPED_TRACE(layout.name);
        CrashFixture f;
        const fs::path base = f.dir / std::to_string(n++);
        const fs::path steam = base / "steam";
        std::vector<fs::path> libraries;
        for (const auto& library : layout.libraries)
            libraries.push_back(base / library);
        testing::write_library_folders(steam, testing::library_folders_vdf(libraries));
        GameSearch search{{steam}, {}};
        // The same library is now reachable through two Steam roots and must still be listed once.
        if (layout.linked_steam_root) {
            fs::create_directory_symlink(steam, base / "steam-link");
            search.steam_roots.push_back(base / "steam-link");
        }
        fs::create_directories(base / layout.game / "Duvivorar/Binaries/Win64");
        f.env.set("TALVORN_GAME_DIR", layout.game_by_override
                                          ? std::optional((base / layout.game).string())
                                          : std::nullopt);

        std::vector<fs::path> expected;
        for (const auto& folder : layout.expected)
            expected.push_back(base / folder);
        // The crash numbered i goes into expected folder i and nowhere else, so a name tells which
        // folder it came from. Three expected folders get UECC-0, UECC-1 and UECC-2, and each also
        // gets UECC-everywhere. Making these folders is also what makes the local folders exist.
        int placed = 0;
        for (const auto& folder : layout.expected) {
            const fs::path crashes = base / folder / "Duvivorar/Saved/Crashes";
            fs::create_directories(crashes / fmt::format("UECC-{}", placed++));
            fs::create_directories(crashes / "UECC-everywhere");
        }
        // These crashes are really on disk, so they would be listed if their folder were wrongly
        // searched.
        for (const auto& folder : layout.not_counted)
            fs::create_directories(base / folder / "Duvivorar/Saved/Crashes/UECC-not-counted");

        const GameFolders found = find_game_folders(search);
        EXPECT_EQ(found.root, base / layout.game);
        EXPECT_EQ(found.local_app_data, expected);

        // Each placed crash once, the one placed everywhere from the first folder.
        std::map<std::string, std::vector<fs::path>> listed;
        for (const CrashFolder& folder : crash_folders(found.local_app_data))
            listed[folder.name].push_back(folder.path);
        // The maps hold a list of paths for each name, so a crash listed twice shows up as a
        // second path instead of overwriting the first.
        std::map<std::string, std::vector<fs::path>> want;
        for (int i = 0; i < placed; ++i) {
            want[fmt::format("UECC-{}", i)] = {expected[static_cast<std::size_t>(i)] /
                                               "Duvivorar/Saved/Crashes" /
                                               fmt::format("UECC-{}", i)};
        }
        // Without expected folders there is no first one to index, and nothing may be listed.
        if (!expected.empty())
            want["UECC-everywhere"] = {expected[0] / "Duvivorar/Saved/Crashes/UECC-everywhere"};
        EXPECT_EQ(listed, want);
        // The last id lies only in the last folder, so the look-up has to go through all the
        // earlier ones. With none placed, the number would be -1, so that case looks for the
        // uncounted crash instead and must be told it is gone although it is on disk.
        if (!expected.empty()) {
            EXPECT_EQ(
                find_crash_folder(fmt::format("UECC-{}", placed - 1), found.local_app_data),
                expected.back() / "Duvivorar/Saved/Crashes" / fmt::format("UECC-{}", placed - 1));
        } else {
            EXPECT_EQ(find_crash_folder("UECC-not-counted", found.local_app_data).error(),
                      "The crash folder UECC-not-counted is gone");
        }
    }
}

TEST(CrashFolders, ListingAndLookUp) {
    CrashFixture f;
    const fs::path one = f.crash("UECC-1", 100);
    f.crash("UECC-shared", 100);
    // Both roots belong to the same local folder, and this call also creates the second one, which
    // the link below needs.
    const fs::path second = f.crash("UECC-shared", 100, std::nullopt, 2);
    // Two folders with unfit names and one file with a fitting name: none of them may be listed.
    fs::create_directories(f.root(1) / "not-a-crash");
    fs::create_directories(f.root(1) / "UECC-a b");
    write_file(f.root(1) / "UECC-file", "a file, not a folder");
    // A link to a folder does count as a crash folder, unlike a linked file inside one, which the
    // bundle leaves out.
    fs::create_directory_symlink(one, f.root(2) / "UECC-link");

    // The order inside a root is whatever the file system gives, so the names are split by root
    // and sorted before the comparison. An id in both roots is expected from each of them, while
    // an id in several local folders is expected once in the test above.
    std::vector<std::string> first_root, second_root;
    for (const auto& folder : crash_folders({f.local})) {
        EXPECT_EQ(folder.path.parent_path().filename(), "Crashes");
        (folder.path.parent_path() == f.root(1) ? first_root : second_root).push_back(folder.name);
    }
    std::sort(first_root.begin(), first_root.end());
    std::sort(second_root.begin(), second_root.end());
    EXPECT_THAT(first_root, ElementsAre("UECC-1", "UECC-shared"));
    EXPECT_THAT(second_root, ElementsAre("UECC-link", "UECC-shared"));
    // The first root's folders come first.
    EXPECT_EQ(crash_folders({f.local}).front().path.parent_path(), f.root(1));

    // The look-up returns the first root's folder when both roots have the id.
    EXPECT_EQ(find_crash_folder("UECC-shared", {f.local}), f.root(1) / "UECC-shared");
    EXPECT_EQ(find_crash_folder("UECC-link", {f.local}), f.root(2) / "UECC-link");
    (void)second;
    // A well-formed name without a folder is gone, while a malformed one is not a crash at all.
    EXPECT_EQ(find_crash_folder("UECC-gone", {f.local}).error(),
              "The crash folder UECC-gone is gone");
    EXPECT_EQ(find_crash_folder("UECC-a b", {f.local}).error(), "\"UECC-a b\" is not a crash");
    // Quotes, backslashes and line breaks are escaped in the message, which keeps it on one line.
    EXPECT_EQ(find_crash_folder("UECC-\"\\\n", {f.local}).error(),
              R"("UECC-\"\\\n" is not a crash)");
    EXPECT_EQ(find_crash_folder("UECC", {f.local}).error(), "\"UECC\" is not a crash");
}

TEST(CrashContext, TagText) {
    struct Case {
        std::string document;
        std::optional<std::string> text;
    };
    // Only the plain tag matches, and the search for the closing tag starts after the opening one,
    // so a stray closing tag in front does no harm. White space around the text is trimmed,
    // including Unicode spaces. The five named entities are decoded in a single pass: &amp;lt;
    // becomes &lt; and not a bare less-than sign. Numeric references and nested elements come back
    // as written. An empty element gives an empty string, a missing one gives nothing.
    const Case cases[] = {
        {"<A>x</A>", "x"},
        {"<B>y</B>", std::nullopt},
        {"<A>x", std::nullopt},
        {"<A a=\"1\">x</A>", std::nullopt},
        {"<A/>", std::nullopt},
        {"</A><A>first</A><A>second</A>", "first"},
        {"<A> \n\t x y \r\n</A>", "x y"},
        {"<A>\xe3\x80\x80x\xe2\x80\x83</A>", "x"},  // ideographic space, em space
        {"<A>&lt;&gt;&quot;&apos;&amp;</A>", "<>\"'&"},
        {"<A>&amp;lt;</A>", "&lt;"},
        {"<A>&#65;&#x41;</A>", "&#65;&#x41;"},
        {"<A><B>n</B></A>", "<B>n</B>"},
        {"<A></A>", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(xml_tag_text(c.document, "A"), c.text) << c.document;
}

TEST(CrashContext, ReadsTheFactsOfAFolder) {
    CrashFixture f;
    // The time used when the context has no usable time of its own.
    constexpr std::int64_t folder_time = 1'600'000'000;
    struct Case {
        std::string time_of_crash;
        std::uint64_t crashed_at;
    };
    // The text is in ticks of 100 nanoseconds, with the Unix epoch at 621355968000000000. Ten
    // million ticks more make 1 second, and 19,999,999 more still make 1, as fractions are
    // dropped. The epoch itself counts as no time. A plus sign and outer white space are accepted.
    // A minus sign, inner spaces, letters, an empty text and a number beyond 64 bits fall back to
    // the folder's time.
    const Case cases[] = {
        {"621355968000000000", folder_time},
        {"621355968010000000", 1},
        {"621355968019999999", 1},
        {"+621355968010000000", 1},
        {" \n 621355968010000000\n ", 1},
        {"-621355968010000000", folder_time},
        {"", folder_time},
        {"+", folder_time},
        {"abc", folder_time},
        {"6213559680 10000000", folder_time},
        {"99999999999999999999", folder_time},
        {ticks_of(1'650'000'000), 1'650'000'000},
    };
    for (const auto& c : cases) {
        // The fixture sets the folder's time last, because creating files inside the folder would
        // change it.
        const fs::path folder =
            f.crash("UECC-t", folder_time,
                    context_xml("<TimeOfCrash>" + c.time_of_crash + "</TimeOfCrash>"));
        auto context = read_crash_context(folder);
        ASSERT_TRUE(context) << c.time_of_crash;
        EXPECT_EQ(context->crashed_at, c.crashed_at) << c.time_of_crash;
    }

    const fs::path folder =
        f.crash("UECC-full", folder_time,
                context_xml("<CrashType>Crash</CrashType><ErrorMessage>Access &amp; more"
                            "</ErrorMessage><BuildVersion>1.2.3</BuildVersion>"
                            "<SecondsSinceStart>+120</SecondsSinceStart>"));
    // There is no time element here, so the folder's time stands in, while the entity in the
    // message is decoded and the plus sign before 120 is accepted.
    EXPECT_EQ(read_crash_context(folder),
              (CrashContext{folder_time, "Crash", "Access & more", "1.2.3", 120}));

    struct Seconds {
        std::string elements;
        std::optional<std::uint64_t> seconds;
    };
    // A missing or malformed number leaves the seconds unset without failing the read, and white
    // space around a number is ignored. A missing crash type reads as an empty string.
    for (const Seconds& c : {Seconds{"", std::nullopt},
                             Seconds{"<SecondsSinceStart>12s</SecondsSinceStart>", std::nullopt},
                             Seconds{"<SecondsSinceStart>-1</SecondsSinceStart>", std::nullopt},
                             Seconds{"<SecondsSinceStart> 7 </SecondsSinceStart>", 7}}) {
        write_file(folder / crash_context_file, context_xml(c.elements));
        auto context = read_crash_context(folder);
        ASSERT_TRUE(context);
        EXPECT_EQ(context->seconds_since_start, c.seconds) << c.elements;
        EXPECT_EQ(context->crash_type, "");
    }

    write_file(folder / crash_context_file, "<CrashType>\xff</CrashType>");
    EXPECT_FALSE(read_crash_context(folder));  // not UTF-8
    // A missing context is an error for the reader, yet the scan still takes such a folder by its
    // own time, as UECC-nocontext shows below.
    fs::remove(folder / crash_context_file);
    EXPECT_FALSE(read_crash_context(folder));
}

// Crashes that were there before the first scan are recorded but not announced, and its time
// becomes the start for later scans.
TEST(CrashScan, TheFirstScanRecordsEverythingAsOld) {
    CrashFixture f;
    EXPECT_THAT(f.scan(), IsEmpty());
    // Written even with no folders at all, with since = now.
    EXPECT_EQ(load_crash_state(), (State{f.now, {}}));

    // Without its list, the next scan counts as the first one again.
    fs::remove(f.state_file());
    // Even a crash dated exactly at the scan's time is recorded as old, because no earlier list
    // exists to compare it with.
    f.crash("UECC-a", f.now - 100,
            context_xml("<TimeOfCrash>" + ticks_of(f.now) + "</TimeOfCrash>"));
    f.crash("UECC-b", f.now - 100);
    EXPECT_THAT(f.scan(), IsEmpty());
    const State state = load_crash_state().value();
    EXPECT_EQ(state.since, f.now);
    ASSERT_EQ(state.crashes.size(), 2u);
    for (const auto& [id, record] : state.crashes)
        EXPECT_EQ(record, test::record_of(CrashStatus::Old)) << id;

    // A torn list starts over the same way.
    write_file(f.state_file(), R"({"since":1,"crashes":{)");
    // The clock moves by 50 seconds so that a start time written by this scan differs from the one
    // saved before.
    f.now += 50;
    EXPECT_THAT(f.scan(), IsEmpty());
    EXPECT_EQ(load_crash_state()->since, f.now);
}

TEST(CrashScan, NewCrashesAfterSinceOnceSettled) {
    CrashFixture f;
    const std::uint64_t since = f.now - 1000;
    write_file(f.state_file(), R"({"since":)" + std::to_string(since) +
                                   R"(,"crashes":{"UECC-known":{"status":"dismissed"}}})");
    // Sets the crash time apart from the folder's time: the first decides between old and new, the
    // second whether the folder has settled.
    const auto at = [](std::uint64_t t) {
        return context_xml("<TimeOfCrash>" + ticks_of(t) + "</TimeOfCrash>");
    };
    f.crash("UECC-known", f.now - 100, at(f.now - 100));
    // The limit is inclusive: one second before the start is old, exactly at the start is new.
    f.crash("UECC-before", f.now - 100, at(since - 1));
    f.crash("UECC-at", f.now - 100, at(since));
    f.crash("UECC-nocontext", f.now - 100);  // its folder time is after since
    // Written 14 seconds ago, one short of the 15 a folder has to rest before it is taken.
    f.crash("UECC-settling", f.now - 14, at(f.now - 14));
    f.crash("UECC-future", f.now + 60, at(f.now));
    fs::create_directories(f.root(1) / "UECC-empty");
    // The second root's copy is dated before the start and would be old, so the status tells which
    // copy was read.
    f.crash("UECC-twice", f.now - 100, at(f.now - 100));
    f.crash("UECC-twice", f.now - 100, at(since - 5), 2);

    // Only ids newly recorded as new are returned: the known one and the old one are missing here
    // although both are in the list.
    auto found = f.scan();
    std::sort(found.begin(), found.end());
    EXPECT_THAT(found, ElementsAre("UECC-at", "UECC-nocontext", "UECC-twice"));
    State state = load_crash_state().value();
    EXPECT_EQ(state.since, since);
    EXPECT_EQ(state.crashes.at("UECC-known").status, CrashStatus::Dismissed);
    EXPECT_EQ(state.crashes.at("UECC-before").status, CrashStatus::Old);
    EXPECT_EQ(state.crashes.at("UECC-at"), test::record_of(CrashStatus::New));
    EXPECT_EQ(state.crashes.at("UECC-twice").status, CrashStatus::New);  // the first root's
    // Folders not yet taken leave no record, so that a later scan can still judge them.
    for (const char* waiting : {"UECC-settling", "UECC-future", "UECC-empty"})
        EXPECT_FALSE(state.crashes.contains(waiting)) << waiting;

    // 15 seconds after its last write the settling folder is taken; the empty one never is.
    f.now += 1;
    EXPECT_THAT(f.scan(), ElementsAre("UECC-settling"));
    EXPECT_FALSE(load_crash_state()->crashes.contains("UECC-future"));
    // Once its time has passed by 15 seconds, the folder dated in the future is taken too.
    f.now += 1000;
    EXPECT_THAT(f.scan(), ElementsAre("UECC-future"));
    EXPECT_FALSE(load_crash_state()->crashes.contains("UECC-empty"));
}

// The scan lists folders before it takes the lock, then reads the list again under it: a change
// another holder saved meanwhile is kept, and a folder that holder recorded is not recorded twice.
TEST(CrashScan, ChangesSavedWhileTheScanListedAreKept) {
    CrashFixture f;
    const std::uint64_t since = f.now - 1000;
    const auto list = [&](const std::string& crashes) {
        return R"({"since":)" + std::to_string(since) + R"(,"crashes":{)" + crashes + "}}";
    };
    // All three folders have settled and lie after the start, so only the records decide which of
    // them the scan announces.
    write_file(f.state_file(), list(R"("UECC-known":{"status":"new"})"));
    f.crash("UECC-known", f.now - 100);
    f.crash("UECC-a", f.now - 100);
    f.crash("UECC-b", f.now - 100);

    std::vector<std::string> found;
    {
        // Taken before the thread starts, so the scan cannot save until the list has been changed
        // below.
        std::unique_lock held(crash_state_lock());
        std::thread scanner([&] { found = f.scan(); });
        // Whenever the scan read the list, it must read it again once it holds the lock.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        // Plays the other holder: it records UECC-a and dismisses UECC-known, leaving UECC-b as
        // the only folder without a record.
        write_file(f.state_file(), list(R"("UECC-a":{"status":"old"},)"
                                        R"("UECC-known":{"status":"dismissed"})"));
        // The lock must be released before joining, or the scan and this thread would wait for
        // each other forever. The result is read only after the join, when the thread no longer
        // writes it.
        held.unlock();
        scanner.join();
    }
    EXPECT_THAT(found, ElementsAre("UECC-b"));
    const State state = load_crash_state().value();
    EXPECT_EQ(state.since, since);
    EXPECT_EQ(state.crashes.at("UECC-known").status, CrashStatus::Dismissed);
    EXPECT_EQ(state.crashes.at("UECC-a").status, CrashStatus::Old);
    EXPECT_EQ(state.crashes.at("UECC-b").status, CrashStatus::New);
}

TEST(CrashScan, AFailedSaveIsReportedAndTheIdsStillAnswered) {
    CrashFixture f;
    const std::string list = R"({"since":1,"crashes":{}})";
    // With a start of 1, the folder's time is late enough for UECC-a to be new.
    write_file(f.state_file(), list);
    f.crash("UECC-a", f.now - 100);
    // The list may be read but not grow: the save fails.
    const auto child = test::run_with_file_size_limit(list.size() + 10, [&] {
        const auto found = f.scan();
        // 7 stands for the right answer and 1 for a wrong one, and a child that ends abnormally
        // gives -1, so the three can be told apart.
        return found == std::vector<std::string>{"UECC-a"} ? 7 : 1;
    });
    EXPECT_EQ(child.exit_code, 7);
    EXPECT_EQ(child.err, "crash reports: File too large (os error 27)\n");
    // The failed save must leave the earlier list byte for byte as it was.
    EXPECT_EQ(testing::read_file(f.state_file()), list);
}

}  // namespace
}  // namespace talvorn::crash

/*
 * Exercises the path of unsupported mods out of the game folder and back. A scan lists foreign pak
 * containers and active UE4SS mods, set-aside moves them into a folder per run and records each
 * move in a ledger, and restore reads that ledger to move them back. The watcher tests put the
 * restore behind a scripted answer to whether the game is running. Each Game gives a test its own
 * environment and game root, so ledger and log start out absent. Failures are provoked to check
 * that ledger and disk still agree afterwards.
 */
#include "talvorn/game/set_aside.hpp"

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/temp_env.hpp"
#include "talvorn/encoding/json/write.hpp"
#include "talvorn/game/manifest.hpp"
#include "talvorn/game/unsupported_mods.hpp"

namespace talvorn::game {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::IsolatedEnv;
using testing::read_file;
using ::testing::StartsWith;
using testing::TempDir;
using testing::write_file;

// Both are relative to the game root and use forward slashes, the same form in which the scan
// reports its files.
constexpr const char* paks = "Duvivorar/Content/Paks";
constexpr const char* mods = "Duvivorar/Binaries/Win64/ue4ss/Mods";

// A game root with an empty pak folder and an empty UE4SS mods folder, found through
// TALVORN_GAME_DIR.
struct Game {
    // `root` is initialised from `dir`, and members are initialised in declaration order, so it
    // has to stay below `dir`.
    IsolatedEnv env;
    TempDir dir;
    fs::path root;

    Game() : root(dir / "Halo Campaign Evolved") {
        fs::create_directories(root / paks);
        fs::create_directories(root / mods);
        env.set("TALVORN_GAME_DIR", root.string());
    }

    // The content is `size` times the letter p, so the length tells two files of the same name
    // apart: pak("kept.pak", 2) reads back as "pp".
    void pak(const std::string& relative, std::size_t size = 1) {
        write_file(root / paks / relative, std::string(size, 'p'));
    }
    // The script is four bytes long, which the size check below counts on. `marker` adds the empty
    // enabled.txt that turns a mod on without a line in mods.txt.
    void mod(const std::string& name, bool marker) {
        write_file(root / mods / name / "Scripts/main.lua", "-- x");
        if (marker) write_file(root / mods / name / "enabled.txt", "");
    }
    fs::path ledger() const { return env.launcher_data() / "set_aside.json"; }
    fs::path log() const { return env.launcher_data() / "set_aside.log"; }
};

}  // namespace

// GoogleTest finds these printers by argument-dependent lookup, which does not reach into an
// unnamed namespace. They therefore stand directly in the types' own namespace, and a failed
// comparison prints readable JSON.
void PrintTo(const Moved& moved, std::ostream* out) {
    *out << json::to_compact(moved).value();
}
void PrintTo(const SetAsideResult& result, std::ostream* out) {
    *out << json::to_compact(result).value();
}
void PrintTo(const RestoreResult& result, std::ostream* out) {
    *out << json::to_compact(result).value();
}

namespace {

// Keeps the order of the scan, so a test can check kind, name and sorting in one comparison.
std::vector<std::string> names_of(const std::vector<UnsupportedMod>& items) {
    std::vector<std::string> names;
    for (const auto& item : items)
        names.push_back(item.kind + ":" + item.name);
    return names;
}

// Goes through the library, not the file itself, so a ledger that cannot be parsed appears here as
// an empty list.
std::vector<Moved> ledger_entries() {
    return set_aside_status().value();
}

// The given second becomes both the name of the run folder and the time stored in each ledger
// entry, which makes paths and entries predictable.
UnixClock fixed_clock(std::uint64_t seconds) {
    return [seconds] { return seconds; };
}

// The digits right after the prefix form the number, and the rest is kept as it stands, dash
// included. "PAKCHUNK12optional-WinGDK" splits into "12" and "optional-WinGDK", which also shows
// that the prefix ignores letter case.
TEST(SplitPakchunkName, Table) {
    struct Case {
        const char* stem;
        std::optional<PakchunkName> split;
    };
    const Case cases[] = {
        {"pakchunk0-Windows", PakchunkName{"0", "-Windows"}},
        {"PAKCHUNK12optional-WinGDK", PakchunkName{"12", "optional-WinGDK"}},
        {"pakchunk996-TALVORNREG_P", PakchunkName{"996", "-TALVORNREG_P"}},
        {"pakchunk7", PakchunkName{"7", ""}},
        {"pakchunk", std::nullopt},    // not longer than eight characters
        {"pakchunkX1", std::nullopt},  // no digit after the prefix
        {"pakchunk-1", std::nullopt},
        {"pakchun12", std::nullopt},
        {"global", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(split_pakchunk_name(c.stem), c.split) << c.stem;
}

TEST(FindUnsupportedMods, ContainerNames) {
    struct Case {
        const char* file;  // relative to the pak folder
        bool unsupported;
    };
    // The game's own names count only directly in the pak folder: pakchunk0-Windows.pak is
    // accepted there but not under ~mods. The TALVORN names are accepted at any depth, but outside
    // the hub names they need a three-digit chunk number that starts with 9: 996 and 912 pass,
    // while 96, 896 and 9961 do not. A file called just ".pak" counts as a container, although
    // std::filesystem would see no extension in it.
    const Case cases[] = {
        {"extra.pak", true},
        {"extra.SIG", true},
        {"global.utoc", false},
        {"GLOBAL.ucas", false},
        {"global.pak", true},
        {"global.sig", true},
        {"pakchunk0-Windows.pak", false},
        {"pakchunk3optional-WinGDK.utoc", false},
        {"pakchunk12Optional-windows.sig", false},
        {"~mods/pakchunk0-Windows.pak", true},
        {"~mods/global.utoc", true},
        {"pakchunk0.pak", true},
        {"pakchunk0-Linux.pak", true},
        {"pakchunk0-optional-Windows.pak", true},
        {"pakchunk996-TALVORNREG_P.utoc", false},
        {"pakchunk912-talvornhub-x_P.pak", false},
        {"deep/er/pakchunk996-TALVORNREG_P.ucas", false},
        {"pakchunk96-TALVORNREG_P.utoc", true},
        {"pakchunk896-TALVORNx.pak", true},
        {"pakchunk9961-TALVORNx.pak", true},
        // Everything the hub mirror places, whatever chunk number a container keeps.
        {"pakchunk5-TALVORNHUB-shader-pack-0_P.utoc", false},
        {"pakchunk18446744073709551615-TALVORNHUB-x-0_P.pak", false},
        {"~mods/pakchunk5-TALVORNHUB-x-0_P.ucas", false},
        {"foo-TALVORNHUB-bar.sig", false},
        {"pakchunk5-talvornhub-x-0_P.pak", true},  // the mirror's word is case-sensitive
        {"pakchunk5-TALVORNHUBx.pak", true},
        {"readme.txt", false},
        {"extra.json", false},
        {"marker", false},
        {"extra.", false},
        {".pak", true},
    };
    // A fresh game per case means that the count, 0 or 1, speaks for this one file.
    for (const auto& c : cases) {
        Game game;
        game.pak(c.file);
        auto found = find_unsupported_mods(game.root);
        EXPECT_EQ(found.size(), c.unsupported ? 1u : 0u) << c.file;
    }
}

// Files with the same folder and the same stem, letter case ignored, form one item whose size is
// their sum: 10 + 20 + 30 = 60 for "extra". The same stem under ~mods is an item of its own, and
// the text file belongs to none.
TEST(FindUnsupportedMods, GroupsContainersByPath) {
    Game game;
    game.pak("extra.pak", 10);
    game.pak("extra.utoc", 20);
    game.pak("extra.ucas", 30);
    game.pak("Other.pak", 1);
    game.pak("other.UTOC", 2);
    game.pak("~mods/extra.pak", 4);
    game.pak("another.txt", 99);

    auto found = find_unsupported_mods(game.root);
    ASSERT_EQ(found.size(), 3u);
    // Keys in byte order: "extra", "other", "~mods/extra".
    EXPECT_EQ(found[0].kind, "pak");
    EXPECT_EQ(found[0].name, "extra");
    EXPECT_EQ(found[0].bytes, 60u);
    EXPECT_THAT(found[0].files,
                ::testing::UnorderedElementsAre("Duvivorar/Content/Paks/extra.pak",
                                                "Duvivorar/Content/Paks/extra.utoc",
                                                "Duvivorar/Content/Paks/extra.ucas"));
    // Named after whichever file the listing gave first.
    EXPECT_THAT(found[1].name, ::testing::AnyOf("Other", "other"));
    EXPECT_EQ(found[1].files.size(), 2u);
    EXPECT_EQ(found[1].bytes, 3u);
    EXPECT_EQ(found[2].files, std::vector<std::string>{"Duvivorar/Content/Paks/~mods/extra.pak"});

    // Links are neither followed nor listed.
    fs::create_directory_symlink(game.root / paks / "~mods", game.root / paks / "linked");
    fs::create_symlink(game.root / paks / "extra.pak", game.root / paks / "link.pak");
    // Followed links would add "linked/extra" and "link" and raise the count to five.
    EXPECT_EQ(find_unsupported_mods(game.root).size(), 3u);
}

// A mod counts as active through a line set to 1 in mods.txt or through enabled.txt in its folder.
// Active folders are still left out when they belong to UE4SS, to TALVORN, to the installed code
// mods or to the installed manifest.
TEST(FindUnsupportedMods, Ue4ssModFolders) {
    Game game;
    write_file(game.root / mods / "mods.txt",
               "Listed : 1\r\n  ; Commented : 1\nOff : 0\nNoColon\n Spaced  :  1 \n"
               "keybinds : 1\nTALVORNLobby : 1\nTalvornX : 1\nCodeMod : 1\nRuntimeMod : 1\n"
               "# Hashed : 1\n");
    // None of these has the marker, so only mods.txt can turn them on. Commented, NoColon and
    // Unlisted stay off, while "# Hashed" is on, because a semicolon starts a comment and a hash
    // sign does not.
    for (const char* name : {"Listed", "Commented", "NoColon", "Spaced", "keybinds", "TALVORNLobby",
                             "TalvornX", "CodeMod", "RuntimeMod", "# Hashed", "Unlisted"}) {
        game.mod(name, false);
    }
    game.mod("Off", true);  // set to 0 but marked: on
    // Marked as active but left out all the same: this folder name is recognised whatever its
    // letter case.
    game.mod("SHARED", true);
    game.mod("Marked", true);
    write_file(game.root / mods / "Listed/extra/data.bin", std::string(100, 'x'));
    fs::create_directory_symlink(game.root / mods / "Marked", game.root / mods / "LinkedMod");
    write_file(game.root / mods / "LooseFile", "");

    // Claims CodeMod as an installed code mod, so its line in mods.txt does not make it
    // unsupported.
    write_file(game.env.launcher_data() / "code_mods_installed.json", R"({"CodeMod": "1.0"})");
    // The first entry claims the RuntimeMod folder through a file inside it. The entry written
    // with backslashes claims nothing, so Spaced is still reported.
    ASSERT_TRUE(
        write_installed_manifest({"1",
                                  "3",
                                  {{"ue4ss/Mods/RuntimeMod/Scripts/main.lua", "00", 1, false},
                                   {"ue4ss\\Mods\\Spaced", "00", 1, false}}}));

    auto found = find_unsupported_mods(game.root);
    // Names sort by byte, which puts the hash sign before the letters. TalvornX is listed because
    // the TALVORN prefix is matched with its letter case.
    EXPECT_THAT(names_of(found), ElementsAre("ue4ss:# Hashed", "ue4ss:Listed", "ue4ss:Marked",
                                             "ue4ss:Off", "ue4ss:Spaced", "ue4ss:TalvornX"));
    ASSERT_EQ(found.size(), 6u);
    // A mod is reported as its folder, not file by file, so one move takes everything in it. The
    // size still adds up the files inside: 4 + 100 bytes.
    EXPECT_EQ(found[1].files,
              std::vector<std::string>{"Duvivorar/Binaries/Win64/ue4ss/Mods/Listed"});
    EXPECT_EQ(found[1].bytes, 104u);  // main.lua and data.bin

    // Containers come first.
    game.pak("zzz.pak");
    EXPECT_EQ(names_of(find_unsupported_mods(game.root)).front(), "pak:zzz");
}

// Scanning a given root without the pak and mods folders is no error and finds nothing. The calls
// that must first search for the game do fail when there is none.
TEST(FindUnsupportedMods, MissingFoldersAndNoGame) {
    IsolatedEnv env;
    TempDir empty;
    EXPECT_TRUE(find_unsupported_mods(empty.path()).empty());
    env.set("TALVORN_GAME_DIR", std::nullopt);
    EXPECT_EQ(unsupported_mods().error(), "The game was not found.");
    EXPECT_EQ(unsupported_set_aside().error(), "The game was not found.");
}

TEST(SetAside, MovesAsideAndBack) {
    Game game;
    game.pak("extra.pak", 3);
    game.pak("extra.utoc", 4);
    game.mod("Marked", true);

    // The fixed clock names the run folder 1000. Below that folder each item keeps its path
    // relative to the game root, so both trees have the same shape.
    auto result = unsupported_set_aside(default_game_search(), fixed_clock(1000)).value();
    // Counts moves, not mods: two container files and one mod folder make 3, although the scan
    // groups them into two items.
    EXPECT_EQ(result, (SetAsideResult{3, {}}));
    const fs::path run = game.root / "TALVORN-set-aside/1000";
    EXPECT_TRUE(fs::is_regular_file(run / paks / "extra.pak"));
    EXPECT_TRUE(fs::is_regular_file(run / paks / "extra.utoc"));
    EXPECT_TRUE(fs::is_regular_file(run / mods / "Marked/enabled.txt"));
    EXPECT_FALSE(fs::exists(game.root / paks / "extra.pak"));
    EXPECT_FALSE(fs::exists(game.root / mods / "Marked"));
    EXPECT_TRUE(find_unsupported_mods(game.root).empty());

    auto entries = ledger_entries();
    ASSERT_EQ(entries.size(), 3u);
    // Containers are moved before mod folders, so the mod is the last entry.
    EXPECT_EQ(entries[2], (Moved{(game.root / mods / "Marked").string(),
                                 (run / mods / "Marked").string(), "ue4ss", 1000}));
    EXPECT_EQ(entries[0].kind, "pak");
    EXPECT_EQ(read_file(game.ledger()), json::to_pretty(Ledger{entries}).value());
    EXPECT_THAT(read_file(game.log()),
                HasSubstr(" moved " + (game.root / paks).string() + "/extra.pak -> " +
                          (run / paks).string() + "/extra.pak\n"));
    EXPECT_FALSE(fs::exists(game.env.launcher_data() / "set_aside.json.tmp"));

    EXPECT_EQ(unsupported_restore().value(), (RestoreResult{3, {}}));
    EXPECT_EQ(read_file(game.root / paks / "extra.pak"), "ppp");
    EXPECT_TRUE(fs::is_regular_file(game.root / mods / "Marked/enabled.txt"));
    // The emptied run folder is removed, while the folder above it stays and is empty.
    EXPECT_FALSE(fs::exists(run));
    EXPECT_TRUE(fs::is_directory(game.root / "TALVORN-set-aside"));
    EXPECT_TRUE(fs::is_empty(game.root / "TALVORN-set-aside"));
    // After a full restore the ledger is written with an empty list and not deleted.
    EXPECT_EQ(read_file(game.ledger()), "{\n  \"entries\": []\n}");
    EXPECT_THAT(read_file(game.log()), HasSubstr(" moved back " + (run / mods).string()));

    // Nothing left: a restore neither moves nor rewrites.
    fs::remove(game.ledger());
    // The ledger was deleted just above, so a needless rewrite would show up as a new file.
    EXPECT_EQ(unsupported_restore().value(), (RestoreResult{0, {}}));
    EXPECT_FALSE(fs::exists(game.ledger()));
}

// The only container bears one of the game's own names, so there is nothing to move, and neither
// the folder nor the ledger may appear.
TEST(SetAside, NothingToMoveCreatesNothing) {
    Game game;
    game.pak("pakchunk0-Windows.pak");
    EXPECT_EQ(unsupported_set_aside().value(), (SetAsideResult{0, {}}));
    EXPECT_FALSE(fs::exists(game.root / "TALVORN-set-aside"));
    EXPECT_FALSE(fs::exists(game.ledger()));
}

// Run folders are named after the second, so runs within the same second would share one. The
// later runs get a counter instead: 77, then 77-1, then 77-2.
TEST(SetAside, TwoRunsInOneSecond) {
    Game game;
    game.pak("first.pak");
    ASSERT_EQ(unsupported_set_aside(default_game_search(), fixed_clock(77)).value().moved, 1u);
    game.pak("second.pak");
    ASSERT_EQ(unsupported_set_aside(default_game_search(), fixed_clock(77)).value().moved, 1u);
    game.pak("third.pak");
    ASSERT_EQ(unsupported_set_aside(default_game_search(), fixed_clock(77)).value().moved, 1u);

    const fs::path aside = game.root / "TALVORN-set-aside";
    EXPECT_TRUE(fs::exists(aside / "77" / paks / "first.pak"));
    EXPECT_TRUE(fs::exists(aside / "77-1" / paks / "second.pak"));
    EXPECT_TRUE(fs::exists(aside / "77-2" / paks / "third.pak"));
    auto entries = ledger_entries();
    ASSERT_EQ(entries.size(), 3u);  // the later runs add to the ledger
    EXPECT_EQ(entries[1].to, (aside / "77-1" / paks).string() + "/second.pak");

    EXPECT_EQ(unsupported_restore().value().restored, 3u);
    // The restore covers the entries of all three runs and removes each emptied run folder.
    EXPECT_TRUE(fs::is_empty(aside));
}

// One restore meets three cases: back.pak can return, kept.pak finds its old place taken, and
// gone.pak has lost its set-aside copy.
TEST(SetAside, KeptAndForgotten) {
    Game game;
    game.pak("kept.pak", 2);
    game.pak("gone.pak", 2);
    game.pak("back.pak", 2);
    ASSERT_EQ(unsupported_set_aside(default_game_search(), fixed_clock(5)).value().moved, 3u);
    const fs::path run = game.root / "TALVORN-set-aside/5";

    // Nine bytes against the two of the set-aside copy, so the checks below can tell which file
    // stands where.
    game.pak("kept.pak", 9);              // the player put a file back at `from`
    fs::remove(run / paks / "gone.pak");  // and deleted a set-aside copy
    // Taken before the restore, which rewrites the ledger and drops two of the three entries.
    auto entries = ledger_entries();

    auto result = unsupported_restore().value();
    const std::string kept_copy = (run / paks).string() + "/kept.pak";
    // Only back.pak counts as restored. The taken place is reported through the path of its
    // set-aside copy, and the lost copy shows up only in the log.
    EXPECT_EQ(result, (RestoreResult{1, {kept_copy}}));
    // Neither copy may overwrite the other: the player's file keeps its nine bytes and the
    // set-aside one its two.
    EXPECT_EQ(read_file(game.root / paks / "kept.pak"), std::string(9, 'p'));
    EXPECT_EQ(read_file(run / paks / "kept.pak"), "pp");
    EXPECT_EQ(read_file(game.root / paks / "back.pak"), "pp");
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_THAT(ledger_entries(), ElementsAre(entries[2]));  // keys in order: back, gone, kept
    const std::string log = read_file(game.log());
    // Cutting the eight characters of "kept.pak" leaves the folder with its slash, to which the
    // other file name is added.
    EXPECT_THAT(log, HasSubstr(kept_copy.substr(0, kept_copy.size() - 8) +
                               "gone.pak is no longer in the set-aside folder; forgotten\n"));
    EXPECT_THAT(
        log, HasSubstr("kept.pak is back already; kept the set-aside copy at " + kept_copy + "\n"));

    // The kept entry is reported again by every later restore; its run folder stays.
    EXPECT_EQ(unsupported_restore().value(), (RestoreResult{0, {kept_copy}}));
    EXPECT_TRUE(fs::exists(run / paks / "kept.pak"));
}

// Provokes failures by the shape of the file system (CI runs as root, so permissions would stop
// nothing) and checks that no item ends up in the set-aside folder without a ledger entry.
TEST(SetAside, FailedMovesStrandNothing) {
    {
        // A file where the set-aside folder must be created: every move fails before the ledger.
        Game game;
        game.pak("extra.pak");
        write_file(game.root / "TALVORN-set-aside", "not a folder");
        auto result = unsupported_set_aside().value();
        EXPECT_EQ(result.moved, 0u);
        ASSERT_EQ(result.failed.size(), 1u);
        // A failure begins with the item's path relative to the game root, followed by the
        // system's error text.
        EXPECT_THAT(result.failed[0], StartsWith("Duvivorar/Content/Paks/extra.pak: "));
        EXPECT_THAT(result.failed[0], HasSubstr("(os error"));
        EXPECT_TRUE(fs::exists(game.root / paks / "extra.pak"));
        EXPECT_TRUE(ledger_entries().empty());
        EXPECT_THAT(read_file(game.log()), HasSubstr("could not move "));
    }
    {
        // The ledger cannot be written (a folder stands at its name): nothing is moved.
        Game game;
        game.pak("extra.pak");
        game.mod("Marked", true);
        // A folder at the ledger's name makes the write fail for root as well.
        fs::create_directories(game.ledger());
        auto result = unsupported_set_aside(default_game_search(), fixed_clock(9)).value();
        EXPECT_EQ(result.moved, 0u);
        // The container and the mod folder fail separately, and the container comes first, so
        // index 1 is the mod.
        ASSERT_EQ(result.failed.size(), 2u);
        EXPECT_THAT(result.failed[1],
                    StartsWith(std::string(mods) + "/Marked: cannot record the move: "));
        EXPECT_TRUE(fs::exists(game.root / paks / "extra.pak"));
        EXPECT_TRUE(fs::exists(game.root / mods / "Marked/enabled.txt"));
        const fs::path run = game.root / "TALVORN-set-aside/9";
        std::size_t files_aside = 0;
        // The iterator throws if the run folder does not exist, so this also relies on the folder
        // being created before the ledger write fails. Empty folders may remain there, and only
        // files are counted.
        for (auto it = fs::recursive_directory_iterator(run); it != fs::end(it); ++it)
            files_aside += it->is_regular_file() ? 1 : 0;
        EXPECT_EQ(files_aside, 0u);
    }
    {
        // A move that fails after its entry was recorded drops the entry again; the run goes on.
        Game game;
        game.pak("real.pak");
        // Built by hand because a scan lists only files that exist. vanished.pak was never
        // written, so its move fails although the ledger can be written.
        std::vector<UnsupportedMod> items = {
            {"pak", "vanished", {std::string(paks) + "/vanished.pak"}, 1},
            {"pak", "real", {std::string(paks) + "/real.pak"}, 1},
        };
        // Takes the item list directly and skips the scan. The missing file comes first, so
        // real.pak also shows that one failure does not stop the rest.
        auto result = set_aside_items(game.root, items, fixed_clock(3));
        EXPECT_EQ(result.moved, 1u);
        ASSERT_EQ(result.failed.size(), 1u);
        EXPECT_THAT(result.failed[0],
                    StartsWith(std::string(paks) + "/vanished.pak: No such file or directory"));
        auto entries = ledger_entries();
        // An entry left over for vanished.pak would make a later restore look for a copy that was
        // never set aside.
        ASSERT_EQ(entries.size(), 1u);
        EXPECT_EQ(entries[0].from, (game.root / paks).string() + "/real.pak");
    }
}

TEST(SetAside, FailedMoveBackStaysOnRecord) {
    Game game;
    game.pak("extra.pak");
    ASSERT_EQ(unsupported_set_aside().value().moved, 1u);
    // A file where the pak folder must be created again.
    fs::remove_all(game.root / "Duvivorar/Content");
    write_file(game.root / "Duvivorar/Content", "");
    // Read before the restore, so that the comparison below proves that the failed attempt changed
    // nothing in the ledger.
    auto entries = ledger_entries();
    // A failed move back is neither restored nor kept, so the result alone looks like nothing
    // happened; the log line carries the failure.
    EXPECT_EQ(unsupported_restore().value(), (RestoreResult{0, {}}));
    // The entry has to stay, because it is the only record of where the file came from, and a
    // later restore needs it.
    EXPECT_EQ(ledger_entries(), entries);
    EXPECT_THAT(read_file(game.log()), HasSubstr("could not move back "));
    EXPECT_TRUE(fs::exists(entries[0].to));
}

TEST(SetAside, UnreadableLedgerCountsAsEmpty) {
    Game game;
    // In turn: JSON that is cut off, an entry without its time, a list of the wrong type, and a
    // byte that is not valid UTF-8.
    for (std::string text :
         {"{", "{\"entries\": [{\"from\": \"a\", \"to\": \"b\", \"kind\": \"pak\"}]}",
          "{\"entries\": 5}", "\xff"}) {
        write_file(game.ledger(), text);
        EXPECT_TRUE(ledger_entries().empty()) << text;
        EXPECT_EQ(unsupported_restore().value(), (RestoreResult{0, {}}));
        // The restore must not replace a ledger it could not read, since an empty one would wipe
        // out whatever the file still records.
        EXPECT_EQ(read_file(game.ledger()), text);
    }
    // Other keys are ignored.
    write_file(
        game.ledger(),
        R"({"entries": [{"from": "a", "to": "b", "kind": "pak", "at": 1, "x": 0}], "y": 1})");
    EXPECT_EQ(ledger_entries(), (std::vector<Moved>{{"a", "b", "pak", 1}}));
}

// A scripted running test: answers in turn, then the last answer for ever; counts the calls.
struct Script {
    // Must hold at least one answer: the index is capped at size() - 1, which would wrap around
    // for an empty list.
    std::vector<bool> answers;
    // Shared, so that every copy of the returned function counts into the same number, and atomic
    // because the watcher may call it from another thread.
    std::shared_ptr<std::atomic<int>> calls = std::make_shared<std::atomic<int>>(0);

    RunningTest test() const {
        // Captures by value, so the function stays valid without the Script. With {true, false}
        // the calls answer true, false, false and so on.
        return [answers = answers, calls = calls] {
            int call = (*calls)++;
            return answers[std::min<std::size_t>(static_cast<std::size_t>(call),
                                                 answers.size() - 1)];
        };
    }
};

TEST(SetAsideWatcher, WaitsForTheGameToStartAndEnd) {
    Game game;
    game.pak("extra.pak");
    ASSERT_EQ(unsupported_set_aside().value().moved, 1u);
    // Two answers before the game is up, three while it runs and one that ends it make six calls.
    // The early false answers must not be taken for the end of the game.
    Script script{{false, false, true, true, true, false}};
    run_set_aside_watcher({script.test(), std::chrono::milliseconds(1)});
    EXPECT_EQ(*script.calls, 6);
    EXPECT_TRUE(fs::exists(game.root / paks / "extra.pak"));
    EXPECT_TRUE(ledger_entries().empty());
    EXPECT_THAT(read_file(game.log()), HasSubstr("after the game: 1 moved back, 0 kept\n"));
}

TEST(SetAsideWatcher, RestoresWhenTheGameNeverComesUp) {
    Game game;
    game.pak("extra.pak");
    ASSERT_EQ(unsupported_set_aside().value().moved, 1u);
    // The single answer repeats for ever, so the watcher never sees the game start. It gives up
    // after 100 questions and restores anyway; a pause of zero keeps the test quick.
    Script script{{false}};
    run_set_aside_watcher({script.test(), std::chrono::milliseconds(0)});
    EXPECT_EQ(*script.calls, 100);
    EXPECT_TRUE(fs::exists(game.root / paks / "extra.pak"));
}

TEST(SetAsideWatcher, SpawnedThreadRestores) {
    Game game;
    game.pak("extra.pak");
    ASSERT_EQ(unsupported_set_aside().value().moved, 1u);
    Script script{{true, false}};
    // The restore runs on another thread, so the test has to wait for it while `game` still holds
    // the folders and the environment the thread works with.
    spawn_set_aside_watcher({script.test(), std::chrono::milliseconds(1)});
    // The log line is the thread's last file write.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // The log already exists from the set-aside run, so it can be read at once. If the thread
    // never finishes, the loop ends after 20 seconds and the checks below fail instead of hanging.
    while (read_file(game.log()).find("after the game:") == std::string::npos &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_THAT(read_file(game.log()), HasSubstr("after the game: 1 moved back, 0 kept\n"));
    EXPECT_TRUE(fs::exists(game.root / paks / "extra.pak"));
}

TEST(RestoreAtStart, OnlyWhenTheGameIsNotRunning) {
    Game game;
    game.pak("extra.pak");
    ASSERT_EQ(unsupported_set_aside().value().moved, 1u);
    // While the game runs its files must stay as they are, so the entry is left for a later start.
    restore_set_aside_at_start([] { return true; });
    EXPECT_EQ(ledger_entries().size(), 1u);
    restore_set_aside_at_start([] { return false; });
    EXPECT_TRUE(ledger_entries().empty());
    EXPECT_TRUE(fs::exists(game.root / paks / "extra.pak"));

    // Without entries the running test is not even asked.
    restore_set_aside_at_start([]() -> bool { throw std::logic_error("asked"); });
}

}  // namespace
}  // namespace talvorn::game

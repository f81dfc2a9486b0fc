/*
 * Builds throwaway game folders, Steam libraries and drives below an isolated root and checks how
 * an install is found in them. The tests go from the rules for a single folder, through a path
 * typed by the user, to the search itself: an override comes first and shuts out the rest, then
 * fixed Steam folders, Steam libraries, Xbox folders and WindowsApps packages. GameSearch carries
 * the Steam roots and the drive letters with their folders, so Windows drives can be played by
 * plain directories. The last tests cover the status, settings and build information that rest on
 * the search.
 */
#include "talvorn/game/detection.hpp"

#include <gtest/gtest.h>

#include "support/steam_library.hpp"
#include "support/temp_env.hpp"
#include "talvorn/encoding/json/write.hpp"
#include "talvorn/game/game_location.hpp"
#include "talvorn/game/game_paths.hpp"
#include "talvorn/game/manifest.hpp"
#include "talvorn/game/settings.hpp"
#include "talvorn/game/ue4ss_mods.hpp"

namespace talvorn::game {
namespace {

namespace fs = std::filesystem;
using testing::IsolatedEnv;
using testing::library_folders_vdf;
using testing::steam_game;
using testing::write_file;
using testing::write_library_folders;

// The braces mark where the path goes. check_install_path gives this text as its message and
// set_install_path as its error, so both are compared with it.
constexpr const char* no_install_message =
    "No Halo Campaign Evolved install at {}. Pick the folder holding Duvivorar\\Binaries \u2014 "
    "usually the one named \"Halo Campaign Evolved\", or its Content folder for the Xbox app "
    "version.";

std::string no_install(const std::string& path) {
    // A copy is needed because replace changes the string in place. The template holds one pair of
    // braces, so find succeeds, and braces inside the path itself are left alone.
    std::string message = no_install_message;
    return message.replace(message.find("{}"), 2, path);
}

// An environment with no override and nothing found unless a test builds it.
struct GameEnv : IsolatedEnv {
    // An override from the tester's own environment would win over the folders a test builds, so
    // it is unset before the test body runs.
    GameEnv() { set("TALVORN_GAME_DIR", std::nullopt); }
};

// A game root with the given folders below `Duvivorar` ("Binaries/Win64", "Content/Paks", ...).
fs::path make_root(const fs::path& root, std::initializer_list<const char*> folders) {
    for (const char* folder : folders)
        fs::create_directories(root / "Duvivorar" / folder);
    // Makes the root exist even when the list of folders is empty.
    fs::create_directories(root);
    return root;
}

// Runtime files in a binaries folder.
void install_runtime(const fs::path& binaries, const char* loader, bool settings_file) {
    fs::create_directories(binaries / "ue4ss");
    // The loader's name carries the switch: dwmapi.dll is on and dwmapi.dll.disabled is off. Null
    // writes no loader.
    if (loader) write_file(binaries / loader, "dll");
    if (settings_file) write_file(binaries / "ue4ss/UE4SS-settings.ini", "[General]\n");
}

// A root is known by one of three folders below Duvivorar: Binaries/Win64, Binaries/WinGDK or
// Content/Paks. An empty Binaries folder is not enough, as the case named none shows.
TEST(GamePaths, RootsAndBinariesFolders) {
    GameEnv env;
    const fs::path base = env.root() / "games";
    auto both = make_root(base / "both", {"Binaries/Win64", "Binaries/WinGDK"});
    auto gdk = make_root(base / "gdk", {"Binaries/WinGDK"});
    auto paks = make_root(base / "paks", {"Content/Paks"});
    auto none = make_root(base / "none", {"Binaries"});
    // The right name in the right place, but the root test wants a folder there.
    write_file(base / "file/Duvivorar/Binaries/Win64", "a file, not a folder");

    EXPECT_TRUE(is_game_root(both));
    EXPECT_TRUE(is_game_root(gdk));
    EXPECT_TRUE(is_game_root(paks));
    EXPECT_FALSE(is_game_root(none));
    EXPECT_FALSE(is_game_root(base / "file"));
    EXPECT_FALSE(is_game_root(base / "missing"));

    // Win64 wins when both folders exist, and WinGDK is taken when it is the one present. With
    // neither, the answer is still the Win64 path, even below a missing root, so a returned path
    // does not prove that the folder exists.
    EXPECT_EQ(binaries_dir(both), both / "Duvivorar/Binaries/Win64");
    EXPECT_EQ(binaries_dir(gdk), gdk / "Duvivorar/Binaries/WinGDK");
    EXPECT_EQ(binaries_dir(paks), paks / "Duvivorar/Binaries/Win64");
    EXPECT_EQ(binaries_dir(base / "missing"), base / "missing/Duvivorar/Binaries/Win64");

    // The Xbox app keeps the game one level down; the Content root wins over the folder itself.
    auto xbox = base / "xbox";
    // After these two calls both xbox and xbox/Content pass the root test, so the result below
    // shows a preference and not the lack of a choice.
    make_root(xbox / "Content", {"Binaries/WinGDK"});
    make_root(xbox, {"Content/Paks"});
    EXPECT_EQ(find_root_in(xbox), xbox / "Content");
    EXPECT_EQ(find_root_in(gdk), gdk);
    EXPECT_EQ(find_root_in(none), std::nullopt);

    // A root given with a trailing separator keeps it in its texts.
    EXPECT_EQ(path_text(binaries_dir(fs::path(gdk.string() + "/"))),
              gdk.string() + "/Duvivorar/Binaries/WinGDK");

    // Present means that the loader exists under either name, enabled that it exists under its
    // plain name. At the end both files are there, and the plain one decides.
    auto bin = both / "Duvivorar/Binaries/Win64";
    EXPECT_FALSE(modpack_dll_state(bin).present);
    write_file(bin / "dwmapi.dll.disabled", "");
    EXPECT_TRUE(modpack_dll_state(bin).present);
    EXPECT_FALSE(modpack_dll_state(bin).enabled);
    write_file(bin / "dwmapi.dll", "");
    EXPECT_TRUE(modpack_dll_state(bin).enabled);
}

TEST(GamePaths, ResolveInstallRoot) {
    GameEnv env;
    const fs::path base = env.root() / "games";
    auto root = make_root(base / "Halo Campaign Evolved", {"Binaries/Win64", "Content/Paks"});
    auto bin = root / "Duvivorar/Binaries/Win64";
    write_file(bin / "Duvivorar-Win64-Shipping.exe", "exe");
    // Gives the walk two levels below ue4ss to start from, both too deep to reach the root.
    fs::create_directories(bin / "ue4ss/Mods/SomeMod");
    auto xbox_parent = base / "xbox";
    auto xbox_root = make_root(xbox_parent / "Halo Campaign Evolved/Content", {"Binaries/WinGDK"});
    // The game folder has a second spelling, with a dash after Halo, which must be found below its
    // parent as well.
    auto dashed = make_root(base / "dashed/Halo- Campaign Evolved", {"Content/Paks"});
    write_file(base / "notes.txt", "not a game");
    write_file(env.root() / "other/notes.txt", "not a game");

    struct Case {
        std::string text;
        std::optional<fs::path> root;
    };
    // The search looks at the folder itself, at known game folder names inside it, and at its
    // parents. From Win64/ue4ss the parents are Win64, Binaries, Duvivorar and the root, which
    // makes four. The path base/missing yields nothing although its parent holds a game. A
    // trailing slash on a root survives in the result, so callers that compare paths as text must
    // allow for it.
    const Case cases[] = {
        // Quotes and white space go, the file stands for its folder, the walk goes up to the root.
        {" \t\"" + (bin / "Duvivorar-Win64-Shipping.exe").string() + "\" \n", root},
        {"\"\"" + root.string() + "\"", root},
        {root.string(), root},
        {root.string() + "/", fs::path(root.string() + "/")},
        {base.string(), root},
        {(root / "Duvivorar").string(), root},
        // ue4ss is the fourth parent's child: found; Mods would need a fifth parent.
        {(bin / "ue4ss").string(), root},
        {(bin / "ue4ss/").string(), root},
        {(bin / "ue4ss/Mods").string(), std::nullopt},
        {(bin / "ue4ss/Mods/SomeMod").string(), std::nullopt},
        {xbox_parent.string(), xbox_root},
        {(xbox_parent / "Halo Campaign Evolved").string(), xbox_root},
        {(base / "dashed").string(), dashed},
        // A file stands for its folder, which here holds the game folder.
        {(base / "notes.txt").string(), root},
        {(env.root() / "other/notes.txt").string(), std::nullopt},
        {(base / "missing").string(), std::nullopt},
        {"", std::nullopt},
        {"\"\"", std::nullopt},
        {"/", std::nullopt},
    };
    for (const auto& c : cases) {
        // The brackets make blanks and empty input visible when a case fails.
        EXPECT_EQ(resolve_install_root(c.text), c.root) << "[" << c.text << "]";
    }
}

TEST(GameLocation, CheckInstallPath) {
    GameEnv env;
    const fs::path base = env.root() / "games";
    auto root = make_root(base / "Halo Campaign Evolved", {"Binaries/Win64"});
    auto bin = root / "Duvivorar/Binaries/Win64";
    // Shown when the root differs from the path that was typed; a path that is the root itself
    // gets the shorter "found here" message.
    const std::string found_root =
        "Halo Campaign Evolved found. Using the install root: " + root.string();

    struct Case {
        std::string path;
        std::optional<std::string> resolved;
        std::string message;
    };
    const Case cases[] = {
        {root.string(), root.string(), "Halo Campaign Evolved found here."},
        // A trailing separator stays in the resolved text but does not change the message.
        {root.string() + "/", root.string() + "/", "Halo Campaign Evolved found here."},
        {" \"" + root.string() + "//\" ", root.string() + "//",
         "Halo Campaign Evolved found here."},
        {base.string(), root.string(), found_root},
        {(root / "Duvivorar/Binaries").string(), root.string(), found_root},
        {bin.string(), root.string(), found_root},
        // The message quotes the trimmed text with its quotes.
        {" \"" + (base / "nothing").string() + "\"\t", std::nullopt,
         no_install("\"" + (base / "nothing").string() + "\"")},
    };
    for (const auto& c : cases) {
        auto check = check_install_path(c.path);
        // A path without a game is still a successful check, with valid set to false and the
        // reason in the message. This assertion guards the dereferences below.
        ASSERT_TRUE(check);
        EXPECT_EQ(check->valid, c.resolved.has_value()) << c.path;
        EXPECT_EQ(check->resolved, c.resolved) << c.path;
        EXPECT_EQ(check->message, c.message) << c.path;
        // Holds for these cases because the runtime files are created after the loop.
        EXPECT_FALSE(check->ue4ss_installed);
    }

    // The UE4SS folder alone is not enough; with the switched-off loader it is (no settings file
    // needed).
    fs::create_directories(bin / "ue4ss");
    EXPECT_FALSE(check_install_path(root.string())->ue4ss_installed);
    write_file(bin / "dwmapi.dll.disabled", "");
    EXPECT_TRUE(check_install_path(root.string())->ue4ss_installed);

    // Pins the field names, their order and the null for a missing root. The expected message goes
    // through the JSON writer too, since its backslashes and quotes have to be escaped.
    EXPECT_EQ(json::to_compact(*check_install_path("/nowhere")).value(),
              "{\"valid\":false,\"resolved\":null,\"ue4ss_installed\":false,\"message\":" +
                  json::to_compact(no_install("/nowhere")).value() + "}");
}

TEST(Detection, InstallOverride) {
    GameEnv env;
    EXPECT_EQ(install_override(), std::nullopt);

    // The ideographic space U+3000 is trimmed along with ASCII blanks, and the source is reported
    // as "env".
    env.set("TALVORN_GAME_DIR", " \u3000/games/env\t");
    EXPECT_EQ(install_override(), (InstallOverride{"/games/env", "env"}));

    // A blank settings path falls through to the variable; a real one wins over it.
    ASSERT_TRUE(save_settings({"steam", std::nullopt, " \n", false}));
    EXPECT_EQ(install_override(), (InstallOverride{"/games/env", "env"}));
    ASSERT_TRUE(save_settings({"steam", std::nullopt, " /games/picked ", false}));
    EXPECT_EQ(install_override(), (InstallOverride{"/games/picked", "manual"}));

    // Saving default settings drops the picked path. Otherwise it would go on hiding the variable
    // and the next two checks would test nothing.
    ASSERT_TRUE(save_settings({}));
    env.set("TALVORN_GAME_DIR", "\u2003 ");
    EXPECT_EQ(install_override(), std::nullopt);
    // The byte 0xFF cannot occur in UTF-8, and a variable that is not valid text counts as unset.
    env.set("TALVORN_GAME_DIR", "/games/\xff");
    EXPECT_EQ(install_override(), std::nullopt);
}

// The platform is read from the path's text, so these folders need not exist. The Steam folder
// name matches in different letter cases. Xbox Games may be written with or without its space, but
// an underscore in that place makes the platform "manual".
TEST(Detection, OverridePlatform) {
    EXPECT_EQ(override_platform("/mnt/lib/SteamApps/common/Halo Campaign Evolved"), "steam");
    EXPECT_EQ(override_platform("/mnt/STEAMAPPS/x"), "steam");
    EXPECT_EQ(override_platform("/mnt/XboxGames/Halo/Content"), "gamepass");
    EXPECT_EQ(override_platform("/mnt/Xbox Games/Halo/Content"), "gamepass");
    EXPECT_EQ(override_platform("/mnt/WindowsApps/pkg"), "gamepass");
    EXPECT_EQ(override_platform("/mnt/games/Halo Campaign Evolved"), "manual");
    EXPECT_EQ(override_platform("/mnt/xbox_games/Halo"), "manual");
}

TEST(Detection, OverrideIsTheOnlyPlaceSearched) {
    GameEnv env;
    auto drive_d = env.root() / "d";
    // A decoy that the fixed Steam search would accept. The override has to win over it in the
    // cases below.
    fs::create_directories(drive_d / "SteamLibrary/steamapps/common/Halo Campaign Evolved");
    GameSearch search{{}, {{'D', drive_d}}};

    auto env_root =
        make_root(env.root() / "SteamApps/common/Halo Campaign Evolved", {"Binaries/Win64"});
    env.set("TALVORN_GAME_DIR", "  " + env_root.string() + " ");
    EXPECT_EQ(detect_install(search), (GameInstall{env_root, "steam"}));

    // The variable is still set here, so this also shows that the picked path beats it. The stored
    // path is the Duvivorar folder, and the search goes up one level to the root. The platform is
    // "manual" because the path names no store.
    auto picked = make_root(env.root() / "games/Halo", {"Content/Paks"});
    ASSERT_TRUE(save_settings({"steam", std::nullopt, (picked / "Duvivorar").string(), false}));
    EXPECT_EQ(detect_install(search), (GameInstall{picked, "manual"}));

    // An override that holds no game gives "not found" although a fixed Steam folder exists.
    ASSERT_TRUE(save_settings({}));
    env.set("TALVORN_GAME_DIR", (env.root() / "empty").string() + "\n");
    EXPECT_EQ(detect_install(search), std::nullopt);
    auto status = get_install_status(search);
    ASSERT_TRUE(status);
    // Even without a game the status says where the override came from and repeats its path, with
    // the line feed at its end trimmed away.
    EXPECT_EQ(json::to_compact(*status).value(),
              "{\"game_found\":false,\"install_path\":null,\"binaries_path\":null,"
              "\"platform\":\"unknown\",\"ue4ss_installed\":false,\"modpack_enabled\":false,"
              "\"manifest_version\":null,\"ue4ss_version\":null,\"source\":\"env\","
              "\"manual_path\":\"" +
                  (env.root() / "empty").string() + "\"}");
}

TEST(Detection, FixedSteamFoldersComeFirstInOrder) {
    GameEnv env;
    auto c = env.root() / "c";
    auto d = env.root() / "d";
    auto e = env.root() / "e";
    // The folders below are created from low rank to high, so the answer has to change at each
    // step: SteamLibrary on D before the one on E, then the two Program Files places on C.
    GameSearch search{{}, {{'C', c}, {'D', d}, {'E', e}}};
    EXPECT_EQ(detect_install(search), std::nullopt);

    // An empty folder is taken as it is: no game-root test.
    auto d_game = d / "SteamLibrary/steamapps/common/Halo Campaign Evolved";
    fs::create_directories(d_game);
    fs::create_directories(e / "SteamLibrary/steamapps/common/Halo Campaign Evolved");
    EXPECT_EQ(detect_install(search), (GameInstall{d_game, "steam"}));

    auto c_plain = c / "Program Files/Steam/steamapps/common/Halo Campaign Evolved";
    fs::create_directories(c_plain);
    EXPECT_EQ(detect_install(search), (GameInstall{c_plain, "steam"}));

    // The (x86) folder outranks plain Program Files, which still exists at this point.
    auto c_x86 = c / "Program Files (x86)/Steam/steamapps/common/Halo Campaign Evolved";
    write_file(c_x86, "even a file counts");
    EXPECT_EQ(detect_install(search), (GameInstall{c_x86, "steam"}));

    // Without the drive map nothing of this is looked at.
    EXPECT_EQ(detect_install(GameSearch{}), std::nullopt);
}

TEST(Detection, LibraryFoldersLines) {
    GameEnv env;
    const fs::path libs = env.root() / "libs";
    // Library folders whose names keep the doubled backslashes of the file.
    const std::string doubled = libs.string() + "/D:\\\\Steam\\\\Lib";
    struct Case {
        const char* name;
        std::string vdf;
        std::optional<fs::path> found;
    };
    auto lib = [&](const char* name) { return libs / name; };
    // A line is cut at its double quotes: the key stands between the first two, and the value runs
    // from the third to the fourth or to the end of the line. A value without a third quote is
    // ignored. One byte that is not UTF-8 spoils the file, even though the good line stands before
    // it. Among several paths, the first whose game folder exists is taken.
    const Case cases[] = {
        {"tab separated", "\"path\"\t\"" + lib("a").string() + "\"\n", steam_game(lib("a"))},
        {"leading tabs and CRLF", "\t\t\"path\"\t\t\"" + lib("a").string() + "\"\r\n",
         steam_game(lib("a"))},
        {"doubled backslashes kept", "\"path\"\t\"" + doubled + "\"", steam_game(doubled)},
        {"other key skipped", "\"label\"\t\"" + lib("a").string() + "\"\n", std::nullopt},
        {"key case matters", "\"Path\"\t\"" + lib("a").string() + "\"\n", std::nullopt},
        {"no fourth quote", "\"path\" \"" + lib("a").string(), steam_game(lib("a"))},
        {"only two quotes", "\"path\" " + lib("a").string(), std::nullopt},
        {"first existing wins",
         "\"path\" \"" + lib("missing").string() + "\"\n  \"path\" \"" + lib("b").string() +
             "\"\n\"path\" \"" + lib("a").string() + "\"\n",
         steam_game(lib("b"))},
        {"not UTF-8", "\"path\" \"" + lib("a").string() + "\"\n\xff\n", std::nullopt},
    };
    // The game folders exist before the loop starts, so a case that finds nothing has failed on
    // its text and not on a missing folder.
    fs::create_directories(steam_game(lib("a")));
    fs::create_directories(steam_game(lib("b")));
    // A backslash is an ordinary character in a Linux file name, so a folder can really carry the
    // doubled ones. Undoing the escape would give a name that does not exist here.
    fs::create_directories(steam_game(doubled));
    for (const auto& c : cases) {
        // A fresh Steam root for each case keeps the library file of one case away from the next.
        testing::TempDir steam;
        write_library_folders(steam.path(), c.vdf);
        auto install = detect_install(GameSearch{{steam.path()}, {}});
        if (c.found) {
            EXPECT_EQ(install, (GameInstall{*c.found, "steam"})) << c.name;
        } else {
            EXPECT_EQ(install, std::nullopt) << c.name;
        }
    }
}

TEST(Detection, SteamRootsInOrder) {
    GameEnv env;
    auto first = env.root() / "first";
    auto second = env.root() / "second";
    auto lib1 = env.root() / "lib1";
    auto lib2 = env.root() / "lib2";
    fs::create_directories(steam_game(lib1));
    fs::create_directories(steam_game(lib2));
    write_library_folders(second, library_folders_vdf({lib2}));
    // A root without a readable file is passed over.
    GameSearch search{{env.root() / "nothing", first, second}, {}};
    // A directory in the file's place exists but cannot be read as a file, so the search has to
    // move on to the second root.
    fs::create_directories(first / "steamapps/libraryfolders.vdf");
    EXPECT_EQ(detect_install(search), (GameInstall{steam_game(lib2), "steam"}));
    // The directory must go before a file of the same name can be written.
    fs::remove(first / "steamapps/libraryfolders.vdf");
    // The first library does not exist, yet the search stays with this root and tries lib1 before
    // it turns to the second root.
    write_library_folders(first, library_folders_vdf({env.root() / "none", lib1}));
    EXPECT_EQ(detect_install(search), (GameInstall{steam_game(lib1), "steam"}));

    // Drive C's Steam folder is searched after the Linux roots.
    auto c = env.root() / "c";
    auto lib3 = env.root() / "lib3";
    fs::create_directories(steam_game(lib3));
    write_library_folders(c / "Program Files (x86)/Steam", library_folders_vdf({lib3}));
    EXPECT_EQ(detect_install(GameSearch{{}, {{'C', c}}}), (GameInstall{steam_game(lib3), "steam"}));
    // Here both places hold a game, so the result depends on the order alone.
    EXPECT_EQ(detect_install(GameSearch{{second}, {{'C', c}}}),
              (GameInstall{steam_game(lib2), "steam"}));

    // Every library in the same order, whether it holds the game or exists at all.
    EXPECT_EQ(steam_libraries(GameSearch{{env.root() / "nothing", first, second}, {{'C', c}}}),
              (std::vector<fs::path>{env.root() / "none", lib1, lib2, lib3}));
}

TEST(Detection, DefaultSearchUsesTheLinuxSteamRoots) {
    GameEnv env;
    auto search = default_game_search();
    ASSERT_EQ(search.steam_roots.size(), 3u);
    EXPECT_EQ(search.steam_roots[0], env.home() / ".steam/steam");
    EXPECT_EQ(search.steam_roots[1], env.home() / ".local/share/Steam");
    EXPECT_EQ(search.steam_roots[2],
              env.home() / ".var/app/com.valvesoftware.Steam/.local/share/Steam");
    // Without drives, the fixed Steam folders, the Xbox folders and WindowsApps play no part in
    // the default search.
    EXPECT_TRUE(search.drives.empty());
    EXPECT_EQ(detect_install(), std::nullopt);

    auto lib = env.root() / "flatpak-lib";
    fs::create_directories(steam_game(lib));
    // The third root alone is filled, which shows that the search gets past the two missing ones
    // before it.
    write_library_folders(search.steam_roots[2], library_folders_vdf({lib}));
    EXPECT_EQ(detect_install(), (GameInstall{steam_game(lib), "steam"}));

    // Roots built on a relative home would depend on the current directory, so none are offered.
    env.set("HOME", "relative/home");
    EXPECT_TRUE(default_game_search().steam_roots.empty());
}

TEST(Detection, XboxFolders) {
    GameEnv env;
    auto e = env.root() / "e";
    auto h = env.root() / "h";
    // Both drives get the same valid tree, so the different answers below come from the drive
    // letter.
    for (const auto& drive : {e, h}) {
        make_root(drive / "Xbox Games/Halo- Campaign Evolved/Content", {"Binaries/WinGDK"});
    }
    // Drive H holds a proper game root, but its letter is not among those searched for Xbox
    // folders.
    EXPECT_EQ(detect_install(GameSearch{{}, {{'H', h}}}), std::nullopt);
    EXPECT_EQ(detect_install(GameSearch{{}, {{'H', h}, {'E', e}}}),
              (GameInstall{e / "Xbox Games/Halo- Campaign Evolved/Content", "gamepass"}));

    // Drive letter outermost: drive D's later folder name beats drive E.
    auto d = env.root() / "d";
    make_root(d / "Xbox Games/Halo Campaign Evolved", {"Content/Paks"});
    // The drives are passed as E and then D, yet D wins: the order follows the letters and not the
    // list.
    EXPECT_EQ(detect_install(GameSearch{{}, {{'E', e}, {'D', d}}}),
              (GameInstall{d / "Xbox Games/Halo Campaign Evolved", "gamepass"}));
    // A folder that holds no game is no root.
    make_root(d / "XboxGames/Halo Campaign Evolved", {"Binaries"});
    EXPECT_EQ(detect_install(GameSearch{{}, {{'D', d}}}),
              (GameInstall{d / "Xbox Games/Halo Campaign Evolved", "gamepass"}));

    // A Steam library comes before the Xbox folders.
    auto steam = env.root() / "steam";
    auto lib = env.root() / "lib";
    fs::create_directories(steam_game(lib));
    write_library_folders(steam, library_folders_vdf({lib}));
    // Drive E still holds its valid Xbox root here, so the Steam result shows which search runs
    // first.
    EXPECT_EQ(detect_install(GameSearch{{steam}, {{'E', e}}}),
              (GameInstall{steam_game(lib), "steam"}));
}

TEST(Detection, WindowsAppsPackages) {
    GameEnv env;
    auto c = env.root() / "c";
    auto apps = c / "Program Files/WindowsApps";
    GameSearch search{{}, {{'C', c}}};
    // Neither decoy may match: the first lacks a game name, and the second has duvivorar in lower
    // case, while the match respects case.
    fs::create_directories(apps / "Microsoft.Other_1.0_x64");
    fs::create_directories(apps / "Publisher.duvivorar_1.0_x64");
    EXPECT_EQ(detect_install(search), std::nullopt);
    auto package = apps / "Publisher.HaloCampaignEvolved_1.0_x64__abc";
    fs::create_directories(package);
    EXPECT_EQ(detect_install(search), (GameInstall{package, "gamepass"}));

    // A separate drive folder, so that the package made above cannot be the one found.
    testing::TempDir other;
    auto apps2 = other / "Program Files/WindowsApps";
    write_file(apps2 / "Duvivorar.txt", "any entry counts, no game-root test");
    EXPECT_EQ(detect_install(GameSearch{{}, {{'C', other.path()}}}),
              (GameInstall{apps2 / "Duvivorar.txt", "gamepass"}));

    // The Xbox app folders come first.
    make_root(c / "XboxGames/Halo Campaign Evolved/Content", {"Binaries/WinGDK"});
    // The package from above is still there, so this is a matter of order and not of what exists.
    EXPECT_EQ(detect_install(search),
              (GameInstall{c / "XboxGames/Halo Campaign Evolved/Content", "gamepass"}));
}

TEST(GameLocation, InstallStatus) {
    GameEnv env;
    auto steam = env.root() / "steam";
    auto lib = env.root() / "lib";
    // The same folder serves as the Steam library entry and, once it has a Binaries folder, as a
    // real game root.
    auto root = steam_game(lib);
    make_root(root, {"Binaries/Win64"});
    write_library_folders(steam, library_folders_vdf({lib}));
    GameSearch search{{steam}, {}};
    auto bin = root / "Duvivorar/Binaries/Win64";

    auto status = get_install_status(search);
    ASSERT_TRUE(status);
    // The whole text is compared, so a renamed, added or reordered field fails here. The versions
    // are null because no manifest has been written yet.
    EXPECT_EQ(json::to_compact(*status).value(),
              "{\"game_found\":true,\"install_path\":\"" + root.string() +
                  "\",\"binaries_path\":\"" + bin.string() +
                  "\",\"platform\":\"steam\",\"ue4ss_installed\":false,\"modpack_enabled\":false,"
                  "\"manifest_version\":null,\"ue4ss_version\":null,\"source\":\"auto\","
                  "\"manual_path\":null}");

    // The switched-off loader with the UE4SS folder and its settings file.
    install_runtime(bin, "dwmapi.dll.disabled", true);
    ASSERT_TRUE(write_installed_manifest({"2.4.0", "3.0.1", {}}));
    status = get_install_status(search);
    EXPECT_TRUE(status->ue4ss_installed);
    EXPECT_FALSE(status->modpack_enabled);
    EXPECT_EQ(status->manifest_version, "2.4.0");
    EXPECT_EQ(status->ue4ss_version, "3.0.1");

    // Both loader names now exist, and the plain one makes the modpack count as enabled.
    write_file(bin / "dwmapi.dll", "");
    EXPECT_TRUE(get_install_status(search)->modpack_enabled);
    // The status needs the settings file on top of the loader and the ue4ss folder. That is
    // stricter than check_install_path, which accepts an install without it.
    fs::remove(bin / "ue4ss/UE4SS-settings.ini");
    EXPECT_FALSE(get_install_status(search)->ue4ss_installed);

    // Without a root the record's versions are not reported.
    EXPECT_EQ(*get_install_status(GameSearch{}), InstallStatus{});
}

TEST(GameLocation, SetInstallPath) {
    GameEnv env;
    auto root = make_root(env.root() / "games/Halo Campaign Evolved", {"Binaries/Win64"});
    auto empty = env.root() / "empty";
    fs::create_directories(empty);

    // The other fields get values that differ from the defaults, so the test can see that setting
    // a path leaves them alone.
    ASSERT_TRUE(save_settings({"exe", "/x/Game.exe", std::nullopt, true}));
    auto refused = set_install_path(" " + empty.string() + " ");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), no_install(empty.string()));
    // A refused path must not touch the stored settings.
    EXPECT_EQ(get_settings(), (LauncherSettings{"exe", "/x/Game.exe", std::nullopt, true}));

    // The resolved root is stored, not the text given.
    auto set = set_install_path((root / "Duvivorar/Binaries").string());
    ASSERT_TRUE(set) << set.error();
    EXPECT_EQ(get_settings(), (LauncherSettings{"exe", "/x/Game.exe", root.string(), true}));
    // The returned status already reflects the path just saved: the source is "manual", and so is
    // the platform, since the path names no store.
    EXPECT_TRUE(set->game_found);
    EXPECT_EQ(set->install_path, root.string());
    EXPECT_EQ(set->platform, "manual");
    EXPECT_EQ(set->source, "manual");
    EXPECT_EQ(set->manual_path, root.string());

    // Null and blank both go back to the automatic search.
    auto steam = env.root() / "steam";
    auto lib = env.root() / "lib";
    fs::create_directories(steam_game(lib));
    write_library_folders(steam, library_folders_vdf({lib}));
    // Clearing the path also runs a new search at once, so the answer holds the Steam game instead
    // of an empty status.
    auto cleared = set_install_path(std::nullopt, GameSearch{{steam}, {}});
    ASSERT_TRUE(cleared);
    EXPECT_EQ(get_settings().install_path, std::nullopt);
    EXPECT_EQ(cleared->install_path, steam_game(lib).string());
    EXPECT_EQ(cleared->source, "auto");
    EXPECT_EQ(cleared->manual_path, std::nullopt);
    // Stores a path again, because a blank text would otherwise have nothing to clear.
    ASSERT_TRUE(set_install_path(root.string()));
    ASSERT_TRUE(set_install_path(" \t"));
    EXPECT_EQ(get_settings().install_path, std::nullopt);

    // A settings document that cannot be written.
    fs::remove(env.launcher_data() / "launcher_settings.json");
    // A directory with the document's name makes the write fail. On Linux that is error 21, and
    // the system's text reaches the caller unchanged, although the path itself is a valid game
    // root.
    fs::create_directories(env.launcher_data() / "launcher_settings.json");
    auto failed = set_install_path(root.string());
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "Is a directory (os error 21)");
}

TEST(GameLocation, DetectGameAndBuildInfo) {
    GameEnv env;
    EXPECT_EQ(json::to_compact(*detect_game(GameSearch{})).value(),
              "{\"found\":false,\"install_path\":null,\"ue4ss_installed\":false,"
              "\"mods_path\":null}");
    // The launcher version is spelt out here and once more below, so a new version has to be
    // entered in both places.
    EXPECT_EQ(json::to_compact(*get_build_info(GameSearch{})).value(),
              "{\"launcher_version\":\"0.17.0\",\"game_found\":false,\"install_path\":null,"
              "\"install_source\":\"none\",\"ue4ss_installed\":false,\"mods_path\":null,"
              "\"mods_count\":0}");

    auto root = make_root(env.root() / "Halo Campaign Evolved", {"Binaries/WinGDK"});
    auto bin = root / "Duvivorar/Binaries/WinGDK";
    env.set("TALVORN_GAME_DIR", root.string());
    // The loader is not looked at, the settings file is.
    fs::create_directories(bin / "ue4ss");
    auto detection = detect_game(GameSearch{});
    // The ue4ss folder alone gives false, and the mods path stays empty along with it. Writing the
    // settings file next turns both on.
    EXPECT_EQ(*detection, (GameDetection{true, root.string(), false, std::nullopt}));
    write_file(bin / "ue4ss/UE4SS-settings.ini", "");
    // Two mods come from the list and the third is the folder C, which the list does not name. B
    // is switched off but still counts, which makes the mods_count of 3 below.
    write_file(bin / "ue4ss/Mods/mods.txt", "A : 1\nB : 0\n");
    fs::create_directories(bin / "ue4ss/Mods/C/Scripts");
    detection = detect_game(GameSearch{});
    EXPECT_EQ(*detection,
              (GameDetection{true, root.string(), true, (bin / "ue4ss/Mods").string()}));

    EXPECT_EQ(json::to_compact(*get_build_info(GameSearch{})).value(),
              "{\"launcher_version\":\"0.17.0\",\"game_found\":true,\"install_path\":\"" +
                  root.string() + "\",\"install_source\":\"env\",\"ue4ss_installed\":true," +
                  "\"mods_path\":\"" + (bin / "ue4ss/Mods").string() + "\",\"mods_count\":3}");

    env.set("TALVORN_GAME_DIR", std::nullopt);
    auto steam = env.root() / "steam";
    write_library_folders(steam, library_folders_vdf({env.root() / "lib"}));
    fs::create_directories(steam_game(env.root() / "lib"));
    auto info = get_build_info(GameSearch{{steam}, {}});
    EXPECT_EQ(info->install_source, "auto");
    EXPECT_EQ(info->mods_count, 0u);
    // The Steam folder is empty, so the binaries path is the Win64 fallback and not a folder that
    // exists.
    EXPECT_EQ(find_binaries_dir(GameSearch{{steam}, {}}),
              steam_game(env.root() / "lib") / "Duvivorar/Binaries/Win64");
    // Without an install there is no fallback path either.
    EXPECT_EQ(find_binaries_dir(GameSearch{}), std::nullopt);
}

}  // namespace
}  // namespace talvorn::game

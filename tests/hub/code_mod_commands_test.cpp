/*
 * Runs the three code mod commands (install one mod, install the defaults, ensure the multiplayer
 * mods) against a published set and checks what they answer and what they leave on disk. Each test
 * builds its own CodeModWorld, publishes entries there, and hands the commands a release and a
 * search taken from that world. The outcome is then read from the returned names or error text,
 * the Mods folder, mods.txt and the requests the world's server received. A set has to be
 * published before a command runs, and a later publish replaces it for sources already made.
 */
#include "talvorn/hub/code_mod_commands.hpp"

#include <gtest/gtest.h>

#include "code_mod_fixture.hpp"
#include "talvorn/hub/code_mod_install.hpp"
#include "talvorn/hub/code_mod_records.hpp"

namespace talvorn::hub {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::write_file;
using testing_support::CodeModWorld;
using Names = std::vector<std::string>;

constexpr const char* refusal =
    "The mods manifest signature does not verify against this launcher's key. Refusing to "
    "install anything from it.";

CodeModSources sources_of(const CodeModWorld& world) {
    return {world.release(), world.search()};
}

// Counts over the whole life of the world, so a test that calls several commands checks their sum.
// Requests for other paths are left out, which lets a test show that a command stopped before it
// fetched an archive.
std::size_t archive_downloads(CodeModWorld& world) {
    std::size_t count = 0;
    for (const auto& request : world.server.http().requests()) {
        if (request.path.starts_with("/mods/archives/")) ++count;
    }
    return count;
}

// The four multiplayer mods, each with one script, published in a set with `extra` after them.
std::vector<CodeModEntry> multiplayer_set(CodeModWorld& world, bool with_hud = true) {
    std::vector<CodeModEntry> entries;
    for (std::string_view name : multiplayer_code_mods) {
        // Leaving this one out gives a set that lacks a required mod.
        if (name == "TALVORNHud" && !with_hud) continue;
        const std::string id(name);
        entries.push_back(world.mod(id, "1.0", {{id + "/Scripts/main.lua", id}}));
    }
    world.publish(entries);
    return entries;
}

TEST(CodeModCommands, AnUnverifiedSetRefusesEverything) {
    CodeModWorld world;
    // The last argument makes Foo a default mod, so the defaults command would have something to
    // install if it got past the signature.
    const auto foo = world.mod("Foo", "1", {{"Foo/a.lua", "a"}}, true);
    auto entries = multiplayer_set(world);
    entries.push_back(foo);
    // Replaces the set that multiplayer_set has just published with one whose signature does not
    // verify.
    world.publish(entries, "7", false);
    const auto sources = sources_of(world);
    EXPECT_EQ(code_mods_install("Foo", sources), tl::unexpected<std::string>(refusal));
    EXPECT_EQ(code_mods_install_defaults(sources), tl::unexpected<std::string>(refusal));
    EXPECT_EQ(ensure_code_mods(sources), tl::unexpected<std::string>(refusal));
    EXPECT_EQ(archive_downloads(world), 0u);
    EXPECT_TRUE(fs::is_empty(world.mods()));
}

TEST(CodeModCommands, InstallsTheChosenModWhateverItsState) {
    CodeModWorld world;
    const auto foo = world.mod("Foo", "1", {{"Foo/a.lua", "a"}});
    world.publish({foo});
    const auto sources = sources_of(world);
    // Ids match by exact case: "foo" does not find "Foo", and nothing is downloaded for it.
    EXPECT_EQ(code_mods_install("foo", sources),
              tl::unexpected<std::string>("foo is not in the signed set"));
    EXPECT_EQ(archive_downloads(world), 0u);

    ASSERT_TRUE(code_mods_install("Foo", sources));
    // A modified folder is overwritten.
    write_file(world.mods() / "Foo/a.lua", "edited");
    ASSERT_TRUE(code_mods_install("Foo", sources));
    EXPECT_EQ(read_file(world.mods() / "Foo/a.lua"), "a");
    EXPECT_EQ(load_code_mod_records().at("Foo").version, "1");

    fs::remove_all(world.mods());
    EXPECT_EQ(code_mods_install("Foo", sources),
              tl::unexpected<std::string>("UE4SS is not installed. Install the modpack first."));
    // The Mods folder is still gone here, so the changed answer shows that the missing game is
    // reported ahead of the missing UE4SS.
    world.env.set("TALVORN_GAME_DIR", std::nullopt);
    EXPECT_EQ(code_mods_install("Foo", sources), tl::unexpected<std::string>("Game not found"));
}

TEST(CodeModCommands, DefaultsInstallOnlyWhatIsMissing) {
    CodeModWorld world;
    const auto a = world.mod("A", "1", {{"A/a.lua", "a"}}, true);
    const auto b = world.mod("B", "1", {{"B/b.lua", "b"}}, true);
    const auto c = world.mod("C", "1", {{"C/c.lua", "c"}}, false);
    const auto d = world.mod("D", "2", {{"D/d.lua", "d"}}, true);
    // B is present but modified, D present at an older version: both are left alone.
    ASSERT_TRUE(install_code_mod(b, world.mods()));
    write_file(world.mods() / "B/b.lua", "mine");
    write_file(world.mods() / "D/d.lua", "old");
    // The record says version 1 while the set offers 2, which makes D outdated rather than
    // missing.
    ASSERT_TRUE(save_code_mod_record("D", "1", ""));
    world.publish({a, b, c, d});
    const auto sources = sources_of(world);

    // Only A qualifies: B and D already have folders, and C is not a default.
    EXPECT_EQ(code_mods_install_defaults(sources), (Names{"A"}));
    EXPECT_EQ(read_file(world.mods() / "B/b.lua"), "mine");
    EXPECT_EQ(read_file(world.mods() / "D/d.lua"), "old");
    EXPECT_FALSE(fs::exists(world.mods() / "C"));
    EXPECT_EQ(code_mods_install_defaults(sources), Names{});

    // The first failing install ends the command with its text.
    const auto e = world.mod("E", "1", {{"E/e.lua", "e"}}, true);
    auto broken = world.mod("F", "1", {{"F/f.lua", "f"}}, true);
    // A well-formed digest that the archive does not have, so the install fails at the hash check.
    broken.sha256 = std::string(64, 'f');
    world.publish({a, broken, e});
    auto failed = code_mods_install_defaults(sources);
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().starts_with("Hash mismatch")) << failed.error();
    // A is already installed and F fails, so E, a missing default listed after F, shows that the
    // command went no further.
    EXPECT_FALSE(fs::exists(world.mods() / "E"));
}

TEST(CodeModCommands, EnsureInstallsAndSwitchesOnTheMultiplayerMods) {
    CodeModWorld world;
    multiplayer_set(world);
    const auto sources = sources_of(world);
    // Core is already there (and left as it is), but not listed in mods.txt.
    write_file(world.mods() / "TALVORNCore/Scripts/main.lua", "mine");
    write_file(world.mods() / "mods.txt", "Other : 1\n");

    // Core is reported although its folder was already there, because it had to be added to
    // mods.txt. The names come in the order of the multiplayer list.
    EXPECT_EQ(ensure_code_mods(sources),
              (Names{"TALVORNCore", "TALVORNLevelLoader", "TALVORNLobby", "TALVORNHud"}));
    EXPECT_EQ(read_file(world.mods() / "TALVORNCore/Scripts/main.lua"), "mine");
    EXPECT_EQ(read_file(world.mods() / "mods.txt"),
              "Other : 1\nTALVORNCore : 1\nTALVORNLevelLoader : 1\nTALVORNLobby : 1\n"
              "TALVORNHud : 1\n");

    // All present and on: nothing to report. A mod switched off is switched on again, unreported.
    EXPECT_EQ(ensure_code_mods(sources), Names{});
    write_file(world.mods() / "mods.txt",
               "TALVORNCore : 1\nTALVORNLevelLoader : 1\nTALVORNLobby : 0\nTALVORNHud : 1\n");
    EXPECT_EQ(ensure_code_mods(sources), Names{});
    EXPECT_EQ(read_file(world.mods() / "mods.txt"),
              "TALVORNCore : 1\nTALVORNLevelLoader : 1\nTALVORNLobby : 1\nTALVORNHud : 1\n");
    // Three downloads over all three calls: the four mods less Core, whose existing folder was
    // kept. Switching Lobby back on fetched nothing.
    EXPECT_EQ(archive_downloads(world), 3u);

    // An unreadable mods.txt is the answer and stays as it is.
    const std::string bad = "TALVORNCore : 1\n\xff";
    // The byte 0xff never occurs in valid UTF-8. The mods are all installed by now, so only the
    // handling of mods.txt can fail.
    write_file(world.mods() / "mods.txt", bad);
    EXPECT_EQ(ensure_code_mods(sources),
              tl::unexpected<std::string>("stream did not contain valid UTF-8"));
    EXPECT_EQ(read_file(world.mods() / "mods.txt"), bad);
}

TEST(CodeModCommands, EnsureStopsAtAMultiplayerModTheSetLacks) {
    CodeModWorld world;
    multiplayer_set(world, false);
    EXPECT_EQ(ensure_code_mods(sources_of(world)),
              tl::unexpected<std::string>("TALVORNHud is not in the signed set yet"));
    // The missing mod is last in the list, so the three before it are already installed and
    // switched on when the error comes, and they are not rolled back.
    for (std::string_view name : {"TALVORNCore", "TALVORNLevelLoader", "TALVORNLobby"}) {
        EXPECT_TRUE(fs::is_directory(world.mods() / name)) << name;
    }
    EXPECT_EQ(read_file(world.mods() / "mods.txt"),
              "TALVORNCore : 1\nTALVORNLevelLoader : 1\nTALVORNLobby : 1\n");
}

}  // namespace
}  // namespace talvorn::hub

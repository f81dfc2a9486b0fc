/*
 * Checks how map packs in the hub cache end up in a game install: their folders are mirrored, a
 * maps list and a record are written, and a registration container is built among the paks. The
 * tests work on real temporary folders and mostly compare whole trees, so a stray file fails them
 * just as a missing one does. The HubMaps fixture installs two packs, and its tests enter through
 * apply_hub_state, register_hub_maps, register_hub_content or place_hub_map, depending on how much
 * of the path they need. Folder mirroring and the game fingerprint are tested apart, on plain
 * files.
 */
#include "talvorn/hub/hub_maps.hpp"

#include <chrono>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "hub_game.hpp"
#include "rizu_pack/testing/game_fixture.hpp"
#include "support/temp_env.hpp"
#include "talvorn/common/hashing.hpp"
#include "talvorn/hub/paks_mirror.hpp"
#include "ue_iostore/container.hpp"

namespace talvorn::hub {
namespace {

namespace fs = std::filesystem;
using talvorn::testing::read_file;
using talvorn::testing::TempDir;
using talvorn::testing::write_file;
using testing::HubGame;
using testing::names_in;
using testing::state_of;

// The files of a tree as "relative path=content", sorted; links shown as "path->".
std::vector<std::string> tree(const fs::path& root) {
    // Folders leave no entry here, so an empty one has to be checked separately.
    std::vector<std::string> out;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
         ++it) {
        const auto relative = fs::relative(it->path(), root).string();
        // Links are tested first because is_regular_file follows them and would list a link to a
        // file as that file's content. The iterator does not descend into linked folders by
        // default, so what lies behind a link never shows up.
        if (it->is_symlink()) {
            out.push_back(relative + "->");
        } else if (it->is_regular_file()) {
            out.push_back(relative + "=" + read_file(it->path()));
        }
    }
    // Iteration order is unspecified. The sort is by byte, which puts names starting with a dot
    // before letters; callers that insert the marker entry at the front rely on that.
    std::sort(out.begin(), out.end());
    return out;
}

// Three runs share one target, and each starts from what the one before left, so the steps cannot
// be reordered.
TEST(MirrorFolder, CopiesWhatChangedAndDeletesWhatTheSourceLacks) {
    TempDir dir;
    const fs::path source = dir / "source";
    const fs::path target = dir / "target";
    write_file(source / "level.json", "{}");
    write_file(source / "decals/d1.png", "d1");
    ASSERT_TRUE(mirror_folder(source, target));
    EXPECT_EQ(tree(target), (std::vector<std::string>{"decals/d1.png=d1", "level.json={}"}));

    // An unchanged source copies nothing: a copy newer than its source is left alone.
    write_file(target / "level.json", "!!");  // same size, newer: not detected
    // The top-level marker has no counterpart in the source and still survives, while added.txt
    // and the marker of the same name in decals are deleted.
    write_file(target / ".talvornhub", "marker");
    write_file(target / "added.txt", "by the player");
    write_file(target / "decals/.talvornhub", "not the top-level marker");
    // Files and links are cleared away but an empty folder stays. As tree() cannot show it, it
    // gets its own check below.
    fs::create_directories(target / "empty");
    write_file(dir / "outside/keep.txt", "outside");
    // The run has to remove this link itself. Following it while deleting would take keep.txt
    // along.
    fs::create_directory_symlink(dir / "outside", target / "linked");
    write_file(source / "decals/d2.png", "d2");
    ASSERT_TRUE(mirror_folder(source, target));
    // The "!!" still in level.json proves the file was not copied again, and d2.png proves that
    // the run did copy what was new.
    EXPECT_EQ(tree(target), (std::vector<std::string>{".talvornhub=marker", "decals/d1.png=d1",
                                                      "decals/d2.png=d2", "level.json=!!"}));
    EXPECT_TRUE(fs::is_directory(target / "empty"));
    EXPECT_EQ(read_file(dir / "outside/keep.txt"), "outside");

    // A source file of another size is copied again; a link where a file or folder of the source
    // belongs is replaced, and what it points to stays as it was.
    write_file(source / "level.json", "{\"a\":1}");
    // The decals folder becomes a link to outside. Writing d1.png through it would land in
    // outside, which the names_in check catches.
    fs::remove_all(target / "decals");
    fs::create_directory_symlink(dir / "outside", target / "decals");
    fs::create_symlink(dir / "outside/keep.txt", target / "link.txt");
    write_file(source / "link.txt", "real");
    ASSERT_TRUE(mirror_folder(source, target));
    EXPECT_EQ(tree(target), (std::vector<std::string>{".talvornhub=marker", "decals/d1.png=d1",
                                                      "decals/d2.png=d2", "level.json={\"a\":1}",
                                                      "link.txt=real"}));
    EXPECT_EQ(names_in(dir / "outside"), std::vector<std::string>{"keep.txt"});
    EXPECT_EQ(read_file(dir / "outside/keep.txt"), "outside");

    EXPECT_EQ(mirror_folder(dir / "none", target).error(),
              "No such file or directory (os error 2)");
}

// A map pack installed into the hub cache: its containers and its map files.
InstalledHubMod install_map(HubGame& hub, const std::string& slug, const std::string& code,
                            const std::string& donor) {
    // The container is named after the code, so code A1B installs "MapA1B". Both donors used
    // below, A10 and A20, are rows that the game's own scenario table holds.
    auto mod = hub.install(slug, {"Map" + code});
    mod.map_code = code;
    mod.map_files_kept = true;
    // HubMaps::source() builds this same path, so the two must change together.
    const fs::path map = hub.cache(mod.release_id) / "map";
    write_file(map / "registration.json",
               rizu_pack::testing::registration_json({code, donor, "Map " + code, {}, {}}));
    write_file(map / "level.json", R"({"variant":"slayer"})");
    write_file(map / "foliage/F.bin", "trees");
    return mod;
}

class HubMaps : public ::testing::Test {
  protected:
    fs::path maps() { return hub.game().maps_dir(); }
    fs::path registration_utoc() { return paks / "pakchunk996-TALVORNREG_P.utoc"; }
    // Whether the registration ran: it leaves log lines.
    tl::expected<bool, std::string> registered(const std::vector<HubMapSource>& sources) {
        // An error is passed on as it is; an empty log counts as success with nothing done.
        auto log = register_hub_content(paks, sources);
        if (!log) return tl::make_unexpected(log.error());
        return !log->empty();
    }
    // The map code is dereferenced unchecked, so the mod must have one, as those from install_map
    // do.
    HubMapSource source(const InstalledHubMod& mod) {
        return {*mod.map_code, hub.cache(mod.release_id) / "map"};
    }

    // Members are initialised in declaration order: paks and both packs use hub, so it has to stay
    // above them.
    HubGame hub;
    fs::path paks = hub.paks();
    InstalledHubMod bridge = install_map(hub, "bridge", "A1B", "A10");
    InstalledHubMod tower = install_map(hub, "tower", "T2W", "A20");
};

TEST_F(HubMaps, TwoMapPacksAreRegisteredEndToEnd) {
    auto plain = hub.install("plain", {"Plain"});
    // The install order and the load order differ on purpose. The sources follow the profile,
    // tower before bridge, and the plain mod is skipped because it has no map code.
    const auto state = state_of({bridge, plain, tower}, {"tower", "plain", "bridge"});
    ASSERT_EQ(*hub_map_sources(state.profiles[0], state.installed),
              (std::vector<HubMapSource>{source(tower), source(bridge)}));
    auto applied = apply_hub_state(state);
    ASSERT_TRUE(applied) << applied.error();

    for (const auto& mod : {bridge, tower}) {
        auto expected = tree(hub.cache(mod.release_id) / "map");
        // The marker is the one file in a placed folder that the cache does not hold. It goes to
        // the front because that is where tree() sorts it.
        expected.insert(expected.begin(), ".talvornhub=installed by the TALVORN launcher\n");
        EXPECT_EQ(tree(maps() / *mod.map_code), expected);
    }
    const auto listed = nlohmann::json::parse(read_file(maps() / "maps.json"));
    // This is an assertion because the next lines index the list. A1B comes first here although
    // tower leads the load order.
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(listed[0]["code"], "A1B");
    EXPECT_EQ(listed[1]["code"], "T2W");
    const auto record = nlohmann::json::parse(read_file(maps() / ".talvornhub-registered.json"));
    EXPECT_EQ(record, nlohmann::json::parse(R"({"codes":["A1B","T2W"],"game":")" +
                                            game_fingerprint(paks) + "\"}"));

    // The scenario table of the registration container holds both new rows.
    auto container = ue_iostore::open_container(registration_utoc());
    ASSERT_TRUE(container);
    auto table = rizu_pack::testing::read_scenario_table(
        *container, rizu_pack::testing::game_script_object_map());
    ASSERT_TRUE(table) << table.error();
    // The game's own three rows keep their places and the new ones follow them.
    EXPECT_EQ(table->row_names, (std::vector<std::string>{"A10", "A20", "A30", "A1B", "T2W"}));

    // Mirroring the same state again leaves the registration alone.
    const auto registered_at = fs::last_write_time(registration_utoc());
    // An unchanged write time shows that the container was not even rewritten with equal bytes.
    ASSERT_TRUE(apply_hub_state(state));
    EXPECT_EQ(fs::last_write_time(registration_utoc()), registered_at);
}

// The steps form one chain: each expected result depends on the record, container and file times
// left by the steps before it.
TEST_F(HubMaps, TheRegistrationRunsOnlyWhenWhatItDependsOnChanged) {
    const fs::path record = maps() / ".talvornhub-registered.json";
    const fs::path game_utoc = hub.game().content_utoc();
    const std::vector<HubMapSource> one = {source(bridge)};
    // A failed ASSERT_TRUE returns from this lambda only, so the later steps still run; the name
    // in the message tells them apart.
    const auto step = [&](const std::string& what, const std::vector<HubMapSource>& sources,
                          bool expected) {
        auto ran = registered(sources);
        ASSERT_TRUE(ran) << what << ": " << ran.error();
        EXPECT_EQ(*ran, expected) << what;
    };
    // With nothing to register and nothing registered earlier, not even a record is written.
    step("no record and no maps", {}, false);
    EXPECT_FALSE(fs::exists(record));
    step("a first map", one, true);
    EXPECT_TRUE(fs::exists(registration_utoc()));
    step("nothing changed", one, false);
    // The fingerprint includes write times in whole seconds, so moving the time by ten is enough
    // to look like an update.
    fs::last_write_time(game_utoc, fs::last_write_time(game_utoc) + std::chrono::seconds(10));
    step("the game updated", one, true);
    step("nothing changed since", one, false);
    // The record still matches at this point, so this shows that the container's presence is
    // checked as well.
    fs::remove(registration_utoc());
    step("the registration container deleted", one, true);
    // Taken after the time was moved, so the records written by hand below match the game as it is
    // now and differ in form alone.
    const std::string fingerprint = game_fingerprint(paks);
    write_file(record, R"([["A1B"],")" + fingerprint + R"("])");
    step("a record written as a list", one, false);
    write_file(record, R"({"extra":1,"game":")" + fingerprint + R"(","codes":["A1B"]})");
    step("a record with an extra key", one, false);
    // Without a fingerprint the record cannot vouch for the game, so the registration runs again.
    write_file(record, R"({"codes":["A1B"]})");
    step("a record without game", one, true);
    // Going from one map to none counts as a change: the folder and container go, and the record
    // stays with an empty code list. That list is why the last step does nothing, even though no
    // container exists.
    step("the map switched off", {}, true);
    EXPECT_FALSE(fs::exists(maps() / "A1B"));
    EXPECT_FALSE(fs::exists(registration_utoc()));
    EXPECT_EQ(nlohmann::json::parse(read_file(record))["codes"], nlohmann::json::array());
    step("still no maps", {}, false);
}

// A link where the registration puts a file or a folder of its own (the placed map folder, its
// marker, the maps list, the record, the registration container and its staged files), leading
// out of the game: the link is replaced as an entry, the registration completes, and what the
// link leads to keeps what it held.
TEST_F(HubMaps, ALinkWhereARegistrationFileBelongsIsReplacedNeverWrittenThrough) {
    const struct {
        const char* what;
        fs::path link;
        bool to_folder;
    } cases[] = {
        {"the placed map folder", maps() / "A1B", true},
        {"the marker", maps() / "A1B/.talvornhub", false},
        {"the maps list", maps() / "maps.json", false},
        {"the record", maps() / ".talvornhub-registered.json", false},
        {"the registration's table of contents", registration_utoc(), false},
        {"the registration's data", paks / "pakchunk996-TALVORNREG_P.ucas", false},
        {"the registration's pak", paks / "pakchunk996-TALVORNREG_P.pak", false},
        {"a staged registration file", paks / "pakchunk996-TALVORNREG_P.tmp.ucas", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Removing the maps folder also removes the record, without which the registration cannot
        // be skipped as unchanged. Links inside are deleted as links.
        fs::remove_all(maps());
        for (const char* name : {"pakchunk996-TALVORNREG_P.utoc", "pakchunk996-TALVORNREG_P.ucas",
                                 "pakchunk996-TALVORNREG_P.pak"}) {
            fs::remove(paks / name);
        }
        TempDir outside;
        write_file(outside / "kept.txt", "outside");
        // For the marker case this creates A1B itself, so the run meets an existing folder whose
        // marker is a link.
        fs::create_directories(c.link.parent_path());
        if (c.to_folder) {
            fs::create_directory_symlink(outside.path(), c.link);
        } else {
            fs::create_symlink(outside / "kept.txt", c.link);
        }

        auto ran = registered({source(bridge)});
        ASSERT_TRUE(ran) << ran.error();
        EXPECT_TRUE(*ran);
        EXPECT_EQ(tree(outside.path()), std::vector<std::string>{"kept.txt=outside"});
        // This also holds for the staged file, since nothing is left at its path.
        EXPECT_FALSE(fs::is_symlink(c.link));
        auto expected = tree(hub.cache(bridge.release_id) / "map");
        expected.insert(expected.begin(), ".talvornhub=installed by the TALVORN launcher\n");
        EXPECT_EQ(tree(maps() / "A1B"), expected);
        for (const char* extension : {".utoc", ".ucas", ".pak"}) {
            const fs::path placed = paks / (std::string("pakchunk996-TALVORNREG_P") + extension);
            // symlink_status does not follow links, so a link to a regular file would fail here.
            EXPECT_EQ(fs::symlink_status(placed).type(), fs::file_type::regular) << placed;
        }
        // Going through symlink_status makes a dangling link count as existing, which a plain
        // exists() on the path would miss.
        EXPECT_FALSE(fs::exists(fs::symlink_status(paks / "pakchunk996-TALVORNREG_P.tmp.ucas")));
        EXPECT_EQ(nlohmann::json::parse(read_file(maps() / ".talvornhub-registered.json"))["codes"],
                  nlohmann::json::array({"A1B"}));
    }
}

TEST_F(HubMaps, OnlyLauncherPlacedMapFoldersAreRemoved) {
    // ABC has a valid code but no marker, so it stays.
    write_file(maps() / "ABC/by-the-player.txt", "x");
    // A marker is not enough either: abc is in lower case and ABCD has four characters, so neither
    // is a map code. This needs a case-sensitive file system, or ABC and abc would be one folder.
    write_file(maps() / "abc/.talvornhub", "marker");
    write_file(maps() / "ABCD/.talvornhub", "marker");
    // The one folder here with both a valid code and a marker file, and so the one that is
    // removed.
    write_file(maps() / "Z9Z/.talvornhub", "marker");
    fs::create_directories(maps() / "Q1Q/.talvornhub");  // a folder is no marker
    ASSERT_TRUE(registered({source(tower)}));
    EXPECT_EQ(names_in(maps()),
              (std::vector<std::string>{".talvornhub-registered.json", "ABC", "ABCD", "Q1Q", "T2W",
                                        "abc", "maps.json"}));
}

TEST_F(HubMaps, ErrorsNameWhatFailed) {
    auto odd = bridge;
    odd.slug = "odd";
    odd.map_code = "ab1";
    EXPECT_EQ(register_hub_maps(state_of({bridge, odd}, {"bridge", "odd"}), paks).error(),
              "Registering maps: \"ab1\" is not a map code");
    // The bridge comes first in the load order, and its folder stays placed although the run then
    // failed on the second map.
    EXPECT_TRUE(fs::exists(maps() / "A1B/.talvornhub"));

    fs::remove_all(hub.cache(tower.release_id) / "map");
    EXPECT_EQ(register_hub_maps(state_of({tower}, {"tower"}), paks).error(),
              "Registering maps: T2W: No such file or directory (os error 2)");

    // A release id that names no plain folder is refused as a registration failure.
    auto misnamed = tower;
    // The slug is unchanged, so the profile entry still finds the mod and the release id is what
    // gets refused.
    misnamed.release_id = "../elsewhere";
    EXPECT_EQ(register_hub_maps(state_of({misnamed}, {"tower"}), paks).error(),
              "Registering maps: \"../elsewhere\" is not a release id");

    auto elsewhere = state_of({tower}, {"tower"});
    elsewhere.active = "Other";
    EXPECT_EQ(register_hub_maps(elsewhere, paks).error(), "Active profile missing");
}

// Registering without UE4SS succeeds and creates nothing, whereas placing a single map reports an
// error.
TEST_F(HubMaps, WithoutUe4ssNothingIsPlaced) {
    fs::remove_all(hub.game().ue4ss_dir());
    EXPECT_FALSE(installed_ue4ss_dir(paks));
    ASSERT_TRUE(register_hub_maps(state_of({bridge}, {"bridge"}), paks));
    EXPECT_FALSE(fs::exists(hub.game().ue4ss_dir()));
    EXPECT_EQ(place_hub_map(paks, source(bridge)).error(),
              "UE4SS is not installed, so no loader can start the map");
}

// No record is left behind, so a later registration will not take this map for registered.
TEST_F(HubMaps, PlaceHubMapWritesMapsJsonOnly) {
    ASSERT_TRUE(place_hub_map(paks, source(tower)));
    EXPECT_TRUE(fs::exists(maps() / "T2W/.talvornhub"));
    const auto listed = nlohmann::json::parse(read_file(maps() / "maps.json"));
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0]["code"], "T2W");
    EXPECT_FALSE(fs::exists(maps() / ".talvornhub-registered.json"));
    EXPECT_FALSE(fs::exists(registration_utoc()));
    EXPECT_EQ(place_hub_map(paks, {"T2", hub.cache(tower.release_id) / "map"}).error(),
              "\"T2\" is not a map code");
}

TEST(GameFingerprint, CoversTheGamesOwnTablesOfContentsOnly) {
    TempDir paks;
    // A folder that does not exist still gives a fingerprint instead of an error.
    EXPECT_EQ(game_fingerprint(paks / "none"),
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    // Written in reverse name order, so the expected text also proves the sorting.
    write_file(paks / "b.utoc", "12345");
    write_file(paks / "a.utoc", "1");
    fs::last_write_time(paks / "a.utoc", fs::file_time_type::clock::from_sys(
                                             std::chrono::sys_seconds(std::chrono::seconds(7))));
    // Five seconds before the Unix epoch: a negative time is counted as 0.
    fs::last_write_time(paks / "b.utoc", fs::file_time_type::clock::from_sys(
                                             std::chrono::sys_seconds(std::chrono::seconds(-5))));
    // One "name:size:seconds" entry per table, joined by newlines with none at the end. The single
    // byte of a.utoc at second 7 gives "a.utoc:1:7".
    const std::string expected = sha256_hex("a.utoc:1:7\nb.utoc:5:0");
    // The launcher's own containers must not count. Otherwise each registration would change the
    // fingerprint it had just recorded and cause the next one.
    write_file(paks / "pakchunk900-TALVORNHUB-x-0_P.utoc", "ours");
    write_file(paks / "pakchunk996-TALVORNREG_P.utoc", "ours");
    write_file(paks / "c.UTOC", "not lower case");
    write_file(paks / "c.ucas", "not a table of contents");
    EXPECT_EQ(game_fingerprint(paks.path()), expected);
}

}  // namespace
}  // namespace talvorn::hub

/*
 * Checks how installed mods are verified by hash, how the stamps of intact files are stored, and
 * how missing files are found in the cache and the game's pak folder. A stamp holds a file's size
 * and modified time under a key made of the release id, a slash and the path within that release's
 * cache folder. Saving stamps drops those whose release is not in the saved hub state, so a test
 * must save the state before it saves or refreshes stamps. HubGame sets up a game with installable
 * mods, and IsolatedEnv is enough where no files are needed.
 */
#include "talvorn/hub/verify_stamps.hpp"

#include <chrono>

#include <gtest/gtest.h>

#include "hub_game.hpp"
#include "support/temp_env.hpp"
#include "talvorn/hub/paks_mirror.hpp"

namespace talvorn::hub {
namespace {

namespace fs = std::filesystem;
using talvorn::testing::IsolatedEnv;
using talvorn::testing::read_file;
using talvorn::testing::write_file;
using testing::HubGame;
using testing::state_of;

// A record with the given release id and no files.
InstalledHubMod record_of(const std::string& slug, const std::string& release_id) {
    InstalledHubMod mod;
    mod.slug = slug;
    mod.name = "Mod " + slug;
    mod.release_id = release_id;
    return mod;
}

// Builds the stamp expected for a file as it is now. The file clock may have an epoch of its own,
// so the time is converted to system time first and then counted in nanoseconds since 1970. The
// cast to unsigned needs a time that is not before 1970.
Stamp stamp_now(const fs::path& path) {
    const auto since_epoch = std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::file_clock::to_sys(fs::last_write_time(path)).time_since_epoch());
    return Stamp{fs::file_size(path), static_cast<json::u128>(since_epoch.count())};
}

TEST(VerifyInstalledMod, HashesEveryRecordedFileAndStampsTheIntactOnes) {
    HubGame hub;
    // Each name yields a .utoc and a .ucas file in the cache, with their hashes in
    // container_hashes.
    auto mod = hub.install("alpha", {"A", "B", "C"});
    const fs::path cache = hub.cache(mod.release_id);
    write_file(cache / "map/decals/d1.png", "decal");
    // Recorded hashes may also cover files below the map folder. The key is the path relative to
    // the release's cache folder.
    mod.container_hashes["map/decals/d1.png"] = sha256_hex("decal");
    write_file(cache / "A.ucas", "changed");
    fs::remove(cache / "B.utoc");
    fs::remove(cache / "B.ucas");
    fs::create_directory(cache / "B.ucas");  // a folder where a file belongs
    // Upper-cases the recorded hash: the same digest in different text. It is reported as changed,
    // so hashes are compared as text and must be recorded in lower case. The cast to unsigned char
    // is needed because toupper is undefined for negative values.
    for (auto& c : mod.container_hashes["C.utoc"])
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    mod.container_hashes["../A.utoc"] = mod.container_hashes["A.utoc"];  // never read
    // Must come before the stamps are saved below, or they would be dropped as belonging to no
    // installed release. hub_verify_installed also reads its mods from here.
    ASSERT_TRUE(save_hub_state(state_of({mod}, {"alpha"})));
    // Stamps of files found changed or missing stay as they were.
    const Stamp old{1, 2};
    save_verify_stamps({{mod.release_id + "/A.ucas", old}, {mod.release_id + "/B.utoc", old}});

    const auto results = hub_verify_installed();
    ASSERT_EQ(results.size(), 1u);
    // The first list holds files whose hash differs, the second those that count as missing. A
    // folder in a file's place and a path leading out of the release folder both land in the
    // second.
    EXPECT_EQ(results[0], (VerifyResult{"alpha",
                                        "Mod alpha",
                                        mod.release_id,
                                        false,
                                        {"A.ucas", "C.utoc"},
                                        {"../A.utoc", "B.ucas", "B.utoc"},
                                        true}));
    const std::string r = mod.release_id + "/";
    // Intact files get a stamp of their present size and time. C.utoc, B.ucas and "../A.utoc" had
    // no stamp before and gain none.
    EXPECT_EQ(load_verify_stamps(),
              (VerifyStamps{{r + "A.ucas", old},
                            {r + "A.utoc", stamp_now(cache / "A.utoc")},
                            {r + "B.utoc", old},
                            {r + "C.ucas", stamp_now(cache / "C.ucas")},
                            {r + "map/decals/d1.png", stamp_now(cache / "map/decals/d1.png")}}));
}

TEST(VerifyInstalledMod, NoRecordedFilesIsOkAndStillPrunesTheStamps) {
    IsolatedEnv env;
    const auto mod = record_of("empty", "r1");
    ASSERT_TRUE(save_hub_state(state_of({mod}, {"empty"})));
    // A stamp of a release no longer installed, written while it still was.
    write_file(verify_stamps_path(),
               R"({"gone/a":{"size":1,"modified":1},"r1/kept":{"size":1,"modified":1}})");
    // With nothing to check the mod is ok, and the last flag is false, where the mod with recorded
    // hashes above had true.
    EXPECT_EQ(verify_installed_mod(mod),
              (VerifyResult{"empty", "Mod empty", "r1", true, {}, {}, false}));
    // Pruning looks at the release id alone: "r1/kept" stays although the record lists no such
    // file.
    EXPECT_EQ(read_file(verify_stamps_path()), R"({"r1/kept":{"size":1,"modified":1}})");
}

TEST(VerifyStamps, SavingKeepsTheStampsOfInstalledReleasesOnly) {
    IsolatedEnv env;
    ASSERT_TRUE(save_hub_state(state_of({record_of("a", "r1"), record_of("b", "r2")}, {})));
    // 2^70 does not fit in 64 bits, so a modified time narrowed on the way to the file or back
    // would show up.
    const json::u128 big = static_cast<json::u128>(1) << 70;
    // The part before the slash must equal an installed id exactly: "r1x" is dropped although it
    // begins with "r1".
    save_verify_stamps({{"r1/A.utoc", {5, big}},
                        {"r1", {1, 1}},  // no "/": compared whole
                        {"r1x", {1, 1}},
                        {"r2/map/decals/d.png", {2, 3}},  // cut at the first "/"
                        {"r3/A.utoc", {1, 1}},
                        {"", {1, 1}}});
    EXPECT_EQ(
        read_file(verify_stamps_path()),
        R"({"r1":{"size":1,"modified":1},"r1/A.utoc":{"size":5,"modified":1180591620717411303424},)"
        R"("r2/map/decals/d.png":{"size":2,"modified":3}})");
    EXPECT_EQ(load_verify_stamps().at("r1/A.utoc").modified, big);
    EXPECT_FALSE(fs::exists(env.launcher_data() / "verify_stamps.json.tmp"));
}

TEST(VerifyStamps, UnreadableFilesCountAsNoStamps) {
    IsolatedEnv env;
    fs::create_directories(env.launcher_data());
    // A single bad entry makes the whole file count as unreadable. Among the cases are a document
    // that is no object, a missing or repeated member, a negative size, and text after the closing
    // brace.
    const std::vector<std::string> unreadable = {
        "[]",
        R"({"r1/a":{"size":1}})",
        R"({"r1/a":{"size":1,"modified":1,"size":2}})",
        R"({"r1/a":{"size":-1,"modified":1}})",
        R"({"r1/a":{"size":1,"modified":1}} x)",
        "",
    };
    for (const auto& text : unreadable) {
        write_file(verify_stamps_path(), text);
        EXPECT_TRUE(load_verify_stamps().empty()) << text;
    }
    // Spaces, member order and unknown members do not matter. Size 1 and modified 2 are given in
    // reverse order, so reading them by position would give {2, 1}.
    write_file(verify_stamps_path(), " {\"r1/a\" : {\"modified\":2,\"size\":1,\"x\":null}}\n");
    EXPECT_EQ(load_verify_stamps(), (VerifyStamps{{"r1/a", {1, 2}}}));
}

TEST(VerifyStamps, RefreshStampsNamedFilesAndSavingNeverCreatesTheDataFolder) {
    HubGame hub;
    auto mod = hub.install("alpha", {"A"});
    // Without the installed release in the saved state, the refreshed stamp would be dropped on
    // saving.
    ASSERT_TRUE(save_hub_state(state_of({mod}, {"alpha"})));
    write_file(verify_stamps_path(), R"({"r/x":{"size":1}})");  // unreadable: replaced
    // Names that do not exist or lead out of the release folder are skipped without spoiling the
    // stamp of A.utoc.
    refresh_verify_stamps(mod.release_id, {"A.utoc", "missing.bin", "../A.ucas"});
    const fs::path utoc = hub.cache(mod.release_id) / "A.utoc";
    EXPECT_EQ(load_verify_stamps(), (VerifyStamps{{mod.release_id + "/A.utoc", stamp_now(utoc)}}));

    // From here on paths resolve in a second environment, whose data folder has not been created.
    IsolatedEnv elsewhere;
    save_verify_stamps({{"r/x", {1, 1}}});
    EXPECT_FALSE(fs::exists(elsewhere.launcher_data()));
}

TEST(CachedFilesPresent, TestsPresenceOnly) {
    HubGame hub;
    const auto mod = hub.install("alpha", {"A", "B"});
    EXPECT_TRUE(cached_files_present(mod));
    auto map = mod;
    // A map code makes the map folder required too. As the lines below show, an empty folder is
    // enough.
    map.map_code = "A1B";
    EXPECT_FALSE(cached_files_present(map));
    fs::create_directories(hub.cache(mod.release_id) / "map");
    EXPECT_TRUE(cached_files_present(map));
    auto outside = mod;
    // This id would name a folder outside the cache, so the answer is false.
    outside.release_id = "..";
    EXPECT_FALSE(cached_files_present(outside));
    fs::remove(hub.cache(mod.release_id) / "B.ucas");
    // A folder under the file's name does not count as the file.
    fs::create_directory(hub.cache(mod.release_id) / "B.ucas");
    EXPECT_FALSE(cached_files_present(mod));
}

TEST(HubMissingFiles, ListsModsWithIncompleteCacheOrPakFolderFiles) {
    HubGame hub;
    const auto alpha = hub.install("alpha", {"A"});
    const auto beta = hub.install("beta", {"B"});
    const auto gamma = hub.install("gamma", {"G"});
    auto map = hub.install("map", {"M"});
    map.map_code = "A1B";
    map.map_files_kept = true;
    // The key starts with "map/", whereas the level file names the same file relative to the map
    // folder. The file itself is not written, so this mod is reported for its cache.
    map.container_hashes["map/foliage/F.bin"] = sha256_hex("trees");
    write_file(hub.cache(map.release_id) / "map/level.json",
               R"({"foliage":{"file":"foliage/F.bin"}})");
    const auto state =
        state_of({alpha, beta, gamma, map}, {"gamma", "beta", "alpha", "map"}, {"gamma"});
    ASSERT_TRUE(save_hub_state(state));
    // Puts the enabled mods' files into the pak folder, so it has to run before one of them is
    // removed.
    ASSERT_TRUE(apply_hub_state(state));
    // Beta's cache stays complete; the missing pak folder file alone gets it listed.
    fs::remove(hub.paks() / "pakchunk900-TALVORNHUB-beta-0_P.pak");
    fs::remove(hub.cache(gamma.release_id) / "G.ucas");  // disabled: checked in the cache only
    // The result does not follow the order given to state_of, which has gamma before beta.
    EXPECT_EQ(*hub_missing_files(), (std::vector<std::string>{"beta", "gamma", "map"}));

    hub.env().set("TALVORN_GAME_DIR", std::nullopt);
    EXPECT_EQ(hub_missing_files().error(), "Game not found. Install Halo Campaign Evolved first.");
    // With no mods installed the same call succeeds although the game still cannot be found.
    ASSERT_TRUE(save_hub_state(default_hub_state()));
    EXPECT_EQ(*hub_missing_files(), std::vector<std::string>{});
}

}  // namespace
}  // namespace talvorn::hub

/*
 * Exercises the modpack's install check, on/off switch and uninstaller on real files in a
 * temporary game folder, and the function that derives the map folders from a pak folder. The
 * fixture points TALVORN_GAME_DIR at the temporary folder, so a plain GameSearch{} finds it. The
 * verify tests write files and an installed manifest, then compare the whole report; the manifest
 * must come first, because without one verify_install gives an error and no report. The switch and
 * uninstall tests compare what stands on disk before and after the call.
 */
#include "talvorn/game/runtime_verify.hpp"

#include <gtest/gtest.h>

#include "support/temp_env.hpp"
#include "talvorn/common/hashing.hpp"
#include "talvorn/encoding/json/write.hpp"
#include "talvorn/game/game_paths.hpp"
#include "talvorn/game/manifest.hpp"
#include "talvorn/game/map_pack_layout.hpp"

namespace talvorn::game {
namespace {

namespace fs = std::filesystem;
using testing::IsolatedEnv;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// Hash and size come from `bytes`, the content on record. A test gets a match or a mismatch by
// writing the same or other bytes to disk under that path.
ManifestFile entry(std::string path, std::string_view bytes, bool config = false) {
    return {std::move(path), sha256_hex(bytes), bytes.size(), config};
}

class RuntimeOnDisk : public ::testing::Test {
  protected:
    // The binaries folder alone is enough for the game to be found. The pak folder is left out, so
    // a test that depends on it has to create it.
    RuntimeOnDisk() {
        fs::create_directories(binaries());
        env_.set("TALVORN_GAME_DIR", game_.path().string());
    }
    fs::path binaries() const { return game_ / win64_binaries; }
    fs::path paks() const { return game_ / pak_folder; }

    IsolatedEnv env_;
    TempDir game_;
};

TEST_F(RuntimeOnDisk, VerifyReport) {
    write_file(binaries() / "dwmapi.dll", "loader");
    write_file(binaries() / "ue4ss/UE4SS.dll", "changed");
    write_file(binaries() / "ue4ss/upper.dll", "upper");
    // Differs from the recorded "shipped", but the entry is marked as config, so it shows up in no
    // list and no count.
    write_file(binaries() / "ue4ss/UE4SS-settings.ini", "edited by the player");
    // A folder under a file's name exists but cannot be read as a file, which gives a read error
    // without relying on permissions.
    fs::create_directories(binaries() / "ue4ss/unreadable.dll");
    // The content matches and only the letter case of the recorded hash differs. The comparison is
    // exact, so this entry is expected among the failed ones.
    auto upper = entry("ue4ss/upper.dll", "upper");
    for (auto& c : upper.sha256)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    ASSERT_TRUE(write_installed_manifest(
        {"1.0",
         "3.0",
         {entry("dwmapi.dll", "loader"), entry("ue4ss/UE4SS.dll", "original"), upper,
          entry("ue4ss/UE4SS-settings.ini", "shipped", true), entry("ue4ss/gone.dll", "x"),
          entry("ue4ss/unreadable.dll", "y"), entry("../outside.dll", "z")}}));

    auto report = verify_install(GameSearch{});
    ASSERT_TRUE(report) << report.error();
    // Seven entries less the config one make 6 checked. Only dwmapi.dll passes, three fail and two
    // are missing; the path that leads out of the binaries folder is counted and listed as
    // missing.
    EXPECT_EQ(
        *report,
        (VerifyReport{6,
                      1,
                      {"ue4ss/UE4SS.dll", "ue4ss/upper.dll", "ue4ss/unreadable.dll (read error)"},
                      {"ue4ss/gone.dll", "../outside.dll"}}));
    EXPECT_EQ(json::to_compact(VerifyReport{1, 0, {}, {"a"}}).value(),
              R"({"checked":1,"passed":0,"failed":[],"missing":["a"]})");
}

// Files are hashed on several threads; the report still lists them in the record's order.
TEST_F(RuntimeOnDisk, VerifyReportKeepsTheRecordsOrderOverManyFiles) {
    ModpackManifest record{"1.0", "3.0", {}};
    VerifyReport expected;
    // The remainder of i by 4 picks the outcome, so each gets 30 of the 120 files: 30 passed, 60
    // failed (changed or unreadable) and 30 missing.
    for (int i = 0; i < 120; ++i) {
        const std::string path = "ue4ss/Mods/f" + std::to_string(i) + ".dll";
        // Lengths run from 1000 to 5403 bytes, so the files take unequal work to hash and no two
        // have the same content.
        const std::string bytes(std::size_t(1000 + i * 37), static_cast<char>('a' + i % 26));
        record.files.push_back(entry(path, bytes));
        ++expected.checked;
        switch (i % 4) {
            case 0:
                write_file(binaries() / path, bytes);
                ++expected.passed;
                break;
            case 1:
                write_file(binaries() / path, bytes + "!");
                expected.failed.push_back(path);
                break;
            case 2:
                expected.missing.push_back(path);
                break;
            // Shares the failed list with case 1, so the expected order alternates: f1, "f3 (read
            // error)", f5 and so on. A report that grouped failures by cause would not match.
            case 3:
                fs::create_directories(binaries() / path);
                expected.failed.push_back(path + " (read error)");
                break;
        }
    }
    ASSERT_TRUE(write_installed_manifest(record));
    auto report = verify_install(GameSearch{});
    ASSERT_TRUE(report) << report.error();
    EXPECT_EQ(*report, expected);
}

TEST_F(RuntimeOnDisk, VerifyEdges) {
    EXPECT_EQ(verify_install(GameSearch{}).error(),
              "No manifest found. Install the modpack first, or reinstall to generate a manifest.");

    // A record with nothing but config files is a success with zero counts, not an error.
    ASSERT_TRUE(write_installed_manifest({"1.0", "3.0", {entry("a.ini", "a", true)}}));
    EXPECT_EQ(*verify_install(GameSearch{}), (VerifyReport{0, 0, {}, {}}));

    // The binaries folder is gone (the root is still found by its pak folder): all missing.
    ASSERT_TRUE(write_installed_manifest(
        {"1.0",
         "3.0",
         {entry("dwmapi.dll", "x"), entry("a.ini", "a", true), entry("b.dll", "b")}}));
    // Has to happen before the binaries go: with neither folder left, nothing would mark the game
    // root. The record's a.ini is config, so three entries give 2 checked.
    fs::create_directories(paks());
    fs::remove_all(game_ / "Duvivorar/Binaries");
    EXPECT_EQ(*verify_install(GameSearch{}), (VerifyReport{2, 0, {}, {"dwmapi.dll", "b.dll"}}));

    // With the variable unset the isolated environment offers no game, and all three operations
    // answer with the same error.
    env_.set("TALVORN_GAME_DIR", std::nullopt);
    EXPECT_EQ(verify_install(GameSearch{}).error(), "Game not found");
    EXPECT_EQ(set_modpack_enabled(true, GameSearch{}).error(), "Game not found");
    EXPECT_EQ(uninstall_modpack(GameSearch{}).error(), "Game not found");
}

// The loader's file name is the switch: dwmapi.dll means on, dwmapi.dll.disabled means off. After
// a successful call exactly one of the two names is left.
TEST_F(RuntimeOnDisk, Switch) {
    const fs::path on = binaries() / "dwmapi.dll";
    const fs::path off = binaries() / "dwmapi.dll.disabled";
    // nullopt stands for "no such file", which an empty string could not tell apart from an empty
    // file.
    struct Case {
        const char* name;
        std::optional<std::string> on_before, off_before;
        bool enable;
        std::optional<std::string> on_after, off_after;
    };
    // The contents "new" and "old" show which copy survived. When both names exist, the copy that
    // has to be renamed replaces the one already at the target name.
    const Case cases[] = {
        {"off", "new", std::nullopt, false, std::nullopt, "new"},
        {"on", std::nullopt, "old", true, "old", std::nullopt},
        {"already on", "new", std::nullopt, true, "new", std::nullopt},
        {"already off", std::nullopt, "old", false, std::nullopt, "old"},
        {"both, on: the switched-off copy wins", "new", "old", true, "old", std::nullopt},
        {"both, off: the current one wins", "new", "old", false, std::nullopt, "new"},
    };
    auto content = [](const fs::path& p) -> std::optional<std::string> {
        if (!fs::exists(p)) return std::nullopt;
        return read_file(p);
    };
    for (const auto& c : cases) {
        // Each case leaves one of the two files behind, which would otherwise leak into the next
        // case.
        fs::remove(on);
        fs::remove(off);
        if (c.on_before) write_file(on, *c.on_before);
        if (c.off_before) write_file(off, *c.off_before);
        auto result = set_modpack_enabled(c.enable, GameSearch{});
        ASSERT_TRUE(result) << c.name << ": " << result.error();
        EXPECT_EQ(*result, c.enable);
        EXPECT_EQ(content(on), c.on_after) << c.name;
        EXPECT_EQ(content(off), c.off_after) << c.name;
    }
    fs::remove(on);
    fs::remove(off);
    // With neither file there is nothing to rename, so both directions fail, even switching off.
    for (bool enable : {true, false}) {
        EXPECT_EQ(set_modpack_enabled(enable, GameSearch{}).error(),
                  "dwmapi.dll not found. Try reinstalling the modpack.");
    }
}

TEST_F(RuntimeOnDisk, UninstallWithMapRegistration) {
    write_file(binaries() / "dwmapi.dll", "on");
    write_file(binaries() / "dwmapi.dll.disabled", "off");
    // This file is what lets the uninstaller remove the pakchunk996 containers in the pak folder;
    // the next test leaves it out and they stay.
    write_file(binaries() / "ue4ss/TALVORNMaps/.talvornhub-registered.json", "{}");
    write_file(binaries() / "ue4ss/Mods/x/main.lua", "");
    write_file(binaries() / "other.dll", "game file");
    // A link inside the UE4SS folder: the link goes, what it points to stays.
    TempDir outside;
    write_file(outside / "keep.txt", "keep");
    fs::create_directory_symlink(outside.path(), binaries() / "ue4ss/linked");
    for (const char* ext : {"utoc", "ucas", "pak"})
        write_file(paks() / (std::string("pakchunk996-TALVORNREG_P.") + ext), "reg");
    // A hub container has a different name from the registration container and must survive the
    // uninstall.
    write_file(paks() / "pakchunk7-TALVORNHUB-a-b-c_P.pak", "hub");
    ASSERT_TRUE(write_installed_manifest({"1.0", "3.0", {}}));

    ASSERT_TRUE(uninstall_modpack(GameSearch{}));
    EXPECT_FALSE(fs::exists(binaries() / "dwmapi.dll"));
    EXPECT_FALSE(fs::exists(binaries() / "dwmapi.dll.disabled"));
    EXPECT_FALSE(fs::exists(binaries() / "ue4ss"));
    EXPECT_EQ(read_file(binaries() / "other.dll"), "game file");
    EXPECT_EQ(read_file(outside / "keep.txt"), "keep");
    for (const char* ext : {"utoc", "ucas", "pak"})
        EXPECT_FALSE(fs::exists(paks() / (std::string("pakchunk996-TALVORNREG_P.") + ext)));
    EXPECT_TRUE(fs::exists(paks() / "pakchunk7-TALVORNHUB-a-b-c_P.pak"));
    EXPECT_FALSE(fs::exists(env_.launcher_data() / "manifest.json"));

    // Again, with everything gone: every step finds nothing.
    ASSERT_TRUE(uninstall_modpack(GameSearch{}));
}

// The ue4ss folder goes as usual, but without the registration file inside it the container in the
// pak folder is left alone.
TEST_F(RuntimeOnDisk, UninstallWithoutRegistrationKeepsTheContainer) {
    write_file(binaries() / "ue4ss/UE4SS.dll", "core");
    write_file(paks() / "pakchunk996-TALVORNREG_P.pak", "reg");
    ASSERT_TRUE(uninstall_modpack(GameSearch{}));
    EXPECT_FALSE(fs::exists(binaries() / "ue4ss"));
    EXPECT_TRUE(fs::exists(paks() / "pakchunk996-TALVORNREG_P.pak"));
}

TEST(MapPackLayout, Folders) {
    TempDir game;
    const fs::path paks = game / "Duvivorar/Content/Paks";
    const fs::path duvivorar = game / "Duvivorar";

    // With no folder on disk the answer falls back to Win64, and the level loader is nullopt
    // because its folder does not exist.
    auto layout = map_pack_layout(paks);
    EXPECT_EQ(layout.paks_dir, paks);
    EXPECT_EQ(layout.maps_dir, duvivorar / "Binaries/Win64/ue4ss/TALVORNMaps");
    EXPECT_EQ(layout.level_loader_dir, std::nullopt);
    EXPECT_FALSE(fs::exists(duvivorar));  // nothing is created

    // Only WinGDK has a ue4ss folder now, so it is chosen over the Win64 fallback.
    fs::create_directories(duvivorar / "Binaries/WinGDK/ue4ss/Mods/TALVORNLevelLoader");
    layout = map_pack_layout(paks);
    EXPECT_EQ(layout.maps_dir, duvivorar / "Binaries/WinGDK/ue4ss/TALVORNMaps");
    EXPECT_EQ(layout.level_loader_dir, duvivorar / "Binaries/WinGDK/ue4ss/Mods/TALVORNLevelLoader");

    // With a ue4ss folder on both sides Win64 wins. The loader is looked for only under the chosen
    // side, so the one still standing under WinGDK is no longer reported.
    fs::create_directories(duvivorar / "Binaries/Win64/ue4ss");
    layout = map_pack_layout(paks);
    EXPECT_EQ(layout.maps_dir, duvivorar / "Binaries/Win64/ue4ss/TALVORNMaps");
    EXPECT_EQ(layout.level_loader_dir, std::nullopt);

    // Fewer than two parent levels: the pak folder is its own content root.
    EXPECT_EQ(map_pack_layout("Paks").maps_dir, fs::path("Paks/Binaries/Win64/ue4ss/TALVORNMaps"));
    EXPECT_EQ(map_pack_layout("/Paks").maps_dir,
              fs::path("/Paks/Binaries/Win64/ue4ss/TALVORNMaps"));
}

}  // namespace
}  // namespace talvorn::game

/*
 * Checks how installed map packs are found on disk. map_pack_layout derives the folders from the
 * Paks path, and scan_map_packs reads them: pack folders under the maps folder, and the level
 * loader's registry files, which add codes that are not taken yet. The result is ordered by code.
 * One unreadable registration fails the entire scan, while a broken level.json costs that pack
 * just its level. is_plain_segment tells whether a name is a single plain path part.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "rizu_pack/layout.hpp"
#include "rizu_pack/map_pack.hpp"
#include "rizu_pack/testing/game_fixture.hpp"

namespace rizu_pack {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_file;

// Doubled braces are fmt's escape for literal ones. Both values go in unescaped, so they must not
// contain quotes or backslashes.
std::string registration(std::string_view code, std::string_view from = "A10") {
    return fmt::format(R"({{"code":"{}","from":"{}"}})", code, from);
}

std::vector<std::string> codes_of(const std::vector<MapPack>& packs) {
    std::vector<std::string> out;
    for (const MapPack& p : packs)
        out.push_back(p.registration.code);
    return out;
}

TEST(Layout, FoldersFromThePaksFolder) {
    TempDir dir;
    const fs::path game = dir.path() / "Duvivorar";
    const fs::path paks = game / "Content" / "Paks";

    // Neither binaries folder exists, so Win64 is the default. The game root lies two levels above
    // Paks: Duvivorar/Content/Paks gives Duvivorar. The maps folder is named whether or not it is
    // on disk; level_loader_dir is set when its folder exists.
    MapPackLayout layout = map_pack_layout(paks);
    EXPECT_EQ(layout.paks_dir, paks);
    EXPECT_EQ(layout.maps_dir, game / "Binaries/Win64/ue4ss/TALVORNMaps");
    EXPECT_EQ(layout.level_loader_dir, std::nullopt);
    EXPECT_FALSE(fs::exists(game));  // nothing is created

    fs::create_directories(game / "Binaries/WinGDK/ue4ss/Mods/TALVORNLevelLoader");
    layout = map_pack_layout(paks);
    EXPECT_EQ(layout.maps_dir, game / "Binaries/WinGDK/ue4ss/TALVORNMaps");
    EXPECT_EQ(layout.level_loader_dir, game / "Binaries/WinGDK/ue4ss/Mods/TALVORNLevelLoader");

    // Both exist: Win64 wins, and its level loader is the one looked at.
    fs::create_directories(game / "Binaries/Win64/ue4ss");
    layout = map_pack_layout(paks);
    EXPECT_EQ(layout.maps_dir, game / "Binaries/Win64/ue4ss/TALVORNMaps");
    EXPECT_EQ(layout.level_loader_dir, std::nullopt);

    // A link to a folder counts as a folder.
    fs::create_directory_symlink(game / "Binaries/WinGDK/ue4ss/Mods",
                                 game / "Binaries/Win64/ue4ss/Mods");
    // The loader is reported under the link's own path in Win64, not under the WinGDK folder it
    // leads to.
    EXPECT_EQ(map_pack_layout(paks).level_loader_dir,
              game / "Binaries/Win64/ue4ss/Mods/TALVORNLevelLoader");

    // Fewer than two parent levels: the Paks folder is its own content root.
    EXPECT_EQ(map_pack_layout("Paks").maps_dir, fs::path("Paks/Binaries/Win64/ue4ss/TALVORNMaps"));
    EXPECT_EQ(map_pack_layout("/Paks").maps_dir,
              fs::path("/Paks/Binaries/Win64/ue4ss/TALVORNMaps"));
    // Content is the one named parent here, so there is no second level to use as the game root
    // and the fallback applies.
    EXPECT_EQ(map_pack_layout("Content/Paks").maps_dir,
              fs::path("Content/Paks/Binaries/Win64/ue4ss/TALVORNMaps"));
    // The trailing slash does not count as a level: /G/Content/Paks/ still leads to /G.
    EXPECT_EQ(map_pack_layout("/G/Content/Paks/").maps_dir,
              fs::path("/G/Binaries/Win64/ue4ss/TALVORNMaps"));
}

// Gives each test a temporary folder with a maps and a loader path in it. Neither is created up
// front, so a test that writes nothing scans an empty installation. gtest builds a new fixture per
// test, so no pack carries over.
class Scan : public ::testing::Test {
  protected:
    fs::path maps() const { return dir_.path() / "maps"; }
    fs::path loader() const { return dir_.path() / "loader"; }
    MapPackLayout layout(bool with_loader = true) const {
        MapPackLayout l{dir_.path() / "Paks", maps(), std::nullopt};
        // The path is set even when the folder is not on disk, where map_pack_layout would leave
        // it unset, so the scan must cope with a missing loader folder too.
        if (with_loader) l.level_loader_dir = loader();
        return l;
    }
    void pack(const std::string& folder, std::string_view json) {
        write_file(maps() / folder / "registration.json", json);
    }

    TempDir dir_;
};

TEST_F(Scan, NothingInstalled) {
    auto packs = scan_map_packs(layout());
    ASSERT_TRUE(packs) << packs.error();
    EXPECT_TRUE(packs->empty());
    EXPECT_FALSE(fs::exists(maps()));
}

TEST_F(Scan, MapsFolderPacksInCodeOrder) {
    pack("one", registration("b"));
    pack("two", registration("B"));
    pack("three", registration("a"));
    write_file(maps() / "three" / "level.json", R"({"modes":["koth"]})");
    write_file(maps() / "one" / "level.json", "{not json");
    write_file(maps() / "stray.json", registration("stray"));         // a file, not a pack
    fs::create_directories(maps() / "folder" / "registration.json");  // not a regular file
    write_file(maps() / "nothing" / "readme.txt", "no registration here");
    // Two folders that register one code both stay, in folder order.
    pack("x1", R"({"code":"D","from":"first"})");
    pack("x0", R"({"code":"D","from":"zeroth"})");

    auto packs = scan_map_packs(layout(false));
    ASSERT_TRUE(packs) << packs.error();
    // Codes are ordered by byte, so capitals come before small letters. The from values checked
    // below tell the two D packs apart: x0 comes before x1 although x1 was written first.
    EXPECT_EQ(codes_of(*packs), (std::vector<std::string>{"B", "D", "D", "a", "b"}));
    EXPECT_EQ((*packs)[1].registration.from, "zeroth");
    EXPECT_EQ((*packs)[2].registration.from, "first");
    EXPECT_EQ((*packs)[3].level, nlohmann::json::parse(R"({"modes":["koth"]})"));
    EXPECT_EQ((*packs)[4].level, std::nullopt);  // broken level.json: no level, no error
    EXPECT_EQ((*packs)[0].level, std::nullopt);
}

TEST_F(Scan, RegistryEntries) {
    pack("tide", registration("M10"));
    const fs::path registry = loader() / "registry";
    const fs::path levels = loader() / "levels";
    write_file(registry / "a.json", registration("M10", "registry"));  // code taken: dropped
    write_file(levels / "M10.level.json", R"({"variant":"ctf"})");     // not read for it
    write_file(registry / "b.json", registration("m10"));              // case differs: kept
    write_file(levels / "m10.level.json", R"({"variant":"oddball"})");
    write_file(registry / "c.JSON", registration("C"));  // extension in capitals
    write_file(registry / "d.json.bak", registration("D"));
    write_file(registry / "e.json", registration("Q20"));
    write_file(registry / "f.json", registration("Q20", "second"));  // same code as e: dropped
    // Codes that are not one plain file name never name a level file.
    write_file(registry / "g.json", registration("../x"));
    write_file(loader() / "x.level.json", R"({"modes":["escaped"]})");
    write_file(registry / "h.json", registration("sub/y"));
    write_file(levels / "sub" / "y.level.json", R"({"modes":["nested"]})");

    auto packs = scan_map_packs(layout());
    ASSERT_TRUE(packs) << packs.error();
    // Byte order again: the dot, then M, Q, m and s. C and D are absent because the .json ending
    // is matched exactly. Of the two Q20 files the first by name stays, unlike two pack folders
    // with one code, which are both kept.
    EXPECT_EQ(codes_of(*packs), (std::vector<std::string>{"../x", "M10", "Q20", "m10", "sub/y"}));
    EXPECT_EQ((*packs)[1].registration.from, "A10");
    EXPECT_EQ((*packs)[1].level, std::nullopt);
    EXPECT_EQ((*packs)[2].registration.from, "A10");
    EXPECT_EQ((*packs)[3].level, nlohmann::json::parse(R"({"variant":"oddball"})"));
    // Both levels/../x.level.json and levels/sub/y.level.json lead to files that exist, so an
    // empty level here and for sub/y shows that they were not read, not that they were missing.
    EXPECT_EQ((*packs)[0].level, std::nullopt);
    EXPECT_EQ((*packs)[4].level, std::nullopt);

    // Without the level loader's folder in the layout the registry is not looked at.
    EXPECT_EQ(codes_of(*scan_map_packs(layout(false))), std::vector<std::string>{"M10"});
}

TEST_F(Scan, AnUnreadableRegistrationFailsTheScan) {
    pack("good", registration("A"));
    pack("bad", R"({"code":"B"})");
    // The valid pack in good is not returned either: the caller gets the complete list or one
    // error naming the file at fault.
    auto packs = scan_map_packs(layout());
    ASSERT_FALSE(packs);
    EXPECT_EQ(packs.error(), (maps() / "bad" / "registration.json").string() +
                                 ": missing field `from` at line 1 column 12");

    fs::remove_all(maps() / "bad");
    pack("bom", "\xEF\xBB\xBF" + registration("B"));
    EXPECT_EQ(scan_map_packs(layout()).error(), (maps() / "bom" / "registration.json").string() +
                                                    ": expected value at line 1 column 1");

    // A folder named like a registry file is read, and fails as a read.
    fs::remove_all(maps() / "bom");
    // The maps folder differs: there a folder named registration.json is passed over, as
    // MapsFolderPacksInCodeOrder shows.
    fs::create_directories(loader() / "registry" / "dir.json");
    EXPECT_EQ(scan_map_packs(layout()).error(),
              (loader() / "registry" / "dir.json").string() + ": Is a directory (os error 21)");
}

TEST(PlainSegment, Rules) {
    // Just the exact names . and .. are special; three dots or a leading dot make an ordinary
    // name.
    for (std::string_view ok : {"A10", "a b", ".hidden", "..."})
        EXPECT_TRUE(is_plain_segment(ok)) << ok;
    // Both kinds of slash, a colon and a NUL byte are refused. The explicit length of 3 keeps the
    // last name whole: built from the literal alone, the view would end at the NUL and be the
    // acceptable name a.
    const std::string_view bad[] = {
        "", ".", "..", "a/b", "a\\b", "C:", std::string_view("a\0b", 3)};
    for (std::string_view name : bad)
        EXPECT_FALSE(is_plain_segment(name)) << name;
}

}  // namespace
}  // namespace rizu_pack

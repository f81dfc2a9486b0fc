/*
 * Checks maps.json, the list made from installed map packs, in three steps: map_entry_json and
 * maps_json_text shape the JSON, write_maps_json puts it on disk, and refresh_maps_json scans a
 * layout and writes what it finds. Text is compared byte for byte where the layout matters and as
 * parsed JSON elsewhere. Errors come back as a path and a reason, and a failed scan leaves the old
 * file in place.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "rizu_pack/maps.hpp"
#include "rizu_pack/testing/game_fixture.hpp"

namespace rizu_pack {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_file;

// The from value is the same for all packs here because the entries in maps.json do not carry it.
MapPack pack(std::string code, std::optional<std::string_view> level = std::nullopt) {
    MapPack p;
    p.registration.code = std::move(code);
    p.registration.from = "A10";
    if (level) p.level = nlohmann::json::parse(*level);
    return p;
}

std::string text_of(const fs::path& path) {
    const auto bytes = testing::read_file(path);
    return std::string(bytes.begin(), bytes.end());
}

TEST(MapsJson, ExactLayout) {
    // Keys come out in alphabetical order, with two-space indents and no final newline. A missing
    // title or description is written as null, while a missing game leaves its key out.
    EXPECT_EQ(maps_json_text(std::vector<MapPack>{pack("X")}),
              "[\n  {\n    \"code\": \"X\",\n    \"description\": null,\n    \"modes\": [\n"
              "      \"slayer\"\n    ],\n    \"title\": null\n  }\n]");
    EXPECT_EQ(maps_json_text({}), "[]");

    // Control characters are escaped, the two UTF-8 bytes of é stay as they are, and an empty
    // modes array is kept rather than replaced by the default. The extra key is dropped, so level
    // data is not copied wholesale.
    MapPack full = pack("A\"\\\n\x01\xC3\xA9", R"({"game":"reach","modes":[],"extra":1})");
    full.registration.title = "T";
    full.registration.description = "D";
    full.registration.world = "/Game/Maps/A.A";  // not written
    EXPECT_EQ(
        maps_json_text(std::vector<MapPack>{full}),
        "[\n  {\n    \"code\": \"A\\\"\\\\\\n\\u0001\xC3\xA9\",\n    \"description\": \"D\",\n"
        "    \"game\": \"reach\",\n    \"modes\": [],\n    \"title\": \"T\"\n  }\n]");
}

TEST(MapsJson, ModesAndGameFromTheLevel) {
    struct Case {
        std::optional<std::string_view> level;
        std::string_view modes;
        std::optional<std::string_view> game;
    };
    // The modes value wins when its key is there, whatever it holds, even null. Without it variant
    // becomes an array of one, so 5 gives [5]; without either the default is ["slayer"]. A game is
    // passed on when it is a string and left out otherwise. In the last two rows the level is not
    // an object: the words in it are values, not keys, so the defaults apply.
    const Case cases[] = {
        {std::nullopt, R"(["slayer"])", std::nullopt},
        {R"({"modes":["koth","ctf"],"variant":"x"})", R"(["koth","ctf"])", std::nullopt},
        {R"({"variant":"ctf"})", R"(["ctf"])", std::nullopt},
        {R"({"variant":5})", "[5]", std::nullopt},
        {R"({"variant":null})", "[null]", std::nullopt},
        {R"({"modes":null})", "null", std::nullopt},
        {R"({"modes":{"a":1}})", R"({"a":1})", std::nullopt},
        {R"({"game":"halo3"})", R"(["slayer"])", "halo3"},
        {R"({"game":5,"modes":"one"})", R"("one")", std::nullopt},
        {R"({"game":null})", R"(["slayer"])", std::nullopt},
        {R"(["modes","variant"])", R"(["slayer"])", std::nullopt},
        {R"("game")", R"(["slayer"])", std::nullopt},
    };
    for (const Case& c : cases) {
        const nlohmann::json entry = map_entry_json(pack("C", c.level));
        const std::string what(c.level.value_or("(none)"));
        EXPECT_EQ(entry.at("modes"), nlohmann::json::parse(c.modes)) << what;
        EXPECT_EQ(entry.contains("game"), c.game.has_value()) << what;
        if (c.game) {
            EXPECT_EQ(entry.at("game"), *c.game) << what;
        }
    }
}

TEST(MapsJson, WritesTheFileWhole) {
    TempDir dir;
    const fs::path maps = dir.path() / "ue4ss" / "TALVORNMaps";

    // Nothing above has created ue4ss or TALVORNMaps, so the write has to make the whole path. An
    // empty list still gives a file.
    auto written = write_maps_json(maps, {});
    ASSERT_TRUE(written) << written.error();
    EXPECT_EQ(*written, maps / "maps.json");
    EXPECT_EQ(text_of(*written), "[]");

    // Two packs with one code are both listed, in the order given: this step neither sorts nor
    // merges.
    const std::vector<MapPack> packs = {pack("D"), pack("D", R"({"variant":"x"})"), pack("E")};
    ASSERT_TRUE(write_maps_json(maps, packs));
    const std::string first = text_of(maps / "maps.json");
    ASSERT_TRUE(write_maps_json(maps, packs));
    EXPECT_EQ(text_of(maps / "maps.json"), first);  // the same bytes every time
    const auto listed = nlohmann::json::parse(first);
    ASSERT_EQ(listed.size(), 3u);
    EXPECT_EQ(listed[0]["code"], "D");
    EXPECT_EQ(listed[1]["code"], "D");
    EXPECT_EQ(listed[1]["modes"], nlohmann::json::parse(R"(["x"])"));
    EXPECT_FALSE(fs::exists(maps / "maps.json.tmp"));
}

TEST(MapsJson, WriteErrors) {
    TempDir dir;
    write_file(dir.path() / "file", "x");
    // The parent is a regular file, so the folder cannot be made; the error names that folder, not
    // maps.json.
    auto blocked = write_maps_json(dir.path() / "file" / "TALVORNMaps", {});
    ASSERT_FALSE(blocked);
    EXPECT_EQ(blocked.error(),
              (dir.path() / "file" / "TALVORNMaps").string() + ": Not a directory (os error 20)");

    const fs::path maps = dir.path() / "maps";
    // A folder standing where the file belongs lets the folder step pass and makes the file step
    // fail. The error names the target, not the temporary file.
    fs::create_directories(maps / "maps.json");
    auto unwritable = write_maps_json(maps, {});
    ASSERT_FALSE(unwritable);
    EXPECT_EQ(unwritable.error(), (maps / "maps.json").string() + ": Is a directory (os error 21)");
    EXPECT_FALSE(fs::exists(maps / "maps.json.tmp"));
}

// A folder name that is not UTF-8 still gives an error text that is: the page and the logs
// take it as it is.
TEST(MapsJson, WriteErrorsShowAPathThatIsNotUtf8AsText) {
    TempDir dir;
    // The byte 0xFF cannot occur in UTF-8, so it is shown as U+FFFD, the bytes EF BF BD; the rest
    // of the path is unchanged.
    const std::string shown = dir.path().string() + "/odd\xEF\xBF\xBD";
    const fs::path odd = dir.path() / "odd\xFF";

    write_file(odd, "x");
    auto blocked = write_maps_json(odd / "TALVORNMaps", {});
    ASSERT_FALSE(blocked);
    EXPECT_EQ(blocked.error(), shown + "/TALVORNMaps: Not a directory (os error 20)");

    // The same odd name now has to be a folder, so that the file step fails instead of the folder
    // step.
    fs::remove(odd);
    fs::create_directories(odd / "maps.json");
    auto unwritable = write_maps_json(odd, {});
    ASSERT_FALSE(unwritable);
    EXPECT_EQ(unwritable.error(), shown + "/maps.json: Is a directory (os error 21)");
}

TEST(MapsJson, Refresh) {
    TempDir dir;
    const MapPackLayout layout{dir.path() / "Paks", dir.path() / "maps", std::nullopt};
    // The maps folder does not exist yet: that is a count of 0 and an empty list, not an error.
    EXPECT_EQ(refresh_maps_json(layout), 0u);
    EXPECT_EQ(text_of(layout.maps_dir / "maps.json"), "[]");

    // Folder b is written before a, yet A is listed first, because the scan orders packs by code.
    write_file(layout.maps_dir / "b" / "registration.json", R"({"code":"B","from":"A10"})");
    write_file(layout.maps_dir / "a" / "registration.json", R"({"code":"A","from":"A10"})");
    write_file(layout.maps_dir / "a" / "level.json", R"({"modes":["koth"],"game":"reach"})");
    EXPECT_EQ(refresh_maps_json(layout), 2u);
    EXPECT_EQ(nlohmann::json::parse(text_of(layout.maps_dir / "maps.json")),
              nlohmann::json::parse(R"([
                  {"code":"A","description":null,"game":"reach","modes":["koth"],"title":null},
                  {"code":"B","description":null,"modes":["slayer"],"title":null}])"));

    // A broken registration: the scan's error, and maps.json is left as it was.
    write_file(layout.maps_dir / "c" / "registration.json", R"({"code":"C"})");
    // Packs a and b are still valid, but one bad folder stops the refresh for all of them.
    const std::string before = text_of(layout.maps_dir / "maps.json");
    auto failed = refresh_maps_json(layout);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), (layout.maps_dir / "c" / "registration.json").string() +
                                  ": missing field `from` at line 1 column 12");
    EXPECT_EQ(text_of(layout.maps_dir / "maps.json"), before);
}

}  // namespace
}  // namespace rizu_pack

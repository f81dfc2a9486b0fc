/*
 * Checks how a map pack is read from its archive members, which file paths are accepted, and which
 * needed map files an installed pack has lost from the cache. read_map_pack works in memory on a
 * manifest and a member list and answers with the pack's files or with the first fault it meets.
 * missing_map_files works on disk: it reads the cached level.json, collects the file names in it
 * and looks for them beside it. The disk tests therefore need the isolated data folder and a
 * record whose release id matches the cache folder.
 */
#include "talvorn/hub/map_pack_files.hpp"

#include <filesystem>
#include <optional>

#include <gtest/gtest.h>

#include "support/temp_env.hpp"

namespace talvorn::hub {
namespace {

namespace fs = std::filesystem;
using testing::IsolatedEnv;
using testing::write_file;

// The iterators cannot convert to bytes, so the braces pick the range constructor and copy the
// text byte by byte, including any NUL or non-ASCII bytes.
std::vector<std::uint8_t> bytes_of(std::string_view text) {
    return {text.begin(), text.end()};
}

// The level names foliage/F.bin, which pack_members does not contain. The pack is read all the
// same, so reading does not check that the files named by the level were shipped.
const std::string good_level = R"({"foliage":{"file":"foliage/F.bin"}})";
// The code must equal the manifest's map.code. The title may be left out, as other registrations
// in these tests do, but `from` is required.
const std::string good_registration = R"({"code":"A1B","from":"M10","title":"Bridge"})";

// A list of pairs that begin with a text becomes a JSON object, so the code ends up at map.code.
nlohmann::json manifest_for(const std::string& code) {
    return {{"name", "Bridge"}, {"map", {{"code", code}}}};
}

// A map pack's archive as the installer keeps it: a container, the manifest and the map files.
std::vector<ArchiveMember> pack_members(const std::string& level = good_level,
                                        const std::string& registration = good_registration) {
    return {{"talvorn.json", bytes_of(R"({"map":{"code":"A1B"}})")},
            {"content/Bridge.utoc", bytes_of("toc")},
            {"map/level.json", bytes_of(level)},
            {"map/registration.json", bytes_of(registration)}};
}

// The level and the registration go to their own fields, and the other files under map/ are listed
// with that prefix removed. A second map/level.json neither replaces the first nor appears among
// the further files, while map/sub/level.json is an ordinary file because the whole name is
// compared.
TEST(ReadMapPack, KeepsTheLevelTheRegistrationAndFurtherFilesInArchiveOrder) {
    auto members = pack_members();
    // Placed before the level, so the result cannot depend on the level coming first in the
    // archive.
    members.insert(members.begin(), {"map/foliage/Trees.bin", bytes_of("trees")});
    members.push_back({"map/sub/level.json", bytes_of("{}")});
    members.push_back({"map/decals/", {}});                     // a folder entry is passed over
    members.push_back({"map/", {}});                            // so is the folder itself
    members.push_back({"map/level.json", bytes_of("second")});  // only the first counts
    members.push_back({"maps/other.bin", bytes_of("x")});       // not under map/
    members.push_back({"map", bytes_of("x")});
    members.push_back({"map/decals/d1.png", bytes_of("d1")});

    auto pack = read_map_pack(manifest_for("A1B"), members);
    ASSERT_TRUE(pack) << pack.error();
    EXPECT_EQ(*pack, (MapPackFiles{"A1B",
                                   bytes_of(good_level),
                                   bytes_of(good_registration),
                                   {{"foliage/Trees.bin", bytes_of("trees")},
                                    {"sub/level.json", bytes_of("{}")},
                                    {"decals/d1.png", bytes_of("d1")}}}));
}

struct Case {
    std::string what;
    // A null value stands for an archive without talvorn.json.
    nlohmann::json manifest;
    std::vector<ArchiveMember> members;
    // None: the pack is read.
    std::optional<std::string> error;
    // The error is this text followed by the JSON reader's own syntax message.
    bool then_reader_text = false;
};

// Rows with two faults fix the order of the checks: the code's form comes before the files, a
// missing level before a missing registration, the registration's content and code before the
// level's JSON, and the level's JSON before the paths. Changing that order changes which error a
// user sees.
TEST(ReadMapPack, ChecksInOrder) {
    // Takes the members by value, so calls can be nested and the caller's list is left alone.
    const auto without = [](std::vector<ArchiveMember> members, std::string_view name) {
        std::erase_if(members, [&](const ArchiveMember& m) { return m.name == name; });
        return members;
    };
    // The added member comes last and its content does not matter, because these rows are about
    // its name.
    const auto with = [](std::vector<ArchiveMember> members, std::string name) {
        members.push_back({std::move(name), bytes_of("x")});
        return members;
    };
    const std::string no_code = "The map pack's talvorn.json has no map.code";

    // The columns point at the closing character: {"code":"A1B"} has 14 characters, so the missing
    // field is noticed at column 14, and ["A1B","M10"] ends at column 13. The name with a NUL is
    // built with its length, 12, because the literal would otherwise end at the NUL after map/a.
    const std::vector<Case> cases = {
        {"no talvorn.json", nullptr, pack_members(), no_code},
        {"manifest without map", {{"name", "x"}}, pack_members(), no_code},
        {"map without code", {{"map", nlohmann::json::object()}}, pack_members(), no_code},
        {"code a number", {{"map", {{"code", 7}}}}, pack_members(), no_code},
        {"map a text", {{"map", "A1B"}}, pack_members(), no_code},
        {"manifest a list", nlohmann::json::array({"map"}), pack_members(), no_code},

        {"lower case", manifest_for("a1b"), pack_members(), R"("a1b" is not a map code)"},
        {"two characters", manifest_for("AB"), pack_members(), R"("AB" is not a map code)"},
        {"four characters", manifest_for("ABCD"), pack_members(), R"("ABCD" is not a map code)"},
        {"a hyphen", manifest_for("AB-"), pack_members(), R"("AB-" is not a map code)"},
        {"quotes and control characters shown escaped", manifest_for("A\"\n"), pack_members(),
         R"("A\"\n" is not a map code)"},
        {"an empty code", manifest_for(""), pack_members(), R"("" is not a map code)"},
        {"the code is checked before the files",
         manifest_for("ab"),
         {},
         R"("ab" is not a map code)"},

        {"neither file", manifest_for("A1B"),
         without(without(pack_members(), "map/level.json"), "map/registration.json"),
         "The map pack has no map/level.json"},
        {"no registration", manifest_for("A1B"), without(pack_members(), "map/registration.json"),
         "The map pack has no map/registration.json"},
        {"names compared exactly", manifest_for("A1B"),
         with(without(pack_members(), "map/level.json"), "map/Level.json"),
         "The map pack has no map/level.json"},

        {"registration without from, before a broken level", manifest_for("A1B"),
         pack_members("not json", R"({"code":"A1B"})"),
         "map/registration.json: missing field `from` at line 1 column 14"},
        {"registration not JSON", manifest_for("A1B"), pack_members(good_level, "{"),
         "map/registration.json: ", true},
        {"a short registration list", manifest_for("A1B"),
         pack_members(good_level, R"(["A1B","M10"])"),
         "map/registration.json: invalid length 2, expected struct Registration with 5 elements "
         "at line 1 column 13"},
        {"registration for another map", manifest_for("A1B"),
         pack_members(good_level, R"({"code":"A1C","from":"M10"})"),
         "map/registration.json registers A1C, but the pack is A1B"},

        {"level not JSON", manifest_for("A1B"), pack_members("{\"foliage\":"),
         "map/level.json: ", true},
        {"level with trailing text", manifest_for("A1B"), pack_members("{} {}"),
         "map/level.json: ", true},

        {"a blank", manifest_for("A1B"), with(pack_members(), "map/decals/a b.png"),
         "The map pack's map/decals/a b.png is not a plain file path"},
        {"a colon", manifest_for("A1B"), with(pack_members(), "map/decals/x:y.png"),
         "The map pack's map/decals/x:y.png is not a plain file path"},
        {"non-ASCII", manifest_for("A1B"), with(pack_members(), "map/café.png"),
         "The map pack's map/café.png is not a plain file path"},
        {"a doubled slash", manifest_for("A1B"), with(pack_members(), "map//x.png"),
         "The map pack's map//x.png is not a plain file path"},
        {"a backslash", manifest_for("A1B"), with(pack_members(), "map/decals\\x.png"),
         "The map pack's map/decals\\x.png is not a plain file path"},
        {"a NUL and a control character, shown as escapes", manifest_for("A1B"),
         with(pack_members(), std::string("map/a\0b\x1b.png", 12)),
         "The map pack's map/a\\x00b\\x1b.png is not a plain file path"},
        {"a name that is not UTF-8, shown as escapes", manifest_for("A1B"),
         with(pack_members(), "map/\xff.png"),
         "The map pack's map/\\xff.png is not a plain file path"},
        {"a registration for a code with a NUL", manifest_for("A1B"),
         pack_members(good_level, R"({"code":"A\u0000C","from":"M10"})"),
         "map/registration.json registers A\\x00C, but the pack is A1B"},
        {"a broken level before an unsafe path", manifest_for("A1B"),
         with(pack_members("{"), "map/a b.png"), "map/level.json: ", true},
        {"another code before a broken level", manifest_for("A1B"),
         pack_members("{", R"({"code":"A1C","from":"M10"})"),
         "map/registration.json registers A1C, but the pack is A1B"},

        // Forms that are read.
        {"code of digits", manifest_for("000"),
         pack_members(good_level, R"({"code":"000","from":"M10"})"), std::nullopt},
        {"the registration as a list of five", manifest_for("A1B"),
         pack_members(good_level, R"(["A1B","M10",null,null,null])"), std::nullopt},
        {"a level of any kind", manifest_for("A1B"), pack_members(" 5 "), std::nullopt},
    };
    for (const Case& c : cases) {
        auto pack = read_map_pack(c.manifest, c.members);
        if (c.error) {
            // This must stop the test, since the lines below read the error, which does not exist
            // when the pack was read.
            ASSERT_FALSE(pack) << c.what;
            if (c.then_reader_text) {
                // The JSON reader's wording is not fixed here. The test asks for the prefix and,
                // by comparing sizes, for some text after it.
                EXPECT_TRUE(pack.error().starts_with(*c.error)) << c.what << ": " << pack.error();
                EXPECT_GT(pack.error().size(), c.error->size()) << c.what;
            } else {
                EXPECT_EQ(pack.error(), *c.error) << c.what;
            }
        } else {
            EXPECT_TRUE(pack) << c.what << ": " << pack.error();
        }
    }
}

// A plain path is one or more parts joined by single slashes. A part must not be empty, "." or
// "..", and may hold ASCII letters, digits, dots, hyphens and underscores.
TEST(IsPlainFilePath, Table) {
    // "..a" and ".hidden" pass because the dot rule looks at a whole part, not at how it begins.
    // "a+b" fails although it is harmless as a file name, since characters must be on the allowed
    // list. The NUL case needs its length of 3, or it would be tested as "a".
    const std::vector<std::pair<std::string, bool>> cases = {
        {"decals/d1.png", true},
        {"a.b-c_d", true},
        {"Foliage/Sub/T0.bin", true},
        {".hidden", true},
        {"..a", true},
        {"", false},
        {"/a", false},
        {"a/", false},
        {"a//b", false},
        {"./a", false},
        {"a/.", false},
        {"..", false},
        {"a/../b", false},
        {"a\\b", false},
        {"a b", false},
        {"a\tb", false},
        {"x:y", false},
        {"café", false},
        {std::string("a\0b", 3), false},
        {"a+b", false},
    };
    for (const auto& [path, plain] : cases)
        EXPECT_EQ(is_plain_file_path(path), plain) << path;
}

// An installed map pack whose cache folder lies in an isolated data folder.
class MissingMapFiles : public ::testing::Test {
  protected:
    // Leaves map_files_kept and container_hashes at their defaults, so the level alone decides
    // which files are needed. A test that wants the shipped list to count sets both.
    InstalledHubMod record() const {
        InstalledHubMod mod;
        mod.slug = "bridge";
        mod.release_id = "r-7";
        mod.map_code = "A1B";
        return mod;
    }
    // The folder name r-7 must stay the same as the release id in record(), or the lookups would
    // find no level and return an empty list.
    fs::path map_folder() const { return env.launcher_data() / "hub-cache" / "r-7" / "map"; }
    // Writing the same name again replaces the file, which the tests use to change the level
    // halfway through.
    void cache(const std::string& name, const std::string& bytes = "x") const {
        write_file(map_folder() / name, bytes);
    }

    IsolatedEnv env;
};

// /foliage/file, decals/d1.png twice (a list item and a nested object value) and decals/d2.png
// once; a key that begins with decals/, other texts and an unsafe name do not count.
const std::string three_files_level = R"({
  "foliage": {"file": "foliage/F.bin"},
  "decals": ["decals/d1.png", {"deep": [[{"x": "decals/d2.png"}]]}],
  "more": {"again": "decals/d1.png", "decals/key.png": 1, "other": "Decals/x.png"},
  "escape": "decals/../evil.png"
})";

TEST_F(MissingMapFiles, ReportsLostFilesInByteOrder) {
    // With the level and its three files in place nothing is missing. This is the baseline for the
    // removals below.
    cache("level.json", three_files_level);
    cache("foliage/F.bin");
    cache("decals/d1.png");
    cache("decals/d2.png");
    EXPECT_EQ(missing_map_files(record()), std::vector<std::string>{});

    fs::remove(map_folder() / "foliage/F.bin");
    fs::remove(map_folder() / "decals/d2.png");
    // The level names the foliage file first, but the answer is sorted: "d" comes before "f".
    EXPECT_EQ(missing_map_files(record()),
              (std::vector<std::string>{"decals/d2.png", "foliage/F.bin"}));

    // A folder in a file's place is lost; a link to a file is a file, a dangling one is not.
    fs::create_directories(map_folder() / "foliage/F.bin");
    cache("elsewhere.png");
    // Following the link leads to elsewhere.png, which was just written, so d2.png counts as
    // present. The next link points to gone.png, which does not exist, so d3.png is lost.
    fs::create_symlink(map_folder() / "elsewhere.png", map_folder() / "decals/d2.png");
    fs::create_symlink(map_folder() / "gone.png", map_folder() / "decals/d3.png");
    // The new level asks for d3.png and no longer for d1.png, so the answer follows the level as
    // it is now on disk.
    cache("level.json",
          R"({"foliage":{"file":"foliage/F.bin"},"d":["decals/d2.png","decals/d3.png"]})");
    EXPECT_EQ(missing_map_files(record()),
              (std::vector<std::string>{"decals/d3.png", "foliage/F.bin"}));
}

TEST_F(MissingMapFiles, ReportsOnlyWhatAKeptPackShipped) {
    cache("level.json", three_files_level);
    auto mod = record();
    mod.map_files_kept = true;
    // The level needs three files, but of those the record lists just map/decals/d1.png as
    // shipped. The foliage file was never in the pack, so reinstalling could not bring it back and
    // it is not reported.
    mod.container_hashes = {{"Bridge.utoc", "h"},
                            {"map/level.json", "h"},
                            {"map/decals/d1.png", "h"},
                            {"decals/d2.png", "h"}};  // not under map/: not a map file
    EXPECT_EQ(missing_map_files(mod), std::vector<std::string>{"decals/d1.png"});

    mod.map_files_kept = false;  // an older record: every needed file counts
    EXPECT_EQ(missing_map_files(mod),
              (std::vector<std::string>{"decals/d1.png", "decals/d2.png", "foliage/F.bin"}));
}

// An empty answer can also mean that nothing could be checked. A caller must not take it as proof
// that the map's files are complete.
TEST_F(MissingMapFiles, KnowsNothingWithoutAReadableLevel) {
    EXPECT_EQ(missing_map_files(record()), std::vector<std::string>{});  // no level.json

    // The outer closing brace is missing. The foliage name is readable in the text, but a level
    // that does not parse gives no names at all.
    cache("level.json", R"({"foliage":{"file":"foliage/F.bin"})");  // not JSON
    EXPECT_EQ(missing_map_files(record()), std::vector<std::string>{});

    // The file has to go first, because a folder cannot be created where a file of that name
    // exists.
    fs::remove(map_folder() / "level.json");
    fs::create_directories(map_folder() / "level.json");  // a folder
    EXPECT_EQ(missing_map_files(record()), std::vector<std::string>{});

    // Not a map pack, or a release id that is no folder name: nothing is looked up.
    fs::remove(map_folder() / "level.json");
    // This level is readable and its three files are absent, so a lookup would report them. The
    // empty answer for a record without a map code therefore comes from that record and not from
    // the level.
    cache("level.json", three_files_level);
    auto mod = record();
    mod.map_code.reset();
    EXPECT_EQ(missing_map_files(mod), std::vector<std::string>{});
    // Starts from a fresh record, so the map code is back and the release id is the one thing that
    // differs.
    mod = record();
    mod.release_id = "../r-7";
    EXPECT_EQ(missing_map_files(mod), std::vector<std::string>{});
}

TEST_F(MissingMapFiles, NeverLooksUpANameThatLeavesTheMapFolder) {
    // decals/../evil.png would be map/evil.png; .. from the text at /foliage/file would leave
    // the map folder. Neither is reported, whether or not the target exists.
    cache("level.json", R"({"foliage":{"file":"../outside.bin"},"d":"decals/../evil.png"})");
    EXPECT_EQ(missing_map_files(record()), std::vector<std::string>{});
    auto mod = record();
    mod.map_files_kept = true;
    // Without the map/ prefix these keys equal the two texts in the level, so both names are
    // needed and shipped. The path check is then what keeps them out of the answer.
    mod.container_hashes = {{"map/decals/../evil.png", "h"}, {"map/../outside.bin", "h"}};
    EXPECT_EQ(missing_map_files(mod), std::vector<std::string>{});
}

}  // namespace
}  // namespace talvorn::hub

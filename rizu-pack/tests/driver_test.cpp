/*
 * Runs the whole map pack registration against fake game folders and checks the returned codes and
 * log, maps.json and the files left in the pak folder. A run scans the packs, writes maps.json,
 * edits the scenario packages, then stages a container under temporary names, verifies it and
 * moves it into place. That order explains the expectations after a failure: maps.json may already
 * describe the new packs while an earlier container is still there byte for byte. A scan error
 * stops the run before either is touched.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "rizu_pack/driver.hpp"
#include "rizu_pack/testing/game_fixture.hpp"
#include "ue_iostore/companion_pak.hpp"

namespace rizu_pack {
namespace {

namespace fs = std::filesystem;
using testing::Bytes;
using testing::FakeGame;
using testing::read_file;

const std::string kName = "pakchunk996-TALVORNREG_P";

// The extension is given without its dot; "utoc" gives the final name, while the staged files put
// ".tmp" before it.
fs::path file_in(const FakeGame& game, std::string_view extension) {
    return game.paks_dir() / fmt::format("{}.{}", kName, extension);
}

// All tests here run through this call with the same options, so differing outcomes come from the
// game folder alone.
tl::expected<RegistrationOutcome, std::string> register_all(const FakeGame& game) {
    return register_map_packs(game.layout(), {}, testing::standin_usmap());
}

// Covers both sources of packs: two from the maps folder and one from the registry. Each starts
// from its own existing row, A10, A20 or A30.
void add_three_packs(FakeGame& game) {
    game.add_map_pack({"A11", "A10", "Tide", std::nullopt, "/Game/Maps/M11.M11"});
    game.add_map_pack({"B21", "A20", std::nullopt, std::nullopt, std::nullopt});
    game.add_registry_entry("c.json", R"({"code":"C31","from":"A30","title":"From the registry"})");
    game.add_registry_level("C31", R"({"variant":"koth"})");
}

// Matches on the marker, so staged temporaries show up as well as final files. Sorting is needed
// because directory iteration has no defined order.
std::vector<std::string> leftovers(const FakeGame& game) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(game.paks_dir())) {
        const std::string name = e.path().filename().string();
        if (name.find("TALVORNREG") != std::string::npos) out.push_back(name);
    }
    std::sort(out.begin(), out.end());
    return out;
}

TEST(RegisterMapPacks, ThreePacks) {
    FakeGame game;
    add_three_packs(game);
    auto outcome = register_all(game);
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_EQ(outcome->codes, (std::vector<std::string>{"A11", "B21", "C31"}));
    // Ten lines: maps.json at index 0, two per pack at 1 to 6, two more at 7 and 8, and the final
    // "wrote" line at 9. The fixed indexes below rely on this layout.
    ASSERT_EQ(outcome->log.size(), 1u + 3 * 2 + 2 + 1);
    EXPECT_EQ(outcome->log.front(),
              fmt::format("wrote {} (3 map(s))", (game.maps_dir() / "maps.json").string()));
    // Only the two ends are compared, which leaves the new row's own GUID unpinned; the end shows
    // the donor's GUID.
    EXPECT_TRUE(outcome->log[1].starts_with("row A11: MapGuid ")) << outcome->log[1];
    EXPECT_TRUE(outcome->log[1].ends_with(" (donor A10: 404142434445464748494a4b4c4d4e4f)"));
    // Six entries are the game's three existing rows plus the three new ones.
    EXPECT_EQ(outcome->log[8],
              "ScenarioList handles {DT_Scenarios, A11, B21, C31} on "
              "/Game/Blueprints/Campaign/DA_FirstPlayableCampaign (6 entries)");
    EXPECT_EQ(outcome->log.back(),
              fmt::format("wrote {} (3 map(s) registered)", file_in(game, "utoc").string()));
    EXPECT_EQ(leftovers(game),
              (std::vector<std::string>{kName + ".pak", kName + ".ucas", kName + ".utoc"}));
    EXPECT_EQ(read_file(file_in(game, "pak")), ue_iostore::write_companion_pak(kName));

    const auto maps = nlohmann::json::parse(read_file(game.maps_dir() / "maps.json"));
    ASSERT_EQ(maps.size(), 3u);
    // The third map is C31, and its mode comes from the "variant" in the registry level file.
    EXPECT_EQ(maps[2]["modes"], nlohmann::json::parse(R"(["koth"])"));

    // The edited packages read back through the container reader.
    auto container = ue_iostore::open_container(file_in(game, "utoc"));
    ASSERT_TRUE(container);
    EXPECT_EQ(container->container_id, 0x54414C564F524E00u);
    const auto objects = testing::game_script_object_map();
    auto table = testing::read_scenario_table(*container, objects);
    ASSERT_TRUE(table) << table.error();
    // New rows are appended after the existing ones, in the order of the codes.
    EXPECT_EQ(table->row_names,
              (std::vector<std::string>{"A10", "A20", "A30", "A11", "B21", "C31"}));
    auto list = testing::read_scenario_list(*container, objects);
    ASSERT_TRUE(list) << list.error();
    EXPECT_EQ(list->row_names, table->row_names);

    // A second run reads the game's own packages, not the first run's container, and writes the
    // same files again.
    const Bytes utoc = read_file(file_in(game, "utoc"));
    const Bytes ucas = read_file(file_in(game, "ucas"));
    // If the first run's container were used as input, A11 would already be in the table and count
    // as a duplicate row. Equal bytes also show that the output does not vary between runs.
    auto again = register_all(game);
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(again->log, outcome->log);
    EXPECT_EQ(read_file(file_in(game, "utoc")), utoc);
    EXPECT_EQ(read_file(file_in(game, "ucas")), ucas);
}

// Links in the pak folder at the names the registration container is staged and placed under,
// pointing outside the game folder, are replaced as entries and never written through.
TEST(RegisterMapPacks, LinksAtTheContainerNamesAreReplaced) {
    FakeGame game;
    add_three_packs(game);
    testing::TempDir home;
    const std::vector<std::string> names{kName + ".tmp.utoc", kName + ".tmp.ucas", kName + ".pak"};
    for (const auto& name : names) {
        testing::write_file(home.path() / name, "precious");
        // The first argument is the target and the second the link, so a write through the link
        // would overwrite the file in home.
        fs::create_symlink(home.path() / name, game.paks_dir() / name);
    }
    auto outcome = register_all(game);
    ASSERT_TRUE(outcome) << outcome.error();
    for (const auto& name : names) {
        SCOPED_TRACE(name);
        EXPECT_EQ(read_file(home.path() / name), (Bytes{'p', 'r', 'e', 'c', 'i', 'o', 'u', 's'}));
    }
    // symlink_status does not follow links, so "regular" means the link itself is gone; status
    // would describe the target instead.
    EXPECT_EQ(fs::symlink_status(file_in(game, "pak")).type(), fs::file_type::regular);
    EXPECT_EQ(read_file(file_in(game, "pak")), ue_iostore::write_companion_pak(kName));
    EXPECT_EQ(leftovers(game),
              (std::vector<std::string>{kName + ".pak", kName + ".ucas", kName + ".utoc"}));
}

TEST(RegisterMapPacks, NoPacks) {
    FakeGame game;
    const std::string maps_line =
        fmt::format("wrote {} (0 map(s))", (game.maps_dir() / "maps.json").string());
    auto outcome = register_all(game);
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_TRUE(outcome->codes.empty());
    // With nothing to register and nothing to clean up, the maps.json line is the whole log.
    EXPECT_EQ(outcome->log, std::vector<std::string>{maps_line});
    EXPECT_EQ(read_file(game.maps_dir() / "maps.json"), (Bytes{'[', ']'}));

    // With the files of an earlier registration (and a stray pair of temporaries) present.
    game.add_map_pack({"A11", "A10", std::nullopt, std::nullopt, std::nullopt});
    ASSERT_TRUE(register_all(game));
    testing::write_file(game.paks_dir() / (kName + ".tmp.utoc"), "stale");
    // Taking away the last pack turns the next run into a removal of the earlier registration.
    fs::remove_all(game.maps_dir() / "A11");
    outcome = register_all(game);
    ASSERT_TRUE(outcome) << outcome.error();
    // The stale temporary disappears without a log line; just the three final files are reported.
    EXPECT_EQ(outcome->log,
              (std::vector<std::string>{maps_line, "removed " + file_in(game, "utoc").string(),
                                        "removed " + file_in(game, "ucas").string(),
                                        "removed " + file_in(game, "pak").string()}));
    EXPECT_TRUE(leftovers(game).empty());
    // The game's own containers are untouched.
    EXPECT_TRUE(fs::exists(game.content_utoc()));
}

TEST(RegisterMapPacks, GlobalContainer) {
    // Each call damages a fresh game with one pack, so the cases cannot affect each other. Success
    // is returned as the text "registered", which lets one comparison serve both outcomes, and a
    // failed run must leave no container files behind.
    const auto failure = [](const std::function<void(const FakeGame&)>& damage) {
        FakeGame game;
        game.add_map_pack({"A11", "A10", std::nullopt, std::nullopt, std::nullopt});
        damage(game);
        auto outcome = register_all(game);
        // maps.json is written before anything else is decided.
        EXPECT_TRUE(fs::exists(game.maps_dir() / "maps.json"));
        if (outcome) return std::string("registered");
        EXPECT_TRUE(leftovers(game).empty());
        return outcome.error();
    };
    EXPECT_EQ(failure([](const FakeGame& g) { fs::remove(g.global_utoc()); }), "no global.utoc");
    // A file that cannot be opened is dropped from the list of containers, so damage reads the
    // same as absence.
    EXPECT_EQ(failure([](const FakeGame& g) { testing::write_file(g.global_utoc(), "damaged"); }),
              "no global.utoc");
    // The file name is matched exactly: a capital in the stem, or in the extension as in the next
    // case, makes it a different file.
    EXPECT_EQ(failure([](const FakeGame& g) {
                  fs::rename(g.global_utoc(), g.paks_dir() / "Global.utoc");
              }),
              "no global.utoc");
    EXPECT_EQ(failure([](const FakeGame& g) {
                  fs::rename(g.global_utoc(), g.paks_dir() / "global.UTOC");
              }),
              "no global.utoc");
    // This container opens normally but holds just a type 2 chunk, so the failure comes one step
    // later, at the search for the ScriptObjects chunk.
    EXPECT_EQ(
        failure([](const FakeGame& g) {
            testing::write_container(g.paks_dir(), "global", {{"", {0, 0, 0, 2}, Bytes(16, 1)}}, 1);
        }),
        "global.utoc has no ScriptObjects chunk");
    // Type 5 is the chunk being looked for; its two bytes are too short to parse, which moves the
    // failure on to the parser.
    EXPECT_EQ(
        failure([](const FakeGame& g) {
            testing::write_container(g.paks_dir(), "global", {{"", {0, 0, 0, 5}, Bytes(2, 1)}}, 1);
        }),
        "package name batch is malformed");
    // The TOC still opens without its data file, so the error appears when the chunk is read.
    EXPECT_EQ(failure([](const FakeGame& g) { fs::remove(g.paks_dir() / "global.ucas"); }),
              "io error: No such file or directory (os error 2)");
    // A damaged container other than the global one is left out, and the run goes on.
    EXPECT_EQ(failure([](const FakeGame& g) {
                  testing::write_file(g.paks_dir() / "pakchunk5-Windows.utoc", "damaged");
              }),
              "registered");
}

// An earlier, good registration in the Paks folder of a game whose new container fails.
class KeepsTheOldRegistration : public ::testing::Test {
  protected:
    // The old files come from another game with the code Z99, so their bytes differ from anything
    // the tests' own runs would write. They are kept in memory in the order utoc, ucas, pak, which
    // the arrays in the two helpers below must follow. A test calls place_old before registering
    // and expect_old after the failure.
    void SetUp() override {
        FakeGame earlier;
        earlier.add_map_pack({"Z99", "A10", std::nullopt, std::nullopt, std::nullopt});
        ASSERT_TRUE(register_all(earlier));
        for (const char* ext : {"utoc", "ucas", "pak"}) {
            old_.push_back(read_file(file_in(earlier, ext)));
        }
    }
    void place_old(const FakeGame& game) {
        const char* ext[] = {"utoc", "ucas", "pak"};
        for (int i = 0; i < 3; ++i)
            testing::write_file(file_in(game, ext[i]), old_[i]);
    }
    // The exact file list also proves that the failed run left no temporaries.
    void expect_old(const FakeGame& game) {
        EXPECT_EQ(leftovers(game),
                  (std::vector<std::string>{kName + ".pak", kName + ".ucas", kName + ".utoc"}));
        const char* ext[] = {"utoc", "ucas", "pak"};
        for (int i = 0; i < 3; ++i)
            EXPECT_EQ(read_file(file_in(game, ext[i])), old_[i]) << ext[i];
    }
    std::vector<Bytes> old_;
};

TEST_F(KeepsTheOldRegistration, WhenTheReadBackFails) {
    testing::GameOptions options;
    options.split_partition_after_table = true;
    FakeGame game(options);
    place_old(game);
    add_three_packs(game);
    auto outcome = register_all(game);
    ASSERT_FALSE(outcome);
    // The path in the message is the temporary one: the read-back works on the staged files,
    // before the old ones are replaced.
    EXPECT_EQ(outcome.error(), (game.paks_dir() / (kName + ".tmp.utoc")).string() +
                                   ": io error: No such file or directory (os error 2)");
    expect_old(game);
    // maps.json already lists this run's packs.
    EXPECT_EQ(nlohmann::json::parse(read_file(game.maps_dir() / "maps.json")).size(), 3u);
}

TEST_F(KeepsTheOldRegistration, WhenAWriteFails) {
    FakeGame game;
    place_old(game);
    add_three_packs(game);
    // A directory cannot be opened for writing, and having an entry inside keeps a plain remove
    // from clearing it out of the way.
    fs::create_directories(game.paks_dir() / (kName + ".tmp.ucas") / "in-the-way");
    auto outcome = register_all(game);
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(), (game.paks_dir() / (kName + ".tmp.ucas")).string() +
                                   ": Is a directory (os error 21)");
    // The obstacle carries the marker in its name, so it would appear in the file list that
    // expect_old compares.
    fs::remove_all(game.paks_dir() / (kName + ".tmp.ucas"));
    expect_old(game);
}

TEST_F(KeepsTheOldRegistration, WhenTheScenarioEditFails) {
    FakeGame game;
    place_old(game);
    // Two folders share the code D1. The scan accepts both, so maps.json gets two entries, and the
    // clash surfaces when the second row is added to the table.
    game.add_map_pack("one", R"({"code":"D1","from":"A10"})");
    game.add_map_pack("two", R"({"code":"D1","from":"A20"})");
    auto outcome = register_all(game);
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(), "/Game/Blueprints/Campaign/DT_Scenarios already has a row named D1");
    expect_old(game);
    EXPECT_EQ(nlohmann::json::parse(read_file(game.maps_dir() / "maps.json")).size(), 2u);
}

TEST(RegisterMapPacks, ScanErrorsComeFirst) {
    FakeGame game;
    game.add_map_pack("bad", R"({"code":"A11"})");
    auto outcome = register_all(game);
    ASSERT_FALSE(outcome);
    // Column 14 is the closing brace of the 14-character JSON text, the point where the parser
    // knows that the field is absent.
    EXPECT_EQ(outcome.error(), (game.maps_dir() / "bad" / "registration.json").string() +
                                   ": missing field `from` at line 1 column 14");
    EXPECT_FALSE(fs::exists(game.maps_dir() / "maps.json"));

    FakeGame unlisted;
    unlisted.add_map_pack({"A11", "A10", std::nullopt, std::nullopt, std::nullopt});
    // Without the pak folder the containers cannot be listed, and the error carries no path.
    fs::remove_all(unlisted.paks_dir());
    EXPECT_EQ(register_all(unlisted).error(), "io error: No such file or directory (os error 2)");
}

}  // namespace
}  // namespace rizu_pack

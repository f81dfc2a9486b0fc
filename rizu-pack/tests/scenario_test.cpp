/*
 * Checks how registrations become a container that adds scenarios to the game. resolve_package
 * finds the scenario table and the campaign asset among open containers; register_scenarios clones
 * a donor row per registration, overrides the fields that are given, extends the campaign's
 * ScenarioList and returns both rebuilt packages with a log. Separate tests cover the map GUIDs
 * and the property slots. The build tests use fake game folders, and either read the result back
 * from disk or spoil one input and compare the exact refusal.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "rizu_pack/scenario.hpp"
#include "rizu_pack/testing/game_fixture.hpp"
#include "ue_asset/datatable.hpp"
#include "ue_asset/edit.hpp"
#include "ue_asset/package.hpp"
#include "ue_asset/props.hpp"
#include "ue_asset/text_value.hpp"

namespace rizu_pack {
namespace {

namespace fs = std::filesystem;
using testing::Bytes;
using testing::slot_of;
using testing::standin_usmap;
using ue_asset::PropertyValue;
using ue_iostore::Container;

constexpr std::string_view kRow = "RizuScenarioDataTableRow";
const std::string kTable(kScenarioTablePath);

// A failed open marks the test as failed and yields an empty list, so the caller goes on without
// touching a missing value.
std::vector<Container> containers_in(const fs::path& paks) {
    auto c = ue_iostore::open_containers_in_dir(paks);
    EXPECT_TRUE(c);
    return c ? std::move(*c) : std::vector<Container>{};
}

Registration reg(std::string code, std::string from) {
    return {std::move(code), std::move(from), std::nullopt, std::nullopt, std::nullopt};
}

std::string hex(std::span<const std::uint8_t> bytes) {
    std::string out;
    for (std::uint8_t b : bytes)
        out += fmt::format("{:02x}", b);
    return out;
}

// A Paks folder holding just the two packages, as given.
fs::path paks_with(const fs::path& folder, const Bytes& table, const Bytes& campaign) {
    // Both packages go into one container because register_scenarios refuses a table and a
    // campaign asset that live in different ones.
    testing::write_container(
        folder, "pakchunk0-Windows",
        {{std::string(testing::kScenarioTableFile), {testing::kScenarioTableId, 0, 0, 1}, table},
         {std::string(testing::kCampaignAssetFile),
          {testing::kCampaignAssetId, 0, 0, 1},
          campaign}},
        0x42);
    return folder;
}

// Holds the arguments that tests share, the mappings and the script object map, so that a case
// varies by containers and registrations alone.
tl::expected<RegistrationBuild, std::string> run(std::span<const Container> containers,
                                                 std::span<const Registration> regs) {
    return register_scenarios(containers, {}, standin_usmap(), testing::game_script_object_map(),
                              regs);
}

// The built container written to disk and opened.
Container written(const fs::path& folder, const RegistrationBuild& build) {
    testing::write_file(folder / "reg.utoc", build.container.toc);
    testing::write_file(folder / "reg.ucas", build.container.cas);
    auto c = ue_iostore::open_container(folder / "reg.utoc");
    EXPECT_TRUE(c);
    return std::move(*c);
}

TEST(MapGuid, DerivedFromTheUpperCasedCode) {
    // The 16 bytes are pinned as hex. A change in the derivation would give the same code a new
    // GUID, which comparing two derived values with each other would not show.
    EXPECT_EQ(hex(derive_map_guid("m10")), "15b98fc42ff66f1b265075e600684545");
    EXPECT_EQ(derive_map_guid("M10"), derive_map_guid("m10"));
    EXPECT_NE(derive_map_guid("M10"), derive_map_guid("M11"));
    // Unicode upper-casing: é is É, ß is SS.
    EXPECT_EQ(derive_map_guid("\xC3\xA9"), derive_map_guid("\xC3\x89"));
    // The literal is split before the e because a hex escape takes in all hex digits that follow:
    // unsplit, 9Fe would be read as one number instead of a byte and a letter.
    EXPECT_EQ(derive_map_guid("stra\xC3\x9F"
                              "e"),
              derive_map_guid("STRASSE"));
}

TEST(PropertySlot, OwnSlotsThenTheSupers) {
    const ue_asset::Usmap& u = standin_usmap();
    EXPECT_EQ(find_property_slot(u, kRow, "UnrealLevel"), 0);
    EXPECT_EQ(find_property_slot(u, kRow, "MapGuid"), 2);
    EXPECT_EQ(find_property_slot(u, "RizuCampaignDataAsset", "ScenarioList"), 1);
    EXPECT_EQ(find_property_slot(u, "RizuCampaignDataAsset", "NativeClass"), 3);
    EXPECT_EQ(find_property_slot(u, "DataTableRowHandle", "RowName"), 1);
    // Names match with case. An unknown struct gets the same message as an unknown property, so
    // the text does not tell the two apart.
    EXPECT_EQ(find_property_slot(u, kRow, "mapguid").error(),
              "RizuScenarioDataTableRow has no property mapguid");
    EXPECT_EQ(find_property_slot(u, "Nothing", "X").error(), "Nothing has no property X");

    // A fixed array covers as many slots as it has elements; the walk steps over them.
    ue_asset::Usmap custom;
    // The last two numbers of a property are its first slot and its element count. Wide covers
    // slots 0 to 2, so After is at 3.
    ue_asset::StructSchema s{"S", std::nullopt, 0xFFFF, {}};
    s.properties.push_back({"Wide", ue_asset::PropertyType::of(ue_asset::PropertyKind::Int), 0, 3});
    s.properties.push_back(
        {"After", ue_asset::PropertyType::of(ue_asset::PropertyKind::Int), 3, 1});
    // 0xFFF0 + 0xFF is 65775, past the 65535 that 16 bits hold; a 16-bit count would wrap to 239.
    // The lookup of Gone has to pass this entry and still come to an end.
    s.properties.push_back(
        {"Last", ue_asset::PropertyType::of(ue_asset::PropertyKind::Int), 0xFFF0, 0xFF});
    custom.structs.emplace("S", s);
    EXPECT_EQ(find_property_slot(custom, "S", "After"), 3);
    EXPECT_EQ(find_property_slot(custom, "S", "Last"), 0xFFF0);
    EXPECT_EQ(find_property_slot(custom, "S", "Gone").error(), "S has no property Gone");
}

TEST(ResolvePackage, FirstContainerAndSmallestPath) {
    testing::FakeGame game;
    std::vector<Container> containers = containers_in(game.paks_dir());
    ASSERT_EQ(containers.size(), 2u);  // global, pakchunk0-Windows
    auto found = resolve_package(containers, {}, kScenarioTablePath);
    ASSERT_TRUE(found) << found.error();
    EXPECT_EQ(found->container, 1u);
    EXPECT_EQ(found->entry.id, testing::kScenarioTableId);
    EXPECT_EQ(found->bytes, game.table_package());
    // Leading "/Game/" parts go, whatever their number.
    EXPECT_TRUE(resolve_package(containers, {}, "/Game//Game/Blueprints/Campaign/DT_Scenarios"));
    // Taking /Game/ off leaves Game/Blueprints/..., which has no leading slash and so is not
    // stripped again. In the path above, the double slash leaves a second full /Game/ to remove.
    EXPECT_EQ(
        resolve_package(containers, {}, "/Game/Game/Blueprints/Campaign/DT_Scenarios").error(),
        "/Game/Game/Blueprints/Campaign/DT_Scenarios is not in any container");
    EXPECT_EQ(resolve_package(containers, {}, "/Game/Nope").error(),
              "/Game/Nope is not in any container");

    // The same path in two containers: the first in list order.
    const fs::path other = game.root() / "other";
    fs::create_directories(other);
    for (const char* ext : {".utoc", ".ucas"})
        fs::copy_file(game.paks_dir() / (std::string("pakchunk0-Windows") + ext),
                      other / (std::string("copy") + ext));
    // The copy holds the same paths and ids, so the index is what tells them apart: the copy at 1
    // comes before the original at 2.
    const std::vector<Container> two = {containers[0], containers_in(other)[0], containers[1]};
    auto first = resolve_package(two, {}, kScenarioTablePath);
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(first->container, 1u);

    // Two paths with the suffix in one container: the smaller one, however the map iterates.
    const std::uint32_t campaign_index =
        containers[1].files.at(std::string(testing::kCampaignAssetFile));
    // The added path points at the campaign asset's chunk, so the id in the result shows which of
    // the two paths was taken. Zzz sorts after the real path and loses, Aaa sorts before it and
    // wins: the whole path is compared, not the shared ending.
    Container extra = containers[1];
    extra.files["Zzz/Blueprints/Campaign/DT_Scenarios.uasset"] = campaign_index;
    EXPECT_EQ(resolve_package({&extra, 1}, {}, kScenarioTablePath)->entry.id,
              testing::kScenarioTableId);
    extra.files["Aaa/Blueprints/Campaign/DT_Scenarios.uasset"] = campaign_index;
    EXPECT_EQ(resolve_package({&extra, 1}, {}, kScenarioTablePath)->entry.id,
              testing::kCampaignAssetId);

    // A directory entry that names no chunk of its container.
    Container broken = containers[1];
    broken.files[std::string(testing::kScenarioTableFile)] = 99;
    EXPECT_EQ(resolve_package({&broken, 1}, {}, kScenarioTablePath).error(),
              fmt::format("{}: {} names chunk 99 of {}", broken.utoc_path.string(),
                          testing::kScenarioTableFile, broken.chunks.size()));

    // A chunk that cannot be read gives the container's error.
    fs::remove(game.paks_dir() / "pakchunk0-Windows.ucas");
    // The container was opened while its .ucas file was there. The file is needed again when a
    // package is read, so the failure appears here and not on opening.
    EXPECT_EQ(resolve_package(containers, {}, kScenarioTablePath).error(),
              "io error: No such file or directory (os error 2)");
}

TEST(RegisterScenarios, ClonesRowsAndGrowsTheList) {
    testing::FakeGame game;
    const std::vector<Container> containers = containers_in(game.paks_dir());
    // Three shapes: all fields given, none of the optional ones, and a world with two dots. Each
    // names another donor, so mixed-up rows would show.
    const std::vector<Registration> regs = {
        {"A11", "A10", "Tide", "Down the coast", "/Game/Maps/M11.M11"},
        reg("B20", "A20"),
        {"C30", "A30", std::nullopt, std::nullopt, "/Game/A.B.C"},
    };
    auto build = run(containers, regs);
    ASSERT_TRUE(build) << build.error();
    EXPECT_EQ(build->name, "pakchunk996-TALVORNREG_P");
    ASSERT_EQ(build->container.chunks.size(), 2u);
    EXPECT_EQ(build->container.chunks[0].id.id, testing::kScenarioTableId);
    EXPECT_EQ(build->container.chunks[1].id.id, testing::kCampaignAssetId);

    const Container out = written(game.root(), *build);
    const auto objects = testing::game_script_object_map();
    auto table = testing::read_scenario_table(out, objects);
    ASSERT_TRUE(table) << table.error();
    EXPECT_EQ(table->row_names,
              (std::vector<std::string>{"A10", "A20", "A30", "A11", "B20", "C30"}));
    EXPECT_EQ(table->after_rows, (Bytes{0, 0, 0, 0}));
    auto before = testing::read_scenario_table(containers[1], objects);
    ASSERT_TRUE(before);
    // The game's own rows must come through unchanged. Their soft object paths hold name-map
    // indices, so the rows stay equal when new names are added without moving the old ones.
    for (std::size_t i = 0; i < 3; ++i)
        EXPECT_EQ(table->rows[i], before->rows[i]) << i;

    const auto& names = table->package.name_map.names;
    // A property that the row lacks gives an empty value, so the comparison fails instead of
    // following a null pointer.
    const auto value = [&](std::size_t row, std::string_view property) {
        const PropertyValue* v = ue_asset::find_property(table->rows[row], slot_of(kRow, property));
        return v ? *v : PropertyValue{};
    };
    const auto guid = derive_map_guid("A11");
    EXPECT_EQ(value(3, "ScenarioName"), PropertyValue(std::string("A11")));
    EXPECT_EQ(value(3, "MapGuid"),
              PropertyValue(ue_asset::NativeBytes{Bytes(guid.begin(), guid.end())}));
    EXPECT_EQ(value(3, "MissionTitle"),
              PropertyValue(ue_asset::TextBytes{ue_asset::write_text_value("Tide")}));
    EXPECT_EQ(value(3, "MissionDescription"),
              PropertyValue(ue_asset::TextBytes{ue_asset::write_text_value("Down the coast")}));
    // A world is split into package and asset, both stored as name-map indices: /Game/Maps/M11.M11
    // gives /Game/Maps/M11 and M11.
    const auto level = std::get<ue_asset::SoftObjectPath>(value(3, "UnrealLevel"));
    EXPECT_EQ(names[level.package.index], "/Game/Maps/M11");
    EXPECT_EQ(names[level.asset.index], "M11");
    EXPECT_EQ(level.sub, "");
    // What a registration does not set comes along with the cloned row, here the last value of
    // donor A10.
    EXPECT_EQ(value(3, "ProgressionUnlockTag"), before->rows[0].values.back().second);
    // Without title, description or world the donor's values stay.
    for (std::string_view p : {"MissionTitle", "MissionDescription", "UnrealLevel"})
        EXPECT_EQ(value(4, p),
                  ue_asset::find_property(before->rows[1], slot_of(kRow, p))->variant())
            << p;
    const auto split = std::get<ue_asset::SoftObjectPath>(value(5, "UnrealLevel"));
    EXPECT_EQ(names[split.package.index], "/Game/A");
    EXPECT_EQ(names[split.asset.index], "B.C");

    auto list = testing::read_scenario_list(out, objects);
    ASSERT_TRUE(list) << list.error();
    EXPECT_EQ(list->row_names,
              (std::vector<std::string>{"A10", "A20", "A30", "A11", "B20", "C30"}));

    // Two lines per registration, then one for the table and one for the list: 3 * 2 + 2 = 8.
    // UnrealLevel is named when a world was given, so the line for B20 ends without it. The last
    // entry is a plain string, not a format, so its braces stand single.
    const std::vector<std::string> log = {
        fmt::format("row A11: MapGuid {} (donor A10: {})", hex(guid),
                    "404142434445464748494a4b4c4d4e4f"),
        "row A11 cloned from A10 in /Game/Blueprints/Campaign/DT_Scenarios, UnrealLevel = "
        "/Game/Maps/M11.M11",
        fmt::format("row B20: MapGuid {} (donor A20: {})", hex(derive_map_guid("B20")),
                    "505152535455565758595a5b5c5d5e5f"),
        "row B20 cloned from A20 in /Game/Blueprints/Campaign/DT_Scenarios",
        fmt::format("row C30: MapGuid {} (donor A30: {})", hex(derive_map_guid("C30")),
                    "606162636465666768696a6b6c6d6e6f"),
        "row C30 cloned from A30 in /Game/Blueprints/Campaign/DT_Scenarios, UnrealLevel = "
        "/Game/A.B.C",
        fmt::format("/Game/Blueprints/Campaign/DT_Scenarios: 6 rows (3 added; {} -> {} bytes)",
                    game.table_package().size(), build->container.chunks[0].bytes.size()),
        "ScenarioList handles {DT_Scenarios, A11, B20, C30} on "
        "/Game/Blueprints/Campaign/DA_FirstPlayableCampaign (6 entries)",
    };
    EXPECT_EQ(build->log, log);
}

TEST(RegisterScenarios, DonorWithoutMapGuid) {
    testing::TempDir dir;
    testing::TableOptions options;
    // The donor is left without a MapGuid value. The log says zero for it, and the GUID logged for
    // the new row comes from the code Z1, not from the donor.
    options.rows = {{"A10", std::nullopt}};
    const fs::path paks = paks_with(dir.path(), testing::scenario_table_package(options),
                                    testing::campaign_package({"A10"}));
    const auto containers = containers_in(paks);
    const Registration one[] = {reg("Z1", "A10")};
    auto build = run(containers, one);
    ASSERT_TRUE(build) << build.error();
    EXPECT_EQ(build->log[0],
              fmt::format("row Z1: MapGuid {} (donor A10: zero)", hex(derive_map_guid("Z1"))));
}

TEST(RegisterScenarios, Refusals) {
    testing::FakeGame game;
    const auto containers = containers_in(game.paks_dir());
    struct Case {
        std::vector<Registration> regs;
        std::string error;
    };
    // A new code is checked against the game's rows and those added before it, so the second A11
    // is refused. A donor is looked up among the game's rows alone, so A12 cannot clone the A11
    // just added. Row names match with case, though the GUID ignores it. A world needs a dot
    // between package and asset.
    const Case cases[] = {
        {{}, "nothing to register"},
        {{reg("A11", "A10"), reg("A11", "A20")}, kTable + " already has a row named A11"},
        {{reg("A20", "A10")}, kTable + " already has a row named A20"},
        {{reg("A11", "A10"), reg("A12", "A11")}, kTable + " has no row named A11"},
        {{reg("A11", "a10")}, kTable + " has no row named a10"},
        {{{"A11", "A10", std::nullopt, std::nullopt, "/Game/Maps/M11"}},
         "world /Game/Maps/M11 is not an object path (/Game/Path/Leaf.Leaf)"},
    };
    for (const Case& c : cases) {
        auto build = run(containers, c.regs);
        ASSERT_FALSE(build) << c.error;
        EXPECT_EQ(build.error(), c.error);
    }
    EXPECT_EQ(run({}, std::vector<Registration>{reg("A11", "A10")}).error(),
              kTable + " is not in any container");
    // With both arguments empty the registrations are checked first; the case above has one to
    // register, so there the missing table is reported.
    EXPECT_EQ(run({}, {}).error(), "nothing to register");
}

TEST(RegisterScenarios, GamePackagesThatAreRefused) {
    const std::vector<Registration> regs = {reg("A11", "A10")};
    {
        testing::GameOptions options;
        // Decoding this row and encoding it again does not give back its bytes. Building would
        // then alter a row that no registration names, so the table is refused.
        options.non_canonical_first_row = true;
        testing::FakeGame game(options);
        EXPECT_EQ(run(containers_in(game.paks_dir()), regs).error(),
                  "the row codec does not round-trip " + kTable);
    }
    {
        testing::GameOptions options;
        options.campaign_in_own_container = true;
        testing::FakeGame game(options);
        EXPECT_EQ(run(containers_in(game.paks_dir()), regs).error(),
                  "the table and the campaign asset live in different containers");
    }
    testing::FakeGame game;
    {
        // Export 0 of another class that the mappings describe alike.
        auto objects = testing::game_script_object_map();
        // The package bytes stay as they are. The class is known by the name its id maps to, so
        // changing that entry is enough, and the message shows the last part of the name.
        objects[testing::kDataTableClass] = "/Script/Engine/DataAsset";
        EXPECT_EQ(
            register_scenarios(containers_in(game.paks_dir()), {}, standin_usmap(), objects, regs)
                .error(),
            kTable + " export 0 is a DataAsset");
    }
    const Bytes table = game.table_package();
    testing::TempDir dir;
    // Each case gets its own folder, since containers_in opens the containers of a folder
    // together. A build that goes through returns "built", which matches no refusal.
    const auto refused = [&](const char* folder, const Bytes& t, const Bytes& campaign) {
        const fs::path paks = dir.path() / folder;
        fs::create_directories(paks);
        paks_with(paks, t, campaign);
        auto build = run(containers_in(paks), regs);
        return build ? std::string("built") : build.error();
    };
    // Missing and empty lists are told apart: None stops at the list itself, an empty one at its
    // last entry.
    EXPECT_EQ(refused("no-list", table, testing::campaign_package({"A10"}, false)),
              "ScenarioList is None");
    EXPECT_EQ(refused("empty-list", table, testing::campaign_package({})),
              "the last ScenarioList entry is None");
    // Eight bytes are too few for a package header; the offset in the message is the length of the
    // data.
    EXPECT_EQ(refused("not-a-package", table, Bytes(8, 0)), "package data ends early at 0x8");

    // A row whose name index lies past the table's name map.
    auto package = *ue_asset::parse_zen_package(table);
    auto exp = *ue_asset::load_export_for_edit(package, standin_usmap(),
                                               testing::game_script_object_map(), 0);
    auto rows = *ue_asset::decode_data_table(standin_usmap(), kRow, exp.tail);
    rows.rows[1].name_index = 999;
    // The export's data has three parts in a fixed order: the properties, the rows, and what
    // follows the rows. rows.end counts from the start of exp.tail, so the last part is copied
    // from there unchanged.
    Bytes data = *ue_asset::encode_properties(exp.properties.values, standin_usmap(), "DataTable");
    const Bytes encoded = *ue_asset::encode_data_table_rows(standin_usmap(), kRow, rows.rows);
    data.insert(data.end(), encoded.begin(), encoded.end());
    data.insert(data.end(), exp.tail.begin() + static_cast<std::ptrdiff_t>(rows.end),
                exp.tail.end());
    ASSERT_TRUE(ue_asset::replace_export_bytes(package, 0, data));
    // Rows are numbered from 0, so row 1 is the second, the one changed above. Its index must be
    // below the name count, or there is no name to read for it.
    EXPECT_EQ(
        refused("bad-name", *ue_asset::rebuild_package(package), game.campaign_asset_package()),
        fmt::format("{}: row 1 has name index 999; the name map holds {}", kTable,
                    package.name_map.names.size()));

    // The campaign asset missing altogether.
    const fs::path lone = dir.path() / "lone";
    fs::create_directories(lone);
    // The table is present and is looked up first, so this case gets past it and fails on the
    // campaign asset.
    testing::write_container(
        lone, "pakchunk0-Windows",
        {{std::string(testing::kScenarioTableFile), {testing::kScenarioTableId, 0, 0, 1}, table}},
        1);
    EXPECT_EQ(run(containers_in(lone), regs).error(),
              std::string(kCampaignAssetPath) + " is not in any container");
}

}  // namespace
}  // namespace rizu_pack

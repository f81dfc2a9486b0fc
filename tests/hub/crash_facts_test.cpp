/*
 * Checks two views of the saved hub state: hub_mods_snapshot joins the installed mods, the active
 * profile and the code mod records into one JSON value, and find_mod_by_map_code turns a map code
 * into a mod's name. Both take no state and read the files themselves, so a test has to save
 * before it calls them. Files that cannot be read give empty results, not errors.
 */
#include "talvorn/hub/crash_facts.hpp"

#include <gtest/gtest.h>

#include "support/temp_env.hpp"
#include "talvorn/encoding/json/write.hpp"
#include "talvorn/hub/code_mod_records.hpp"
#include "talvorn/hub/hub_state.hpp"

namespace talvorn::hub {
namespace {

using talvorn::testing::IsolatedEnv;
using talvorn::testing::write_file;

// The version comes from the length of the slug, so that rows can be told apart: hud gives 1.3 and
// blood-gulch, with 11 characters, gives 1.11.
InstalledHubMod mod(std::string slug, std::optional<std::string> map_code = std::nullopt) {
    InstalledHubMod record;
    record.slug = slug;
    record.name = "Name of " + slug;
    record.release_id = "r-" + slug;
    record.version = "1." + std::to_string(slug.size());
    record.map_code = std::move(map_code);
    return record;
}

TEST(HubModsSnapshot, RowsFollowTheActiveProfileAndCodeModsTheirRecords) {
    IsolatedEnv env;
    HubState state;
    // Main lists hud twice, off and then on, and its row is expected to be enabled. The mod other
    // is on in Alt only, which is not active, so it is reported as off.
    state.installed = {mod("hud"), mod("blood-gulch", "abc"), mod("other")};
    state.profiles = {
        Profile{"Main", {{"hud", false}, {"hud", true}, {"blood-gulch", false}}},
        Profile{"Alt", {{"other", true}, {"blood-gulch", true}}},
    };
    state.active = "Main";
    ASSERT_TRUE(save_hub_state(state));
    // The older shape (a bare version text per id) beside the record shape.
    write_file(code_mod_records_path(),
               R"({"TALVORNLobby":{"version":"2.0.1","tree_sha256":"ab","shipped":{"a":"b"}},)"
               R"("TALVORNCore":"1.4.0"})");

    // hub_mods keeps the order of the installed list and includes mods the profile does not name.
    // Object keys are sorted, so TALVORNCore comes before TALVORNLobby although the file has them
    // the other way round.
    EXPECT_EQ(
        json::to_compact(hub_mods_snapshot()).value(),
        R"({"code_mods":{"TALVORNCore":"1.4.0","TALVORNLobby":"2.0.1"},"hub_mods":[)"
        R"({"enabled":true,"map_code":null,"release_id":"r-hud","slug":"hud","version":"1.3"},)"
        R"({"enabled":false,"map_code":"abc","release_id":"r-blood-gulch","slug":"blood-gulch",)"
        R"("version":"1.11"},)"
        R"({"enabled":false,"map_code":null,"release_id":"r-other","slug":"other",)"
        R"("version":"1.5"}]})");

    // No active profile: nothing is enabled.
    state.active = "Gone";
    ASSERT_TRUE(save_hub_state(state));
    const nlohmann::json inactive = hub_mods_snapshot();
    ASSERT_EQ(inactive["hub_mods"].size(), 3u);
    for (const auto& row : inactive["hub_mods"])
        EXPECT_EQ(row["enabled"], false);

    // Unreadable documents count as empty.
    write_file(hub_state_path(), "{");
    // This is valid JSON, but a number is neither of the two record shapes.
    write_file(code_mod_records_path(), R"({"TALVORNCore":5})");
    EXPECT_EQ(json::to_compact(hub_mods_snapshot()).value(), R"({"code_mods":{},"hub_mods":[]})");
}

TEST(FindModByMapCode, AsciiCaseFoldingAndTheFirstMatch) {
    IsolatedEnv env;
    HubState state = default_hub_state();
    // gulch and gulch-copy have the same code apart from case, so the one installed first has to
    // win. no-map has no code at all and must not match the empty text.
    state.installed = {mod("no-map"), mod("gulch", "abc"), mod("gulch-copy", "ABC"),
                       mod("cafe", "caf\xC3\xA9-1"), mod("dash", "a-b")};
    ASSERT_TRUE(save_hub_state(state));
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
        {"abc", "Name of gulch"},
        {"ABC", "Name of gulch"},
        {"aBc", "Name of gulch"},
        {"CAF\xC3\xA9-1", "Name of cafe"},
        // Only A to Z fold: É is not é.
        {"CAF\xC3\x89-1", std::nullopt},
        {"A-B", "Name of dash"},
        {"a_b", std::nullopt},
        {"abc ", std::nullopt},
        {"ab", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [code, name] : cases)
        EXPECT_EQ(find_mod_by_map_code(code), name) << code;

    write_file(hub_state_path(), "not json");
    EXPECT_EQ(find_mod_by_map_code("abc"), std::nullopt);
}

}  // namespace
}  // namespace talvorn::hub

// The headless map install as the game calls it: the real executable, an isolated home, a fake
// hub and a synthetic game, one command line per case, judged by its exit code and the last
// record of its progress file.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "hub_game.hpp"
#include "rizu_pack/testing/game_fixture.hpp"
#include "support/fake_hub.hpp"
#include "talvorn/hub/headless_map_install.hpp"
#include "talvorn/hub/paks_mirror.hpp"
#include "talvorn/platform/process.hpp"

namespace talvorn::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using hub::testing::HubGame;
using talvorn::testing::read_file;

const std::string release_64 = std::string(40, 'a') + std::string(23, '9') + "-";
const std::string planned_a = "pakchunk900-TALVORNHUB-bridge-0_P";
const std::string planned_b = "pakchunk900-TALVORNHUB-bridge-1_P";

std::string game_path(const std::string& base) {
    return "../../../Duvivorar/Content/Paks/" + base + ".pak";
}

std::string done_record(const std::vector<std::string>& mount) {
    return nlohmann::json{{"stage", "done"},
                          {"code", "ABC"},
                          {"slug", "bridge"},
                          {"version", "1.0"},
                          {"release_id", release_64},
                          {"mount", mount},
                          {"unmount", nlohmann::json::array()}}
        .dump();
}

std::string error_record(const std::string& message) {
    return nlohmann::json{{"stage", "error"}, {"message", message}}.dump();
}

// The map ABC installed in the release `release_64`, its containers placed in the pak folder.
void place_map(HubGame& game) {
    const auto mod = game.install_map_pack("bridge", "ABC", {"MapA", "MapB"}, release_64);
    const auto state = hub::testing::state_of({mod}, {"bridge"});
    ASSERT_TRUE(hub::save_hub_state(state));
    const auto plan = hub::plan_hub_containers(state).value();
    for (const auto& planned : plan)
        ASSERT_TRUE(hub::copy_container_as(game.paks(), planned, planned.paks_name));
}

struct Case {
    const char* name;
    std::vector<std::string> args;
    // Done to the world before the run.
    std::function<void(HubGame&)> before;
    int exit_code;
    // The progress file's path below the working folder and its last record; none: no file.
    const char* progress;
    std::optional<std::string> record;
};

TEST(HeadlessMapInstall, RealExecutableTable) {
    auto no_utoc = [](HubGame& game) {
        place_map(game);
        fs::remove(game.paks() / (planned_b + ".utoc"));
    };
    auto no_ue4ss = [](HubGame& game) {
        place_map(game);
        fs::remove_all(game.game().ue4ss_dir());
    };
    const Case cases[] = {
        {"lower case",
         {"--install-map", "ab1", "--progress", "p.json"},
         place_map,
         1,
         "p.json",
         error_record("\"ab1\" is not a map code")},
        {"no code",
         {"--progress", "p.json", "--install-map"},
         place_map,
         1,
         "p.json",
         error_record("\"\" is not a map code")},
        {"65 digits",
         {"--install-map", "ABC", "--progress", "p.json", "--release", release_64 + "a"},
         place_map,
         1,
         "p.json",
         error_record("\"" + release_64 + "a\" is not a release id")},
        {"64 digits",
         {"--install-map", "ABC", "--progress", "p.json", "--release", release_64},
         place_map,
         0,
         "p.json",
         done_record({})},
        {"in place",
         {"--install-map", "ABC", "--progress", "p.json"},
         place_map,
         0,
         "p.json",
         done_record({})},
        {"deleted utoc",
         {"--install-map", "ABC", "--progress", "p.json"},
         no_utoc,
         0,
         "p.json",
         done_record({game_path(planned_b)})},
        {"no extension",
         {"--install-map", "ABC", "--progress", "progress"},
         place_map,
         0,
         "progress",
         done_record({})},
        {"no folder",
         {"--install-map", "ABC", "--progress", "none/p.json"},
         place_map,
         0,
         "none/p.json",
         std::nullopt},
        {"no UE4SS",
         {"--install-map", "ABC", "--progress", "p.json"},
         no_ue4ss,
         1,
         "p.json",
         error_record("UE4SS is not installed, so no loader can start the map")},
    };
    for (const auto& c : cases) {
        HubGame game;
        talvorn::testing::FakeHub fake_hub(game.env());
        fake_hub.route("GET", "/maps/ABC",
                       talvorn::testing::json_reply(200, R"({"slug":"bridge"})"));
        c.before(game);
        talvorn::testing::TempDir work;
        auto run = platform::run_captured({TALVORN_LAUNCHER_PATH, c.args, work.path(), {}}, 60s);
        ASSERT_TRUE(run) << run.error();
        EXPECT_EQ(run->exit_code, c.exit_code) << c.name << run->err;
        EXPECT_EQ(run->err, "") << c.name;
        const fs::path progress = work / c.progress;
        if (c.record) {
            EXPECT_EQ(read_file(progress), *c.record) << c.name;
            EXPECT_FALSE(fs::exists(hub::progress_temporary_path(progress))) << c.name;
        } else {
            EXPECT_FALSE(fs::exists(progress.parent_path())) << c.name;
        }
        // The map is never downloaded here; a refused code or release makes no request at all.
        for (const auto& request : fake_hub.requests())
            EXPECT_EQ(request.path, "/api/v1/maps/ABC") << c.name;
        if (c.record && c.record->find("is not a") != std::string::npos) {
            EXPECT_TRUE(fake_hub.requests().empty()) << c.name;
        }
        // What was placed stays, also when the map could not be placed.
        EXPECT_EQ(hub::testing::hub_names_in(game.paks()).size(), 6u) << c.name;
        EXPECT_EQ(read_file(game.env().launcher_data() / "launcher_features.txt"),
                  "check-updates\nupdate-link\n")
            << c.name;
    }
}

}  // namespace
}  // namespace talvorn::app

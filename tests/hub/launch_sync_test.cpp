#include "talvorn/hub/launch_sync.hpp"

#include <future>
#include <mutex>

#include <gtest/gtest.h>

#include "hub_game.hpp"
#include "mirror_steps.hpp"
#include "support/temp_env.hpp"
#include "talvorn/hub/paks_mirror.hpp"

namespace talvorn::hub {
namespace {

using talvorn::testing::read_file;
using talvorn::testing::write_file;
using testing::hub_names_in;
using testing::HubGame;
using testing::state_of;

// Two mods mirrored into the game, alpha with two containers; the state is saved, as the launch
// check reads it from the data folder.
class LaunchSync : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(save_hub_state(state));
        ASSERT_TRUE(apply_hub_state(state));
        mirrored = hub_names_in(paks);
        ASSERT_EQ(mirrored.size(), 9u);
    }

    // A planned file overwritten, so a full mirror shows by writing it back.
    void mark(const std::string& name) { write_file(paks / name, "marked"); }
    bool marked(const std::string& name) { return read_file(paks / name) == "marked"; }

    HubGame hub;
    std::filesystem::path paks = hub.paks();
    InstalledHubMod alpha = hub.install("alpha", {"A", "B"});
    InstalledHubMod beta = hub.install("beta", {"C"});
    HubState state = state_of({alpha, beta}, {"beta", "alpha"});
    std::vector<std::string> mirrored;
    const std::string beta_ucas = "pakchunk900-TALVORNHUB-beta-0_P.ucas";
};

TEST_F(LaunchSync, AnUnchangedFolderIsLeftAsItIs) {
    mark(beta_ucas);  // a replaced file of the same name is not detected
    ASSERT_TRUE(sync_hub_mods_for_launch());
    EXPECT_TRUE(marked(beta_ucas));
    EXPECT_EQ(hub_names_in(paks), mirrored);
}

TEST_F(LaunchSync, AMissingOrStrayFileBringsTheFullMirror) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        // what is changed: a planned file deleted (empty content) or a stray file added
        {"pakchunk901-TALVORNHUB-alpha-1_P.pak", ""},
        {"pakchunk900-TALVORNHUB-gamma-0_P.utoc", "of an earlier profile"},
        {"pakchunk900-TALVORNHUB-Beta-0_P.utoc", "differs only in case"},
        {"notes-TALVORNHUB-.txt", "any name with the word"},
    };
    for (const auto& [name, content] : cases) {
        mark(beta_ucas);
        if (content.empty()) {
            std::filesystem::remove(paks / name);
        } else {
            write_file(paks / name, content);
        }
        ASSERT_TRUE(sync_hub_mods_for_launch()) << name;
        EXPECT_FALSE(marked(beta_ucas)) << name;
        EXPECT_EQ(hub_names_in(paks), mirrored) << name;
    }
}

// A second start while the game runs: the mirror it would need cannot delete what the game holds
// (every file, under Wine), so the launch check reports the mirror's text and leaves the folder.
TEST_F(LaunchSync, ARunningGameKeepsTheFolderAsItIs) {
    write_file(paks / "pakchunk900-TALVORNHUB-gamma-0_P.utoc", "of an earlier profile");
    const auto before = testing::folder_bytes(paks);
    auto game = testing::running_game();
    ASSERT_TRUE(game.listed());
    auto synced = sync_hub_mods_for_launch();
    ASSERT_FALSE(synced);
    EXPECT_TRUE(synced.error().starts_with("Cannot remove ")) << synced.error();
    EXPECT_TRUE(
        synced.error().ends_with(": Device or resource busy (os error 16). Is the game running?"))
        << synced.error();
    EXPECT_EQ(testing::folder_bytes(paks), before);
}

TEST_F(LaunchSync, LostCacheFilesAreReportedWithoutTouchingThePakFolder) {
    mark(beta_ucas);
    std::filesystem::remove(hub.cache(beta.release_id) / "C.utoc");
    std::filesystem::remove(hub.cache(alpha.release_id) / "A.ucas");
    std::filesystem::remove(hub.cache(alpha.release_id) / "B.utoc");
    write_file(paks / "pakchunk900-TALVORNHUB-stray-0_P.utoc", "stray");
    EXPECT_EQ(sync_hub_mods_for_launch().error(),
              "The launcher's cache lost files for alpha, beta; reinstall to restore them");
    EXPECT_TRUE(marked(beta_ucas));
    EXPECT_TRUE(std::filesystem::exists(paks / "pakchunk900-TALVORNHUB-stray-0_P.utoc"));
}

TEST_F(LaunchSync, AllEntriesDisabledMakesEveryPlacedFileStray) {
    ASSERT_TRUE(save_hub_state(state_of({alpha, beta}, {"beta", "alpha"}, {"alpha", "beta"})));
    ASSERT_TRUE(sync_hub_mods_for_launch());
    EXPECT_TRUE(hub_names_in(paks).empty());
    ASSERT_TRUE(sync_hub_mods_for_launch());
}

TEST_F(LaunchSync, NoInstalledModLeavesTheGameAlone) {
    ASSERT_TRUE(save_hub_state(default_hub_state()));
    std::filesystem::remove_all(hub.game().maps_dir());
    ASSERT_TRUE(sync_hub_mods_for_launch());
    EXPECT_EQ(hub_names_in(paks), mirrored);
    EXPECT_FALSE(std::filesystem::exists(hub.game().maps_dir()));
    // Not even the game's presence is asked for.
    hub.env().set("TALVORN_GAME_DIR", std::nullopt);
    ASSERT_TRUE(sync_hub_mods_for_launch());
}

TEST_F(LaunchSync, PlanAndGameErrorsPassThrough) {
    ASSERT_TRUE(save_hub_state(state_of({alpha}, {"alpha", "beta"})));
    EXPECT_EQ(sync_hub_mods_for_launch().error(), "beta is in the profile but not installed");
    hub.env().set("TALVORN_GAME_DIR", std::nullopt);
    EXPECT_EQ(sync_hub_mods_for_launch().error(),
              "Game not found. Install Halo Campaign Evolved first.");
}

TEST_F(LaunchSync, ABusyMirrorIsReportedAtOnce) {
    std::filesystem::remove(paks / beta_ucas);
    {
        std::lock_guard busy(detail::mirror_mutex());
        // The launch runs on another thread than the one holding the lock.
        auto result = std::async(std::launch::async, [] { return sync_hub_mods_for_launch(); });
        EXPECT_EQ(result.get().error(), mirror_busy_text);
    }
    EXPECT_FALSE(std::filesystem::exists(paks / beta_ucas));
    ASSERT_TRUE(sync_hub_mods_for_launch());
    EXPECT_TRUE(std::filesystem::exists(paks / beta_ucas));
}

TEST(HubLaunchHooks, TheLaunchChecksTheHubModsAndKeepsTheGameHooks) {
    const auto hooks = hub_launch_hooks();
    EXPECT_TRUE(hooks.sync_hub_mods_for_launch);
    EXPECT_TRUE(hooks.spawn_set_aside_watcher);
}

}  // namespace
}  // namespace talvorn::hub

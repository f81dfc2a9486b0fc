// What the hub mirror and the map registration leave in the pak folder is the launcher's own:
// the scan for mods the launcher did not install, and so the set-aside before a play, pass over
// all of it.

#include <algorithm>

#include <gtest/gtest.h>

#include "hub_game.hpp"
#include "rizu_pack/testing/game_fixture.hpp"
#include "support/temp_env.hpp"
#include "talvorn/game/set_aside.hpp"
#include "talvorn/game/unsupported_mods.hpp"
#include "talvorn/hub/paks_mirror.hpp"

namespace talvorn::hub {
namespace {

namespace fs = std::filesystem;
using testing::hub_names_in;
using testing::HubGame;
using testing::state_of;

TEST(PakFolderScan, PassesOverEverythingTheMirrorPlaced) {
    HubGame hub;
    // A container that brings shader code keeps its own chunk number in the pak folder.
    auto shaders = hub.install("shader-pack", {"pakchunk5-Shaders"});
    rizu_pack::testing::write_container(hub.cache(shaders.release_id), "pakchunk5-Shaders",
                                        {{"", ue_iostore::ChunkId{0x51, 0, 0, 8}, {1, 2, 3}}}, 1);
    auto plain = hub.install("plain", {"Plain"});
    auto map = hub.install_map_pack("bridge", "A1B", {"MapA1B"}, "rel-bridge");
    auto applied =
        apply_hub_state(state_of({shaders, plain, map}, {"shader-pack", "plain", "bridge"}));
    ASSERT_TRUE(applied) << applied.error();
    const auto placed = hub_names_in(hub.paks());
    ASSERT_EQ(placed.size(), 9u);
    EXPECT_NE(std::find(placed.begin(), placed.end(), "pakchunk5-TALVORNHUB-shader-pack-0_P.utoc"),
              placed.end());
    ASSERT_TRUE(fs::exists(hub.paks() / "pakchunk996-TALVORNREG_P.utoc"));

    auto found = game::unsupported_mods();
    ASSERT_TRUE(found) << found.error();
    EXPECT_TRUE(found->empty()) << found->front().name;
    auto moved = game::unsupported_set_aside();
    ASSERT_TRUE(moved) << moved.error();
    EXPECT_EQ(moved->moved, 0u);
    EXPECT_EQ(hub_names_in(hub.paks()), placed);

    // A container the player dropped in beside them still is foreign.
    talvorn::testing::write_file(hub.paks() / "pakchunk5-Extra.pak", "p");
    found = game::unsupported_mods();
    ASSERT_TRUE(found) << found.error();
    ASSERT_EQ(found->size(), 1u);
    EXPECT_EQ(found->front().name, "pakchunk5-Extra");
}

}  // namespace
}  // namespace talvorn::hub

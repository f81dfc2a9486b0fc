/*
 * Runs the commands that change mod profiles and checks what they leave behind: the answer, the
 * bytes of the state document, the files mirrored into the pak folder and the release folders in
 * the cache. A fixture seeds one known state, and the table test edits a copy of it to get the
 * expected state, so a command is judged on its whole effect. The shorter tests chain commands on
 * one seed, where one result is the next start. The commands take no state argument and work from
 * the document on disk, so the seed must be written before one is called.
 */
#include "talvorn/hub/hub_profiles.hpp"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "hub_game.hpp"
#include "talvorn/encoding/json/write.hpp"

namespace talvorn::hub {
namespace {

namespace fs = std::filesystem;
using talvorn::testing::read_file;
using talvorn::testing::write_file;
using testing::hub_names_in;
using testing::HubGame;

using Answer = tl::expected<HubState, std::string>;

// A game, three installed mods and three profiles; "Default" is active. The document is seeded
// compact, so a save (always pretty) shows in its bytes, and a stale launcher-placed file lies in
// the pak folder, so a mirror shows by its absence.
class ProfileCommands : public ::testing::Test {
  protected:
    // Built like the names a mirror produces, but for a slug that no installed mod has, so a
    // mirror has no reason to put it back after clearing.
    const std::string stale = "pakchunk950-TALVORNHUB-stale-0_P.utoc";

    // The cache goes first, so folders from the previous table case cannot leak into this one. The
    // tweak runs after the installs and before the write, which lets it alter both the saved state
    // and the cache folders. The returned state equals what the next command will load.
    HubState seed(const std::function<void(HubState&)>& tweak = {}) {
        fs::remove_all(hub_cache_dir());
        HubState state;
        // The cache folder of an install is "rel-" plus the slug, so alpha's containers lie under
        // rel-alpha.
        state.installed = {hub.install("alpha", {"A"}), hub.install("beta", {"B"}),
                           hub.install("delta", {"D"})};
        // "gamma" is listed without an installed record, and delta is installed without being in
        // "Default". The cases for stale entries and for mods outside the profile rest on these
        // two gaps.
        state.profiles = {{"Default", {{"alpha", true}, {"beta", false}, {"gamma", false}}},
                          {"Other", {{"beta", true}, {"alpha", true}, {"delta", true}}},
                          {"Third", {{"alpha", false}}}};
        state.active = "Default";
        if (tweak) tweak(state);
        write_file(hub_state_path(), json::to_compact_lossy(state));
        // Written again for each seed, because a successful command in the case before has removed
        // it.
        write_file(hub.paks() / stale, "from an earlier mirror");
        return state;
    }

    HubGame hub;
};

// One row of the table. Whether `change` holds a function decides which outcome is expected: a
// lambda with an empty body means success with an unchanged state, while `{}` means a refusal.
struct Case {
    std::string what;
    std::function<Answer()> command;
    // The answer as a change of the seeded state; none for a refusal.
    std::function<void(HubState&)> change = {};
    // Compared only when `change` is empty; the successful rows that need a setup pass "" here
    // just to reach the next field.
    std::string refusal = {};
    // Applied to the seeded state before the command.
    std::function<void(HubState&)> setup = {};
};

// Replaces the whole list, order included. `at` throws for a profile index that is out of range
// instead of writing past the end.
void entries(HubState& state, std::size_t profile, std::vector<ProfileEntry> list) {
    state.profiles.at(profile).entries = std::move(list);
}

TEST_F(ProfileCommands, EachChangeIsSavedMirroredAndAnsweredAndEachRefusalChangesNothing) {
    const std::string forty(40, 'x');
    std::string forty_wide;  // 40 scalar values in 80 bytes
    for (int i = 0; i < 40; ++i)
        forty_wide += "\xC3\xA9";
    // Keeps the first profile, "Default", which is also the active one.
    auto only_default = [](HubState& s) { s.profiles.resize(1); };

    const std::vector<Case> cases = {
        {"enable an entry", [] { return hub_set_enabled("beta", true); },
         [](HubState& s) { s.profiles[0].entries[1].enabled = true; }},
        {"enable an entry that is on: still saved and mirrored",
         [] { return hub_set_enabled("alpha", true); }, [](HubState&) {}},
        {"an installed mod outside the active profile",
         [] { return hub_set_enabled("delta", false); },
         {},
         "Not in this profile"},
        {"no profile bears the active name",
         [] { return hub_set_enabled("alpha", false); },
         {},
         "Active profile missing",
         [](HubState& s) { s.active = "Gone"; }},
        {"move to the front", [] { return hub_set_order("gamma", 0); },
         [](HubState& s) {
             // Moving gamma from index 2 to 0 shifts alpha and beta back by one and keeps their
             // order.
             entries(s, 0, {{"gamma", false}, {"alpha", true}, {"beta", false}});
         }},
        {"move to its own place", [] { return hub_set_order("beta", 1); }, [](HubState&) {}},
        {"move past the end", [] { return hub_set_order("alpha", 3); },
         [](HubState& s) {
             // With three entries the last index is 2, so 3 is taken as the end and alpha lands
             // behind gamma.
             entries(s, 0, {{"beta", false}, {"gamma", false}, {"alpha", true}});
         }},
        {"move to the greatest index", [] { return hub_set_order("alpha", UINT64_MAX); },
         [](HubState& s) {
             // Same result as for index 3. The index has to be limited before anything is added to
             // it, since UINT64_MAX + 1 wraps to 0 and would mean the front.
             entries(s, 0, {{"beta", false}, {"gamma", false}, {"alpha", true}});
         }},
        {"move outside the active profile",
         [] { return hub_set_order("delta", 0); },
         {},
         "Not in this profile"},
        {"create under the trimmed name, empty, active",
         [] { return hub_profile_create(" \t\u3000Mods 2\u00A0\n", true); },
         [](HubState& s) {
             // The copy flag is set, so the new profile takes the active profile's three entries.
             // Trimming covers U+3000 and U+00A0 as well as tab and newline, and the space inside
             // the name stays.
             s.profiles.push_back({"Mods 2", s.profiles[0].entries});
             s.active = "Mods 2";
         }},
        {"create without a copy", [] { return hub_profile_create("Mods", false); },
         [](HubState& s) {
             s.profiles.push_back({"Mods", {}});
             s.active = "Mods";
         }},
        {"create with a copy when no profile is active",
         [] { return hub_profile_create("Mods", true); },
         [](HubState& s) {
             // Without an active profile there is nothing to copy. That yields an empty list
             // rather than a refusal, and the new name replaces the dangling active one.
             s.profiles.push_back({"Mods", {}});
             s.active = "Mods";
         },
         "", [](HubState& s) { s.active = "Gone"; }},
        {"create under another letter case", [] { return hub_profile_create("default", false); },
         [](HubState& s) {
             // Names are compared by exact case, so "default" can stand beside "Default".
             s.profiles.push_back({"default", {}});
             s.active = "default";
         }},
        {"create 40 characters in 80 bytes", [&] { return hub_profile_create(forty_wide, false); },
         [&](HubState& s) {
             // The limit of 40 counts scalar values, not bytes, so these 80 bytes pass. One more
             // character makes 41 and is refused further down.
             s.profiles.push_back({forty_wide, {}});
             s.active = forty_wide;
         }},
        {"create 40 characters", [&] { return hub_profile_create(forty, false); },
         [&](HubState& s) {
             s.profiles.push_back({forty, {}});
             s.active = forty;
         }},
        {"create 41 characters",
         [&] { return hub_profile_create(forty_wide + "e", false); },
         {},
         "Profile names are 1-40 characters"},
        {"create a blank name",
         [] { return hub_profile_create(" \u2003 ", false); },
         {},
         "Profile names are 1-40 characters"},
        {"create a name that is not UTF-8",
         [] { return hub_profile_create("Mods\xFF", false); },
         {},
         "Profile names are 1-40 characters"},
        {"create a trimmed name that exists",
         [] { return hub_profile_create(" Other ", true); },
         {},
         "A profile with that name exists"},
        {"switch", [] { return hub_profile_switch("Third"); },
         [](HubState& s) { s.active = "Third"; }},
        {"switch to the active profile", [] { return hub_profile_switch("Default"); },
         [](HubState&) {}},
        {"switch to a name with a leading space",
         [] { return hub_profile_switch(" Other"); },
         {},
         "No such profile"},
        {"delete the active profile", [] { return hub_profile_delete("Default"); },
         [](HubState& s) {
             // With the active profile gone, the first one left takes over, here "Other".
             s.profiles.erase(s.profiles.begin());
             s.active = "Other";
         }},
        {"delete another profile", [] { return hub_profile_delete("Other"); },
         [](HubState& s) { s.profiles.erase(s.profiles.begin() + 1); }},
        {"delete a name no profile bears", [] { return hub_profile_delete("Nope"); },
         [](HubState&) {}},
        {"delete with one profile left, whatever the name",
         [] { return hub_profile_delete("Nope"); },
         {},
         "Cannot delete the last profile",
         only_default},
        {"delete every profile of a repeated name",
         [] { return hub_profile_delete("Other"); },
         {},
         "Cannot delete the last profile",
         [](HubState& s) {
             // Deleting removes each profile of that name. Both would go and leave none, so the
             // command is refused although two profiles exist.
             s.profiles = {{"Other", {}}, {"Other", {{"alpha", true}}}};
         }},
        {"delete in a document without profiles",
         [] { return hub_profile_delete("Default"); },
         {},
         "Cannot delete the last profile",
         [](HubState& s) { s.profiles.clear(); }},
        {"uninstall a mod listed in three profiles", [] { return hub_uninstall("alpha"); },
         [](HubState& s) {
             // The record goes, and so do the slug's entries in all three profiles, whether
             // switched on or off. "Third" stays as an empty profile.
             s.installed.erase(s.installed.begin());
             entries(s, 0, {{"beta", false}, {"gamma", false}});
             entries(s, 1, {{"beta", true}, {"delta", true}});
             entries(s, 2, {});
         }},
        {"uninstall a stale entry that is not installed", [] { return hub_uninstall("gamma"); },
         [](HubState& s) {
             // No record matches gamma, so the installed list stays and just the profile entry is
             // dropped.
             entries(s, 0, {{"alpha", true}, {"beta", false}});
         }},
        {"uninstall every record of a slug", [] { return hub_uninstall("beta"); },
         [](HubState& s) {
             // The setup made the list alpha, beta, delta, beta. Both beta records go, which
             // leaves indexes 0 and 2.
             s.installed = {s.installed[0], s.installed[2]};
             entries(s, 0, {{"alpha", true}, {"gamma", false}});
             entries(s, 1, {{"alpha", true}, {"delta", true}});
         },
         "", [](HubState& s) { s.installed.push_back(s.installed[1]); }},
    };

    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Holds the seeded state with the case's setup applied, so `change` describes only what
        // the command itself does.
        const HubState before = seed(c.setup);
        const std::string document = read_file(hub_state_path());
        const Answer answer = c.command();
        if (!c.change) {
            // A failed ASSERT ends the whole test, so later rows do not run; the trace above names
            // the row.
            ASSERT_FALSE(answer);
            EXPECT_EQ(answer.error(), c.refusal);
            // Equal bytes show that nothing was saved: even a save of the same state would turn
            // the compact text into the pretty form.
            EXPECT_EQ(read_file(hub_state_path()), document);
            EXPECT_TRUE(fs::exists(hub.paks() / stale));
            continue;
        }
        ASSERT_TRUE(answer) << answer.error();
        // The expected state starts from the seed and not from the answer, so a side effect in an
        // untouched field shows up as a difference.
        HubState expected = before;
        c.change(expected);
        EXPECT_EQ(*answer, expected);
        // This is what proves the save for rows whose state does not change, such as switching to
        // the active profile.
        EXPECT_EQ(read_file(hub_state_path()), *json::to_pretty(expected));
        EXPECT_FALSE(fs::exists(hub.paks() / stale));
    }
}

TEST_F(ProfileCommands, TheMirrorFollowsTheActiveProfile) {
    seed();
    ASSERT_TRUE(hub_profile_switch("Other"));
    // The number in a name starts at 900 and follows the order of the profile: beta, alpha, delta
    // become 900, 901, 902, with three files for each mod.
    EXPECT_EQ(hub_names_in(hub.paks()),
              (std::vector<std::string>{
                  "pakchunk900-TALVORNHUB-beta-0_P.pak", "pakchunk900-TALVORNHUB-beta-0_P.ucas",
                  "pakchunk900-TALVORNHUB-beta-0_P.utoc", "pakchunk901-TALVORNHUB-alpha-0_P.pak",
                  "pakchunk901-TALVORNHUB-alpha-0_P.ucas", "pakchunk901-TALVORNHUB-alpha-0_P.utoc",
                  "pakchunk902-TALVORNHUB-delta-0_P.pak", "pakchunk902-TALVORNHUB-delta-0_P.ucas",
                  "pakchunk902-TALVORNHUB-delta-0_P.utoc"}));

    // Off, then uninstalled: the mod's containers leave the pak folder and its cache goes; the
    // other mods' caches stay.
    ASSERT_TRUE(hub_set_enabled("beta", false));
    auto answer = hub_uninstall("alpha");
    ASSERT_TRUE(answer) << answer.error();
    // Numbers go to enabled entries only. With beta off and alpha gone, delta moves from 902 to
    // 900.
    EXPECT_EQ(hub_names_in(hub.paks()),
              (std::vector<std::string>{"pakchunk900-TALVORNHUB-delta-0_P.pak",
                                        "pakchunk900-TALVORNHUB-delta-0_P.ucas",
                                        "pakchunk900-TALVORNHUB-delta-0_P.utoc"}));
    EXPECT_FALSE(fs::exists(hub.cache("rel-alpha")));
    EXPECT_TRUE(fs::exists(hub.cache("rel-beta") / "B.utoc"));
    EXPECT_TRUE(fs::exists(hub.cache("rel-delta") / "D.utoc"));
}

// Creating "Copy" makes it active, so the two edits that follow apply to it and not to "Default".
TEST_F(ProfileCommands, ACopiedProfileIsIndependentOfItsSource) {
    seed();
    ASSERT_TRUE(hub_profile_create("Copy", true));
    ASSERT_TRUE(hub_set_enabled("alpha", false));
    ASSERT_TRUE(hub_set_order("beta", 0));
    ASSERT_TRUE(hub_profile_switch("Default"));
    const HubState state = hub_state();
    EXPECT_EQ(state.profiles[0].entries,
              (std::vector<ProfileEntry>{{"alpha", true}, {"beta", false}, {"gamma", false}}));
    // The new profile was appended behind the three seeded ones, hence index 3. Alpha was switched
    // off at index 0, then beta moved in front of it.
    EXPECT_EQ(state.profiles[3].entries,
              (std::vector<ProfileEntry>{{"beta", false}, {"alpha", false}, {"gamma", false}}));
}

TEST_F(ProfileCommands, UninstallRemovesOnlyAPlainCacheFolderAndIgnoresFailures) {
    // A release id that leaves the cache folder is never used as a path; a missing folder is
    // no failure; a link inside is removed, not followed.
    const fs::path outside = hub.env().root() / "outside";
    write_file(outside / "keep.txt", "not the launcher's");
    // The release ids change after the folders were made, so rel-alpha and rel-beta stay on disk
    // without a record that names them.
    seed([&](HubState& s) {
        s.installed[0].release_id = "..";
        s.installed[1].release_id = "never-cached";
        // Following this link while deleting rel-delta would take keep.txt with it.
        fs::create_directory_symlink(outside, hub.cache("rel-delta") / "link");
    });
    for (const std::string slug : {"alpha", "beta", "delta"}) {
        auto answer = hub_uninstall(slug);
        ASSERT_TRUE(answer) << slug << ": " << answer.error();
    }
    EXPECT_TRUE(hub_state().installed.empty());
    // "hub-cache/.." would have been the data folder with the cache in it. The folder rel-alpha,
    // which no record names any more, goes with the sweep of stray folders before each change.
    EXPECT_TRUE(fs::is_directory(hub_cache_dir()));
    EXPECT_FALSE(fs::exists(hub_cache_dir() / "rel-alpha"));
    // The document lies in the data folder, so it would be gone had ".." been removed as a path.
    EXPECT_TRUE(fs::exists(hub_state_path()));
    EXPECT_FALSE(fs::exists(hub.cache("rel-delta")));
    EXPECT_EQ(read_file(outside / "keep.txt"), "not the launcher's");
}

TEST_F(ProfileCommands, AFailedMirrorIsTheAnswerAndTheChangeStays) {
    seed();
    // Unset after the seed, so the document and the installs are in place and only the mirror step
    // of the command can fail.
    hub.env().set("TALVORN_GAME_DIR", std::nullopt);
    auto answer = hub_profile_switch("Other");
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), "Game not found. Install Halo Campaign Evolved first.");
    // The save comes before the mirror and is not rolled back. A caller that gets an error here
    // must still expect the new active profile.
    EXPECT_EQ(hub_state().active, "Other");
}

}  // namespace
}  // namespace talvorn::hub

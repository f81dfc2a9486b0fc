/*
 * Checks how a hub state becomes container files in the game's pak folder, first as a plan of
 * names and then as files on disk. The planning tests need only an isolated environment and
 * compare the names or the error text. The `ApplyHubState` tests share a fixture with a game
 * folder and two installed mods, and compare the folder before and after `apply_hub_state`.
 * Together they fix its order of work: plan everything, delete what an earlier mirror left, then
 * copy container by container in profile order. A failure therefore leaves a different folder
 * depending on the stage it strikes.
 */
#include "talvorn/hub/paks_mirror.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "hub_game.hpp"
#include "support/recording_app.hpp"
#include "support/small_disk.hpp"
#include "support/temp_env.hpp"
#include "talvorn/common/transfer.hpp"
#include "ue_iostore/companion_pak.hpp"

namespace talvorn::hub {
namespace {

using talvorn::testing::read_file;
using talvorn::testing::write_file;
using testing::hub_names_in;
using testing::HubGame;
using testing::state_of;

// Keeps the plan's order and length, so comparing the result also catches a missing, extra or
// reordered container.
std::vector<std::string> paks_names(const std::vector<PlannedContainer>& plan) {
    std::vector<std::string> out;
    for (const auto& planned : plan)
        out.push_back(planned.paks_name);
    return out;
}

TEST(SanitizeSlug, KeepsAsciiLettersDigitsAndHyphensOnly) {
    // Dropped characters leave no placeholder, so different slugs can give the same word and a
    // slug can shrink to nothing. The two UTF-8 bytes of the first letter in the second case both
    // go.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"Big_Mod.Alpha", "BigModAlpha"},
        {"\xC3\xBC"
         "ber_mod-2",
         "bermod-2"},  // über_mod-2
        {"a b\tc", "abc"},
        {"AZaz09-", "AZaz09-"},
        {"_. ", ""},
        {"", ""},
    };
    for (const auto& [slug, word] : cases)
        EXPECT_EQ(sanitize_slug(slug), word) << slug;
}

TEST(ContainerNames, FileNamesAndGameRelativePaths) {
    // The order within the array is part of the check: .utoc, .ucas, then .pak.
    EXPECT_EQ(container_file_names("pakchunk900-TALVORNHUB-a-0_P"),
              (std::array<std::string, 3>{"pakchunk900-TALVORNHUB-a-0_P.utoc",
                                          "pakchunk900-TALVORNHUB-a-0_P.ucas",
                                          "pakchunk900-TALVORNHUB-a-0_P.pak"}));
    // The relative path names the .pak of the three files, and `container_base_name` turns that
    // path back into the bare name.
    EXPECT_EQ(game_relative_container_path("pakchunk901-TALVORNHUB-map-0_P"),
              "../../../Duvivorar/Content/Paks/pakchunk901-TALVORNHUB-map-0_P.pak");
    EXPECT_EQ(
        container_base_name("../../../Duvivorar/Content/Paks/pakchunk901-TALVORNHUB-map-0_P.pak"),
        "pakchunk901-TALVORNHUB-map-0_P");
    // Every leading prefix and every trailing ".pak" go; anything else stays.
    EXPECT_EQ(container_base_name("../../../Duvivorar/Content/Paks/../../../Duvivorar/Content/"
                                  "Paks/x.pak.pak"),
              "x");
    // Neither rule applies here: the text lacks the full prefix, and its ".pak" is not at the end.
    EXPECT_EQ(container_base_name("Paks/x.pak.utoc"), "Paks/x.pak.utoc");
}

TEST(PlanHubContainers, NumbersEnabledEntriesByPositionAndContainersByIndex) {
    talvorn::testing::IsolatedEnv env;
    std::vector<InstalledHubMod> installed;
    std::vector<std::string> order;
    // 101 entries are just enough to pass the last number: index 99 gets 900 + 99 = 999, and index
    // 100 has to share it.
    for (int i = 0; i < 101; ++i) {
        InstalledHubMod mod;
        mod.slug = fmt::format("m{}", i);
        mod.release_id = fmt::format("r{}", i);
        mod.containers = {"Main"};
        installed.push_back(mod);
        order.push_back(mod.slug);
    }
    installed[0].slug = "Big_Mod.Alpha";
    // A second container in the first entry shows that both share number 900 and differ only in
    // the index before "_P".
    installed[0].containers = {"Main", "Extra"};
    order[0] = "Big_Mod.Alpha";
    // This slug has no character that survives sanitizing, so its name below has two hyphens in a
    // row.
    installed[2].slug = "_.";
    order[2] = "_.";
    // A disabled entry between the first two enabled ones, with no installed record at all.
    order.insert(order.begin() + 1, "gone");
    // The disabled entry neither fails for want of an installed record nor uses up a number: m1,
    // third in the order, still gets 901.
    const auto plan = plan_hub_containers(state_of(installed, order, {"gone"}));
    ASSERT_TRUE(plan) << plan.error();
    // 101 enabled entries with one container each, plus the extra container of the first.
    ASSERT_EQ(plan->size(), 102u);
    // The plan keeps the slug as written and the container's name in the cache; only the name for
    // the pak folder uses the sanitized word.
    EXPECT_EQ((*plan)[0], (PlannedContainer{"Big_Mod.Alpha", hub_cache_dir() / "r0", "Main",
                                            "pakchunk900-TALVORNHUB-BigModAlpha-0_P"}));
    EXPECT_EQ((*plan)[1].paks_name, "pakchunk900-TALVORNHUB-BigModAlpha-1_P");
    EXPECT_EQ((*plan)[1].container, "Extra");
    EXPECT_EQ((*plan)[2].paks_name, "pakchunk901-TALVORNHUB-m1-0_P");
    EXPECT_EQ((*plan)[3].paks_name, "pakchunk902-TALVORNHUB--0_P");
    // From here the plan index runs one ahead of the entry index, because the first entry takes
    // two places.
    EXPECT_EQ((*plan)[99].paks_name, "pakchunk998-TALVORNHUB-m98-0_P");  // the 99th entry
    EXPECT_EQ((*plan)[100].paks_name, "pakchunk999-TALVORNHUB-m99-0_P");
    // The number stops at 999 instead of growing a fourth digit. m99 and m100 share it, and the
    // slug in the name keeps their files apart.
    EXPECT_EQ((*plan)[101].paks_name, "pakchunk999-TALVORNHUB-m100-0_P");
}

TEST(PlanHubContainers, AContainerKeepsItsOwnNumberOnlyWithShaderCode) {
    talvorn::testing::IsolatedEnv env;
    // This chunk and the plain one below differ only in the last field of the id, 8 against 2, so
    // the container's contents decide the outcome and not its name.
    const std::vector<rizu_pack::testing::ContainerFile> shader = {
        {"", ue_iostore::ChunkId{0x51, 0, 0, 8}, {1, 2, 3}}};
    const std::vector<rizu_pack::testing::ContainerFile> plain = {
        {"", ue_iostore::ChunkId{0x51, 0, 0, 2}, {1, 2, 3}}};
    struct Case {
        std::string container;
        std::optional<std::vector<rizu_pack::testing::ContainerFile>> toc;  // none: no .utoc
        std::string garbage;  // written as the .utoc instead when not empty
        std::string expected;
    };
    // A container's own number needs a readable .utoc with shader code and a lower-case "pakchunk"
    // followed by digits that fit 64 bits. Otherwise the position decides, which is 900 for a sole
    // entry. The largest 64-bit value is kept and one more falls back to 900, while "007" is read
    // as a number and comes out as 7.
    const std::vector<Case> cases = {
        {"pakchunk5-Something", shader, "", "pakchunk5-TALVORNHUB-mod-0_P"},
        {"pakchunk5-Something", plain, "", "pakchunk900-TALVORNHUB-mod-0_P"},
        {"pakchunk5-Something", std::nullopt, "", "pakchunk900-TALVORNHUB-mod-0_P"},
        {"pakchunk5-Something", std::nullopt, std::string(200, 'x'),
         "pakchunk900-TALVORNHUB-mod-0_P"},
        {"PakChunk5-Something", shader, "", "pakchunk900-TALVORNHUB-mod-0_P"},
        {"pakchunkX-Something", shader, "", "pakchunk900-TALVORNHUB-mod-0_P"},
        {"pakchunk18446744073709551615", shader, "",
         "pakchunk18446744073709551615-TALVORNHUB-mod-0_P"},
        {"pakchunk18446744073709551616", shader, "", "pakchunk900-TALVORNHUB-mod-0_P"},
        {"pakchunk007_x", shader, "", "pakchunk7-TALVORNHUB-mod-0_P"},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        InstalledHubMod mod;
        mod.slug = "mod";
        // Each case has its own release id and so its own cache folder, which keeps a .utoc
        // written for one case from being found by the next.
        mod.release_id = fmt::format("own-{}", i);
        mod.containers = {c.container};
        const auto folder = hub_cache_dir() / mod.release_id;
        std::filesystem::create_directories(folder);
        if (c.toc) rizu_pack::testing::write_container(folder, c.container, *c.toc, 7);
        // An unreadable .utoc is no planning error; the container is treated like one without
        // shader code.
        if (!c.garbage.empty()) write_file(folder / (c.container + ".utoc"), c.garbage);
        const auto plan = plan_hub_containers(state_of({mod}, {"mod"}));
        ASSERT_TRUE(plan) << plan.error();
        EXPECT_EQ(paks_names(*plan), std::vector<std::string>{c.expected}) << c.container;
    }
}

TEST(PlanHubContainers, Errors) {
    talvorn::testing::IsolatedEnv env;
    InstalledHubMod mod;
    mod.slug = "a";
    mod.release_id = "r";
    mod.containers = {"A"};
    auto no_profile = state_of({mod}, {"a"});
    // The state's profile keeps its old name, so the active name now matches no profile.
    no_profile.active = "Other";
    EXPECT_EQ(plan_hub_containers(no_profile).error(), "Active profile missing");
    EXPECT_EQ(plan_hub_containers(state_of({mod}, {"a", "b"})).error(),
              "b is in the profile but not installed");
    // The release id becomes a folder name under the cache, so an id that would lead out of it
    // fails the plan instead of being joined to the path.
    mod.release_id = "../outside";
    EXPECT_EQ(plan_hub_containers(state_of({mod}, {"a"})).error(),
              "\"../outside\" is not a release id");
}

TEST(FindPaksDir, GameMissingAndPaksMissing) {
    talvorn::testing::IsolatedEnv env;
    EXPECT_EQ(find_paks_dir().error(), "Game not found. Install Halo Campaign Evolved first.");
    talvorn::testing::TempDir root;
    // This folder is enough for the game to be found, which moves the failure on to the missing
    // Paks folder.
    std::filesystem::create_directories(root / "Duvivorar/Binaries/Win64");
    env.set("TALVORN_GAME_DIR", root.path().string());
    EXPECT_EQ(find_paks_dir().error(),
              "Paks directory not found: " + (root / "Duvivorar/Content/Paks").string());
    // Only the existence of the path is checked, so a plain file in its place passes.
    write_file(root / "Duvivorar/Content/Paks", "a file will do");
    EXPECT_EQ(find_paks_dir(), root / "Duvivorar/Content/Paks");
}

// `hub` has to stay the first member: the others are initialised from it in declaration order.
// With both mods enabled the plan has three containers, two from alpha and one from beta, which
// makes nine files.
class ApplyHubState : public ::testing::Test {
  protected:
    HubGame hub;
    std::filesystem::path paks = hub.paks();
    InstalledHubMod alpha = hub.install("alpha", {"A", "B"});
    InstalledHubMod beta = hub.install("beta", {"C"});
};

TEST_F(ApplyHubState, ReplacesEveryLauncherPlacedFileWithThePlan) {
    // Taken before the extra files are written, so the list holds only what the game folder came
    // with.
    const auto game_files = testing::names_in(paks);
    // The upper-case TALVORNHUB inside a name is what marks a file as the launcher's. This one
    // goes too, although it is a text file that fits no planned name.
    write_file(paks / "foo-TALVORNHUB-bar.txt", "by hand");
    write_file(paks / "pakchunk900-TALVORNHUB-alpha-0_P.utoc", "from an earlier mirror");
    write_file(paks / "foo-talvornhub-bar.txt", "lower case: not ours");
    auto app = std::make_shared<talvorn::testing::RecordingApp>();
    transfer_begin("t", app);
    // The profile lists beta first, so beta gets 900 and alpha 901, whatever the order of the
    // installed list.
    auto applied = apply_hub_state(state_of({alpha, beta}, {"beta", "alpha"}));
    transfer_end();
    ASSERT_TRUE(applied) << applied.error();

    EXPECT_EQ(hub_names_in(paks),
              (std::vector<std::string>{
                  "pakchunk900-TALVORNHUB-beta-0_P.pak", "pakchunk900-TALVORNHUB-beta-0_P.ucas",
                  "pakchunk900-TALVORNHUB-beta-0_P.utoc", "pakchunk901-TALVORNHUB-alpha-0_P.pak",
                  "pakchunk901-TALVORNHUB-alpha-0_P.ucas", "pakchunk901-TALVORNHUB-alpha-0_P.utoc",
                  "pakchunk901-TALVORNHUB-alpha-1_P.pak", "pakchunk901-TALVORNHUB-alpha-1_P.ucas",
                  "pakchunk901-TALVORNHUB-alpha-1_P.utoc"}));
    EXPECT_TRUE(std::filesystem::exists(paks / "foo-talvornhub-bar.txt"));
    for (const auto& name : game_files)
        EXPECT_TRUE(std::filesystem::exists(paks / name)) << name;
    // Container index 1 of alpha is its second container, B, so the cached B.ucas must arrive
    // under the new name.
    EXPECT_EQ(read_file(paks / "pakchunk901-TALVORNHUB-alpha-1_P.ucas"),
              testing::cached_content("alpha", "B.ucas"));
    // The .pak is expected to match one generated from the container's new name, not a file copied
    // from the cache.
    const auto pak = ue_iostore::write_companion_pak("pakchunk901-TALVORNHUB-alpha-1_P");
    EXPECT_EQ(read_file(paks / "pakchunk901-TALVORNHUB-alpha-1_P.pak"),
              std::string(pak.begin(), pak.end()));

    // The bytes copied are counted as written (companion paks are not).
    std::uint64_t copied = 0;
    for (const auto& [file, _] : alpha.container_hashes)
        copied += testing::cached_content("alpha", file).size();
    for (const auto& [file, _] : beta.container_hashes)
        copied += testing::cached_content("beta", file).size();
    const auto events = app->payloads("transfer");
    ASSERT_FALSE(events.empty());
    // The last event carries the running total, so it has to equal the sum over both mods.
    EXPECT_EQ(nlohmann::json::parse(events.back())["written"], copied);

    // All entries switched off: every launcher-placed file goes, nothing is copied.
    ASSERT_TRUE(apply_hub_state(state_of({alpha, beta}, {"beta", "alpha"}, {"alpha", "beta"})));
    EXPECT_TRUE(hub_names_in(paks).empty());
    // The one file beyond the game's own is the lower-case one, which the mirror never touches.
    EXPECT_EQ(testing::names_in(paks).size(), game_files.size() + 1);
}

TEST_F(ApplyHubState, FailuresBeforeAnyDeletionLeaveThePakFolderAlone) {
    write_file(paks / "pakchunk900-TALVORNHUB-old-0_P.utoc", "old");
    // Includes the old launcher file, which would be missing afterwards if deletion had begun
    // before the plan was complete.
    const auto before = testing::names_in(paks);
    EXPECT_EQ(apply_hub_state(state_of({alpha}, {"alpha", "beta"})).error(),
              "beta is in the profile but not installed");
    // Slugs that differ only in dropped characters, with containers that keep their own chunk
    // number, would take one Paks name.
    const std::vector<rizu_pack::testing::ContainerFile> shader = {
        {"", ue_iostore::ChunkId{0x51, 0, 0, 8}, {1, 2, 3}}};
    // Numbers by position would give these two 900 and 901 and keep them apart. With shader code
    // both keep 5, both slugs sanitize to "alpha" and both have index 0, so the full names
    // collide.
    auto one = hub.install("alpha", {"pakchunk5-One"}, "one");
    auto two = hub.install("al_pha", {"pakchunk5-Two"}, "two");
    rizu_pack::testing::write_container(hub.cache("one"), "pakchunk5-One", shader, 1);
    rizu_pack::testing::write_container(hub.cache("two"), "pakchunk5-Two", shader, 2);
    EXPECT_EQ(apply_hub_state(state_of({one, two}, {"alpha", "al_pha"})).error(),
              "alpha and al_pha would both be placed in the game as "
              "pakchunk5-TALVORNHUB-alpha-0_P; switch one of them off");
    EXPECT_EQ(testing::names_in(paks), before);
}

// A Windows program under Wine keeps its share modes where Linux cannot see them, so while a game
// process runs every file of the pak folder counts as held: the first deletion fails, and the
// folder is left exactly as it was, byte for byte.
TEST_F(ApplyHubState, ARunningGameHoldsEveryFileAndTheMirrorChangesNothing) {
    const auto state = state_of({alpha, beta}, {"alpha", "beta"});
    ASSERT_TRUE(apply_hub_state(state));
    const auto placed = hub_names_in(paks);
    const auto before = testing::folder_bytes(paks);
    {
        // The simulated game lasts until the end of this block, and the same state is applied
        // again after it.
        auto game = testing::running_game();
        ASSERT_TRUE(game.listed());
        // Swapping the order changes the planned names, so a mirror that went ahead would show in
        // the folder.
        auto applied = apply_hub_state(state_of({alpha, beta}, {"beta", "alpha"}));
        ASSERT_FALSE(applied);
        const std::string prefix = "Cannot remove ";
        const std::string suffix = ": Device or resource busy (os error 16). Is the game running?";
        const std::string& text = applied.error();
        ASSERT_TRUE(text.starts_with(prefix) && text.ends_with(suffix)) << text;
        // The test does not depend on which file is deleted first: it cuts the name out of the
        // message and only asks that it be one of the placed files.
        const std::string named =
            text.substr(prefix.size(), text.size() - prefix.size() - suffix.size());
        EXPECT_NE(std::find(placed.begin(), placed.end(), named), placed.end()) << named;
        EXPECT_EQ(testing::folder_bytes(paks), before);
    }
    ASSERT_TRUE(apply_hub_state(state_of({alpha, beta}, {"beta", "alpha"})));
    EXPECT_NE(testing::folder_bytes(paks), before);
    EXPECT_EQ(hub_names_in(paks).size(), 9u);
}

TEST_F(ApplyHubState, ALostCachedFileStopsAtItsContainer) {
    // The plan still succeeds without this file, so the loss shows only while copying, after the
    // old files are gone.
    std::filesystem::remove(hub.cache(beta.release_id) / "C.ucas");
    EXPECT_EQ(apply_hub_state(state_of({alpha, beta}, {"alpha", "beta"})).error(),
              "beta: " + (hub.cache(beta.release_id) / "C.ucas").string() +
                  ": No such file or directory (os error 2)");
    // Nothing is rolled back: both alpha containers are complete, and beta keeps the .utoc copied
    // before its .ucas failed. Its .pak is not there.
    EXPECT_EQ(hub_names_in(paks),
              (std::vector<std::string>{
                  "pakchunk900-TALVORNHUB-alpha-0_P.pak", "pakchunk900-TALVORNHUB-alpha-0_P.ucas",
                  "pakchunk900-TALVORNHUB-alpha-0_P.utoc", "pakchunk900-TALVORNHUB-alpha-1_P.pak",
                  "pakchunk900-TALVORNHUB-alpha-1_P.ucas", "pakchunk900-TALVORNHUB-alpha-1_P.utoc",
                  "pakchunk901-TALVORNHUB-beta-0_P.utoc"}));
}

// A full pak folder: the text names the file that did not fit and the disk's own reason, and no
// part of that file is left.
TEST_F(ApplyHubState, AFullDiskNamesTheFileAndItsCause) {
    // 256 KiB cannot fit on the 64 KiB disk, while the small .utoc copied before it can.
    write_file(hub.cache(alpha.release_id) / "A.ucas", std::string(256 * 1024, 'x'));
    talvorn::testing::SmallDisk disk(paks, 64 * 1024);
    if (!disk.mounted()) GTEST_SKIP() << "mounting a small disk needs root";
    auto applied = apply_hub_state(state_of({alpha, beta}, {"alpha", "beta"}));
    ASSERT_FALSE(applied);
    EXPECT_EQ(applied.error(),
              "alpha: " + (paks / "pakchunk900-TALVORNHUB-alpha-0_P.ucas").string() +
                  ": No space left on device (os error 28)");
    // The disk is mounted over the pak folder and hides the game's own files, so the finished
    // .utoc is the only name left.
    EXPECT_EQ(testing::names_in(paks),
              (std::vector<std::string>{"pakchunk900-TALVORNHUB-alpha-0_P.utoc"}));
}

}  // namespace
}  // namespace talvorn::hub

/*
 * Runs check_mod_update and hub_check_updates against a scripted FakeHub: a test lays down release
 * lists and details, passes in installed records, then compares the UpdateItem and the paths the
 * hub was asked for. Offering an update takes two requests, the release list and then the chosen
 * release's detail for its changelog, while a repair offer stops after the list. The FakeHub is
 * built on an IsolatedEnv, so the environment has to be created first. hub_check_updates takes its
 * mods from the saved hub state, which must therefore be written before the call.
 */
#include "talvorn/hub/update_checks.hpp"

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/fake_hub.hpp"
#include "talvorn/encoding/json/write.hpp"

namespace talvorn::hub {
namespace {

namespace fs = std::filesystem;
using testing::FakeHub;
using testing::IsolatedEnv;
using testing::json_reply;
using testing::write_file;

// Sets just what the version comparison and the resulting UpdateItem need. The other fields keep
// their defaults; map_pack_missing adds the map code on top.
InstalledHubMod record(const std::string& slug, const std::string& version,
                       const std::string& release_id) {
    InstalledHubMod mod;
    mod.slug = slug;
    mod.name = "Mod " + slug;
    mod.release_id = release_id;
    mod.version = version;
    return mod;
}

// A map pack whose cached level needs the given decals, none of which are in the cache (an
// older record, which keeps no list of shipped map files, so every needed file counts).
InstalledHubMod map_pack_missing(const std::string& version, const std::string& release_id,
                                 const std::vector<std::string>& decals) {
    // The slug is fixed, so a test using this record has to serve its release list under "bridge".
    InstalledHubMod mod = record("bridge", version, release_id);
    mod.map_code = "B1G";
    // Built as text: for {"b.png", "a.png"} it becomes {"decals":["decals/b.png","decals/a.png"]}.
    // Names are not escaped, so they must hold no quotes or backslashes.
    std::string level = R"({"decals":[)";
    for (std::size_t i = 0; i < decals.size(); ++i) {
        // The comma goes before every entry but the first. The inner parentheses make a
        // std::string first, as two plain literals could not be added.
        level += (i ? "," : "") + ("\"decals/" + decals[i] + "\"");
    }
    // Writes the level file alone. The decals it names are not created, and that is what makes
    // them count as lost.
    write_file(hub_cache_dir() / release_id / "map" / "level.json", level + "]}");
    return mod;
}

// Calling this is a check in itself: it fails the test for a request that carried an Authorization
// header. The check is non-fatal, so the returned list still holds every path, in the order of
// hub.requests().
std::vector<std::string> paths_asked(const FakeHub& hub) {
    std::vector<std::string> out;
    for (const auto& request : hub.requests()) {
        EXPECT_EQ(request.header("Authorization"), std::nullopt) << request.path;
        out.push_back(request.path);
    }
    return out;
}

TEST(CheckModUpdate, OffersANewerReleaseWithItsChangelog) {
    IsolatedEnv env;
    FakeHub hub(env);
    // 1.2.0 is newer than 1.2 (a list that is a prefix of the other is the smaller); the
    // non-beta choice wins over the greater beta.
    hub.serve_releases("hud", R"({"releases":[{"id":"r1","version":"1.2"},
        {"id":"r/2","version":"1.2.0","channel":"stable"},
        {"id":"r3","version":"9.0","channel":"beta"}]})");
    // The route leaves out the "/api/v1" prefix that the recorded request paths carry.
    hub.route("GET", "/releases/r%2F2", json_reply(200, R"({"changelog_md":"# Fixed"})"));

    auto item = check_mod_update(record("hud", "1.2", "r1"));
    // The result is an optional inside an expected: the outer level tells whether the check
    // worked, the inner one whether there is something to offer. Both must be tested before the
    // double dereference.
    ASSERT_TRUE(item) << item.error();
    ASSERT_TRUE(*item);
    EXPECT_EQ(**item, (UpdateItem{"hud", "Mod hud", "1.2", "1.2.0", "r/2", "stable", "# Fixed",
                                  std::nullopt}));
    // Pins the key order and that an absent repair is written as null instead of being left out.
    EXPECT_EQ(json::to_compact_lossy(**item),
              R"({"slug":"hud","name":"Mod hud","installed_version":"1.2",)"
              R"("latest_version":"1.2.0","latest_release_id":"r/2","channel":"stable",)"
              R"("changelog":"# Fixed","repair":null})");
    // The id goes into the detail path as one encoded segment.
    EXPECT_EQ(paths_asked(hub),
              (std::vector<std::string>{"/api/v1/mods/hud/releases", "/api/v1/releases/r%2F2"}));
}

TEST(CheckModUpdate, AChangelogThatCannotBeHadIsNull) {
    IsolatedEnv env;
    FakeHub hub(env);
    hub.serve_releases("hud", R"({"releases":[{"id":"r2","version":"2.0"}]})");
    // A failed status whose body would have been usable, text that is not JSON, an array instead
    // of an object, a missing key, a number, a null, and a key given twice. The last shows that
    // neither "a" nor "b" is picked when the key is ambiguous.
    const std::vector<testing::Reply> details = {
        json_reply(404, R"({"changelog_md":"x"})"),
        json_reply(200, "not json"),
        json_reply(200, R"(["changelog_md"])"),
        json_reply(200, R"({"notes":"x"})"),
        json_reply(200, R"({"changelog_md":7})"),
        json_reply(200, R"({"changelog_md":null})"),
        json_reply(200, R"({"changelog_md":"a","changelog_md":"b"})"),
    };
    for (const auto& detail : details) {
        hub.route("GET", "/releases/r2", detail);
        auto item = check_mod_update(record("hud", "1.0", "r1"));
        // Losing the changelog must not lose the update: the offer for r2 still stands, just
        // without its text.
        ASSERT_TRUE(item && *item) << detail.body;
        EXPECT_EQ((*item)->latest_release_id, "r2");
        EXPECT_EQ((*item)->changelog, std::nullopt) << detail.body;
    }
}

// Covers three ways of not being behind: the chosen release is older, it has the same version, or
// the list is empty. Each is a success holding nothing, not an error.
TEST(CheckModUpdate, NothingToOfferWhenNotBehind) {
    IsolatedEnv env;
    FakeHub hub(env);
    // Installed from a beta: the non-beta choice 1.5 is not newer than 2.0-beta.
    hub.serve_releases("hud", R"({"releases":[{"id":"b","version":"2.0-beta","channel":"beta"},
        {"id":"s","version":"1.5"}]})");
    hub.serve_releases("same", R"({"releases":[{"id":"s","version":"1.0"}]})");
    hub.serve_releases("none", R"({"releases":[]})");
    for (const auto& mod :
         {record("hud", "2.0-beta", "b"), record("same", "1.0", "s"), record("none", "1.0", "x")}) {
        auto item = check_mod_update(mod);
        ASSERT_TRUE(item) << item.error();
        EXPECT_EQ(*item, std::nullopt) << mod.slug;
    }
    // No detail is asked for without an update.
    for (const auto& path : paths_asked(hub))
        EXPECT_TRUE(path.ends_with("/releases")) << path;
}

TEST(CheckModUpdate, AFailedReleaseListIsTheError) {
    IsolatedEnv env;
    FakeHub hub(env);
    // No route exists for "gone", so the fake hub answers 404. Unlike a failed detail, which costs
    // the changelog alone, a failed list leaves nothing to compare with and is returned as the
    // error.
    auto item = check_mod_update(record("gone", "1.0", "r"));
    ASSERT_FALSE(item);
    EXPECT_EQ(item.error(), "Hub returned 404 Not Found for " + hub.url("/mods/gone/releases"));
}

// With no newer version to offer, lost map files turn the result into a repair. The installed
// release is preferred if it is still listed; otherwise the latest one serves, provided its
// version text is the same as the installed one; otherwise nothing is offered.
TEST(CheckModUpdate, RepairsAMapPackThatLostFiles) {
    IsolatedEnv env;
    FakeHub hub(env);
    const std::string tail =
        ", so the map plays without its grass or decals. Downloading v1.0 again puts them back.";
    struct Case {
        std::string releases;
        std::vector<std::string> lost;
        std::optional<std::string> release_id;  // none: nothing offered
        std::string sentence;
    };
    // The sentence sorts the names, so "b.png", "a.png" come out as a, b. It names at most three:
    // five lost files give three names and 5 - 3 = 2 more.
    const std::vector<Case> cases = {
        // The installed release is listed, though a release of the same version is the latest.
        {R"([{"id":"r-1","version":"1.0","channel":"c"},{"id":"r-1b","version":"1.0"}])",
         {"b.png", "a.png"},
         "r-1",
         "This install is missing decals/a.png, decals/b.png" + tail},
        // Not listed: the latest, as it has the installed version.
        {R"([{"id":"r-1b","version":"1.0"},{"id":"r-0","version":"0.9"}])",
         {"1", "2", "3", "4", "5"},
         "r-1b",
         "This install is missing decals/1, decals/2, decals/3 and 2 more" + tail},
        // Neither: "1.0-" orders equal to 1.0 but is not the same text.
        {R"([{"id":"r-x","version":"1.0","channel":"beta"},{"id":"r-1b","version":"1.0-"}])",
         {"1", "2", "3"},
         std::nullopt,
         ""},
        // No releases: nothing, even with files lost.
        {R"([])", {"a.png"}, std::nullopt, ""},
    };
    for (const auto& c : cases) {
        hub.serve_releases("bridge", R"({"releases":)" + c.releases + "}");
        // Starts each case with an empty cache, so the level written on the next line alone
        // decides which files are needed.
        fs::remove_all(hub_cache_dir());
        auto item = check_mod_update(map_pack_missing("1.0", "r-1", c.lost));
        ASSERT_TRUE(item) << item.error();
        if (!c.release_id) {
            EXPECT_EQ(*item, std::nullopt) << c.releases;
            continue;
        }
        ASSERT_TRUE(*item) << c.releases;
        EXPECT_EQ((*item)->latest_release_id, *c.release_id);
        // A repair offers the version already installed, so installed and latest version are equal
        // here, unlike in an update.
        EXPECT_EQ((*item)->latest_version, "1.0");
        EXPECT_EQ((*item)->changelog, std::nullopt);
        EXPECT_EQ((*item)->repair, c.sentence);
    }
    // A repair never asks for a release's detail.
    for (const auto& path : paths_asked(hub))
        EXPECT_TRUE(path.ends_with("/releases")) << path;
}

TEST(HubCheckUpdates, AsksAboutEveryModInTurnAndLeavesFailuresOut) {
    IsolatedEnv env;
    FakeHub hub(env);
    // Before any state is saved there are no mods, and the hub must not be contacted at all.
    EXPECT_EQ(hub_check_updates(), std::vector<UpdateItem>{});
    EXPECT_TRUE(hub.requests().empty());

    hub.serve_releases("a", R"({"releases":[{"id":"a2","version":"2"}]})");
    hub.serve_releases("c", R"({"releases":[{"id":"c2","version":"3"}]})");
    hub.serve_releases("d", R"({"releases":[{"id":"d1","version":"1"}]})");
    HubState state = default_hub_state();
    // The order is deliberately not alphabetical, so the results show whether they follow the
    // installed list. "broken" has no release list and gets a 404, and "d" is already at the
    // listed version.
    state.installed = {record("c", "1", "c1"), record("broken", "1", "b1"), record("d", "1", "d1"),
                       record("a", "1", "a1")};
    ASSERT_TRUE(save_hub_state(state));

    ::testing::internal::CaptureStderr();
    const auto items = hub_check_updates();
    // Ends the capture before the first assertion, since an early return from a failed ASSERT
    // would leave stderr captured.
    const std::string errors = ::testing::internal::GetCapturedStderr();
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[0].slug, "c");
    EXPECT_EQ(items[1].slug, "a");
    // The failure of "broken" is dropped silently: it gives no item and prints nothing.
    EXPECT_EQ(errors, "");
    // One mod is finished before the next begins: c's detail is fetched before broken's list is
    // asked for, and the 404 does not stop d and a.
    EXPECT_EQ(paths_asked(hub),
              (std::vector<std::string>{"/api/v1/mods/c/releases", "/api/v1/releases/c2",
                                        "/api/v1/mods/broken/releases", "/api/v1/mods/d/releases",
                                        "/api/v1/mods/a/releases", "/api/v1/releases/a2"}));
}

}  // namespace
}  // namespace talvorn::hub

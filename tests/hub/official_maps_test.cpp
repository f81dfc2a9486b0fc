/*
 * Runs install_official_maps against a fake hub and a fake release server and checks its result,
 * its progress reports and the files it places. The command first ensures the multiplayer code
 * mods, then asks the hub for the official maps of one game, hands outdated or damaged ones to the
 * installer, and finally mirrors the saved hub state into the pak folder. A failure in the first
 * two steps or in the mirror ends the command, while a failed map is collected and the others go
 * on. The installer here is a lambda that notes its calls and updates the saved state.
 */
#include "talvorn/hub/official_maps.hpp"

#include <future>
#include <mutex>

#include <gtest/gtest.h>

#include "code_mod_fixture.hpp"
#include "hub_game.hpp"
#include "support/fake_hub.hpp"
#include "support/held_hub_change.hpp"
#include "support/recording_app.hpp"
#include "support/wait_until.hpp"
#include "talvorn/hub/hub_change_lock.hpp"
#include "talvorn/hub/paks_mirror.hpp"

namespace talvorn::hub {
namespace {

namespace fs = std::filesystem;
using talvorn::testing::json_reply;
using talvorn::testing::wait_until;
using testing::HubGame;
using testing::state_of;
using Names = std::vector<std::string>;

// Fractions are compared exactly, so a test must write the expected value as the same float
// division. The divisor is the number of listed maps plus one, the extra step being the mirror.
struct Report {
    std::string message;
    float fraction = 0;
    friend bool operator==(const Report&, const Report&) = default;
};

// The game with its UE4SS Mods folder, a release server with the four multiplayer mods, a hub
// that lists official maps, and an installer that records each mod it is asked for.
class OfficialMaps : public ::testing::Test {
  protected:
    OfficialMaps() {
        fs::create_directories(mods());
        publish_multiplayer_mods();
        // The handler reads maps_body when a request arrives, so list() can change the answer
        // after the route is set. It returns the same body whatever the query asks for.
        fake_hub.route("GET", "/maps", [this](const talvorn::testing::RecordedRequest& request) {
            queries.push_back(request.query);
            return json_reply(200, maps_body);
        });
        // The code mod set is signed, so the source needs the fake server's public key along with
        // its root.
        sources.code_mods = {{server.root(), server.key().public_key_base64()}, {}};
        sources.install = [this](
                              std::string_view slug, const std::optional<std::string>& release,
                              std::uint64_t depth,
                              const DownloadObserver* observer) -> tl::expected<void, std::string> {
            // An official map is installed as a request of its own, at depth 0, and reports its
            // progress through the command and not through a download observer.
            EXPECT_EQ(depth, 0u);
            EXPECT_EQ(observer, nullptr);
            // Written as slug@release, for example plain@r1. A call without a release would show
            // as @latest and fail the comparison.
            installs.push_back(std::string(slug) + "@" + release.value_or("latest"));
            // Returns before anything is recorded, so a failed map leaves the saved state as it
            // was.
            if (slug == "broken") return tl::make_unexpected("Hash mismatch. Refusing to install.");
            record(std::string(slug), release.value_or("latest"), "2.0");
            return {};
        };
    }

    fs::path mods() { return hub.game().root() / "Duvivorar/Binaries/Win64/ue4ss/Mods"; }

    // Each mod ships one script, so its Scripts folder in the game shows that it was installed.
    // The set has to be published after the mods, since it is built from their entries.
    void publish_multiplayer_mods() {
        std::vector<CodeModEntry> entries;
        for (std::string_view name : multiplayer_code_mods) {
            const std::string id(name);
            entries.push_back(testing_support::publish_code_mod(server, id, "1.0",
                                                                {{id + "/Scripts/main.lua", id}}));
        }
        testing_support::publish_code_mod_set(server, entries);
    }

    // A mod recorded as installed with its cache and switched on in the active profile.
    InstalledHubMod record(const std::string& slug, const std::string& release_id,
                           const std::string& version) {
        // The container is named C plus the slug, which is why the tests look for files such as
        // Cbeta.ucas in the cache.
        auto mod = hub.install(slug, {"C" + slug}, release_id);
        mod.version = version;
        auto saved = update_hub_state([&](HubState& state) -> tl::expected<void, std::string> {
            // Keeps one record per slug, so recording a new release replaces the old one. The
            // cache folder of the old release is not removed.
            std::erase_if(state.installed, [&](const auto& r) { return r.slug == slug; });
            state.installed.push_back(mod);
            auto& entries = state.profiles.at(0).entries;
            // An existing entry keeps its place and its switch. The place matters, since the pak
            // number follows the profile order: the first entry is 900 and the second 901.
            if (std::none_of(entries.begin(), entries.end(),
                             [&](const auto& e) { return e.slug == slug; })) {
                entries.push_back({slug, true});
            }
            return {};
        });
        EXPECT_TRUE(saved) << saved.error();
        return mod;
    }

    // Joins the texts without escaping, so the arguments must not contain quotes or backslashes.
    static std::string map(const std::string& title, const std::string& slug,
                           const std::string& release, const std::string& version,
                           const std::string& game = "halo1") {
        return R"({"game":")" + game + R"(","title":")" + title + R"(","slug":")" + slug +
               R"(","release":{"id":")" + release + R"(","version":")" + version + R"("}})";
    }
    void list(const std::vector<std::string>& elements) {
        std::string body = R"({"maps":[)";
        for (std::size_t i = 0; i < elements.size(); ++i)
            body += (i ? "," : "") + elements[i];
        maps_body = body + "]}";
    }

    tl::expected<OfficialMapsResult, std::string> run(bool halo2 = false) {
        // The reports and installs then belong to the latest run alone. The queries are kept
        // across runs, so tests look at the last one.
        reports.clear();
        installs.clear();
        return install_official_maps(
            halo2,
            [this](std::string_view m, float f) {
                reports.push_back({std::string(m), f});
            },
            sources);
    }

    HubGame hub;
    talvorn::testing::FakeReleaseServer server;
    // Takes the environment of hub, so hub must be declared before it.
    talvorn::testing::FakeHub fake_hub{hub.env()};
    std::string maps_body = R"({"maps":[]})";
    std::vector<std::string> queries;
    std::vector<std::string> installs;
    std::vector<Report> reports;
    OfficialMapsSources sources;
};

TEST_F(OfficialMaps, EachCommandSelectsItsGame) {
    // Since the hub returns this whole list for either query, the command has to pick the maps
    // itself. A map with no game, or with a game that is not a text, belongs to the first command,
    // and halo3 belongs to neither.
    list({map("Two", "two", "r2", "1", "halo2"), map("Other", "other", "r3", "1", "halo3"),
          R"({"title":"Plain","slug":"plain","release":{"id":"r1"}})",
          R"({"game":7,"title":"Odd","slug":"odd","release":{"id":"r4"}})"});
    auto one = run(false);
    ASSERT_TRUE(one) << one.error();
    EXPECT_EQ(installs, (Names{"plain@r1", "odd@r4"}));
    EXPECT_EQ(one->installed, (Names{"Plain", "Odd"}));
    EXPECT_EQ(queries.back(), "official=1&game=halo1");
    // The code mods were ensured first.
    EXPECT_TRUE(fs::is_directory(mods() / "TALVORNLobby/Scripts"));

    auto two = run(true);
    ASSERT_TRUE(two) << two.error();
    EXPECT_EQ(installs, Names{"two@r2"});
    EXPECT_EQ(two->installed, Names{"Two"});
    EXPECT_EQ(queries.back(), "official=1&game=halo2");

    list({map("Two", "two", "r2", "1", "halo2")});
    EXPECT_EQ(run(false), tl::unexpected<std::string>("The hub lists no official maps yet."));
    // An object where the list should be is treated like an empty list and gives the same kind of
    // message.
    maps_body = R"({"maps":{"not":"a list"}})";
    EXPECT_EQ(run(true), tl::unexpected<std::string>("The hub lists no official Halo 2 maps yet."));
    EXPECT_TRUE(installs.empty());
}

TEST_F(OfficialMaps, CurrentMapsAreLeftAloneAndReportedSo) {
    // The same release id with a higher version text, and another release whose version is not
    // newer: both current.
    record("alpha", "ra", "1.0");
    record("beta", "rb", "3.0");
    // Places the files of both maps first. Without this the final mirror would put them back and
    // the maps would count as installed instead of current.
    ASSERT_TRUE(apply_hub_state(hub_state()));
    list({map("Alpha", "alpha", "ra", "9.0"), map("Beta", "beta", "rb-new", "3.0")});

    auto result = run();
    ASSERT_TRUE(result) << result.error();
    EXPECT_TRUE(installs.empty());
    EXPECT_EQ(result->current, (Names{"Alpha", "Beta"}));
    EXPECT_EQ(result->installed, Names{});
    EXPECT_EQ(result->failed, Names{});
    EXPECT_EQ(result->state, hub_state());
    // Two maps make three steps, so the mirror starts at 2/3. Maps that are current get no report
    // of their own.
    EXPECT_EQ(reports, (std::vector<Report>{{"Checking the multiplayer mods", 0.0f},
                                            {"Registering the maps with the game", 2.0f / 3.0f},
                                            {"Done", 1.0f}}));
}

TEST_F(OfficialMaps, BrokenCopiesAreReplacedAndLostContainersPutBack) {
    record("alpha", "ra", "1.0");
    record("beta", "rb", "1.0");
    record("gamma", "rg", "1.0");
    ASSERT_TRUE(apply_hub_state(hub_state()));
    // Alpha's pak-folder files are gone; beta's cache lost a file; gamma is outdated.
    fs::remove(hub.paks() / "pakchunk900-TALVORNHUB-alpha-0_P.utoc");
    fs::remove(hub.cache("rb") / "Cbeta.ucas");
    list({map("Alpha", "alpha", "ra", "1.0"), map("Beta", "beta", "rb", "1.0"),
          map("Gamma", "gamma", "rg2", "1.1")});

    auto result = run();
    ASSERT_TRUE(result) << result.error();
    // Alpha is not passed to the installer because its cache is whole and the mirror can restore
    // its files. Beta is installed again at the same release, since a lost cache file cannot be
    // mirrored.
    EXPECT_EQ(installs, (Names{"beta@rb", "gamma@rg2"}));
    // Alpha comes last because it is counted once the mirror has run, after the maps that went
    // through the installer.
    EXPECT_EQ(result->installed, (Names{"Beta", "Gamma", "Alpha"}));
    EXPECT_EQ(result->current, Names{});
    EXPECT_TRUE(fs::exists(hub.paks() / "pakchunk900-TALVORNHUB-alpha-0_P.utoc"));
    // Three maps make four steps. Alpha holds step 0 without a report, so Beta starts at 1/4.
    EXPECT_EQ(reports.at(1), (Report{"Installing Beta", 1.0f / 4.0f}));
    EXPECT_EQ(reports.at(2), (Report{"Installing Gamma", 2.0f / 4.0f}));
    EXPECT_EQ(reports.at(3), (Report{"Registering the maps with the game", 3.0f / 4.0f}));
}

TEST_F(OfficialMaps, MapFailuresAreCollectedAndTheMirrorDecides) {
    // The first map lacks just a title and is still installed, shown as "?". The next two lack a
    // release or a slug, and both get the same text because neither can be installed.
    list({R"({"slug":"untitled","release":{"id":"r0"}})", R"({"title":"NoRelease","slug":"x"})",
          R"({"title":"NoSlug","release":{"id":"r1"}})", map("Broken", "broken", "r2", "1"),
          map("Fine", "fine", "r3", "1")});
    auto result = run();
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->installed, (Names{"?", "Fine"}));
    EXPECT_EQ(result->failed,
              (Names{"NoRelease: no published release", "NoSlug: no published release",
                     "Broken: Hash mismatch. Refusing to install."}));
    // Five maps make six steps, and the first begins at 0/6.
    EXPECT_EQ(reports.at(1), (Report{"Installing ?", 0.0f}));

    // A mirror that fails drops the lists; what was installed stays recorded.
    ASSERT_TRUE(update_hub_state([](HubState& state) -> tl::expected<void, std::string> {
        // An entry without an installed record makes the plan fail, but this comes to light in the
        // mirror, after the new map was installed.
        state.profiles.at(0).entries.push_back({"ghost", true});
        return {};
    }));
    list({map("Later", "later", "r9", "1")});
    EXPECT_EQ(run(), tl::unexpected<std::string>("ghost is in the profile but not installed"));
    EXPECT_EQ(installs, Names{"later@r9"});
    EXPECT_EQ(hub_state().installed.back().slug, "later");
}

// Another process holds the hub change lock when the maps are mirrored, and saves an update of
// an installed map while this command waits (as a headless install does, whose kill leaves the
// old release's cache behind): the command says that it waits, and then mirrors the state as
// that change saved it, not the one it read before.
TEST_F(OfficialMaps, TheMirrorWaitsForAnotherProcessAndPlacesWhatItSaved) {
    record("alpha", "ra", "1.0");
    ASSERT_TRUE(apply_hub_state(hub_state()));
    list({map("Alpha", "alpha", "ra", "1.0"), map("Beta", "beta", "rb", "1.0")});
    auto holder = talvorn::testing::HeldHubChange::lock(TALVORN_HUB_CHANGE_CHILD);
    ASSERT_TRUE(holder.held());

    // The progress callback runs on the command's thread while this thread searches the messages,
    // so both take this mutex. The run() helper has no such guard and is not used here.
    std::mutex mutex;
    std::vector<std::string> messages;
    const auto waited = [&] {
        std::lock_guard lock(mutex);
        return std::find(messages.begin(), messages.end(), hub_change_waiting_text) !=
               messages.end();
    };
    auto running = std::async(std::launch::async, [&] {
        return install_official_maps(
            false,
            [&](std::string_view message, float) {
                std::lock_guard lock(mutex);
                messages.emplace_back(message);
            },
            sources);
    });
    // Must not end the test on failure. Leaving here would destroy the future first, which waits
    // for the command, while the holder still keeps the lock the command waits for.
    EXPECT_TRUE(wait_until(waited));
    // The other process's update of alpha, saved under its lock.
    record("alpha", "ra2", "2.0");
    // Gives the new release its own content, so the mirrored file shows which release was placed.
    talvorn::testing::write_file(hub.cache("ra2") / "Calpha.ucas", "alpha 2.0");
    // Has to come before get(), which would otherwise wait for a command that cannot go on.
    holder.release();

    auto result = running.get();
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->state, hub_state());
    EXPECT_EQ(talvorn::testing::read_file(hub.paks() / "pakchunk900-TALVORNHUB-alpha-0_P.ucas"),
              "alpha 2.0");
    EXPECT_TRUE(fs::exists(hub.paks() / "pakchunk901-TALVORNHUB-beta-0_P.ucas"));
    std::lock_guard lock(mutex);
    // Alpha was still current when the maps were checked, so it has no install message. The
    // waiting text stands between the registering step and the end, which shows that the lock is
    // asked for at the mirror.
    EXPECT_EQ(messages,
              (Names{"Checking the multiplayer mods", "Installing Beta",
                     "Registering the maps with the game", hub_change_waiting_text, "Done"}));
}

TEST_F(OfficialMaps, EnsureAndListFailuresEndTheCommand) {
    testing_support::publish_code_mod_set(server, {});
    EXPECT_EQ(run(), tl::unexpected<std::string>("TALVORNCore is not in the signed set yet"));
    // The hub is not asked for maps when the code mods cannot be ensured.
    EXPECT_TRUE(queries.empty());
    EXPECT_EQ(reports, (std::vector<Report>{{"Checking the multiplayer mods", 0.0f}}));

    // Lets the first step succeed again, so the next error can come from the hub's answer.
    publish_multiplayer_mods();
    fake_hub.route("GET", "/maps", json_reply(503, ""));
    EXPECT_EQ(run(), tl::unexpected<std::string>("Hub returned 503 Service Unavailable for " +
                                                 fake_hub.url("/maps") + "?official=1&game=halo1"));
}

TEST(OfficialMapsProgress, EventsCarryTheCommandsStageAndAPercent) {
    talvorn::testing::RecordingApp app;
    report_multiplayer_progress(&app, "Installing Alpha", 0.25f);
    report_halo2_maps_progress(&app, "Registering the maps with the game", 2.0f / 3.0f);
    // The percent is the fraction times 100 in single precision, so 0.25 gives 25.0 and 2/3 gives
    // 66.66667. The stage tells the two commands' events apart, since they share one event name.
    EXPECT_EQ(app.payloads("install-progress"),
              (Names{R"({"stage":"multiplayer","message":"Installing Alpha","percent":25.0})",
                     R"({"stage":"halo2-maps","message":"Registering the maps with the game",)"
                     R"("percent":66.66667})"}));
}

}  // namespace
}  // namespace talvorn::hub

// Hub changes against a second process and against kills: the hub change lock, the mirror
// journal, and the cache kept whole while an install or a removal is stopped at any of its
// deletions or renames.

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <set>

#include <gtest/gtest.h>

#include "hub_install_fixture.hpp"
#include "rizu_pack/testing/game_fixture.hpp"
#include "support/held_hub_change.hpp"
#include "support/temp_env.hpp"
#include "support/wait_until.hpp"
#include "support/zip_bytes.hpp"
#include "talvorn/common/data_folder.hpp"
#include "talvorn/hub/headless_map_install.hpp"
#include "talvorn/hub/hub_change_lock.hpp"
#include "talvorn/hub/hub_profiles.hpp"
#include "talvorn/hub/launch_sync.hpp"
#include "talvorn/hub/official_maps.hpp"
#include "talvorn/hub/paks_mirror.hpp"
#include "talvorn/hub/verify_stamps.hpp"
#include "talvorn/platform/file_lock.hpp"
#include "talvorn/platform/process.hpp"
#include "ue_iostore/companion_pak.hpp"
#include "ue_iostore/container.hpp"

namespace talvorn::hub {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using talvorn::testing::read_file;
using talvorn::testing::wait_until;
using testing::hub_names_in;

constexpr int killed = 128 + 9;

fs::path change_lock_path() {
    return app_data_dir() / "hub_change.lock";
}

// A hub change run by the child process, killed at its `kill_at`-th deletion or rename (0: never).
platform::CapturedRun run_child(long kill_at, std::vector<std::string> args) {
    args.insert(args.begin(), std::to_string(kill_at));
    auto run = platform::run_captured({TALVORN_HUB_CHANGE_CHILD, std::move(args), {}, {}}, 120s);
    EXPECT_TRUE(run) << run.error();
    return run ? *run : platform::CapturedRun{-1, {}, {}};
}

// What is wrong between the hub state, the hub cache and the pak folder: every recorded mod's
// cached files whole, and the pak folder holding exactly the plan's containers, each with its
// cached content and its companion pak. Empty when they agree.
std::string disagreement(const fs::path& paks) {
    std::string out;
    const HubState state = hub_state();
    for (const auto& record : state.installed) {
        const VerifyResult verified = verify_installed_mod(record);
        if (!verified.ok) {
            out += record.slug + "'s cache lost or changed " +
                   std::to_string(verified.missing.size() + verified.tampered.size()) + " files; ";
        }
    }
    auto plan = plan_hub_containers(state);
    if (!plan) return out + plan.error();
    std::vector<std::string> expected;
    for (const auto& planned : *plan) {
        for (const auto& name : container_file_names(planned.paks_name))
            expected.push_back(name);
        for (const char* extension : {".utoc", ".ucas"}) {
            const fs::path placed = paks / (planned.paks_name + extension);
            const fs::path cached = planned.cache_dir / (planned.container + extension);
            if (!fs::exists(placed) || !fs::exists(cached) ||
                read_file(placed) != read_file(cached)) {
                out += placed.filename().string() + " is not the cached file; ";
            }
        }
        const auto pak = ue_iostore::write_companion_pak(planned.paks_name);
        const fs::path placed_pak = paks / (planned.paks_name + ".pak");
        if (!fs::exists(placed_pak) ||
            read_file(placed_pak) != std::string(pak.begin(), pak.end())) {
            out += placed_pak.filename().string() + " is not its companion pak; ";
        }
    }
    std::sort(expected.begin(), expected.end());
    if (hub_names_in(paks) != expected) out += "the pak folder holds other names; ";
    return out;
}

// Runs the hub change `change` in the child killed at its first deletion or rename, then at its
// second, and so on, each time on what `setup` makes, until a run ends by itself. After each
// kill, `check` looks at what the kill left. Answers the number of points it killed at. A fatal
// failure of `setup` or `check`, a run that ends otherwise, and a change with 200 points or more
// end the sweep (with a fatal failure for the caller to see).
int sweep_kills(const std::function<void()>& setup, const std::vector<std::string>& change,
                const std::function<void()>& check) {
    int points = 0;
    [&] {
        for (long kill_at = 1;; ++kill_at) {
            SCOPED_TRACE("killed at " + std::to_string(kill_at));
            setup();
            if (::testing::Test::HasFatalFailure()) return;
            const auto run = run_child(kill_at, change);
            if (run.exit_code == 0) return;
            ASSERT_EQ(run.exit_code, killed) << run.err;
            ++points;
            check();
            if (::testing::Test::HasFatalFailure()) return;
            ASSERT_LT(kill_at, 200);
        }
    }();
    return points;
}

// The launch check succeeds and leaves the state, the cache and the pak folder in agreement.
void expect_launch_check_agrees(const fs::path& paks) {
    auto synced = sync_hub_mods_for_launch();
    ASSERT_TRUE(synced) << synced.error();
    EXPECT_EQ(disagreement(paks), "");
}

// Two releases of the content mod alpha whose containers differ.
class HubChange : public ::testing::Test {
  protected:
    HubChange() {
        world.mod("alpha");
        world.release("alpha", "r1", "1.0", testing::zip_of(release_members("one")));
        world.release("alpha", "r2", "2.0", testing::zip_of(release_members("two")));
    }

    static testing::Members release_members(const std::string& which) {
        return {{"content/A.utoc", "toc A " + which},
                {"content/A.ucas", "cas A " + which},
                {"content/B.utoc", "toc B " + which},
                {"content/B.ucas", "cas B " + which}};
    }

    // Nothing of the hub left: no data folder, no launcher-placed file in the game.
    void clear() {
        fs::remove_all(app_data_dir());
        for (const auto& name : hub_names_in(paks))
            fs::remove(paks / name);
    }

    // alpha 1.0 installed and mirrored into the game.
    void install_first() {
        clear();
        auto installed = hub_install("alpha", std::string("r1"), world.sources);
        ASSERT_TRUE(installed) << installed.error();
        ASSERT_EQ(disagreement(paks), "");
    }

    // The data folder and the pak folder copied into `aside`, for `put_back` before every run of a
    // sweep.
    void keep_aside(const fs::path& aside) {
        fs::copy(app_data_dir(), aside / "data", fs::copy_options::recursive);
        fs::copy(paks, aside / "paks", fs::copy_options::recursive);
    }

    void put_back(const fs::path& aside) {
        clear();
        fs::copy(aside / "data", app_data_dir(), fs::copy_options::recursive);
        fs::copy(aside / "paks", paks,
                 fs::copy_options::recursive | fs::copy_options::overwrite_existing);
        ASSERT_EQ(disagreement(paks), "");
    }

    std::string placed_ucas() { return read_file(paks / "pakchunk900-TALVORNHUB-alpha-0_P.ucas"); }

    // With alpha 1.0 installed and another process holding what an update needs, an update that
    // may not wait is refused with the lock's text and changes neither the state nor the game.
    void expect_update_refused_unchanged() {
        HubInstallSources impatient = world.sources;
        impatient.change_wait.limit = 0ms;
        const auto refused = hub_install("alpha", std::string("r2"), impatient);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), hub_change_busy_text);
        EXPECT_EQ(hub_state().installed.at(0).release_id, "r1");
        EXPECT_EQ(placed_ucas(), "cas A one");
    }

    testing::InstallWorld world;
    fs::path paks = world.game.paks();
};

TEST_F(HubChange, TheLockIsHeldUntilTheOutermostScopeEnds) {
    ASSERT_TRUE(ensure_data_dir());
    EXPECT_THROW((void)hold_hub_change_lock(), std::logic_error);
    {
        HubChangeScope outer;
        EXPECT_FALSE(holds_hub_change_lock());
        {
            HubChangeScope inner;
            ASSERT_TRUE(hold_hub_change_lock());
            EXPECT_TRUE(holds_hub_change_lock());
        }
        // Taken inside the inner scope, kept for the outer one: another holder cannot have it.
        EXPECT_TRUE(holds_hub_change_lock());
        EXPECT_FALSE(platform::FileLock::try_acquire(change_lock_path()));
        ASSERT_TRUE(hold_hub_change_lock());
        // Another thread of the same process is another holder.
        auto other = std::async(std::launch::async, [] {
            HubChangeScope scope(HubChangeWait{{}, 0ms});
            return hold_hub_change_lock();
        });
        const auto taken = other.get();
        ASSERT_FALSE(taken);
        EXPECT_EQ(taken.error(), hub_change_busy_text);
    }
    EXPECT_FALSE(holds_hub_change_lock());
    EXPECT_TRUE(platform::FileLock::try_acquire(change_lock_path()));
}

// Another process holds the lock: an install that may not wait changes nothing, and a headless
// run reports that it waits, then finishes once the other is done.
TEST_F(HubChange, AChangeOfAnotherProcessIsWaitedForOrRefused) {
    install_first();
    auto holder = talvorn::testing::HeldHubChange::lock(TALVORN_HUB_CHANGE_CHILD);
    ASSERT_TRUE(holder.held());

    expect_update_refused_unchanged();

    EXPECT_EQ(sync_hub_mods_for_launch(), tl::make_unexpected(std::string(mirror_busy_text)));

    world.mod("bridge", {{"name", "Bridge"}, {"type", "map"}});
    world.release("bridge", "b-1", "1.0", testing::zip_of(testing::map_pack_members("ABC")));
    world.hub.route(
        "GET", "/maps/ABC",
        talvorn::testing::json_reply(200, R"({"slug":"bridge","release":{"id":"b-1"}})"));
    talvorn::testing::TempDir out;
    const fs::path progress = out / "progress.json";
    MapInstallSeams seams;
    seams.install = hub_mod_installer(world.sources);
    auto run = std::async(std::launch::async,
                          [&] { return install_map_cli("ABC", std::nullopt, progress, seams); });
    const std::string waiting =
        R"({"message":"Waiting for another install to finish","stage":"waiting"})";
    EXPECT_TRUE(wait_until([&] { return fs::exists(progress) && read_file(progress) == waiting; }));
    // Still waiting: nothing of the map is in the cache or the game yet.
    EXPECT_FALSE(fs::exists(world.game.cache("b-1")));
    holder.release();
    EXPECT_EQ(run.get(), 0) << read_file(progress);
    EXPECT_NE(read_file(progress).find(R"("stage":"done")"), std::string::npos);
    EXPECT_EQ(disagreement(paks), "");
}

// Another process fills the staging folder of the release being installed (its download of the
// same release): the install waits for it as for the change lock, reported, and is refused with
// the lock's text once the wait's limit has passed, never waiting without end.
TEST_F(HubChange, AnInstallOfTheSameReleaseElsewhereIsWaitedForOrRefused) {
    install_first();
    fs::path staging = world.game.cache("r2");
    staging += ":new";
    auto holder = talvorn::testing::HeldHubChange::folder(TALVORN_HUB_CHANGE_CHILD, staging);
    ASSERT_TRUE(holder.held());

    expect_update_refused_unchanged();

    std::atomic<bool> waiting{false};
    HubInstallSources patient = world.sources;
    patient.change_wait.on_wait = [&] { waiting = true; };
    auto run = std::async(std::launch::async,
                          [&] { return hub_install("alpha", std::string("r2"), patient); });
    ASSERT_TRUE(wait_until([&] { return waiting.load(); }));
    EXPECT_EQ(hub_state().installed.at(0).release_id, "r1");
    holder.release();
    const auto updated = run.get();
    ASSERT_TRUE(updated) << updated.error();
    EXPECT_EQ(hub_state().installed.at(0).release_id, "r2");
    EXPECT_EQ(disagreement(paks), "");
}

// Another process holds the lock while an official map is installed by the installer that the
// window's map commands use, which reports no wait of its own: the command reports the wait as
// its step, at the fraction of the map it holds up, and goes on once the other is done.
TEST_F(HubChange, AnOfficialMapsInstallThatWaitsSaysSoAsItsStep) {
    world.serve_multiplayer_code_mods();
    world.hub.route(
        "GET", "/maps",
        talvorn::testing::json_reply(200, R"({"maps":[{"title":"Alpha","slug":"alpha",)"
                                          R"("release":{"id":"r1","version":"1.0"}}]})"));
    auto holder = talvorn::testing::HeldHubChange::lock(TALVORN_HUB_CHANGE_CHILD);
    ASSERT_TRUE(holder.held());

    using Report = std::pair<std::string, float>;
    std::mutex mutex;
    std::vector<Report> reports;
    const auto waited = [&] {
        std::lock_guard lock(mutex);
        return !reports.empty() && reports.back().first == hub_change_waiting_text;
    };
    const OfficialMapsSources sources{world.sources.code_mods, hub_mod_installer(world.sources)};
    auto running = std::async(std::launch::async, [&] {
        return install_official_maps(
            false,
            [&](std::string_view message, float fraction) {
                std::lock_guard lock(mutex);
                reports.emplace_back(message, fraction);
            },
            sources);
    });
    // Not ASSERT: the command must get the lock to end.
    EXPECT_TRUE(wait_until(waited));
    // Still waiting: nothing of the map is in the cache or the game yet.
    EXPECT_FALSE(fs::exists(world.game.cache("r1")));
    EXPECT_TRUE(hub_names_in(paks).empty());
    holder.release();

    const auto result = running.get();
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->installed, std::vector<std::string>{"Alpha"});
    EXPECT_EQ(disagreement(paks), "");
    std::lock_guard lock(mutex);
    EXPECT_EQ(reports, (std::vector<Report>{{"Checking the multiplayer mods", 0.0f},
                                            {"Installing Alpha", 0.0f},
                                            {hub_change_waiting_text, 0.0f},
                                            {"Registering the maps with the game", 0.5f},
                                            {"Done", 1.0f}}));
}

// A full disk under an update, at the write of the downloaded archive into the release's staging
// folder and at the write of a container inflated from it: the update fails naming the file it
// could not write, places nothing, keeps the stored state and the installed release's cache as
// they were, and leaves no staging folder behind.
TEST_F(HubChange, AnUpdateOnAFullDiskFailsNamingTheFileAndChangesNothing) {
    // Bytes that do not compress, so the archive is at least as long as they are.
    const std::string noise = talvorn::testing::incompressible(64 * 1024);
    // No file the process writes may grow past this: smaller than the noise and than the
    // inflated container, larger than everything else the install writes before them.
    const std::string limit = std::to_string(16 * 1024);
    const struct {
        const char* what;
        const char* release;
        testing::Members members;
        const char* failing_file;
    } cases[] = {
        {"the download",
         "big",
         {{"content/A.utoc", "toc"}, {"content/A.ucas", noise}},
         "archive.download"},
        {"a container",
         "wide",
         {{"content/A.utoc", "toc"}, {"content/A.ucas", std::string(256 * 1024, 'x')}},
         "A.ucas"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        install_first();
        world.release("alpha", c.release, "3.0", testing::zip_of(c.members));
        const fs::path cache_root = world.game.cache("r1").parent_path();
        const std::string state_before = read_file(app_data_dir() / "hub_state.json");
        const std::string cached_before = read_file(world.game.cache("r1") / "A.ucas");
        fs::path staging = world.game.cache(c.release);
        staging += ":new";

        const auto run =
            run_child(0, {"install-within", limit, "alpha", c.release, world.sources.release_key});
        EXPECT_EQ(run.exit_code, 1) << run.err;
        const std::string named = (staging / c.failing_file).string() + ": ";
        EXPECT_TRUE(run.err.starts_with(named) && run.err.size() > named.size() + 1) << run.err;

        EXPECT_EQ(read_file(app_data_dir() / "hub_state.json"), state_before);
        EXPECT_EQ(read_file(world.game.cache("r1") / "A.ucas"), cached_before);
        EXPECT_TRUE(verify_installed_mod(hub_state().installed.at(0)).ok);
        EXPECT_EQ(testing::names_in(cache_root), std::vector<std::string>{"r1"});
        EXPECT_FALSE(fs::exists(fs::symlink_status(staging)));
        EXPECT_EQ(placed_ucas(), "cas A one");
        EXPECT_EQ(disagreement(paks), "");
    }
}

// The game runs (and so holds alpha's containers) while an update is mirrored: the update is
// saved, the mirror fails with every old container still under its name, and the next launch
// check places the new release.
TEST_F(HubChange, TheLaunchCheckRedoesAnUpdateWhoseMirrorFailed) {
    install_first();
    {
        auto game = testing::running_game();
        ASSERT_TRUE(game.listed());
        auto updated = hub_install("alpha", std::string("r2"), world.sources);
        ASSERT_FALSE(updated);
        EXPECT_NE(updated.error().find("Is the game running?"), std::string::npos)
            << updated.error();
        EXPECT_EQ(hub_state().installed.at(0).release_id, "r2");
        EXPECT_EQ(placed_ucas(), "cas A one");
    }
    ASSERT_TRUE(sync_hub_mods_for_launch());
    EXPECT_EQ(placed_ucas(), "cas A two");
    EXPECT_EQ(disagreement(paks), "");
    // Once the folder matches, the next check has nothing to redo.
    fs::remove(paks / "pakchunk900-TALVORNHUB-alpha-0_P.ucas");
    fs::copy_file(world.game.cache("r2") / "B.ucas",
                  paks / "pakchunk900-TALVORNHUB-alpha-0_P.ucas");
    ASSERT_TRUE(sync_hub_mods_for_launch());
    EXPECT_EQ(placed_ucas(), "cas B two");
}

// An update killed at each of its deletions and renames in turn: the launch check that follows
// leaves the state, the cache and the pak folder in agreement, whatever was killed.
TEST_F(HubChange, AnUpdateKilledAnywhereIsFinishedByTheLaunchCheck) {
    const int points =
        sweep_kills([&] { install_first(); }, {"install", "alpha", "r2", world.sources.release_key},
                    [&] { expect_launch_check_agrees(paks); });
    EXPECT_GT(points, 10);
}

// Installing the installed release again (a repair) killed anywhere: the state and the cache
// agree after the kill itself, and the cache of the recorded release never goes missing.
TEST_F(HubChange, ARepairKilledAnywhereKeepsTheRecordedCacheWhole) {
    const auto damaged = [&] {
        install_first();
        // The damage a repair mends.
        talvorn::testing::write_file(world.game.cache("r1") / "B.ucas", "damaged");
    };
    const auto cache_kept = [&] {
        const HubState state = hub_state();
        ASSERT_EQ(state.installed.size(), 1u);
        const VerifyResult verified = verify_installed_mod(state.installed[0]);
        EXPECT_TRUE(verified.missing.empty());
        // Either the damaged file is still there, or it is mended.
        EXPECT_TRUE(verified.tampered.empty() ||
                    verified.tampered == std::vector<std::string>{"B.ucas"});
    };
    const int points =
        sweep_kills(damaged, {"install", "alpha", "r1", world.sources.release_key}, cache_kept);
    if (HasFatalFailure()) return;
    EXPECT_GT(points, 5);
    EXPECT_TRUE(verify_installed_mod(hub_state().installed.at(0)).ok);
    EXPECT_EQ(testing::names_in(world.game.cache("r1").parent_path()),
              (std::vector<std::string>{"r1"}));
}

// A removal killed anywhere: the mod is either still recorded with its whole cache, or gone from
// the state (its cache then may be gone too); the launch check then mirrors what is recorded.
TEST_F(HubChange, AnUninstallKilledAnywhereNeverLeavesARecordWithoutItsCache) {
    const int points = sweep_kills([&] { install_first(); }, {"uninstall", "alpha"},
                                   [&] {
                                       const HubState state = hub_state();
                                       for (const auto& record : state.installed)
                                           EXPECT_TRUE(verify_installed_mod(record).ok)
                                               << record.slug;
                                       expect_launch_check_agrees(paks);
                                   });
    if (HasFatalFailure()) return;
    EXPECT_GT(points, 3);
    EXPECT_TRUE(hub_state().installed.empty());
    EXPECT_TRUE(hub_names_in(paks).empty());
}

// A profile change killed at each of its deletions and renames in turn, over two mods whose
// slugs sanitise alike (alpha and alpha_): where they trade places in the load order, the pak
// folder keeps every name and only the contents change. The launch check that follows leaves the
// state, the cache and the pak folder in agreement. Run to its end, the change places the
// look-alike first and leaves `active` active.
class HubProfileChange : public HubChange {
  protected:
    void sweep(const std::vector<std::string>& change, const std::string& active) {
        world.mod("alpha_");
        world.release("alpha_", "q1", "1.0", testing::zip_of(release_members("look-alike")));
        // Default: alpha, alpha_; Other: alpha_, alpha. Default active and mirrored; kept aside
        // and put back before every run.
        install_first();
        ASSERT_TRUE(hub_install("alpha_", std::string("q1"), world.sources));
        ASSERT_TRUE(hub_profile_create("Other", true));
        ASSERT_TRUE(hub_set_order("alpha_", 0));
        ASSERT_TRUE(hub_profile_switch("Default"));
        ASSERT_EQ(disagreement(paks), "");
        ASSERT_EQ(placed_ucas(), "cas A one");
        talvorn::testing::TempDir aside;
        keep_aside(aside.path());

        const int points = sweep_kills([&] { put_back(aside.path()); }, change,
                                       [&] { expect_launch_check_agrees(paks); });
        if (HasFatalFailure()) return;
        EXPECT_GT(points, 5);
        EXPECT_EQ(hub_state().active, active);
        EXPECT_EQ(placed_ucas(), "cas A look-alike");
        EXPECT_EQ(disagreement(paks), "");
    }
};

TEST_F(HubProfileChange, ASwitchKilledAnywhereIsFinishedByTheLaunchCheck) {
    sweep({"switch", "Other"}, "Other");
}

TEST_F(HubProfileChange, AReorderKilledAnywhereIsFinishedByTheLaunchCheck) {
    sweep({"order", "alpha_", "0"}, "Default");
}

// A switch between profiles of different mods killed at each of its deletions and renames in
// turn: to one whose mod replaces the active one's, and to one with no mod. The launch check that
// follows leaves the state, the cache and the pak folder in agreement; run to its end, the switch
// leaves the profile active and its mods placed.
TEST_F(HubChange, ASwitchToOtherModsKilledAnywhereIsFinishedByTheLaunchCheck) {
    world.mod("beta");
    world.release("beta", "s1", "1.0", testing::zip_of(release_members("beta")));
    // Default: alpha; Other: beta (alpha switched off); Empty: nothing.
    // Default active and mirrored; kept aside and put back before every run.
    install_first();
    ASSERT_TRUE(hub_profile_create("Other", true));
    ASSERT_TRUE(hub_install("beta", std::string("s1"), world.sources));
    ASSERT_TRUE(hub_set_enabled("alpha", false));
    ASSERT_TRUE(hub_profile_create("Empty", false));
    ASSERT_TRUE(hub_profile_switch("Default"));
    ASSERT_EQ(disagreement(paks), "");
    ASSERT_EQ(hub_names_in(paks).size(), 6u);
    talvorn::testing::TempDir aside;
    keep_aside(aside.path());

    const struct {
        const char* profile;
        std::size_t placed_names;
    } cases[] = {{"Other", 6}, {"Empty", 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.profile);
        const int points = sweep_kills([&] { put_back(aside.path()); }, {"switch", c.profile},
                                       [&] { expect_launch_check_agrees(paks); });
        if (HasFatalFailure()) return;
        EXPECT_GT(points, 5);
        EXPECT_EQ(hub_state().active, c.profile);
        EXPECT_EQ(hub_names_in(paks).size(), c.placed_names);
        EXPECT_EQ(disagreement(paks), "");
    }
}

// The launch check itself killed at each of its deletions and renames in turn, while it redoes
// an update or a switch whose mirror failed, while it puts back a container file that went
// missing and while it removes a launcher-placed file that no mod names (a copy of the folder put
// back by hand): the next launch check leaves the state, the cache and the pak folder in
// agreement.
TEST_F(HubChange, ALaunchCheckKilledAnywhereIsFinishedByTheNextOne) {
    const auto update_not_mirrored = [&] {
        auto game = testing::running_game();
        ASSERT_TRUE(game.listed());
        ASSERT_FALSE(hub_install("alpha", std::string("r2"), world.sources));
        ASSERT_EQ(placed_ucas(), "cas A one");
    };
    const auto switch_not_mirrored = [&] {
        auto game = testing::running_game();
        ASSERT_TRUE(game.listed());
        ASSERT_FALSE(hub_profile_create("Empty", false));
        ASSERT_EQ(hub_state().active, "Empty");
        ASSERT_EQ(placed_ucas(), "cas A one");
    };
    const auto file_gone = [&] { fs::remove(paks / "pakchunk900-TALVORNHUB-alpha-1_P.utoc"); };
    const auto file_left_over = [&] {
        for (const char* extension : {".utoc", ".ucas", ".pak"}) {
            fs::copy_file(paks / (std::string("pakchunk900-TALVORNHUB-alpha-0_P") + extension),
                          paks / (std::string("pakchunk901-TALVORNHUB-gone-0_P") + extension));
        }
    };
    const std::pair<const char*, std::function<void()>> cases[] = {
        {"an update not mirrored", update_not_mirrored},
        {"a switch not mirrored", switch_not_mirrored},
        {"a file gone", file_gone},
        {"a file left over", file_left_over}};
    for (const auto& [name, damage] : cases) {
        SCOPED_TRACE(name);
        const auto damaged = [&, &damage = damage] {
            install_first();
            damage();
        };
        const int points =
            sweep_kills(damaged, {"sync"}, [&] { expect_launch_check_agrees(paks); });
        if (HasFatalFailure()) return;
        EXPECT_GT(points, 5);
        EXPECT_EQ(disagreement(paks), "");
    }
}

// The map pack bridge (code ABC, registered from the game's row A10) in a game with UE4SS, and
// what the player keeps beside them: a pak of their own in the pak folder, and a map
// placed by hand (code P1P, from the row A20) with a note in the maps folder.
class HubMapChange : public HubChange {
  protected:
    HubMapChange() {
        world.serve_multiplayer_code_mods();
        world.mod("bridge", {{"name", "Bridge"}, {"type", "map"}});
        auto members = testing::map_pack_members("ABC");
        for (auto& [name, content] : members) {
            if (name == "map/registration.json") {
                content = rizu_pack::testing::registration_json({"ABC", "A10", "Bridge", {}, {}});
            }
        }
        world.release("bridge", "b1", "1.0", testing::zip_of(members));
    }

    fs::path maps() { return world.game.game().maps_dir(); }

    // Nothing of the hub nor of a registration left in the game, the player's files written
    // afresh, then bridge (its release `release`) installed, mirrored and registered.
    void install_with_map(const std::string& release = "b1") {
        clear();
        std::vector<fs::path> registration;
        for (const auto& item : fs::directory_iterator(paks)) {
            if (item.path().filename().string().find("TALVORNREG") != std::string::npos) {
                registration.push_back(item.path());
            }
        }
        for (const auto& path : registration)
            fs::remove(path);
        fs::remove_all(maps());
        talvorn::testing::write_file(paks / "Player_P.pak", "the player's own pak");
        talvorn::testing::write_file(
            maps() / "P1P/registration.json",
            rizu_pack::testing::registration_json({"P1P", "A20", "By hand", {}, {}}));
        talvorn::testing::write_file(maps() / "P1P/level.json", R"({"variant":"slayer"})");
        talvorn::testing::write_file(maps() / "P1P/notes.txt", "the player's notes");
        auto installed = hub_install("bridge", release, world.sources);
        ASSERT_TRUE(installed) << installed.error();
        ASSERT_TRUE(fs::exists(maps() / "ABC/.talvornhub"));
        ASSERT_TRUE(fs::exists(paks / "pakchunk996-TALVORNREG_P.utoc"));
    }

    // Every entry of the pak folder and of the maps folder ("maps/" before its path), each with
    // the hash of its bytes, so that a difference reads as names.
    using Snapshot = std::map<std::string, std::string>;
    Snapshot snapshot() {
        Snapshot out;
        for (const auto& [path, bytes] : testing::folder_bytes(paks))
            out[path] = sha256_hex(bytes).substr(0, 12);
        for (const auto& [path, bytes] : testing::folder_bytes(maps()))
            out["maps/" + path] = sha256_hex(bytes).substr(0, 12);
        return out;
    }

    void expect_players_files_kept() {
        EXPECT_EQ(read_file(paks / "Player_P.pak"), "the player's own pak");
        EXPECT_EQ(read_file(maps() / "P1P/notes.txt"), "the player's notes");
        EXPECT_TRUE(fs::exists(maps() / "P1P/registration.json"));
    }
};

// The launch check killed at each of its deletions and renames in turn while it places and
// registers the map again (its folder deleted, the registration container deleted; a game update
// takes the same steps as the latter) and while it takes the map out (bridge, the only mod,
// uninstalled while the game ran): the next launch check leaves the pak folder and the maps
// folder exactly as an unkilled check does, keeps what the player stored, and leaves the state,
// the cache and the pak folder in agreement.
TEST_F(HubMapChange, ALaunchCheckKilledWhileItRegistersMapsIsFinishedByTheNextOne) {
    const auto maps_gone = [&] { fs::remove_all(maps() / "ABC"); };
    const auto registration_gone = [&] {
        for (const char* extension : {".utoc", ".ucas", ".pak"})
            fs::remove(paks / (std::string("pakchunk996-TALVORNREG_P") + extension));
    };
    const auto uninstalled = [&] {
        auto game = testing::running_game();
        ASSERT_TRUE(game.listed());
        ASSERT_FALSE(hub_uninstall("bridge"));
        ASSERT_TRUE(hub_state().installed.empty());
    };
    const std::pair<const char*, std::function<void()>> cases[] = {
        {"the map folder deleted", maps_gone},
        {"the registration deleted", registration_gone},
        {"the map uninstalled", uninstalled}};
    for (const auto& [name, damage] : cases) {
        SCOPED_TRACE(name);
        const auto damaged = [&, &damage = damage] {
            install_with_map();
            if (HasFatalFailure()) return;
            damage();
        };
        damaged();
        if (HasFatalFailure()) return;
        auto synced = sync_hub_mods_for_launch();
        ASSERT_TRUE(synced) << synced.error();
        const Snapshot unkilled = snapshot();
        expect_players_files_kept();

        const int points = sweep_kills(damaged, {"sync"}, [&] {
            expect_launch_check_agrees(paks);
            EXPECT_EQ(snapshot(), unkilled);
            expect_players_files_kept();
        });
        if (HasFatalFailure()) return;
        EXPECT_GT(points, 3);
        EXPECT_EQ(snapshot(), unkilled);
    }
}

// A full disk under the launch check: while it registers the map again after a game update (the
// new registration container is larger than any file the disk still takes), and while it places
// the map again with a map file of that size. The check fails naming the file it could not write,
// leaves the pak folder (the registration the game mounts among it) as it was with no temporary
// behind, and the next check with room leaves what a check that never met the full disk leaves.
TEST_F(HubMapChange, ALaunchCheckOnAFullDiskChangesNoRegistrationAndIsRedoneWithRoom) {
    auto members = testing::map_pack_members("ABC");
    for (auto& [name, content] : members) {
        if (name == "map/registration.json") {
            content = rizu_pack::testing::registration_json({"ABC", "A10", "Bridge", {}, {}});
        } else if (name == "map/foliage/F.bin") {
            content = std::string(256 * 1024, 't');
        }
    }
    world.release("bridge", "b2", "2.0", testing::zip_of(members));
    const fs::path game_utoc = world.game.game().content_utoc();
    const auto shipped = fs::file_time_type::clock::from_sys(
        std::chrono::sys_seconds(std::chrono::seconds(1'600'000'000)));
    // No file the check writes may grow past this: smaller than the registration container's data
    // (1408 bytes here) and the large map file, larger than everything else it writes (at most
    // a few hundred bytes).
    const std::string limit = std::to_string(1024);
    const struct {
        const char* what;
        const char* release;
        std::function<void()> damage;
        std::string error;
    } cases[] = {
        {"the registration after a game update", "b1",
         [&] { fs::last_write_time(game_utoc, shipped + std::chrono::hours(1)); },
         "Registering maps: " + (paks / "pakchunk996-TALVORNREG_P.tmp.ucas").string()},
        {"a map file after the map folder went", "b2", [&] { fs::remove_all(maps() / "ABC"); },
         "Registering maps: ABC: " + (maps() / "ABC/foliage/F.bin").string()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto damaged = [&] {
            fs::last_write_time(game_utoc, shipped);
            install_with_map(c.release);
            if (HasFatalFailure()) return;
            c.damage();
        };
        damaged();
        if (HasFatalFailure()) return;
        auto synced = sync_hub_mods_for_launch();
        ASSERT_TRUE(synced) << synced.error();
        const Snapshot with_room = snapshot();

        damaged();
        if (HasFatalFailure()) return;
        const auto before = testing::folder_bytes(paks);
        const auto run = run_child(0, {"sync-within", limit});
        EXPECT_EQ(run.exit_code, 1) << run.err;
        EXPECT_EQ(run.err, c.error + ": File too large (os error 27)\n");
        EXPECT_EQ(testing::folder_bytes(paks), before);
        expect_players_files_kept();

        expect_launch_check_agrees(paks);
        EXPECT_EQ(snapshot(), with_room);
        expect_players_files_kept();
    }
}

// The headless install places a map pack and tells the game what to mount, but leaves the
// registration to the launch check at the next start: that check registers the map from what
// the install placed, ending as a check after the page's install does, with the map's row in the
// registration container.
TEST_F(HubMapChange, AMapPlacedHeadlessIsRegisteredByTheNextLaunchCheck) {
    install_with_map();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(sync_hub_mods_for_launch());
    const Snapshot after_the_page = snapshot();

    install_with_map();
    if (HasFatalFailure()) return;
    // Only the player's files are left in the game.
    ASSERT_TRUE(hub_uninstall("bridge"));
    ASSERT_FALSE(fs::exists(maps() / "ABC"));
    world.hub.route(
        "GET", "/maps/ABC",
        talvorn::testing::json_reply(200, R"({"slug":"bridge","release":{"id":"b1"}})"));
    talvorn::testing::TempDir out;
    MapInstallSeams seams;
    seams.install = hub_mod_installer(world.sources);
    ASSERT_EQ(install_map_cli("ABC", std::nullopt, out / "progress.json", seams), 0)
        << read_file(out / "progress.json");
    ASSERT_TRUE(fs::exists(maps() / "ABC/.talvornhub"));
    // Not registered yet: the record still names no map of the hub.
    EXPECT_EQ(nlohmann::json::parse(read_file(maps() / ".talvornhub-registered.json"))["codes"],
              nlohmann::json::array());

    expect_launch_check_agrees(paks);
    EXPECT_EQ(snapshot(), after_the_page);
    expect_players_files_kept();
    auto container = ue_iostore::open_container(paks / "pakchunk996-TALVORNREG_P.utoc");
    ASSERT_TRUE(container);
    auto table = rizu_pack::testing::read_scenario_table(
        *container, rizu_pack::testing::game_script_object_map());
    ASSERT_TRUE(table) << table.error();
    EXPECT_EQ(table->row_names, (std::vector<std::string>{"A10", "A20", "A30", "ABC", "P1P"}));
}

// A hub that lists one release under two slugs: the second install is refused, naming both, and
// the first mod's files stay.
TEST_F(HubChange, AReleaseRecordedUnderAnotherSlugIsRefused) {
    install_first();
    world.mod("beta");
    world.release("beta", "r1", "1.0", testing::zip_of(release_members("beta")));
    auto refused = hub_install("beta", std::string("r1"), world.sources);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(),
              "The release r1 of beta is already installed as alpha; the hub lists it under both "
              "mods. Refusing to install.");
    ASSERT_EQ(hub_state().installed.size(), 1u);
    EXPECT_TRUE(verify_installed_mod(hub_state().installed[0]).ok);
    EXPECT_EQ(disagreement(paks), "");
    // Removing the one installed leaves nothing behind, and then the other installs.
    ASSERT_TRUE(hub_uninstall("alpha"));
    ASSERT_TRUE(hub_install("beta", std::string("r1"), world.sources));
    EXPECT_EQ(read_file(world.game.cache("r1") / "A.ucas"), "cas A beta");
}

// The headless map install of an update, killed anywhere: the next identical run places the new
// release's containers and tells the game to mount every container it replaced.
TEST_F(HubChange, AHeadlessUpdateKilledAnywhereIsPlacedByTheNextIdenticalRun) {
    world.mod("bridge", {{"name", "Bridge"}, {"type", "map"}});
    auto members = [](const std::string& which) {
        auto out = testing::map_pack_members("ABC");
        for (auto& [name, content] : out) {
            if (name.starts_with("content/")) content += " " + which;
        }
        return out;
    };
    world.release("bridge", "b1", "1.0", testing::zip_of(members("one")));
    world.release("bridge", "b2", "2.0", testing::zip_of(members("two")));
    world.hub.route(
        "GET", "/maps/ABC",
        talvorn::testing::json_reply(200, R"({"slug":"bridge","release":{"id":"b2"}})"));
    talvorn::testing::TempDir out;
    const fs::path progress = out / "progress.json";
    MapInstallSeams seams;
    seams.install = hub_mod_installer(world.sources);
    const std::string placed = "pakchunk900-TALVORNHUB-bridge-0_P";

    const fs::path killed_progress = out / "killed.json";
    const auto first_installed = [&] {
        clear();
        ASSERT_EQ(install_map_cli("ABC", std::string("b1"), progress, seams), 0)
            << read_file(progress);
        fs::remove(killed_progress);
    };
    const auto placed_by_the_next_run = [&] {
        // Unless the killed run told the game what to mount, the next one must.
        const bool told = fs::exists(killed_progress) &&
                          read_file(killed_progress).find(R"("stage":"done")") != std::string::npos;
        ASSERT_EQ(install_map_cli("ABC", std::string("b2"), progress, seams), 0)
            << read_file(progress);
        const auto done = nlohmann::json::parse(read_file(progress));
        EXPECT_EQ(done["release_id"], "b2");
        EXPECT_EQ(read_file(paks / (placed + ".ucas")), "cas two");
        EXPECT_EQ(read_file(paks / (placed + ".utoc")), "toc two");
        if (!told) {
            EXPECT_EQ(done["mount"], nlohmann::json::array(
                                         {"../../../Duvivorar/Content/Paks/" + placed + ".pak"}));
        }
        EXPECT_EQ(disagreement(paks), "");
    };
    const int points =
        sweep_kills(first_installed,
                    {"headless", "ABC", "b2", world.sources.release_key, killed_progress.string()},
                    placed_by_the_next_run);
    EXPECT_GT(points, 10);
}

}  // namespace
}  // namespace talvorn::hub

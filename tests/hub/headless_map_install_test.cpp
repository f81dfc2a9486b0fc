#include "talvorn/hub/headless_map_install.hpp"

#include <gtest/gtest.h>

#include "hub_game.hpp"
#include "hub_install_fixture.hpp"
#include "rizu_pack/testing/game_fixture.hpp"
#include "support/fake_hub.hpp"
#include "support/small_disk.hpp"
#include "support/temp_env.hpp"

namespace talvorn::hub {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using talvorn::testing::read_file;
using talvorn::testing::write_file;
using testing::hub_names_in;
using testing::HubGame;
using testing::state_of;
using Names = std::vector<std::string>;

std::string game_path(const std::string& base) {
    return "../../../Duvivorar/Content/Paks/" + base + ".pak";
}

// The map pack ABC of `slug` as the installer leaves it.
InstalledHubMod map_pack(HubGame& hub, const std::string& slug, const std::string& release_id) {
    return hub.install_map_pack(slug, "ABC", {"MapABC_a", "MapABC_b"}, release_id);
}

// Stands in for the hub mod installer: records its calls and, unless told otherwise, records the
// release asked for (or "rel-latest") as installed and puts it in the active profile.
struct FakeInstaller {
    struct Call {
        std::string slug;
        std::optional<std::string> release;
        std::uint64_t depth = 0;
        std::optional<std::uint64_t> expected_total;
    };

    explicit FakeInstaller(HubGame& game) : hub(game) {}

    HubGame& hub;
    std::vector<Call> calls;
    std::optional<std::string> failure;
    bool records = true;
    std::function<void(const DownloadObserver&)> during;
    // Called once the release is recorded.
    std::function<void()> after;

    tl::expected<void, std::string> operator()(std::string_view slug,
                                               const std::optional<std::string>& release,
                                               std::uint64_t depth,
                                               const DownloadObserver* observer) {
        EXPECT_NE(observer, nullptr);
        calls.push_back({std::string(slug), release, depth,
                         observer ? observer->expected_total : std::nullopt});
        if (observer && during) during(*observer);
        if (failure) return tl::make_unexpected(*failure);
        if (!records) return {};
        auto record = map_pack(hub, std::string(slug), release.value_or("rel-latest"));
        auto saved = update_hub_state([&](HubState& state) -> tl::expected<void, std::string> {
            std::erase_if(state.installed, [&](const auto& r) { return r.slug == slug; });
            state.installed.push_back(record);
            auto& entries = state.profiles.at(0).entries;
            if (std::none_of(entries.begin(), entries.end(),
                             [&](const auto& e) { return e.slug == slug; })) {
                entries.push_back({std::string(slug), true});
            }
            return {};
        });
        EXPECT_TRUE(saved) << saved.error();
        if (after) after();
        return {};
    }
};

class HeadlessMapInstall : public ::testing::Test {
  protected:
    HeadlessMapInstall() {
        fake_hub.route("GET", "/maps/ABC",
                       talvorn::testing::json_reply(
                           200, R"({"slug":"bridge","release":{"id":"x","file_size":1234}})"));
        seams.install = std::ref(installer);
        seams.clock = [this] { return now; };
    }

    int run(std::string_view code, std::optional<std::string> release = std::nullopt) {
        return install_map_cli(code, release, progress, seams);
    }
    nlohmann::json record() { return nlohmann::json::parse(read_file(progress)); }
    std::string record_text() { return read_file(progress); }

    // The map installed before, its containers in the pak folder as the plan names them.
    InstalledHubMod place_previous(const std::string& release_id = "aa11") {
        auto mod = map_pack(hub, "bridge", release_id);
        auto state = state_of({mod}, {"bridge"});
        EXPECT_TRUE(save_hub_state(state));
        const auto plan = plan_hub_containers(state).value();
        for (const auto& planned : plan)
            EXPECT_TRUE(copy_container_as(hub.paks(), planned, planned.paks_name));
        return mod;
    }
    std::vector<std::string> placed() { return hub_names_in(hub.paks()); }
    const std::string planned_a = "pakchunk900-TALVORNHUB-bridge-0_P";
    const std::string planned_b = "pakchunk900-TALVORNHUB-bridge-1_P";

    HubGame hub;
    talvorn::testing::FakeHub fake_hub{hub.env()};
    FakeInstaller installer{hub};
    std::chrono::steady_clock::time_point now{};
    MapInstallSeams seams;
    talvorn::testing::TempDir out;
    fs::path progress = out / "progress.json";
};

TEST_F(HeadlessMapInstall, CodesAndReleaseIdsAreCheckedBeforeAnyRequest) {
    struct Case {
        std::string code;
        std::optional<std::string> release;
        std::string message;
    };
    const Case cases[] = {
        {"ab1", std::nullopt, "\"ab1\" is not a map code"},
        {"", std::nullopt, "\"\" is not a map code"},
        {"ABCD", std::nullopt, "\"ABCD\" is not a map code"},
        {"A\"\n", std::nullopt, "\"A\\\"\\n\" is not a map code"},
        {"ABC", std::string(65, 'a'), "\"" + std::string(65, 'a') + "\" is not a release id"},
        {"ABC", "12g4", "\"12g4\" is not a release id"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(run(c.code, c.release), 1) << c.code;
        EXPECT_EQ(record(), (nlohmann::json{{"stage", "error"}, {"message", c.message}})) << c.code;
    }
    EXPECT_TRUE(fake_hub.requests().empty());

    // 64 hexadecimal digits and hyphens pass, and so does an empty id: they go on to the map.
    fake_hub.route("GET", "/maps/ABC", talvorn::testing::json_reply(404, "{}"));
    const std::string accepted[] = {std::string(32, 'F') + std::string(31, '0') + "-", ""};
    for (const auto& release : accepted) {
        EXPECT_EQ(run("ABC", release), 1);
        EXPECT_EQ(record()["message"], "The hub has no map ABC: Hub returned 404 Not Found for " +
                                           fake_hub.url("/maps/ABC"));
    }
    EXPECT_EQ(fake_hub.requests().size(), 2u);
}

TEST_F(HeadlessMapInstall, TheStartRecordComesFirstWithTheCodeAsPassed) {
    progress = out / "start-only.json";
    seams.install = [this](std::string_view, const std::optional<std::string>&, std::uint64_t,
                           const DownloadObserver*) -> tl::expected<void, std::string> {
        EXPECT_EQ(read_file(progress), R"({"code":"ABC","stage":"start"})");
        return tl::make_unexpected("Hash mismatch. Refusing to install.");
    };
    EXPECT_EQ(run("ABC"), 1);
    EXPECT_EQ(record_text(),
              R"({"message":"Hash mismatch. Refusing to install.","stage":"error"})");
}

TEST_F(HeadlessMapInstall, LookupAndInstallFailures) {
    fake_hub.route("GET", "/maps/ABC", talvorn::testing::json_reply(200, R"({"slug":7})"));
    EXPECT_EQ(run("ABC"), 1);
    EXPECT_EQ(record()["message"], "The hub has no map ABC");
    fake_hub.route("GET", "/maps/ABC", talvorn::testing::json_reply(200, R"(["bridge"])"));
    EXPECT_EQ(run("ABC"), 1);
    EXPECT_EQ(record()["message"], "The hub has no map ABC");

    fake_hub.route("GET", "/maps/ABC", talvorn::testing::json_reply(200, R"({"slug":"bridge"})"));
    installer.records = false;
    EXPECT_EQ(run("ABC"), 1);
    EXPECT_EQ(record()["message"], "ABC did not install");
    // Neither a release nor a size: the installer picks the latest release itself.
    ASSERT_EQ(installer.calls.size(), 1u);
    EXPECT_EQ(installer.calls[0].slug, "bridge");
    EXPECT_EQ(installer.calls[0].release, std::nullopt);
    EXPECT_EQ(installer.calls[0].depth, 0u);
    EXPECT_EQ(installer.calls[0].expected_total, std::nullopt);
}

TEST_F(HeadlessMapInstall, AMapInPlaceIsNeitherDownloadedNorCopied) {
    const auto previous = place_previous();
    const auto before = fs::last_write_time(hub.paks() / (planned_a + ".ucas"));
    EXPECT_EQ(run("ABC"), 0);
    EXPECT_TRUE(installer.calls.empty());
    EXPECT_EQ(record_text(), R"({"code":"ABC","mount":[],"release_id":"aa11","slug":"bridge",)"
                             R"("stage":"done","unmount":[],"version":"1.0"})");
    EXPECT_EQ(fs::last_write_time(hub.paks() / (planned_a + ".ucas")), before);
    EXPECT_TRUE(fs::exists(hub.game().maps_dir() / "ABC/.talvornhub"));

    // The same release given: still in place. A lost `.utoc`: only that container is copied.
    fs::remove(hub.paks() / (planned_b + ".utoc"));
    EXPECT_EQ(run("ABC", "aa11"), 0);
    EXPECT_TRUE(installer.calls.empty());
    EXPECT_EQ(record()["mount"], Names{game_path(planned_b)});
    EXPECT_EQ(record()["unmount"], Names{});
    EXPECT_EQ(read_file(hub.paks() / (planned_b + ".utoc")),
              testing::cached_content("bridge", "MapABC_b.utoc"));

    // The profile had it switched off, so a mirror took its containers out: the run switches it
    // on again and places them.
    ASSERT_TRUE(save_hub_state(state_of({previous}, {"bridge"}, {"bridge"})));
    for (const auto& name : placed())
        fs::remove(hub.paks() / name);
    EXPECT_EQ(run("ABC"), 0);
    EXPECT_EQ(hub_state().profiles[0].entries, (std::vector<ProfileEntry>{{"bridge", true}}));
    EXPECT_EQ(record()["mount"], (Names{game_path(planned_a), game_path(planned_b)}));
}

TEST_F(HeadlessMapInstall, ABrokenCacheOrLostMapFilesInstallThePreviousReleaseAgain) {
    place_previous();
    fs::remove(hub.cache("aa11") / "MapABC_a.ucas");
    EXPECT_EQ(run("ABC"), 0);
    // The previous record fails the cache test, so it is not found: the release counts as
    // unchanged, and the containers in place are left alone.
    ASSERT_EQ(installer.calls.size(), 1u);
    EXPECT_EQ(installer.calls[0].release, std::nullopt);
    EXPECT_EQ(record()["release_id"], "rel-latest");
    EXPECT_EQ(record()["mount"], Names{});

    // A lost map file of an intact cache: the same release again, with the announced size.
    auto mod = place_previous("bb22");
    auto state = state_of({mod}, {"bridge"});
    mod.container_hashes["map/foliage/F.bin"] = std::string(64, 'b');
    state.installed[0] = mod;
    ASSERT_TRUE(save_hub_state(state));
    write_file(hub.cache("bb22") / "map/level.json", R"({"foliage":{"file":"foliage/F.bin"}})");
    fake_hub.route("GET", "/releases/bb22",
                   talvorn::testing::json_reply(200, R"({"file_size":5678})"));
    EXPECT_EQ(run("ABC"), 0);
    ASSERT_EQ(installer.calls.size(), 2u);
    EXPECT_EQ(installer.calls[1].release, "bb22");
    EXPECT_EQ(installer.calls[1].expected_total, 5678u);
}

// Linux cannot see the share modes of a program under Wine, so while a game process runs it holds
// every container in the pak folder: a newer release goes under generation 2 of each planned name
// and the planned names are listed for unmounting.
TEST_F(HeadlessMapInstall, ARunningGameMovesANewerReleaseToTheNextGeneration) {
    place_previous();
    const auto previous = testing::folder_bytes(hub.paks());
    const std::string gen2_a = "pakchunk900-TALVORNHUB-bridge-0_2_P";
    const std::string gen2_b = "pakchunk900-TALVORNHUB-bridge-1_2_P";
    {
        auto game = testing::running_game();
        ASSERT_TRUE(game.listed());
        EXPECT_EQ(run("ABC", "bb22"), 0) << record_text();
        EXPECT_EQ(record()["release_id"], "bb22");
        EXPECT_EQ(record()["mount"], (Names{game_path(gen2_a), game_path(gen2_b)}));
        EXPECT_EQ(record()["unmount"], (Names{game_path(planned_a), game_path(planned_b)}));
        EXPECT_EQ(read_file(hub.paks() / (gen2_a + ".ucas")),
                  testing::cached_content("bridge", "MapABC_a.ucas"));
        EXPECT_TRUE(fs::exists(hub.paks() / (gen2_b + ".pak")));
        auto now_there = testing::folder_bytes(hub.paks());
        std::erase_if(now_there, [&](const auto& file) { return !previous.contains(file.first); });
        EXPECT_EQ(now_there, previous);

        // A second update while the game still runs: generation 3, and generation 2 is listed
        // again by the stale scan, which cannot delete it.
        const std::string gen3_a = "pakchunk900-TALVORNHUB-bridge-0_3_P";
        const std::string gen3_b = "pakchunk900-TALVORNHUB-bridge-1_3_P";
        EXPECT_EQ(run("ABC", "cc33"), 0) << record_text();
        EXPECT_EQ(record()["mount"], (Names{game_path(gen3_a), game_path(gen3_b)}));
        auto unmount = record()["unmount"].get<Names>();
        ASSERT_EQ(unmount.size(), 6u) << record_text();
        EXPECT_EQ(Names(unmount.begin(), unmount.begin() + 4),
                  (Names{game_path(planned_a), game_path(gen2_a), game_path(planned_b),
                         game_path(gen2_b)}));
        std::sort(unmount.begin() + 4, unmount.end());
        EXPECT_EQ(Names(unmount.begin() + 4, unmount.end()),
                  (Names{game_path(gen2_a), game_path(gen2_b)}));
        EXPECT_TRUE(fs::exists(hub.paks() / (gen2_a + ".ucas")));
    }

    // The game ended: a run of the same release leaves the planned names and deletes the
    // generations.
    EXPECT_EQ(run("ABC"), 0);
    EXPECT_EQ(record()["mount"], Names{});
    EXPECT_EQ(record()["unmount"], Names{});
    EXPECT_EQ(placed(), (Names{planned_a + ".pak", planned_a + ".ucas", planned_a + ".utoc",
                               planned_b + ".pak", planned_b + ".ucas", planned_b + ".utoc"}));
}

TEST_F(HeadlessMapInstall, ContainersUnderAnOldChunkNumberAreStale) {
    const auto previous = place_previous();
    // Another mod now loads first, so the map's containers move to chunk 901. A container of the
    // slug bridge-extra is another mod's, and a name that only looks like the map's is kept too.
    auto other = hub.install("other", {"Other"});
    ASSERT_TRUE(save_hub_state(state_of({other, previous}, {"other", "bridge"})));
    for (const char* name :
         {"pakchunk900-TALVORNHUB-bridge-extra-0_P", "notchunk-TALVORNHUB-bridge-0_P"}) {
        for (const char* extension : {".pak", ".ucas", ".utoc"})
            write_file(hub.paks() / (std::string(name) + extension), "x");
    }
    const Names others{"notchunk-TALVORNHUB-bridge-0_P.pak",
                       "notchunk-TALVORNHUB-bridge-0_P.ucas",
                       "notchunk-TALVORNHUB-bridge-0_P.utoc",
                       "pakchunk900-TALVORNHUB-bridge-extra-0_P.pak",
                       "pakchunk900-TALVORNHUB-bridge-extra-0_P.ucas",
                       "pakchunk900-TALVORNHUB-bridge-extra-0_P.utoc"};
    const std::string moved_a = "pakchunk901-TALVORNHUB-bridge-0_P";
    const std::string moved_b = "pakchunk901-TALVORNHUB-bridge-1_P";
    const Names moved{moved_a + ".pak", moved_a + ".ucas", moved_a + ".utoc",
                      moved_b + ".pak", moved_b + ".ucas", moved_b + ".utoc"};
    {
        // The running game holds the old containers: they are listed for unmounting.
        auto game = testing::running_game();
        ASSERT_TRUE(game.listed());
        EXPECT_EQ(run("ABC"), 0) << record_text();
        EXPECT_EQ(record()["mount"], (Names{game_path(moved_a), game_path(moved_b)}));
        auto unmount = record()["unmount"].get<Names>();
        std::sort(unmount.begin(), unmount.end());
        EXPECT_EQ(unmount, (Names{game_path(planned_a), game_path(planned_b)}));
        EXPECT_EQ(placed().size(), others.size() + moved.size() + 6u);
    }

    EXPECT_EQ(run("ABC"), 0) << record_text();
    EXPECT_EQ(record()["mount"], Names{});
    EXPECT_EQ(record()["unmount"], Names{});
    // Only the map's own containers are placed; the other mod's are not the headless run's.
    Names expected = others;
    expected.insert(expected.end(), moved.begin(), moved.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(placed(), expected);
}

// The slugs bridge_ and bridge share one word in their Paks names: the run for bridge removes
// its own container under an old chunk number, never the one the plan gives bridge_ nor a
// generation of that one.
TEST_F(HeadlessMapInstall, AnotherSlugOfTheSameWordKeepsItsContainers) {
    auto other = hub.install("bridge_", {"Other"});
    auto previous = map_pack(hub, "bridge", "aa11");
    const HubState state = state_of({other, previous}, {"bridge_", "bridge"});
    ASSERT_TRUE(save_hub_state(state));
    const auto plan = plan_hub_containers(state).value();
    for (const auto& planned : plan)
        ASSERT_TRUE(copy_container_as(hub.paks(), planned, planned.paks_name));
    const std::string others = "pakchunk900-TALVORNHUB-bridge-0_P";
    ASSERT_EQ(plan.at(0).paks_name, others);
    ASSERT_TRUE(copy_container_as(hub.paks(), plan.at(0), "pakchunk900-TALVORNHUB-bridge-0_2_P"));
    ASSERT_TRUE(copy_container_as(hub.paks(), plan.at(1), "pakchunk905-TALVORNHUB-bridge-0_P"));

    EXPECT_EQ(run("ABC"), 0) << record_text();
    EXPECT_TRUE(installer.calls.empty());
    EXPECT_EQ(record()["unmount"], Names{});
    const Names after = placed();
    for (const std::string& stem : {others, std::string("pakchunk900-TALVORNHUB-bridge-0_2_P"),
                                    std::string("pakchunk901-TALVORNHUB-bridge-0_P")}) {
        EXPECT_TRUE(std::find(after.begin(), after.end(), stem + ".ucas") != after.end()) << stem;
    }
    EXPECT_TRUE(std::find(after.begin(), after.end(), "pakchunk905-TALVORNHUB-bridge-0_P.ucas") ==
                after.end());
}

TEST_F(HeadlessMapInstall, APlacementFailureKeepsTheContainersCopied) {
    fs::remove_all(hub.game().ue4ss_dir());
    EXPECT_EQ(run("ABC"), 1);
    EXPECT_EQ(record_text(),
              R"({"message":"UE4SS is not installed, so no loader can start the map",)"
              R"("stage":"error"})");
    EXPECT_EQ(placed().size(), 6u);

    hub.env().set("TALVORN_GAME_DIR", std::nullopt);
    EXPECT_EQ(run("ABC"), 1);
    EXPECT_EQ(record()["message"], "Game not found. Install Halo Campaign Evolved first.");
}

TEST_F(HeadlessMapInstall, DownloadRecordsArePacedButTheFirstAndTheLastAlwaysCount) {
    std::vector<std::string> records;
    installer.during = [&](const DownloadObserver& observer) {
        EXPECT_EQ(observer.expected_total, 1234u);
        const std::pair<std::chrono::milliseconds, std::uint64_t> reports[] = {
            {0ms, 0}, {50ms, 100}, {150ms, 200}, {160ms, 300}, {170ms, 300}};
        const auto start = now;
        for (const auto& [at, received] : reports) {
            now = start + at;
            observer.on_progress(received, 300);
            records.push_back(record_text());
        }
        now = start + 400ms;
        observer.on_progress(350, std::nullopt);
        records.push_back(record_text());
    };
    EXPECT_EQ(run("ABC"), 0);
    const std::string at0 = R"({"received":0,"stage":"download","total":300})";
    const std::string at200 = R"({"received":200,"stage":"download","total":300})";
    const std::string at300 = R"({"received":300,"stage":"download","total":300})";
    EXPECT_EQ(records, (Names{at0, at0, at200, at300, at300,
                              R"({"received":350,"stage":"download","total":null})"}));
    EXPECT_EQ(record()["stage"], "done");
}

// Links in the pak folder at the names a container is placed under, pointing outside the game
// folder, are replaced as entries: the files they point to keep their bytes.
TEST_F(HeadlessMapInstall, ContainersReplaceLinksInsteadOfWritingThroughThem) {
    place_previous();
    talvorn::testing::TempDir home;
    for (const char* extension : {".pak", ".ucas", ".utoc"}) {
        const fs::path outside = home / (std::string("bashrc") + extension);
        write_file(outside, "precious");
        fs::remove(hub.paks() / (planned_a + extension));
        fs::create_symlink(outside, hub.paks() / (planned_a + extension));
    }
    EXPECT_EQ(run("ABC", "bb22"), 0) << record_text();
    for (const char* extension : {".pak", ".ucas", ".utoc"}) {
        SCOPED_TRACE(extension);
        EXPECT_EQ(read_file(home / (std::string("bashrc") + extension)), "precious");
        EXPECT_EQ(fs::symlink_status(hub.paks() / (planned_a + extension)).type(),
                  fs::file_type::regular);
    }
    EXPECT_EQ(read_file(hub.paks() / (planned_a + ".utoc")),
              testing::cached_content("bridge", "MapABC_a.utoc"));
    // Only the placed files remain: no temporary of the pak is left beside them.
    EXPECT_EQ(placed().size(), 6u);
}

// A pak folder too full for the new release: the run fails naming the file and the disk's reason,
// and leaves no part of a container, under the planned name or a generation name.
TEST_F(HeadlessMapInstall, AFullPakFolderLeavesNoPartOfAContainer) {
    talvorn::testing::SmallDisk disk(hub.paks(), 64 * 1024);
    if (!disk.mounted()) GTEST_SKIP() << "mounting a small disk needs root";
    place_previous();
    installer.after = [&] {
        write_file(hub.cache("bb22") / "MapABC_a.ucas", std::string(256 * 1024, 'x'));
    };
    EXPECT_EQ(run("ABC", "bb22"), 1);
    const std::string gen2 = "pakchunk900-TALVORNHUB-bridge-0_2_P";
    EXPECT_EQ(record()["message"], "bridge: " + (hub.paks() / (gen2 + ".ucas")).string() +
                                       ": No space left on device (os error 28)");
    EXPECT_EQ(placed(), (Names{planned_b + ".pak", planned_b + ".ucas", planned_b + ".utoc"}));
}

TEST_F(HeadlessMapInstall, ProgressFilesGoThroughATemporarySibling) {
    const std::pair<fs::path, fs::path> cases[] = {
        {"out/progress.json", "out/progress.tmp"}, {"out/progress", "out/progress.tmp"},
        {"out.d/progress", "out.d/progress.tmp"},  {"out/a.b.json", "out/a.b.tmp"},
        {"out/.progress", "out/.progress.tmp"},    {"out/progress.tmp", "out/progress.tmp.tmp"},
    };
    for (const auto& [path, temporary] : cases)
        EXPECT_EQ(progress_temporary_path(path), temporary) << path;

    place_previous();
    for (const char* name : {"progress", "progress.tmp"}) {
        progress = out / name;
        EXPECT_EQ(run("ABC"), 0);
        EXPECT_EQ(record()["stage"], "done") << name;
        EXPECT_FALSE(fs::exists(progress_temporary_path(progress))) << name;
    }

    // No folder for the records: the exit code alone tells.
    progress = out / "none/progress.json";
    EXPECT_EQ(run("ABC"), 0);
    EXPECT_EQ(run("abc"), 1);
    EXPECT_FALSE(fs::exists(out / "none"));

    // A rename that keeps failing leaves the temporary file and the progress file as they were.
    progress = out / "folder.json";
    fs::create_directories(progress / "inside");
    write_progress_record(progress, {{"stage", "start"}, {"code", "\xff"}});
    EXPECT_EQ(read_file(out / "folder.tmp"), "{\"code\":\"\xef\xbf\xbd\",\"stage\":\"start\"}");
    EXPECT_TRUE(fs::is_directory(progress / "inside"));
}

// The whole run with the real installer against a hub that serves a signed map pack.
TEST(HeadlessMapInstallEndToEnd, InstallsPlacesAndReportsTheMap) {
    testing::InstallWorld world;
    world.mod("bridge", {{"name", "Bridge"}, {"type", "map"}});
    const auto archive = testing::zip_of(testing::map_pack_members("ABC"));
    world.release("bridge", "r-1", "2.0", archive);
    world.hub.route(
        "GET", "/maps/ABC",
        talvorn::testing::json_reply(200, R"({"slug":"bridge","release":{"id":"r-1"}})"));
    talvorn::testing::TempDir out;
    const fs::path progress = out / "progress.json";
    std::vector<std::string> records;
    MapInstallSeams seams;
    const HubModInstaller installer = hub_mod_installer(world.sources);
    seams.install = [&](std::string_view slug, const std::optional<std::string>& release,
                        std::uint64_t depth, const DownloadObserver* observer) {
        DownloadObserver watched = *observer;
        watched.on_progress = [&](std::uint64_t received, std::optional<std::uint64_t> total) {
            observer->on_progress(received, total);
            records.push_back(read_file(progress));
        };
        return installer(slug, release, depth, &watched);
    };

    EXPECT_EQ(install_map_cli("ABC", std::nullopt, progress, seams), 0) << read_file(progress);
    // Headless: the map pack's multiplayer mods were not asked for, and its download was
    // reported, the completing block always.
    ASSERT_FALSE(records.empty());
    EXPECT_EQ(records.back(), R"({"received":)" + std::to_string(archive.size()) +
                                  R"(,"stage":"download","total":)" +
                                  std::to_string(archive.size()) + "}");
    const std::string placed = "pakchunk900-TALVORNHUB-bridge-0_P";
    EXPECT_EQ(read_file(progress),
              R"({"code":"ABC","mount":[")" + game_path(placed) +
                  R"("],"release_id":"r-1","slug":"bridge","stage":"done","unmount":[],)"
                  R"("version":"2.0"})");
    EXPECT_EQ(read_file(world.game.paks() / (placed + ".ucas")), "cas");
    EXPECT_EQ(read_file(world.game.game().maps_dir() / "ABC/level.json"),
              R"({"foliage":{"file":"foliage/F.bin"}})");
    EXPECT_EQ(hub_state().profiles.at(0).entries, (std::vector<ProfileEntry>{{"bridge", true}}));
}

TEST(NumericSuffix, DigitRunsBetweenUnderscores) {
    const std::pair<const char*, bool> cases[] = {
        {"0", true},      {"12", true},  {"0_2", true},   {"1_22_3", true}, {"", false},
        {"_1", false},    {"1_", false}, {"1__2", false}, {"a", false},     {"1a", false},
        {"bar-0", false}, {"_", false},  {"٣", false},
    };
    for (const auto& [text, numeric] : cases)
        EXPECT_EQ(is_numeric_suffix(text), numeric) << text;
    EXPECT_EQ(generation_name("pakchunk900-TALVORNHUB-a-0_P", 2), "pakchunk900-TALVORNHUB-a-0_2_P");
    EXPECT_EQ(generation_name("odd", 3), "odd_3_P");
    EXPECT_EQ(generation_name("_P", 4), "_4_P");
}

TEST(StaleContainers, OnlyTheModsOwnLauncherPlacedNamesOutsideTheKeepSet) {
    talvorn::testing::TempDir paks;
    for (const char* name :
         {"pakchunk900-TALVORNHUB-foo-0_P.pak", "pakchunk901-TALVORNHUB-foo-1_2_P.pak",
          "pakchunk900-TALVORNHUB-foo-bar-0_P.pak", "pakchunk900-TALVORNHUB-foo-0_P.utoc",
          "pakchunk900-TALVORNHUB-foo-x_P.pak", "pakchunk900-TALVORNHUB-foo-_P.pak",
          "pakchunk900-TALVORNHUB-foo-0.pak", "chunk900-TALVORNHUB-foo-0_P.pak",
          "pakchunk902-TALVORNHUB-foo-3_P.pak", "pakchunk0-Windows.pak"}) {
        write_file(paks / name, "");
    }
    auto stale = stale_containers(paks.path(), "f.o!o", {"pakchunk902-TALVORNHUB-foo-3_P"});
    std::sort(stale.begin(), stale.end());
    EXPECT_EQ(stale, (Names{"pakchunk900-TALVORNHUB-foo-0_P", "pakchunk901-TALVORNHUB-foo-1_2_P"}));
    EXPECT_EQ(stale_containers(paks / "none", "foo", {}), Names{});

    // Removal stops at the first file that cannot be deleted.
    EXPECT_FALSE(remove_container_files(paks.path(), "pakchunk900-TALVORNHUB-foo-0_P"));
    EXPECT_TRUE(fs::exists(paks / "pakchunk900-TALVORNHUB-foo-0_P.pak"));
    write_file(paks / "pakchunk900-TALVORNHUB-foo-0_P.ucas", "");
    write_file(paks / "pakchunk900-TALVORNHUB-foo-0_P.utoc", "");
    EXPECT_TRUE(remove_container_files(paks.path(), "pakchunk900-TALVORNHUB-foo-0_P"));
    EXPECT_FALSE(fs::exists(paks / "pakchunk900-TALVORNHUB-foo-0_P.pak"));
}

}  // namespace
}  // namespace talvorn::hub

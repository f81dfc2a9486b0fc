// The crash list, new-crash handling, the watcher's passes and the per-crash lock.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

#include <fmt/format.h>

#include "crash_fixture.hpp"
#include "support/recording_app.hpp"
#include "support/steam_library.hpp"
#include "talvorn/crash/crash_list.hpp"
#include "talvorn/crash/crash_lock.hpp"

namespace talvorn::crash::test {
namespace {

using ::testing::ElementsAre;
using testing::write_file;

// Puts crashes on disk in both forms the list reads: a live game folder through folder(), or a
// bare record with a stored summary through stored(). Neither helper writes the crash state. A
// test collects its records in a map and hands it to save() before it calls crash_list, and
// sources() then points that call at the fixture's folder and clock.
struct ListFixture : CrashFixture {
    // Start time put into every saved state. The oldest crash made here is at now - 1240, well
    // after it.
    std::uint64_t since = now - 100'000;

    CrashSources sources() const {
        CrashSources s;
        s.folders.local_app_data = {local};
        s.clock = clock();
        return s;
    }

    // The crash time goes in as ticks, converted by ticks_of from the same clock value that dates
    // the folder.
    static std::string context_at(std::uint64_t t) {
        return context_xml("<TimeOfCrash>" + ticks_of(t) + "</TimeOfCrash><CrashType>Crash" +
                           "</CrashType><BuildVersion>1.0</BuildVersion>");
    }

    // A settled crash folder with a readable context, written at `t`.
    void folder(const std::string& id, std::uint64_t t, int which = 1) {
        // The same `t` dates the folder and fills TimeOfCrash, so the expected order holds
        // whichever of the two the list sorts by.
        crash(id, std::int64_t(t), context_at(t), which);
    }

    // A stored crash whose game folder has gone: its summary and, when `bundle`, its bundle file.
    Record stored(const std::string& id, std::uint64_t crashed_at, bool bundle = true) {
        Crash summary;
        summary.id = id;
        summary.crashed_at = crashed_at;
        summary.fault = "unknown";
        // The status is set on the record alone and the summary keeps its default, so a listed
        // Sent must have come from the record.
        Record record = record_of(CrashStatus::Sent);
        record.summary = summary;
        // The bundle is written at once, while the record is just returned. Without a save() of
        // that record the bundle belongs to no known crash.
        if (bundle) write_file(*crash_bundle_path(id), "zip");
        return record;
    }

    // Replaces the whole stored state, so the map must hold every crash the test wants on record.
    // A failed ASSERT leaves this helper but does not stop the calling test.
    void save(const std::map<std::string, Record>& crashes) {
        ASSERT_TRUE(save_crash_state(State{since, crashes}));
    }
};

std::vector<std::string> ids_of(const std::vector<Crash>& crashes) {
    std::vector<std::string> ids;
    for (const auto& crash : crashes)
        ids.push_back(crash.id);
    return ids;
}

// Pads to two digits, so 3 gives "UECC-f03" for kind 'f'.
std::string id_of(char kind, int i) {
    return fmt::format("UECC-{}{:02}", kind, i);
}

// Folder crashes sit at now - 1000, - 1020 and so on, stored ones at now - 1010, - 1030 and so on,
// so the two kinds alternate by age. The twenty newest end with s09 at now - 1190, and f10 at now
// - 1200 just misses.
TEST(CrashList, TheTwentyNewestAndNoReplacementForOneGone) {
    ListFixture f;
    std::map<std::string, Record> crashes;
    for (int i = 0; i < 13; ++i) {
        f.folder(id_of('f', i), f.now - 1000 - 20 * i);
        crashes[id_of('f', i)] = record_of(CrashStatus::Old);
    }
    for (int j = 0; j < 12; ++j)
        crashes[id_of('s', j)] = f.stored(id_of('s', j), f.now - 1010 - 20 * j);
    f.save(crashes);

    std::vector<std::string> expected;
    for (int k = 0; k < 10; ++k) {
        expected.push_back(id_of('f', k));
        expected.push_back(id_of('s', k));
    }
    const auto listed = crash_list(f.sources());
    EXPECT_EQ(ids_of(listed), expected);
    // A folder's crash is summarised afresh with the record's state; a stored one points at its
    // own folder under crash-reports.
    EXPECT_EQ(listed[0].crash_type, "Crash");
    EXPECT_EQ(listed[1].status, CrashStatus::Sent);
    EXPECT_EQ(listed[1].folder, crash_report_folder(id_of('s', 0))->string());

    // s03 is among the twenty, and without its bundle it drops out. The list shrinks to 19 and f10
    // does not move up, so the cut to twenty comes before the check for the bundle.
    fs::remove(*crash_bundle_path(id_of('s', 3)));
    expected.erase(std::find(expected.begin(), expected.end(), id_of('s', 3)));
    EXPECT_EQ(ids_of(crash_list(f.sources())), expected);
}

// The expected order is newest first. At equal times the folder's crash precedes the stored one,
// although "UECC-a-stored-tie" sorts before "UECC-tie" by id.
TEST(CrashList, WhatIsListedAndTies) {
    ListFixture f;
    f.folder("UECC-tie", f.now - 500);
    // One id in two folders shares a single record, yet each folder gives its own entry in the
    // list.
    f.folder("UECC-both", f.now - 400, 1);
    f.folder("UECC-both", f.now - 400, 2);
    f.folder("UECC-settling", f.now - 5);                  // too young to be recorded
    f.crash("UECC-nocontext", std::int64_t(f.now - 300));  // recorded, never summarised
    f.save({{"UECC-tie", record_of(CrashStatus::Old)},
            {"UECC-both", record_of(CrashStatus::Old)},
            {"UECC-nocontext", record_of(CrashStatus::Old)},
            {"UECC-a-stored-tie", f.stored("UECC-a-stored-tie", f.now - 500)},
            {"UECC-gone-without-summary", record_of(CrashStatus::New)}});

    EXPECT_THAT(ids_of(crash_list(f.sources())),
                ElementsAre("UECC-both", "UECC-both", "UECC-tie", "UECC-a-stored-tie"));
    // A settling crash must stay off the record, or a later pass would take it for a known one and
    // not handle it as new.
    EXPECT_FALSE(load_crash_state()->crashes.contains("UECC-settling"));
    EXPECT_FALSE(fs::exists(f.reports() / "UECC-nocontext"));
}

TEST(CrashList, NewCrashesAreBundledAndStoredBeforeTheyAreListed) {
    ListFixture f;
    // The state exists but knows no crash, so both folders made below count as new.
    f.save({});
    f.folder("UECC-new", f.now - 100);
    f.crash("UECC-nocontext", std::int64_t(f.now - 100));

    EXPECT_THAT(ids_of(crash_list(f.sources())), ElementsAre("UECC-new"));
    const State state = load_crash_state().value();
    ASSERT_TRUE(state.crashes.at("UECC-new").summary);
    // The summary was stored with status Old while the record says New. Listing must therefore
    // overlay the record's status, which the last check of this test confirms.
    EXPECT_EQ(state.crashes.at("UECC-new").summary->status, CrashStatus::Old);
    // Without a context there is nothing to summarise, but the crash is still recorded, so it is
    // not new on the next call.
    EXPECT_FALSE(state.crashes.at("UECC-nocontext").summary);
    EXPECT_TRUE(fs::exists(*crash_bundle_path("UECC-new")));
    EXPECT_FALSE(fs::exists(*crash_bundle_path("UECC-nocontext")));
    EXPECT_EQ(crash_list(f.sources()).at(0).status, CrashStatus::New);  // the record's, afresh
}

// Stops the watcher after a number of pauses.
struct StopWatching {};

// Records events and whether each new crash's bundle existed when it was announced.
class BundleCheckingApp : public testing::RecordingApp {
  public:
    // The payload is a JSON array of ids. The bundles are checked before the base class gets the
    // event, and the payload has to be parsed before it is moved away.
    void emit(std::string_view event, std::string payload) override {
        for (const auto& id : nlohmann::json::parse(payload))
            bundles_at_emit.push_back(fs::exists(*crash_bundle_path(id.get<std::string>())));
        RecordingApp::emit(event, std::move(payload));
    }
    // One entry per announced id, in order, over all events.
    std::vector<bool> bundles_at_emit;
};

TEST(CrashWatcher, AnnouncesNewCrashesOnceAfterTheirBundles) {
    ListFixture f;
    f.save({});
    f.folder("UECC-w1", f.now - 100);
    f.folder("UECC-w2", f.now - 100);
    // A plain file occupies the path where the report folder belongs, so bundling UECC-w2 fails
    // while UECC-w1 goes through.
    write_file(f.reports() / "UECC-w2", "a file where the crash's folder should be");
    auto app = std::make_shared<BundleCheckingApp>();
    std::vector<std::chrono::seconds> pauses;
    WatcherSeams seams;
    seams.sources = [&] { return f.sources(); };
    seams.sleep = [&](std::chrono::seconds pause) {
        pauses.push_back(pause);
        // The watcher loops without end, so the exception from the second pause is the test's way
        // out. It must pass through watch_crashes uncaught.
        if (pauses.size() == 2) throw StopWatching{};
    };

    ::testing::internal::CaptureStderr();
    EXPECT_THROW(watch_crashes(app, seams), StopWatching);
    const std::string err = ::testing::internal::GetCapturedStderr();

    // Both ids, in scan order, even though one could not be bundled; nothing on the second pass.
    const auto payloads = app->payloads(crash_detected_event);
    ASSERT_EQ(payloads.size(), 1u);
    // Sorted because the scan order of the two folders is not fixed.
    auto ids = nlohmann::json::parse(payloads[0]).get<std::vector<std::string>>();
    std::sort(ids.begin(), ids.end());
    EXPECT_THAT(ids, ElementsAre("UECC-w1", "UECC-w2"));
    EXPECT_THAT(pauses, ElementsAre(std::chrono::seconds(10), std::chrono::seconds(10)));
    // Both ids were announced, and just one bundle, that of UECC-w1, was there at that moment.
    EXPECT_EQ(std::count(app->bundles_at_emit.begin(), app->bundles_at_emit.end(), true), 1);
    EXPECT_NE(err.find("crash reports: bundling UECC-w2: "), std::string::npos) << err;
    EXPECT_TRUE(load_crash_state()->crashes.at("UECC-w1").summary);
    // The failed crash is on record without a summary. Being on record is what keeps it from being
    // announced again.
    EXPECT_FALSE(load_crash_state()->crashes.at("UECC-w2").summary);
}

// Without a prefix of the game the list and the watcher say so once between them, and again
// only after a prefix was found and lost.
TEST(CrashList, NoPrefixIsSaidOnceUntilOneIsFound) {
    ListFixture f;
    CrashSources none = f.sources();
    none.folders.local_app_data.clear();
    const std::string line = std::string("crash reports: ") + no_prefix_text + "\n";
    EXPECT_EQ(line, "crash reports: no Wine prefix of the game found; crash reports are off\n");
    // Runs the action with stderr captured and counts how often the exact line occurs in it.
    const auto said = [&](const std::function<void()>& run) {
        ::testing::internal::CaptureStderr();
        run();
        const std::string err = ::testing::internal::GetCapturedStderr();
        std::size_t times = 0;
        for (std::size_t at = err.find(line); at != std::string::npos; at = err.find(line, at + 1))
            ++times;
        return times;
    };
    WatcherSeams seams;
    seams.sources = [&] { return none; };
    int pauses = 0;
    seams.sleep = [&](std::chrono::seconds) {
        if (++pauses == 2) throw StopWatching{};
    };

    // A pass that finds a prefix says nothing. It also clears what an earlier test may have left,
    // since the "already said" state outlives a single call.
    EXPECT_EQ(said([&] { crash_list(f.sources()); }), 0u);
    EXPECT_EQ(said([&] {
                  EXPECT_TRUE(crash_list(none).empty());
                  EXPECT_TRUE(crash_list(none).empty());
                  // The app can be null here because without a prefix there is no crash to
                  // announce.
                  EXPECT_THROW(watch_crashes(nullptr, seams), StopWatching);
              }),
              1u);
    EXPECT_EQ(said([&] {
                  crash_list(f.sources());
                  crash_list(none);
              }),
              1u);
}

// The page's question: is there any crash folder to look in, for the game as detected.
TEST(CrashList, CrashFoldersFoundForTheDetectedGame) {
    ListFixture f;
    // Without the override, the game has to be detected through the Steam library folders written
    // below.
    f.env.set("TALVORN_GAME_DIR", std::nullopt);
    EXPECT_FALSE(crash_folders_found());
    const fs::path library = f.dir / "library";
    testing::write_library_folders(f.env.home() / ".local/share/Steam",
                                   testing::library_folders_vdf({library}));
    // A library that is listed but holds no prefix is not enough. The answer turns true later in
    // the same process, so it is worked out anew on each call.
    EXPECT_FALSE(crash_folders_found());
    fs::create_directories(
        library / "steamapps/compatdata/2806050/pfx/drive_c/users/steamuser/AppData/Local");
    EXPECT_TRUE(crash_folders_found());
}

TEST(CrashIdLock, OneHolderPerIdOthersFree) {
    // Held through a pointer so that the guard can be destroyed before the end of the test, after
    // its lock has moved on.
    auto held = std::make_unique<CrashIdLock>("UECC-a");
    std::atomic<bool> same_taken{false};
    std::atomic<bool> other_taken{false};
    std::thread same([&] {
        CrashIdLock lock("UECC-a");
        same_taken = true;
    });
    std::thread other([&] {
        CrashIdLock lock("UECC-b");
        other_taken = true;
    });
    // This join would hang if a lock on one id also blocked another.
    other.join();
    EXPECT_TRUE(other_taken);
    // Gives the first thread time to reach the lock. A slow start cannot make the check below
    // fail.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(same_taken);
    CrashIdLock moved = std::move(*held);
    held.reset();  // a moved-from guard releases nothing
    EXPECT_FALSE(same_taken);
    // `moved` is still alive at the join, so it is this explicit unlock that lets the waiting
    // thread finish.
    moved.unlock();
    same.join();
    EXPECT_TRUE(same_taken);
}

}  // namespace
}  // namespace talvorn::crash::test

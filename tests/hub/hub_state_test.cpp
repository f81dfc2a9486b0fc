/*
 * Checks how the hub state document is read, saved and changed, and which leftover files get
 * cleared. A plain read takes no lock and turns a missing or unreadable document into the default
 * state, while an update holds a lock file across load, change and save, so that threads and
 * processes do not lose each other's work. Tests write raw text or call the save function, then
 * compare the state and the exact bytes and file names on disk. A separate peer program plays the
 * other process where one is needed.
 */
#include "talvorn/hub/hub_state.hpp"

#include <algorithm>
#include <filesystem>
#include <future>
#include <set>
#include <stdexcept>
#include <thread>

#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/child_process.hpp"
#include "support/temp_env.hpp"
#include "talvorn/platform/process.hpp"

namespace talvorn::hub {
namespace {

using namespace std::chrono_literals;
using testing::IsolatedEnv;
using testing::read_file;
using testing::write_file;

// The least a record must carry.
constexpr const char* minimal_record =
    R"("slug":"hud","name":"HUD","release_id":"r1","version":"1.0","sha256":"ab","containers":["Hud"])";

// A document with one installed record (its keys: the minimal ones followed by `extra`) and one
// profile whose entry is `entry`.
std::string document(const std::string& extra = "",
                     const std::string& entry = R"({"slug":"hud","enabled":true})") {
    // `extra` is placed right behind the last minimal key, so it must bring its own leading comma.
    // The text ends with the closing brace of the top level, which lets cases drop the last
    // character to truncate the document or to append another top-level key.
    return std::string(R"({"installed":[{)") + minimal_record + extra +
           R"(}],"profiles":[{"name":"Default","entries":[)" + entry + R"(]}],"active":"Default"})";
}

// Gives bare names of one level, without descending. Directory iteration has no defined order, so
// the names are sorted to make them comparable. A missing folder throws.
std::vector<std::filesystem::path> listing(const std::filesystem::path& dir) {
    std::vector<std::filesystem::path> out;
    for (const auto& item : std::filesystem::directory_iterator(dir))
        out.push_back(item.path().filename());
    std::sort(out.begin(), out.end());
    return out;
}

// The success value for change functions. Returning it gives a lambda the expected type without
// spelling that type out.
tl::expected<void, std::string> done() {
    return {};
}

TEST(HubStateStore, NoDocumentReadsAsTheDefaultAndCreatesNothing) {
    IsolatedEnv env;
    const HubState state = hub_state();
    EXPECT_EQ(state, default_hub_state());
    ASSERT_EQ(state.profiles.size(), 1u);
    EXPECT_EQ(state.profiles[0].name, "Default");
    EXPECT_TRUE(state.profiles[0].entries.empty());
    EXPECT_EQ(state.active, "Default");
    EXPECT_TRUE(state.installed.empty());
    EXPECT_TRUE(installed_hub_mods().empty());
    // Reading must not create the data folder as a side effect; a first start that only looks
    // leaves the disk as it was.
    EXPECT_FALSE(std::filesystem::exists(env.launcher_data()));

    EXPECT_EQ(app_data_dir(), env.launcher_data());
    EXPECT_EQ(hub_state_path(), env.launcher_data() / "hub_state.json");
    EXPECT_EQ(hub_cache_dir(), env.launcher_data() / "hub-cache");
}

TEST(HubStateStore, UnreadableDocumentsReadAsTheDefaultAndStayAsTheyAre) {
    const std::string good = document();
    // The cases based on `good` break one thing in a document that otherwise reads well, so the
    // fallback can be traced to that one point. Null is refused here for flags, the hash map and
    // `active`, although optional text accepts it. The number 18446744073709551616 is 2^64, one
    // more than an unsigned 64-bit value can hold.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"empty file", ""},
        {"white space only", " \n"},
        {"byte-order mark", "\xEF\xBB\xBF" + good},
        {"trailing text", good + " x"},
        {"not UTF-8", document(",\"summary\":\"\xFF\"")},
        {"truncated", good.substr(0, good.size() - 1)},
        {"key given twice", good.substr(0, good.size() - 1) + R"(,"active":"Default"})"},
        {"key given twice in container_hashes",
         document(R"(,"container_hashes":{"Hud.utoc":"aa","Hud.utoc":"bb"})")},
        {"key given twice under an unknown key", document(R"(,"extra":{"k":1,"k":2})")},
        {"no installed", R"({"profiles":[],"active":"Default"})"},
        {"no profiles", R"({"installed":[],"active":"Default"})"},
        {"no active", R"({"installed":[],"profiles":[]})"},
        {"active null", R"({"installed":[],"profiles":[],"active":null})"},
        {"record without containers",
         R"({"installed":[{"slug":"a","name":"b","release_id":"c","version":"d","sha256":"e"}],"profiles":[],"active":"x"})"},
        {"signature_verified null", document(R"(,"signature_verified":null)")},
        {"map_files_kept null", document(R"(,"map_files_kept":null)")},
        {"container_hashes null", document(R"(,"container_hashes":null)")},
        {"container hash not text", document(R"(,"container_hashes":{"Hud.utoc":1})")},
        {"entry without enabled", document("", R"({"slug":"hud"})")},
        {"negative installed_at", document(R"(,"installed_at":-1)")},
        {"installed_at past 64 bits", document(R"(,"installed_at":18446744073709551616)")},
        {"fractional installed_at", document(R"(,"installed_at":1.5)")},
        {"summary a number", document(R"(,"summary":5)")},
        {"top level a list", "[]"},
    };
    for (const auto& [label, text] : cases) {
        // A new environment for each case keeps the file listing below free of what an earlier
        // case wrote.
        IsolatedEnv env;
        write_file(hub_state_path(), text);
        EXPECT_EQ(hub_state(), default_hub_state()) << label;
        EXPECT_TRUE(installed_hub_mods().empty()) << label;
        // Falling back to the default happens in memory only. Writing it out during a read would
        // destroy a document that might still be repaired by hand.
        EXPECT_EQ(read_file(hub_state_path()), text) << label;
        // The document is the sole file: a read leaves neither a lock file nor a backup copy.
        EXPECT_EQ(listing(env.launcher_data()),
                  std::vector<std::filesystem::path>{"hub_state.json"})
            << label;
    }
}

TEST(HubStateStore, AbsentAndNullOptionalKeysReadAsTheirDefaults) {
    IsolatedEnv env;
    // Covers an explicit null, the greatest 64-bit number and an unknown key in one record; the
    // other optional keys are left out altogether.
    write_file(hub_state_path(),
               document(R"(,"summary":null,"installed_at":18446744073709551615,"extra":[1,{}])"));
    const HubState state = hub_state();
    ASSERT_EQ(state.installed.size(), 1u);
    const InstalledHubMod& mod = state.installed[0];
    EXPECT_EQ(mod.slug, "hud");
    EXPECT_EQ(mod.containers, std::vector<std::string>{"Hud"});
    EXPECT_EQ(mod.summary, std::nullopt);
    EXPECT_EQ(mod.author, std::nullopt);
    // Must be read as an integer. As a double, 2^64 - 1 would round up to 2^64 and no longer fit.
    EXPECT_EQ(mod.installed_at, 18446744073709551615ull);
    EXPECT_FALSE(mod.signature_verified);
    EXPECT_FALSE(mod.map_files_kept);
    EXPECT_TRUE(mod.container_hashes.empty());
    EXPECT_EQ(state.profiles[0].entries, (std::vector<ProfileEntry>{{"hud", true}}));
}

// A reader reports an active name without a profile just as it is stored. Code that looks up the
// active profile must therefore be ready to find none.
TEST(HubStateStore, BrokenInvariantsAreReadUnchanged) {
    IsolatedEnv env;
    write_file(hub_state_path(), R"({"installed":[],"profiles":[],"active":"Gone"})");
    const HubState state = hub_state();
    EXPECT_TRUE(state.profiles.empty());
    EXPECT_EQ(state.active, "Gone");
}

TEST(HubStateStore, SavedTextIsPrettyInDeclaredOrderWithoutAFinalNewline) {
    IsolatedEnv env;
    InstalledHubMod mod;
    mod.slug = "halo-hud";
    mod.name = "Halo \"HUD\" \xE2\x80\x94 1";
    mod.release_id = "r-1";
    mod.version = "1.2.0";
    mod.sha256 = "ab12";
    mod.containers = {"HaloHud"};
    mod.author = "Kett";
    mod.installed_at = 1700000000;
    mod.signature_verified = true;
    // Added in another order than the expected output: the map writes its keys sorted by bytes, so
    // "HaloHud.ucas" comes first and "map/level.json" last.
    mod.container_hashes["map/level.json"] = "33";
    mod.container_hashes["HaloHud.utoc"] = "11";
    mod.container_hashes["HaloHud.ucas"] = "22";
    HubState state;
    state.installed = {mod};
    state.profiles = {{"Default", {{"halo-hud", true}}}, {"Empty", {}}};
    state.active = "Default";
    ASSERT_TRUE(save_hub_state(state));

    // Optional fields without a value are written as null rather than left out, and an empty list
    // stays on one line. The literal is split around the dash because a raw string does not
    // interpret \x escapes.
    const std::string golden = R"({
  "installed": [
    {
      "slug": "halo-hud",
      "name": "Halo \"HUD\" )"
                               "\xE2\x80\x94"
                               R"( 1",
      "release_id": "r-1",
      "version": "1.2.0",
      "sha256": "ab12",
      "containers": [
        "HaloHud"
      ],
      "summary": null,
      "author": "Kett",
      "category": null,
      "installed_at": 1700000000,
      "signature_verified": true,
      "container_hashes": {
        "HaloHud.ucas": "22",
        "HaloHud.utoc": "11",
        "map/level.json": "33"
      },
      "signer_fingerprint": null,
      "published_by": null,
      "signature_notice": null,
      "map_code": null,
      "map_files_kept": false
    }
  ],
  "profiles": [
    {
      "name": "Default",
      "entries": [
        {
          "slug": "halo-hud",
          "enabled": true
        }
      ]
    },
    {
      "name": "Empty",
      "entries": []
    }
  ],
  "active": "Default"
})";
    EXPECT_EQ(read_file(hub_state_path()), golden);
    // The same text must also read back to an equal state, so writer and reader agree on each
    // field set above.
    EXPECT_EQ(hub_state(), state);
    // Only the document itself: the temporary sibling is gone.
    EXPECT_EQ(listing(env.launcher_data()), std::vector<std::filesystem::path>{"hub_state.json"});
}

TEST(HubStateStore, UnknownKeysAreDroppedOnTheNextSave) {
    IsolatedEnv env;
    // An unknown key sits on each of three levels: `x` in an entry, `y` in a profile and `z` at
    // the top.
    write_file(
        hub_state_path(),
        R"({"installed":[],"profiles":[{"name":"Default","entries":[{"slug":"a","enabled":false,"x":1}],"y":2}],"active":"Default","z":3})");
    // Loading keeps only the fields the state has room for, so a load followed by a save loses the
    // rest. The known values must come through unchanged.
    ASSERT_TRUE(save_hub_state(hub_state()));
    EXPECT_EQ(read_file(hub_state_path()), R"({
  "installed": [],
  "profiles": [
    {
      "name": "Default",
      "entries": [
        {
          "slug": "a",
          "enabled": false
        }
      ]
    }
  ],
  "active": "Default"
})");
}

TEST(HubStateStore, SaveCreatesTheDataFolderOrReportsWhyItCannot) {
    IsolatedEnv env;
    // Removes the base folder first, so the save has to create the folders it needs before it can
    // write.
    std::filesystem::remove_all(env.data_home());
    ASSERT_TRUE(save_hub_state(default_hub_state()));
    EXPECT_EQ(hub_state(), default_hub_state());

    // A file where the data folder must be.
    IsolatedEnv blocked;
    // A plain file under the folder's name makes creating the folder fail, and that failure has to
    // reach the caller as text instead of as an exception.
    write_file(blocked.launcher_data(), "not a folder");
    auto saved = save_hub_state(default_hub_state());
    ASSERT_FALSE(saved);
    // Error 17 is EEXIST on Linux.
    EXPECT_EQ(saved.error(), "File exists (os error 17)");
}

TEST(HubStateStore, ReleaseCacheFolderOnlyForAPlainSegment) {
    IsolatedEnv env;
    EXPECT_EQ(release_cache_dir("0f3a-77"), env.launcher_data() / "hub-cache" / "0f3a-77");
    InstalledHubMod mod;
    mod.release_id = "r1";
    // The overload for a record goes by its release id; the other fields are empty here and do not
    // matter.
    EXPECT_EQ(release_cache_dir(mod), env.launcher_data() / "hub-cache" / "r1");

    // An id becomes one path segment below the cache, so whatever could name another place is
    // refused. Backslash and colon are refused too, though Linux allows both in file names. The
    // message shows the id escaped: one backslash appears as two, and a zero byte as \0. The last
    // id needs its length given, since a C string would end at the zero byte.
    const std::vector<std::pair<std::string, std::string>> refused = {
        {"", R"("" is not a release id)"},
        {".", R"("." is not a release id)"},
        {"..", R"(".." is not a release id)"},
        {"../state", R"("../state" is not a release id)"},
        {"/etc", R"("/etc" is not a release id)"},
        {"a\\b", R"("a\\b" is not a release id)"},
        {"c:x", R"("c:x" is not a release id)"},
        {std::string("a\0b", 3), R"("a\0b" is not a release id)"},
    };
    for (const auto& [id, text] : refused) {
        auto dir = release_cache_dir(id);
        ASSERT_FALSE(dir) << id;
        EXPECT_EQ(dir.error(), text);
    }
}

TEST(HubStateUpdate, ChangesStartFromTheCurrentStateAndAreSaved) {
    IsolatedEnv env;
    // An unreadable document: the change applies to the default state, which replaces it.
    write_file(hub_state_path(), "{broken");
    // The function edits a loaded copy, and the caller gets back the state as saved.
    auto saved = update_hub_state([](HubState& state) {
        state.profiles.push_back({"Second", {}});
        return done();
    });
    ASSERT_TRUE(saved) << saved.error();
    // The default state brings one profile, and the change adds the second.
    EXPECT_EQ(saved->profiles.size(), 2u);
    EXPECT_EQ(hub_state(), *saved);

    // A refused change leaves the document as it was and passes its text on.
    const std::string before = read_file(hub_state_path());
    // Clears the profiles before refusing, to show that edits made to the copy are discarded
    // together with the refusal.
    auto refused = update_hub_state([](HubState& state) -> tl::expected<void, std::string> {
        state.profiles.clear();
        return tl::make_unexpected("Active profile missing");
    });
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Active profile missing");
    EXPECT_EQ(read_file(hub_state_path()), before);

    // So does a change that throws; the lock is free again afterwards.
    EXPECT_THROW(update_hub_state([](HubState&) -> tl::expected<void, std::string> {
                     // The exception passes through the update to the caller and is not turned
                     // into an error text.
                     throw std::runtime_error("boom");
                 }),
                 std::runtime_error);
    EXPECT_EQ(read_file(hub_state_path()), before);
    EXPECT_TRUE(update_hub_state([](HubState&) { return done(); }));
}

TEST(HubStateUpdate, ReadersDoNotWaitForAChangeAndNestingIsRefused) {
    IsolatedEnv env;
    ASSERT_TRUE(save_hub_state(default_hub_state()));
    auto saved = update_hub_state([](HubState& state) {
        // So far this exists in the working copy only; the document is written after the function
        // returns.
        state.active = "Changed";
        // Another thread reads while this change holds the lock, and sees the saved document.
        auto reader = std::async(std::launch::async, [] { return hub_state(); });
        // The lock is held until this function returns, so a reader that needed it could not
        // become ready within the 20 seconds.
        EXPECT_EQ(reader.wait_for(20s), std::future_status::ready);
        EXPECT_EQ(reader.get().active, "Default");
        // A nested update on the same thread would wait for a lock that its own caller holds, so
        // it throws instead. The exception is caught here, and the outer change goes on to be
        // saved.
        EXPECT_THROW(update_hub_state([](HubState&) { return done(); }), std::logic_error);
        return done();
    });
    ASSERT_TRUE(saved);
    EXPECT_EQ(hub_state().active, "Changed");
}

TEST(HubStateUpdate, LockFailuresNameTheLockFile) {
    IsolatedEnv env;
    // A folder in place of the lock file makes opening it fail with EISDIR, error 21.
    std::filesystem::create_directories(env.launcher_data() / "hub_state.json.lock");
    auto saved = update_hub_state([](HubState&) { return done(); });
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error(), (env.launcher_data() / "hub_state.json.lock").string() +
                                 ": Is a directory (os error 21)");
    // Without the lock nothing may be written, so no document appears.
    EXPECT_FALSE(std::filesystem::exists(hub_state_path()));
}

TEST(HubStateUpdate, EightThreadsAndAnotherProcessKeepEveryChange) {
    IsolatedEnv env;
    constexpr int per_writer = 40;
    ASSERT_TRUE(save_hub_state(default_hub_state()));

    // Starts as an error, so a peer that did not deliver a result cannot pass for a success.
    tl::expected<platform::CapturedRun, std::string> peer = tl::make_unexpected("not run");
    // The run blocks until the peer ends, so it gets its own thread and competes with the eight
    // writers. `peer` is written there and read only after the join.
    std::thread other_process([&] {
        // The peer receives a slug prefix and the number of changes to make, and has 120 seconds
        // to finish.
        peer = platform::run_captured(
            {TALVORN_HUB_STATE_PEER, {"peer-", std::to_string(per_writer)}, {}, {}}, 120s);
    });
    std::vector<std::thread> threads;
    // Each thread counts in its own element, so the counters need no lock. The checks on them wait
    // until the threads have been joined.
    std::vector<int> failures(8, 0);
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([t, &failures] {
            for (int i = 0; i < per_writer; ++i) {
                // Each change adds one entry to whatever was saved last. If two writers loaded the
                // same state, the later save would drop the other's entry and a slug would be
                // missing at the end.
                auto saved = update_hub_state([&](HubState& state) {
                    state.profiles.front().entries.push_back(
                        {"t" + std::to_string(t) + "-" + std::to_string(i), true});
                    return done();
                });
                if (!saved) ++failures[t];
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
    other_process.join();

    ASSERT_TRUE(peer) << peer.error();
    EXPECT_EQ(peer->exit_code, 0) << peer->err;
    EXPECT_EQ(failures, std::vector<int>(8, 0));
    const HubState state = hub_state();
    std::set<std::string> slugs;
    for (const auto& entry : state.profiles.front().entries)
        slugs.insert(entry.slug);
    // Nine writers with 40 changes each give 360 different slugs. The set drops repeats, so an
    // entry saved twice cannot hide a lost one.
    EXPECT_EQ(slugs.size(), 9u * per_writer);
    // Spot checks that the first and last change of the peer and the last one of the eighth thread
    // are present by name.
    EXPECT_EQ(slugs.count("peer-0") + slugs.count("peer-39") + slugs.count("t7-39"), 3u);
}

// Waits for a file another process writes; false when it never came.
bool appears(const std::filesystem::path& file) {
    // Polls 6000 times with 10 ms between tries, so it gives up after about a minute.
    for (int i = 0; i < 6000; ++i) {
        if (std::filesystem::exists(file)) return true;
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

// What stopped changes leave behind goes; what a record names, what a running install holds (in
// another process) and the temporaries of live writers stay.
TEST(HubStrayFiles, LeftoversOfStoppedChangesAreClearedAndNothingInUse) {
    IsolatedEnv env;
    namespace fs = std::filesystem;
    // The one record in this document names r1, which makes that the single release folder in use
    // by a record.
    write_file(hub_state_path(), document());
    const fs::path cache = hub_cache_dir();
    write_file(cache / "r1" / "Hud.utoc", "toc");
    write_file(cache / "orphan" / "Hud.ucas", "cas");
    write_file(cache / "orphan" / "map" / "level.json", "{}");
    write_file(cache / "stray-file", "kept: only folders are releases");
    write_file(env.root() / "elsewhere" / "precious", "kept");
    // A link to a folder can pass for a folder when it is followed. It must be kept, and so must
    // what it points to.
    fs::create_symlink(env.root() / "elsewhere", cache / "linked");

    // A process that stopped between writing the state's temporary and renaming it.
    auto stopped =
        platform::run_captured({TALVORN_HUB_STATE_PEER, {"--stop-after-temporary"}, {}, {}}, 60s);
    ASSERT_TRUE(stopped) << stopped.error();
    // The expected exit code tells the deliberate stop from a normal end or a crash, in which case
    // there might be no leftover to clear.
    ASSERT_EQ(stopped->exit_code, 9) << stopped->err;
    // Confirms that exactly one temporary exists beforehand; otherwise its absence after the
    // clearing would prove nothing.
    const auto names = listing(env.launcher_data());
    ASSERT_EQ(std::count_if(
                  names.begin(), names.end(),
                  [](const fs::path& n) { return n.native().starts_with("hub_state.json.tmp"); }),
              1);
    // This process's own, and names of another shape, are not a stopped writer's.
    const std::string own = "hub_state.json.tmp" + std::to_string(::getpid()) + "-3";
    write_file(env.launcher_data() / own, "in use");
    // "12x" is not a process id, so no writer can be looked up for it and the file stays.
    write_file(env.launcher_data() / "hub_state.json.tmp12x-1", "not ours");

    // An install in another process filling its folder.
    const fs::path marker = env.root() / "held";
    // No record names r2, so the hold by a living process is all that protects it.
    testing::ChildProcess holder(
        TALVORN_HUB_STATE_PEER,
        {TALVORN_HUB_STATE_PEER, "--hold", (cache / "r2").string(), marker.string()});
    // The clearing must not start before the peer has its hold, or r2 could be missing or
    // unprotected at that moment.
    ASSERT_TRUE(appears(marker));

    clear_stray_hub_files();
    // Only "orphan" is gone, with its nested map folder.
    EXPECT_EQ(listing(cache), (std::vector<fs::path>{"linked", "r1", "r2", "stray-file"}));
    EXPECT_EQ(read_file(env.root() / "elsewhere" / "precious"), "kept");
    // The listing is sorted and this process's id decides where its own name falls.
    std::vector<fs::path> kept{"hub-cache", "hub_state.json", "hub_state.json.tmp12x-1",
                               fs::path(own)};
    std::sort(kept.begin(), kept.end());
    EXPECT_EQ(listing(env.launcher_data()), kept);

    // A document that cannot be read names no folder for sure: nothing of the cache goes.
    write_file(cache / "orphan" / "Hud.ucas", "cas");
    // A plain read would turn this into the default state with no installed mods, the same as for
    // a missing document. The clearing has to tell the two apart, or one damaged document would
    // cost the whole cache.
    write_file(hub_state_path(), "{not json");
    clear_stray_hub_files();
    EXPECT_TRUE(fs::exists(cache / "orphan" / "Hud.ucas"));
    // No document at all: no record names any folder.
    fs::remove(hub_state_path());
    clear_stray_hub_files();
    EXPECT_FALSE(fs::exists(cache / "orphan"));
    // r1 was kept before because of its record. With the document gone it is a stray like
    // "orphan".
    EXPECT_FALSE(fs::exists(cache / "r1"));
    // The holder is still in scope and keeps its folder, whatever the document says.
    EXPECT_TRUE(fs::exists(cache / "r2"));
}

}  // namespace
}  // namespace talvorn::hub

/*
 * Checks self-updating from the version comparison and the feed to the replaced executable, using
 * a local HTTP server, a temporary folder and test signing keys. A check finds the update, and the
 * install then downloads it, verifies its signature and swaps the file. The blocking calls ending
 * in _now are used for results and errors; the callback forms are used for order, threads and
 * lifetime. An install needs an update found by an earlier check.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>

#include <nlohmann/json.hpp>

#include "minisign_keys.hpp"
#include "support/fake_http_server.hpp"
#include "support/temp_env.hpp"
#include "talvorn/app/self_updater.hpp"
#include "talvorn/encoding/base64.hpp"
#include "talvorn/hub/releases.hpp"

namespace talvorn::app {
namespace {

namespace fs = std::filesystem;
using testing::FakeHttpServer;
using testing::text_reply;

TEST(SelfUpdater, VersionOrder) {
    struct Case {
        const char* a;
        const char* b;
        bool newer;
    };
    const Case cases[] = {
        {"0.18.0", "0.17.0", true},         {"0.17.0", "0.17.0", false},
        {"0.16.9", "0.17.0", false},        {"0.17.10", "0.17.9", true},
        {"1.0", "0.99.99", true},           {"0.17.0.1", "0.17.0", true},
        {"0.17", "0.17.0", false},          {"0.17.0", "0.17.0-rc1", true},
        {"0.17.0-rc2", "0.17.0-rc1", true}, {"0.17.0-rc1", "0.17.0", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(hub::is_newer_version(c.a, c.b), c.newer) << c.a << " vs " << c.b;
}

// Gives each test its own folder with an old executable and its own server, while the signing keys
// are made once and shared by the whole suite.
class Updater : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { keys = new testing::MinisignKeys(); }
    static void TearDownTestSuite() { delete keys; }

    void SetUp() override {
        exe = dir / "talvorn-launcher";
        testing::write_file(exe, old_build);
        // The mode is set explicitly because a test later requires the installed file to have the
        // same one.
        fs::permissions(exe, fs::perms(0755));
    }

    // Settings that make an update work. Tests change a single field on the copy they get, so a
    // failure can be traced to that field.
    UpdaterSettings settings() {
        UpdaterSettings s;
        s.feed_url = server.url("/api/releases/latest");
        s.current_version = "0.17.0";
        s.public_key = keys->public_key_base64();
        s.executable = exe;
        return s;
    }

    // Takes the signature as sign returns it and does the base64 step here, so callers must not
    // encode it first. Another target gives a feed without a build for this platform.
    std::string feed(const std::string& version, const std::string& signature,
                     const std::string& target = "linux-x86_64") {
        nlohmann::json j = {{"version", version},
                            {"notes", "Fixes"},
                            {"pub_date", "2026-01-02T10:00:00Z"},
                            {"platforms",
                             {{target,
                               {{"url", server.url("/download/talvorn-launcher")},
                                {"signature", base64_encode(signature)}}}}}};
        return j.dump();
    }

    // Offers version 0.18.0, which is above the 0.17.0 in settings. Build and signature are
    // separate arguments so that a test can pass a pair that does not belong together.
    void serve(const std::string& build, const std::string& signature) {
        server.route("GET", "/api/releases/latest",
                     text_reply(200, feed("0.18.0", signature), "application/json"));
        server.route("GET", "/download/talvorn-launcher",
                     text_reply(200, build, "application/octet-stream"));
    }

    // Lists the whole folder, so a temporary or backup file left next to the executable is
    // noticed. The order is unspecified, which does not matter while one name is expected.
    std::vector<std::string> files_in_dir() {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(dir.path()))
            names.push_back(entry.path().filename().string());
        return names;
    }

    static testing::MinisignKeys* keys;
    testing::TempDir dir;
    fs::path exe;
    FakeHttpServer server;
    const std::string old_build = "#!/bin/sh\necho old build\n";
    // The size is 200009 bytes, enough for several 64 KiB reads and far above the limit used in
    // the oversize test.
    const std::string new_build = std::string(200000, 'n') + "new build";
};
// A static member that is not inline needs this definition outside the class; the keys themselves
// are made in SetUpTestSuite.
testing::MinisignKeys* Updater::keys = nullptr;

TEST_F(Updater, CheckAnswersOnlyANewerVersion) {
    std::string sig = keys->sign(new_build, "t");
    struct Case {
        testing::Reply reply;
        std::optional<std::string> version;  // the update found
        const char* error;                   // or the error's start
    };
    // No update is a success with an empty value, whether the feed has the same version, an older
    // one or answers 204. Only a bad status, an unreadable feed or a missing build for the
    // platform is an error.
    const Case cases[] = {
        {text_reply(200, feed("0.18.0", sig), "application/json"), "0.18.0", nullptr},
        {text_reply(200, feed("0.17.0", sig), "application/json"), std::nullopt, nullptr},
        {text_reply(200, feed("0.16.2", sig), "application/json"), std::nullopt, nullptr},
        {text_reply(204, ""), std::nullopt, nullptr},
        {text_reply(500, "down"), std::nullopt,
         "The update feed answered 500 Internal Server Error"},
        {text_reply(200, "{\"version\": 5}", "application/json"), std::nullopt,
         "The update feed could not be read: invalid type: integer `5`"},
        {text_reply(200, feed("0.18.0", sig, "windows-x86_64"), "application/json"), std::nullopt,
         "The update feed has no build for linux-x86_64"},
    };
    for (const auto& c : cases) {
        // Setting the same route again gives each case its own reply, and a new updater keeps the
        // result of one case out of the next.
        server.route("GET", "/api/releases/latest", c.reply);
        SelfUpdater updater(settings(), nullptr);
        auto found = updater.check_now();
        if (c.error) {
            ASSERT_FALSE(found) << c.error;
            // Only the start is compared, so details after the fixed words may vary.
            EXPECT_EQ(found.error().find(c.error), 0u) << found.error();
            continue;
        }
        ASSERT_TRUE(found) << found.error();
        // Presence is compared first, so that the update is not dereferenced below when there is
        // none.
        ASSERT_EQ(found->has_value(), c.version.has_value());
        if (c.version) {
            EXPECT_EQ((*found)->version, *c.version);
            // The update does not know the running version; it is passed in and returns as
            // current_version.
            auto description = nlohmann::json::parse((*found)->to_json("0.17.0"));
            EXPECT_EQ(description["version"], "0.18.0");
            EXPECT_EQ(description["current_version"], "0.17.0");
        }
    }

    UpdaterSettings unreachable = settings();
    // Nothing is expected to listen on port 1 of the loopback address, so the connection fails
    // without leaving the machine.
    unreachable.feed_url = "http://127.0.0.1:1/api/releases/latest";
    auto failed = SelfUpdater(unreachable, nullptr).check_now();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().find("Could not reach the update feed: "), 0u) << failed.error();
}

// The feed's version is offered by the launcher's one version rule, the hub's, also where a
// rule of its own would differ (1.0.0 against 1.0, a piece with letters, a leading "+").
TEST_F(Updater, TheFeedIsOfferedByTheLaunchersVersionRule) {
    const std::string sig = keys->sign(new_build, "t");
    struct Case {
        const char* feed;
        const char* running;
        bool offered;
    };
    // Missing pieces do not count as zeros: 1.0.0 is offered over 1.0, but not the other way
    // round. 1.0-rc.2 is offered over 1.0-rc.10, as a text comparison gives, since 2 sorts above
    // 1.
    const Case cases[] = {
        {"0.18.0", "0.17.0", true},      {"0.17.0", "0.17.0", false},
        {"0.17.10", "0.17.9", true},     {"0.17.0", "0.17.0-rc1", true},
        {"0.17.0-rc1", "0.17.0", false}, {"0.17.0-rc2", "0.17.0-rc1", true},
        {"0.17", "0.17.0", false},       {"1.0", "1.0.0", false},
        {"1.0-rc.2", "1.0-rc.10", true}, {"1.0.0", "1.0", true},
        {"1.2a", "1.1", false},          {"+1.0", "0.17.0", true},
    };
    for (const auto& c : cases) {
        server.route("GET", "/api/releases/latest",
                     text_reply(200, feed(c.feed, sig), "application/json"));
        UpdaterSettings s = settings();
        s.current_version = c.running;
        auto found = SelfUpdater(s, nullptr).check_now();
        ASSERT_TRUE(found) << found.error();
        EXPECT_EQ(found->has_value(), c.offered) << c.feed << " over " << c.running;
        // Asking the hub's function as well ties the updater to that rule: editing the table alone
        // cannot hide a difference between the two.
        EXPECT_EQ(found->has_value(), hub::is_newer_version(c.feed, c.running)) << c.feed;
    }
}

// A request the fake server holds until the test lets it go.
struct HeldRequest {
    // Set by the handler when the request comes in; the test waits for it to know that the work is
    // under way.
    std::promise<void> arrived;
    std::promise<void> release;
    // Shared, so that several requests can wait on it. It is made from release and must therefore
    // be declared after it.
    std::shared_future<void> released = release.get_future().share();
    // Setting a promise twice throws, so the flag lets a repeated request pass without touching
    // arrived again.
    std::once_flag once;

    testing::FakeHttpServer::Handler handler(testing::Reply reply) {
        // The reply is copied into the handler but the struct is held by pointer, so it must not
        // go away while a request is waiting.
        return [this, reply](const testing::RecordedRequest&) {
            std::call_once(once, [this] { arrived.set_value(); });
            released.wait();
            return reply;
        };
    }
};

// The check and the install go on when the updater that started them is destroyed first.
TEST_F(Updater, ACheckAndAnInstallOutliveTheirUpdater) {
    const std::string sig = keys->sign(new_build, "t");
    {
        HeldRequest held;
        server.route("GET", "/api/releases/latest",
                     held.handler(text_reply(200, feed("0.18.0", sig), "application/json")));
        // A promise cannot be copied, but a lambda holding a shared_ptr to it can, and the promise
        // then lives as long as the callback does.
        auto answer =
            std::make_shared<std::promise<tl::expected<std::optional<std::string>, std::string>>>();
        auto answered = answer->get_future();
        auto updater = std::make_unique<SelfUpdater>(settings(), nullptr);
        updater->check([answer](auto r) { answer->set_value(std::move(r)); });
        held.arrived.get_future().wait();
        // The order is the point of the test. The request has arrived and cannot finish yet, so
        // the updater is certainly destroyed in the middle of the check. A destructor that waited
        // for the check would be waiting for a reply released only on the next line.
        updater.reset();
        held.release.set_value();
        auto checked = answered.get();
        ASSERT_TRUE(checked && *checked) << (checked ? "none" : checked.error());
        EXPECT_EQ(nlohmann::json::parse(**checked)["version"], "0.18.0");
    }
    {
        serve(new_build, sig);
        HeldRequest held;
        // Replaces only the download route set by serve, so the check goes through at once and the
        // install is what gets held.
        server.route("GET", "/download/talvorn-launcher",
                     held.handler(text_reply(200, new_build, "application/octet-stream")));
        auto restarted = std::make_shared<std::promise<void>>();
        std::future<void> restart_seen = restarted->get_future();
        auto updater =
            std::make_unique<SelfUpdater>(settings(), [restarted] { restarted->set_value(); });
        // The install uses the update this check finds and remembers; without it there would be
        // nothing to download.
        ASSERT_TRUE(updater->check_now());
        std::promise<tl::expected<void, std::string>> answer;
        updater->download_and_install(
            [](std::string) {}, [&](tl::expected<void, std::string> r) { answer.set_value(r); });
        held.arrived.get_future().wait();
        updater.reset();
        held.release.set_value();
        auto installed = answer.get_future().get();
        ASSERT_TRUE(installed) << installed.error();
        // The answer comes before the restart, so having the answer does not yet mean that the
        // restart callback has run.
        restart_seen.wait();
        EXPECT_EQ(testing::read_file(exe), new_build);
    }
}

TEST_F(Updater, ASignedBuildReplacesTheExecutable) {
    serve(new_build, keys->sign(new_build, "talvorn-launcher 0.18.0"));
    SelfUpdater updater(settings(), nullptr);
    auto found = updater.check_now();
    ASSERT_TRUE(found && *found);
    std::optional<std::uint64_t> started;
    std::uint64_t received = 0;
    int chunks = 0, finished = 0;
    // The first callback gets the declared length, if there is one, the second the size of each
    // piece and not a running total, the third nothing. That is why received is summed up here.
    SelfUpdater::Progress progress{[&](std::optional<std::uint64_t> n) { started = n; },
                                   [&](std::uint64_t n) {
                                       received += n;
                                       ++chunks;
                                   },
                                   [&] { ++finished; }};
    auto installed = updater.download_and_install_now(**found, progress);
    ASSERT_TRUE(installed) << installed.error();
    EXPECT_EQ(testing::read_file(exe), new_build);
    EXPECT_EQ(started, new_build.size());
    EXPECT_EQ(received, new_build.size());
    // 200009 bytes cannot fit into one read of 65536.
    EXPECT_GE(chunks, 2);  // 64 KiB reads
    EXPECT_EQ(finished, 1);
    // The new file must carry the mode of the old one; without the execute bits the launcher could
    // not start again.
    EXPECT_EQ(fs::status(exe).permissions() & fs::perms::all, fs::perms(0755));
    // Nothing else may remain after the swap, neither the download nor a copy of the old build.
    EXPECT_EQ(files_in_dir(), std::vector<std::string>{"talvorn-launcher"});
}

TEST_F(Updater, RefusedInstallsLeaveTheExecutableAsItWas) {
    std::string good_sig = keys->sign(new_build, "talvorn-launcher 0.18.0");
    std::string tampered = new_build;
    // One byte changes and the length stays the same, so only the signature can tell the two
    // builds apart.
    tampered[1000] = 'X';
    testing::MinisignKeys stranger;

    struct Case {
        const char* what;
        std::string build;
        std::string signature;
        // The check does not judge the key or the signature: the update is found in all four
        // cases, and the refusal comes with the install.
        std::string key;  // empty: no key built in
        const char* error;
    };
    const Case cases[] = {
        {"a tampered download", tampered, good_sig, keys->public_key_base64(),
         "The update's signature is not valid: the signature does not match the contents. "
         "Refusing to install."},
        {"a build signed by another key", new_build, stranger.sign(new_build, "t"),
         keys->public_key_base64(),
         "The update's signature is not valid: it was signed with "
         "another key"},
        {"a build without a key", new_build, good_sig, "",
         "This launcher was built without an update key, so no update can be verified. "
         "Refusing to install."},
        {"an unusable key", new_build, good_sig, "bm90IGEga2V5",
         "The launcher's update key cannot be used"},
    };
    for (const auto& c : cases) {
        serve(c.build, c.signature);
        UpdaterSettings s = settings();
        s.public_key = c.key;
        SelfUpdater updater(s, nullptr);
        auto found = updater.check_now();
        ASSERT_TRUE(found && *found) << c.what;
        std::size_t before = server.requests().size();
        int finished = 0;
        // Two of the callbacks are null, so the install has to cope with missing ones. The third
        // must stay silent: finished is reported only for an update that passed, not for a
        // completed download.
        auto installed =
            updater.download_and_install_now(**found, {nullptr, nullptr, [&] { ++finished; }});
        ASSERT_FALSE(installed) << c.what;
        EXPECT_EQ(installed.error().find(c.error), 0u) << c.what << ": " << installed.error();
        EXPECT_EQ(testing::read_file(exe), old_build) << c.what;
        EXPECT_EQ(finished, 0) << c.what;
        EXPECT_EQ(files_in_dir(), std::vector<std::string>{"talvorn-launcher"}) << c.what;
        // Without a key the refusal comes first, so the number of requests does not grow after the
        // check.
        if (c.key.empty()) {
            EXPECT_EQ(server.requests().size(), before) << "nothing downloaded";
        }
    }
}

TEST_F(Updater, OversizedDownloadsAreRefusedBeforeTheyFillMemory) {
    serve(new_build, keys->sign(new_build, "t"));
    UpdaterSettings s = settings();
    // The build is 200009 bytes, about two hundred times this limit.
    s.max_download = 1000;
    SelfUpdater updater(s, nullptr);
    auto found = updater.check_now();
    ASSERT_TRUE(found && *found);
    auto installed = updater.download_and_install_now(**found, {});
    ASSERT_FALSE(installed);
    EXPECT_EQ(installed.error(), "The update is larger than 1000 bytes. Refusing to install.");

    // Without a declared length the limit holds while reading.
    testing::Reply unsized = text_reply(200, new_build, "application/octet-stream");
    // A chunked reply has no Content-Length, so the total is unknown until the data arrives. The
    // body is emptied and the same bytes are sent as one piece without delay.
    unsized.framing = testing::BodyFraming::chunked;
    unsized.body.clear();
    unsized.pieces = {{std::chrono::milliseconds(0), new_build}};
    server.route("GET", "/download/talvorn-launcher", unsized);
    // The update found earlier is used again, since only the download route has changed.
    installed = updater.download_and_install_now(**found, {});
    ASSERT_FALSE(installed);
    EXPECT_EQ(installed.error(), "The update is larger than 1000 bytes. Refusing to install.");
    EXPECT_EQ(testing::read_file(exe), old_build);
}

TEST_F(Updater, ThePageDrivenInstallReportsInOrderThenRestarts) {
    serve(new_build, keys->sign(new_build, "t"));
    // Guards the variables below, because the callbacks may run on the updater's thread while the
    // test waits.
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<std::string> messages;
    std::optional<tl::expected<void, std::string>> result;
    std::atomic<int> restarts{0};
    bool restarted_after_answer = false;

    SelfUpdater updater(settings(), [&] {
        std::lock_guard lock(mutex);
        // Records whether the answer was already there when the restart was asked for. Looking at
        // both afterwards could not show which came first.
        restarted_after_answer = result.has_value();
        ++restarts;
        cv.notify_all();
    });

    // Before a check there is nothing to install.
    std::optional<tl::expected<void, std::string>> early;
    // This refusal is expected before the call returns: early is read on the next statement
    // without a lock or a wait.
    updater.download_and_install([](std::string) {},
                                 [&](tl::expected<void, std::string> r) { early = r; });
    ASSERT_TRUE(early && !*early);
    EXPECT_EQ(early->error(), "No update is known; check for updates first.");

    std::optional<std::string> description;
    updater.check([&](tl::expected<std::optional<std::string>, std::string> r) {
        std::lock_guard lock(mutex);
        // An error and an empty result both become the word none, which is no JSON and so makes
        // the parse below fail.
        description = r && *r ? **r : "none";
        cv.notify_all();
    });
    {
        std::unique_lock lock(mutex);
        // The predicate is tested before sleeping, so a callback that has already run is not
        // missed. The time limit turns a lost callback into a failure instead of a hang.
        ASSERT_TRUE(
            cv.wait_for(lock, std::chrono::seconds(20), [&] { return description.has_value(); }));
    }
    EXPECT_EQ(nlohmann::json::parse(*description)["version"], "0.18.0");

    updater.download_and_install(
        [&](std::string m) {
            std::lock_guard lock(mutex);
            messages.push_back(std::move(m));
        },
        [&](tl::expected<void, std::string> r) {
            // No wake-up is needed here, as the test waits for the restart, which follows the
            // answer.
            std::lock_guard lock(mutex);
            result = r;
        });
    // The lock is kept to the end of the test, so the messages and the result are read under it as
    // well.
    std::unique_lock lock(mutex);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(20), [&] { return restarts > 0; }));
    ASSERT_TRUE(result && *result);
    EXPECT_TRUE(restarted_after_answer);
    // At least the start, one piece of progress and the end.
    ASSERT_GE(messages.size(), 3u);
    // For this build the first message is {"event":"Started","data":{"contentLength":200009}}.
    EXPECT_EQ(messages.front(), R"({"event":"Started","data":{"contentLength":)" +
                                    std::to_string(new_build.size()) + "}}");
    EXPECT_EQ(messages.back(), R"({"event":"Finished"})");
    std::uint64_t sum = 0;
    // Skips the first and last messages, which were checked above; everything between them must be
    // progress.
    for (std::size_t i = 1; i + 1 < messages.size(); ++i) {
        auto m = nlohmann::json::parse(messages[i]);
        ASSERT_EQ(m["event"], "Progress");
        sum += m["data"]["chunkLength"].get<std::uint64_t>();
    }
    // The lengths add up to the whole build, so no piece was left out or reported twice.
    EXPECT_EQ(sum, new_build.size());
    EXPECT_EQ(testing::read_file(exe), new_build);
}

}  // namespace
}  // namespace talvorn::app

#include <gtest/gtest.h>

#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "support/recording_app.hpp"
#include "support/temp_env.hpp"
#include "talvorn/app/window.hpp"
#include "talvorn/hub/hub_state.hpp"
#include "talvorn/platform/environment.hpp"
#include "talvorn/platform/url_scheme.hpp"

namespace talvorn::app {
namespace {

using namespace std::chrono_literals;

// Step log in call order. The mutex guards `steps`, and all() returns a copy, so a test can
// examine the result after the lock is released.
struct Journal {
    std::mutex mutex;
    std::vector<std::string> steps;
    void add(std::string s) {
        std::lock_guard lock(mutex);
        steps.push_back(std::move(s));
    }
    std::vector<std::string> all() {
        std::lock_guard lock(mutex);
        return steps;
    }
};

struct StartFixture {
    testing::IsolatedEnv env;
    std::shared_ptr<testing::RecordingApp> app = std::make_shared<testing::RecordingApp>();
    std::shared_ptr<Pending> pending = std::make_shared<Pending>();
    std::shared_ptr<Journal> journal = std::make_shared<Journal>();
    std::function<void(std::string)> listener;
    tl::expected<bool, std::string> registered = false;
    tl::expected<void, std::string> registration;
    tl::expected<void, std::string> ue4ss;
    // Atomic because the hook sets it on another thread while the test polls it.
    std::atomic<bool> restored{false};
    // Becomes true only if the recovery hook runs while `restored` is still false, so a missing
    // call and a late call both fail the check.
    std::atomic<bool> recovered_before_restore{false};

    LinkService links() {
        LinkService l;
        l.is_registered = [this] {
            journal->add("is_registered");
            return registered;
        };
        l.register_scheme = [this] {
            journal->add("register");
            return registration;
        };
        // One link that parses and one that does not, so every run exercises both the delivery of
        // a link and the "ignored" message.
        l.start_links = [this]() -> tl::expected<std::vector<std::string>, std::string> {
            journal->add("start_links");
            return std::vector<std::string>{"talvorn://map/ab1", "talvorn://bad"};
        };
        l.listen = [this](std::function<void(std::string)> f) {
            journal->add("listen");
            // Kept so that a test can call it later, playing the part of a second start that sends
            // its links.
            listener = std::move(f);
        };
        return l;
    }
    StartHooks hooks() {
        StartHooks h;
        h.apply_ue4ss_settings = [this](const game::LauncherSettings& s) {
            journal->add("ue4ss " + s.launch_method);
            return ue4ss;
        };
        h.restore_set_aside_at_start = [this] { restored = true; };
        h.recover_runtime_install = [this] { recovered_before_restore = !restored; };
        h.start_crash_watcher = [this](AppHandlePtr a) {
            // Comparing addresses makes a wrong app handle show up as a different journal entry.
            journal->add(a.get() == app.get() ? "crash watcher" : "crash watcher, other app");
        };
        return h;
    }
    // Returns only what was written to standard error before setup_app returned; later output from
    // another thread is not in the string.
    std::string run() {
        ::testing::internal::CaptureStderr();
        setup_app(app, pending, links(), hooks());
        return ::testing::internal::GetCapturedStderr();
    }
};

TEST(SetupApp, RunsItsStepsInOrder) {
    StartFixture s;
    // The value "exe" has to come back as "ue4ss exe" in the journal, which shows that the
    // settings were read from disk before the hook was called.
    testing::write_file(s.env.launcher_data() / "launcher_settings.json",
                        R"({"launch_method": "exe"})");
    std::string err = s.run();
    EXPECT_EQ(s.journal->all(),
              (std::vector<std::string>{"ue4ss exe", "is_registered", "register", "listen",
                                        "start_links", "crash watcher"}));
    EXPECT_EQ(err, "links: ignored talvorn://bad\n");
    // The same start link arrives twice, as an event payload and as the pending action, with its
    // code upper-cased: "ab1" becomes "AB1".
    EXPECT_EQ(s.app->payloads("talvorn-link"),
              std::vector<std::string>{R"({"kind":"map","code":"AB1"})"});
    EXPECT_EQ(take_pending_link(*s.pending), (LinkAction{LinkAction::Kind::Map, "AB1"}));
    // Waits at most 100 x 10 ms, about one second, and stops as soon as the flag is set.
    for (int i = 0; i < 100 && !s.restored; ++i)
        std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(s.restored) << "the restore ran on its own thread";
    EXPECT_TRUE(s.recovered_before_restore) << "an interrupted runtime install was finished first";

    // The listener takes the new-link event's payload.
    ASSERT_TRUE(s.listener);
    // The payload is a JSON array of links, not a bare string. An update link carries no code,
    // hence the empty second field.
    s.listener(R"(["talvorn://update"])");
    EXPECT_EQ(take_pending_link(*s.pending), (LinkAction{LinkAction::Kind::Update, ""}));
}

// A process id that no process has any more: a child that has ended and been waited for.
int ended_process_id() {
    const pid_t child = ::fork();
    // _exit skips exit handlers and the flush of stdio buffers copied from the parent, so the
    // child cannot repeat test output.
    if (child == 0) ::_exit(0);
    int status = 0;
    ::waitpid(child, &status, 0);
    return child;
}

// The window's start clears what killed hub changes left in the data folder, as a hub change
// does before it writes: a dead writer's state temporary and a cache folder no record names go;
// a live writer's temporary and a recorded release's folder stay.
TEST(SetupApp, ClearsTheLeftoversOfStoppedHubChanges) {
    namespace fs = std::filesystem;
    StartFixture s;
    const fs::path data = s.env.launcher_data();
    hub::HubState state = hub::default_hub_state();
    hub::InstalledHubMod record;
    record.slug = "a";
    record.name = "A";
    record.release_id = "r1";
    record.version = "1.0";
    record.containers = {"A"};
    state.installed.push_back(record);
    // Must succeed before the sweep: this saved record, through release_id "r1", is what makes the
    // cache folder "r1" a named one. "orphan" has no such record.
    ASSERT_TRUE(hub::save_hub_state(state));
    testing::write_file(hub::hub_cache_dir() / "r1" / "A.utoc", "kept");
    testing::write_file(hub::hub_cache_dir() / "orphan" / "A.utoc", "stray");
    // The writer's process id is part of the temporary's name: process 4321 gives
    // "hub_state.json.tmp4321-0". Only that number differs in kind between the two files, one
    // ended and one being this test itself.
    const std::string dead = "hub_state.json.tmp" + std::to_string(ended_process_id()) + "-0";
    const std::string live = "hub_state.json.tmp" + std::to_string(::getpid()) + "-0";
    testing::write_file(data / dead, "stray");
    testing::write_file(data / live, "in use");

    s.run();
    // The sweep runs before the restore, on the same thread.
    for (int i = 0; i < 2000 && !s.restored; ++i)
        std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(s.restored);
    EXPECT_FALSE(fs::exists(data / dead));
    EXPECT_TRUE(fs::exists(data / live));
    EXPECT_FALSE(fs::exists(hub::hub_cache_dir() / "orphan"));
    EXPECT_EQ(testing::read_file(hub::hub_cache_dir() / "r1" / "A.utoc"), "kept");
}

TEST(SetupApp, FailuresAreReportedAndTheStepsGoOn) {
    // The first three fields are fed to the fixture; the last two are the expected outcome.
    struct Case {
        tl::expected<bool, std::string> registered;
        tl::expected<void, std::string> registration;
        tl::expected<void, std::string> ue4ss;
        bool registers;
        std::string err;
    };
    // In order: already registered, so no registration; state unreadable, which still registers
    // and prints nothing about the read error; registration fails; settings fail. The settings
    // message comes before the link messages because that step runs first.
    const Case cases[] = {
        {true, {}, {}, false, "links: ignored talvorn://bad\n"},
        {tl::make_unexpected(std::string("unreadable")),
         {},
         {},
         true,
         "links: ignored talvorn://bad\n"},
        {false,
         tl::make_unexpected(std::string("Read-only file system (os error 30)")),
         {},
         true,
         "links: registering talvorn://: Read-only file system (os error 30)\n"
         "links: ignored talvorn://bad\n"},
        {true,
         {},
         tl::make_unexpected(std::string("No game folder")),
         false,
         "ue4ss settings: No game folder\nlinks: ignored talvorn://bad\n"},
    };
    for (const auto& c : cases) {
        StartFixture s;
        s.registered = c.registered;
        s.registration = c.registration;
        s.ue4ss = c.ue4ss;
        std::string err = s.run();
        EXPECT_EQ(err, c.err);
        auto steps = s.journal->all();
        EXPECT_EQ(std::count(steps.begin(), steps.end(), "register"), c.registers ? 1 : 0);
        // The crash watcher is the last step, so finding it at the end shows that no failure cut
        // the sequence short.
        EXPECT_EQ(steps.back(), "crash watcher");
        EXPECT_EQ(s.app->payloads("talvorn-link").size(), 1u);
    }
}

TEST(SetupApp, TheDesktopLinkServiceRegistersThisExecutable) {
    testing::IsolatedEnv env;
    // The first element is the program path and the rest are its arguments, as in argv.
    LinkService links = desktop_link_service({"/usr/bin/talvorn-launcher", "talvorn://mod/ab"});
    auto before = links.is_registered();
    ASSERT_TRUE(before) << before.error();
    EXPECT_FALSE(*before);
    auto done = links.register_scheme();
    ASSERT_TRUE(done) << done.error();
    EXPECT_TRUE(*links.is_registered());
    // The desktop entry must name the running executable, here the test binary, and not the path
    // passed as the first argument above.
    auto exe = platform::executable_path();
    std::string entry = testing::read_file(env.data_home() / "applications" /
                                           "com.ketterby808.talvorn-launcher.desktop");
    EXPECT_NE(entry.find(platform::desktop_exec_line(*exe)), std::string::npos);
    EXPECT_EQ(*links.start_links(), std::vector<std::string>{"talvorn://mod/ab"});
    // No argument gives no link, and neither do two arguments, even when the first is a link; the
    // single-argument case above gives one.
    EXPECT_TRUE(desktop_link_service({"/usr/bin/talvorn-launcher"}).start_links()->empty());
    EXPECT_TRUE(desktop_link_service({"/usr/bin/talvorn-launcher", "talvorn://a", "b"})
                    .start_links()
                    ->empty());
}

TEST(AppContext, IsBuiltOnAThreadWithAnEightMebibyteStack) {
    std::size_t stack = 0;
    bool other_thread = false;
    auto main_id = std::this_thread::get_id();
    // The results are read right after this call, so the callable must have finished by the time
    // it returns.
    auto ran = run_on_large_stack([&] {
        pthread_attr_t attr;
        // A failing ASSERT here leaves only the lambda. `stack` then stays 0, and the size check
        // below fails as well.
        ASSERT_EQ(pthread_getattr_np(pthread_self(), &attr), 0);
        ASSERT_EQ(pthread_attr_getstacksize(&attr, &stack), 0);
        pthread_attr_destroy(&attr);
        other_thread = std::this_thread::get_id() != main_id;
    });
    ASSERT_TRUE(ran) << ran.error();
    EXPECT_TRUE(other_thread);
    // 8u << 20 is 8,388,608 bytes. The check is a lower bound, so a larger stack passes too.
    EXPECT_GE(stack, 8u << 20);
}

TEST(AppContext, CarriesTheApplicationValues) {
    AppValues v;
    EXPECT_EQ(v.product_name, "TALVORN-Launcher");
    EXPECT_EQ(v.version, "0.17.0");
    EXPECT_EQ(v.identifier, "com.ketterby808.talvorn-launcher");
    EXPECT_EQ(v.window_label, "main");
    EXPECT_EQ(v.window_title, "TALVORN Core Launcher");
    EXPECT_EQ(v.window_width, 1000);
    EXPECT_EQ(v.window_height, 680);
    EXPECT_EQ(v.updater_endpoint_path, "/api/releases/latest");
}

}  // namespace
}  // namespace talvorn::app

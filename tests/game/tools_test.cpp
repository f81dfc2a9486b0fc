/*
 * Checks the life of one downloadable tool, "tag-editor": listing, install, launch and uninstall.
 * A fake HTTP server publishes a manifest and a download; install_tool fetches both, compares the
 * checksum and then writes the executable and installed.json into the tool folder. get_tools,
 * read_tool_record and launch_tool later judge from that folder whether the tool is installed.
 * Progress goes out as "tool-progress" events, and as "transfer" events too when the install runs
 * inside a transfer scope. The Tools fixture joins the server and the data folder, and a test must
 * publish before it installs.
 */
#include "talvorn/game/tools.hpp"

#include <chrono>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/fake_http_server.hpp"
#include "support/recording_app.hpp"
#include "support/temp_env.hpp"
#include "talvorn/common/hashing.hpp"
#include "talvorn/common/transfer.hpp"
#include "talvorn/encoding/json/write.hpp"

namespace talvorn::game {
namespace {

namespace fs = std::filesystem;
using testing::BodyFraming;
using ::testing::ElementsAre;
using testing::FakeHttpServer;
using ::testing::HasSubstr;
using testing::IsolatedEnv;
using testing::read_file;
using testing::RecordingApp;
using testing::Reply;
using ::testing::StartsWith;
using testing::TempDir;
using testing::text_reply;
using testing::write_file;

constexpr const char* manifest_path = "/tools/tag-editor/latest/manifest.json";

// Keeps a copy of the command and reports success, so a test can check program, arguments, folder
// and environment without starting a process.
struct RecordingLauncher : ProcessLauncher {
    std::vector<platform::Command> started;
    tl::expected<void, std::string> start(const platform::Command& command) override {
        started.push_back(command);
        return {};
    }
};

// Runs the install inside a transfer scope for task "t", as the command layer does with a task id.
tl::expected<void, std::string> install_in_task(const std::shared_ptr<RecordingApp>& app,
                                                const ToolServer& server) {
    // The same app gets the events of install_tool and those of the transfer scope, so one
    // recorder holds both streams.
    return run_with_transfer([&] { return install_tool("tag-editor", app.get(), server); },
                             std::string("t"), app);
}

// Gives the exact payload expected for a transfer event. Payloads are compared as texts, so key
// order and number format count as well. An empty total stands for a length not yet known.
std::string transfer(std::uint64_t received, std::optional<std::uint64_t> total,
                     std::uint64_t written) {
    return json::to_compact(TransferEvent{"t", received, total, written}).value();
}

// One "tool-progress" event without its id, which progress_of checks on the way.
struct Progress {
    std::string stage;
    std::string message;
    float percent;
    friend bool operator==(const Progress&, const Progress&) = default;
};

// GoogleTest prints values through this operator when a comparison fails; without it the message
// would show raw bytes.
std::ostream& operator<<(std::ostream& out, const Progress& p) {
    return out << "{" << p.stage << ", " << p.message << ", " << p.percent << "}";
}

// Parses the payloads in the order they were recorded, so tests can address events by position. A
// missing key makes at() throw, which fails the test.
std::vector<Progress> progress_of(const RecordingApp& app) {
    std::vector<Progress> out;
    for (const std::string& payload : app.payloads("tool-progress")) {
        auto j = nlohmann::json::parse(payload);
        EXPECT_EQ(j.at("id"), "tag-editor");
        out.push_back({j.at("stage"), j.at("message"), j.at("percent").get<float>()});
    }
    return out;
}

// The release server with the tag editor's manifest and its download.
struct Tools {
    IsolatedEnv env;
    FakeHttpServer server;
    // Must stay declared after server, because members are initialised in declaration order and
    // this one calls server.url. The limit is 2 * 2^30 = 2147483648 bytes; the 64-bit type is
    // needed because that value does not fit a 32-bit int.
    ToolServer release{server.url(""), std::uint64_t{2} << 30};
    // 18 bytes long; the sizes, percentages and transfer counts expected in several tests rest on
    // that number.
    std::string build = "MZ fake tool build";

    // Digest, size and reply are given separately so that a test can make them contradict each
    // other. Publishing again replaces the earlier manifest and download.
    void publish(const std::string& version, const std::string& exe, std::string sha256,
                 std::uint64_t size, Reply download) {
        nlohmann::ordered_json manifest = {{"version", version},
                                           {"exe", exe},
                                           {"url", server.url("/files/tool.exe")},
                                           {"sha256", std::move(sha256)},
                                           {"size", size}};
        server.route("GET", manifest_path, text_reply(200, manifest.dump(), "application/json"));
        server.route("GET", "/files/tool.exe", std::move(download));
    }
    // The consistent case: digest and size are taken from build at the time of the call, so a test
    // that changes build must do so before publishing.
    void publish(const std::string& version, const std::string& exe = "TagEditor.exe") {
        publish(version, exe, sha256_hex(build), build.size(), text_reply(200, build));
    }
    fs::path folder() const { return env.launcher_data() / "tools/tag-editor"; }
    // Leaves the two files a finished install leaves, without any request. Both are needed, since
    // a record whose executable is missing does not count as installed.
    void install_by_hand(const std::string& version, const std::string& exe = "TagEditor.exe") {
        write_file(folder() / exe, "exe");
        write_file(folder() / "installed.json", json::to_pretty(Installed{version, exe}).value());
    }
};

TEST(Tools, UnknownIdTouchesNothing) {
    IsolatedEnv env;
    RecordingApp app;
    RecordingLauncher launcher;
    // Ids are compared with their case, so "Tag-Editor" is not "tag-editor". The refusal comes
    // before the first progress event, which is why the recorder must stay empty.
    EXPECT_EQ(install_tool("Tag-Editor", &app).error(), "Unknown tool: Tag-Editor");
    EXPECT_EQ(launch_tool("Tag-Editor", launcher).error(), "Unknown tool: Tag-Editor");
    EXPECT_EQ(uninstall_tool("Tag-Editor").error(), "Unknown tool: Tag-Editor");
    EXPECT_TRUE(app.events().empty());
    EXPECT_TRUE(launcher.started.empty());
    EXPECT_FALSE(fs::exists(env.launcher_data()));
}

TEST(Tools, RowsWhenTheManifestCannotBeHad) {
    Tools tools;
    tools.install_by_hand("1.0.0");
    {
        // Nothing listens on the closed port.
        auto rows = get_tools({"http://127.0.0.1:1"}).value();
        // The call itself succeeds and the failure is put into the row, so a tool already on disk
        // stays listed with its installed version while the server is away.
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_EQ(rows[0].id, "tag-editor");
        EXPECT_EQ(rows[0].name, "TALVORN Tag Editor");
        EXPECT_EQ(rows[0].installed_version, "1.0.0");
        EXPECT_EQ(rows[0].latest_version, std::nullopt);
        EXPECT_FALSE(rows[0].update_available);
        EXPECT_EQ(rows[0].size, 0u);
        EXPECT_THAT(rows[0].error.value(), StartsWith("Could not reach the release server: "));
    }
    struct Case {
        Reply reply;
        std::string error;
    };
    // Prefixes are compared because the JSON parser adds its own text after "Could not read the
    // tool manifest: ". The third manifest lacks just one field, which is enough to leave
    // latest_version empty and size 0.
    const Case cases[] = {
        {text_reply(404, "gone"), "Release server returned 404 Not Found"},
        {text_reply(599, "odd"), "Release server returned 599 <unknown status code>"},
        {text_reply(200, R"({"version": "1", "exe": "a.exe", "url": "u", "sha256": "00"})"),
         "Could not read the tool manifest: missing field `size`"},
        {text_reply(200, "not json"), "Could not read the tool manifest: "},
    };
    for (const auto& c : cases) {
        tools.server.route("GET", manifest_path, c.reply);
        auto row = get_tools(tools.release).value().at(0);
        EXPECT_THAT(row.error.value(), StartsWith(c.error));
        EXPECT_EQ(row.latest_version, std::nullopt);
        EXPECT_EQ(row.size, 0u);
    }
}

TEST(Tools, UpdateAvailableComparesTexts) {
    Tools tools;
    // Any difference between the two texts counts as an update; nothing is ordered. "1.10.0"
    // differs from "1.2.0", and so does the lower "0.9" further down.
    tools.install_by_hand("1.2.0");
    tools.publish("1.10.0");
    auto row = get_tools(tools.release).value().at(0);
    EXPECT_TRUE(row.update_available);
    EXPECT_EQ(row.size, tools.build.size());
    EXPECT_EQ(row.error, std::nullopt);
    // Pins key order and the null error, because the row is compared as text. The size 18 is the
    // length of build.
    EXPECT_EQ(
        json::to_compact(row).value(),
        R"({"id":"tag-editor","name":"TALVORN Tag Editor","description":"Browse and edit )"
        R"(the Rizu tags and textures inside your installed game.","installed_version":)"
        R"("1.2.0","latest_version":"1.10.0","update_available":true,"size":18,"error":null})");

    tools.publish("1.2.0");
    EXPECT_FALSE(get_tools(tools.release).value().at(0).update_available);
    tools.publish("0.9");  // a lower latest version counts too
    EXPECT_TRUE(get_tools(tools.release).value().at(0).update_available);
    tools.server.route("GET", manifest_path, text_reply(500, ""));
    // Without a manifest there is no latest version to differ from, so no update is offered
    // although 1.2.0 is still installed.
    EXPECT_FALSE(get_tools(tools.release).value().at(0).update_available);
}

TEST(Tools, InstallWithKnownLength) {
    Tools tools;
    // 3 * 1024 * 1024 bytes, which must be shown as "3.0 MB"; with a million bytes to the megabyte
    // it would read 3.1. It is also large enough to arrive in more than one block.
    tools.build = std::string(3145728, 'b');
    // Upper-case digits in the manifest match too.
    std::string upper = sha256_hex(tools.build);
    for (char& c : upper)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // The size of 1 is wrong on purpose: the total shown must come from the reply's content
    // length.
    tools.publish("2.0.0", "TagEditor.exe", upper, 1, text_reply(200, tools.build));

    auto app = std::make_shared<RecordingApp>();
    ASSERT_TRUE(install_in_task(app, tools.release));

    EXPECT_EQ(read_file(tools.folder() / "TagEditor.exe"), tools.build);
    EXPECT_EQ(read_file(tools.folder() / "installed.json"),
              "{\n  \"version\": \"2.0.0\",\n  \"exe\": \"TagEditor.exe\"\n}");
    EXPECT_FALSE(fs::exists(tools.folder() / "TagEditor.exe.part"));

    auto events = progress_of(*app);
    // Two events before the blocks and three after them are fixed, so seven means at least two
    // block events. How many blocks arrive is not fixed, hence the later checks count from the
    // end.
    ASSERT_GE(events.size(), 7u);
    EXPECT_EQ(events[0], (Progress{"downloading", "Checking for the latest build...", 0}));
    EXPECT_EQ(events[1], (Progress{"downloading", "Downloading...", 5}));
    // The content length wins over the manifest's size.
    EXPECT_EQ(events[events.size() - 4],
              (Progress{"downloading", "Downloading... 3.0 MB / 3.0 MB", 85}));
    EXPECT_EQ(events[events.size() - 3], (Progress{"verifying", "Verifying download...", 90}));
    EXPECT_EQ(events[events.size() - 2], (Progress{"installing", "Installing...", 95}));
    EXPECT_EQ(events.back(), (Progress{"done", "Installed v2.0.0", 100}));
    // Covers the block events, from index 2 up to the fourth from the end. Writing i + 3 < size
    // avoids subtracting from an unsigned size. The first round compares with the 5 percent of
    // "Downloading...".
    for (std::size_t i = 2; i + 3 < events.size(); ++i) {
        EXPECT_THAT(events[i].message, StartsWith("Downloading... "));
        EXPECT_GE(events[i].percent, events[i - 1].percent);
    }

    auto transfers = app->payloads("transfer");
    ASSERT_GE(transfers.size(), 3u);
    // The third number stays 0 until the download is complete: first nothing received and no
    // total, then all bytes received but none written, at last all written.
    EXPECT_EQ(transfers.front(), transfer(0, std::nullopt, 0));
    EXPECT_THAT(transfers, ::testing::Contains(transfer(3145728, 3145728, 0)));  // file done
    EXPECT_EQ(transfers.back(), transfer(3145728, 3145728, 3145728));

    // Installed: launched from its folder with the game's root in the environment.
    TempDir game;
    fs::create_directories(game / "Duvivorar/Content/Paks");
    // launch_tool takes the game's root from here and must hand it on in the command's own
    // environment, as the single entry checked below.
    tools.env.set("TALVORN_GAME_DIR", game.path().string());
    RecordingLauncher launcher;
    ASSERT_TRUE(launch_tool("tag-editor", launcher));
    ASSERT_EQ(launcher.started.size(), 1u);
    EXPECT_EQ(launcher.started[0].program, tools.folder() / "TagEditor.exe");
    EXPECT_TRUE(launcher.started[0].args.empty());
    EXPECT_EQ(launcher.started[0].working_dir, tools.folder());
    EXPECT_THAT(launcher.started[0].env, ElementsAre(std::pair<std::string, std::string>(
                                             "TALVORN_GAME_DIR", game.path().string())));
}

TEST(Tools, InstallWithoutContentLength) {
    Tools tools;
    Reply download = text_reply(200, tools.build);
    // The body ends when the connection closes, so the reply names no length and the manifest's
    // size has to serve as the total.
    download.framing = BodyFraming::close;
    tools.publish("1.0", "TagEditor.exe", sha256_hex(tools.build), 36, download);
    auto app = std::make_shared<RecordingApp>();
    ASSERT_TRUE(install_in_task(app, tools.release));
    auto events = progress_of(*app);
    // The manifest's size is the total: 18 of 36 bytes.
    ASSERT_EQ(events.size(), 6u);
    // Blocks fill the range from 5 to 85 percent: 5 + 80 * 18 / 36 = 45. Both amounts are far
    // below a tenth of a megabyte, so they show as 0.0.
    EXPECT_EQ(events[2], (Progress{"downloading", "Downloading... 0.0 MB / 0.0 MB", 45}));
    EXPECT_THAT(app->payloads("transfer"), ::testing::Contains(transfer(18, 36, 0)));
    EXPECT_EQ(app->payloads("transfer").back(), transfer(18, 36, 18));

    // Both totals 0: straight from 5 to 90, no per-block events, a file of unknown length.
    tools.publish("1.1", "TagEditor.exe", sha256_hex(tools.build), 0, download);
    // Drops the events of the first install; otherwise the positions and the count below would be
    // off.
    app->clear();
    ASSERT_TRUE(install_in_task(app, tools.release));
    events = progress_of(*app);
    ASSERT_EQ(events.size(), 5u);
    EXPECT_EQ(events[1].percent, 5);
    EXPECT_EQ(events[2].percent, 90);
    // With no total known beforehand, the 18 bytes received become the total at the end. In the
    // install above, the announced 36 stayed.
    EXPECT_EQ(app->payloads("transfer").back(), transfer(18, 18, 18));

    // Without a task no transfer events are sent.
    app->clear();
    // Called directly, not through install_in_task, so no transfer scope is active; tool-progress
    // events do not depend on one.
    ASSERT_TRUE(install_tool("tag-editor", app.get(), tools.release));
    EXPECT_TRUE(app->payloads("transfer").empty());
    // The earlier install is replaced.
    EXPECT_EQ(read_tool_record("tag-editor"), (Installed{"1.1", "TagEditor.exe"}));
}

TEST(Tools, ChecksumMismatchWritesNothing) {
    Tools tools;
    // A well-formed digest of other content, so the failure comes from the comparison and not from
    // reading the manifest.
    const std::string wrong = sha256_hex(std::string("something else"));
    tools.publish("1.0", "TagEditor.exe", wrong, tools.build.size(), text_reply(200, tools.build));
    RecordingApp app;
    EXPECT_EQ(install_tool("tag-editor", &app, tools.release).error(),
              "Download did not match the published checksum (expected " + wrong + ", got " +
                  sha256_hex(tools.build) + ")");
    // The checksum is compared before the tool folder is created, so a bad download leaves no
    // folder behind.
    EXPECT_FALSE(fs::exists(tools.folder()));
    // The stream just stops at "verifying"; the failure is told through the result and not by a
    // further event.
    EXPECT_EQ(progress_of(app).back().stage, "verifying");

    // A digest of another length never matches.
    tools.publish("1.0", "TagEditor.exe", sha256_hex(tools.build) + "0", 0,
                  text_reply(200, tools.build));
    // The published digest is the right 64 digits plus a "0". Comparing only the first 64 would
    // accept it. The null app also shows that an install runs without anyone listening.
    EXPECT_THAT(install_tool("tag-editor", nullptr, tools.release).error(),
                StartsWith("Download did not match the published checksum"));
    EXPECT_FALSE(fs::exists(tools.folder()));
}

TEST(Tools, HostileExecutableNamesAreRefused) {
    // Climbing out, a subfolder, the two dot names, an empty name, a drive prefix, a backslash and
    // an absolute path. Backslash and colon are ordinary characters in a Linux file name, yet they
    // are refused as well.
    for (const char* exe : {"../evil.exe", "sub/tool.exe", "..", ".", "", "C:tool.exe", "a\\b.exe",
                            "/usr/bin/tool"}) {
        Tools tools;
        tools.publish("1.0", exe);
        auto result = install_tool("tag-editor", nullptr, tools.release);
        EXPECT_THAT(result.error(), StartsWith("Could not read the tool manifest: the executable "))
            << exe;
        EXPECT_THAT(result.error(), HasSubstr("is not a plain file name")) << exe;
        // The single request is the manifest. This must be checked before get_tools below, which
        // asks for the manifest again.
        EXPECT_EQ(tools.server.requests().size(), 1u) << exe;  // nothing was downloaded
        EXPECT_FALSE(fs::exists(tools.env.launcher_data())) << exe;
        EXPECT_THAT(get_tools(tools.release).value().at(0).error.value(),
                    HasSubstr("is not a plain file name"));

        // Read back from a record, such a name makes the tool not installed.
        write_file(tools.env.launcher_data() / "tools/evil.exe", "");
        // Seen from the tool folder, "../evil.exe" leads to the file just written. For that name
        // the file does exist, so the name check alone makes the tool count as not installed.
        write_file(tools.folder() / "installed.json",
                   json::to_pretty(Installed{"1.0", exe}).value());
        RecordingLauncher launcher;
        EXPECT_EQ(launch_tool("tag-editor", launcher).error(), "That tool is not installed.");
        EXPECT_TRUE(launcher.started.empty());
    }
}

TEST(Tools, DownloadFailures) {
    Tools tools;
    tools.publish("1.0", "TagEditor.exe", sha256_hex(tools.build), 0, text_reply(500, "x"));
    EXPECT_EQ(install_tool("tag-editor", nullptr, tools.release).error(),
              "Download failed with status 500 Internal Server Error");

    // The manifest itself is readable, but its download address is a closed port. The digest "00"
    // is no obstacle here, as it is not compared until a download has arrived.
    nlohmann::json manifest = {{"version", "1"},
                               {"exe", "t.exe"},
                               {"url", "http://127.0.0.1:1/t"},
                               {"sha256", "00"},
                               {"size", 1}};
    tools.server.route("GET", manifest_path, text_reply(200, manifest.dump()));
    EXPECT_THAT(install_tool("tag-editor", nullptr, tools.release).error(),
                StartsWith("Download failed: "));

    // Held in memory whole, the download may not pass its limit.
    tools.publish("1.0");
    // A copy with nothing but the limit changed: the 18 bytes of build pass 10, while the manifest
    // is still read as before.
    ToolServer small = tools.release;
    small.max_download_bytes = 10;
    EXPECT_EQ(install_tool("tag-editor", nullptr, small).error(),
              "Download read error: the download is larger than 10 bytes");
    EXPECT_FALSE(fs::exists(tools.folder()));

    // A folder where the tool folder must be created.
    write_file(tools.env.launcher_data() / "tools", "");
    // With a plain file at "tools", no folder can be made below it. Download and checksum pass
    // first, so this error comes from the writing step. The system's own text follows the prefix.
    EXPECT_THAT(install_tool("tag-editor", nullptr, tools.release).error(),
                StartsWith("Could not create " + tools.folder().string() + ": "));
}

TEST(Tools, InstalledStateFollowsTheFolder) {
    Tools tools;
    tools.publish("1.0");
    ASSERT_TRUE(install_tool("tag-editor", nullptr, tools.release));
    // An existing executable and record are replaced.
    write_file(tools.folder() / "TagEditor.exe", "old");
    // Set before publishing, because publish takes digest and size from build.
    tools.build = "newer build";
    tools.publish("1.1");
    ASSERT_TRUE(install_tool("tag-editor", nullptr, tools.release));
    EXPECT_EQ(read_file(tools.folder() / "TagEditor.exe"), "newer build");
    EXPECT_EQ(get_tools(tools.release).value().at(0).installed_version, "1.1");

    // With no game detected the tool starts without TALVORN_GAME_DIR.
    tools.env.set("TALVORN_GAME_DIR", std::nullopt);
    RecordingLauncher launcher;
    ASSERT_TRUE(launch_tool("tag-editor", launcher));
    EXPECT_TRUE(launcher.started.at(0).env.empty());

    // Deleting the executable by hand: not installed, although folder and record remain.
    fs::remove(tools.folder() / "TagEditor.exe");
    // The version is reported only while the executable is there, so the record left behind does
    // not count by itself.
    EXPECT_EQ(get_tools(tools.release).value().at(0).installed_version, std::nullopt);
    EXPECT_EQ(launch_tool("tag-editor", launcher).error(), "That tool is not installed.");
    // A folder at the executable's name is no executable either.
    fs::create_directories(tools.folder() / "TagEditor.exe");
    EXPECT_EQ(read_tool_record("tag-editor"), std::nullopt);
    // fs::remove deletes an empty folder too, so the name is free again.
    fs::remove(tools.folder() / "TagEditor.exe");

    write_file(tools.folder() / "installed.json", "{\"version\": 1}");
    EXPECT_EQ(read_tool_record("tag-editor"), std::nullopt);

    // Works although the record is unreadable and the executable gone: uninstalling needs only the
    // folder.
    ASSERT_TRUE(uninstall_tool("tag-editor"));
    EXPECT_FALSE(fs::exists(tools.folder()));
    EXPECT_TRUE(uninstall_tool("tag-editor"));  // never installed: success
}

// The real launcher, not a recording one: the installed file must be a program the system starts.
TEST(Tools, AnInstalledToolReallyStarts) {
    Tools tools;
    TempDir game;
    fs::create_directories(game / "Duvivorar/Content/Paks");
    tools.env.set("TALVORN_GAME_DIR", game.path().string());
    // Writes where it runs (its own folder) the game folder it was given.
    tools.build =
        "#!/bin/sh\nprintf '%s' \"$TALVORN_GAME_DIR\" > started.tmp && mv started.tmp started\n";
    tools.publish("1.0", "tag-editor.sh");
    ASSERT_TRUE(install_tool("tag-editor", nullptr, tools.release));
    // A file written in the usual way has no execute permission, so the install must add it or the
    // system would refuse to start the script.
    EXPECT_EQ(fs::status(tools.folder() / "tag-editor.sh").permissions() & fs::perms::owner_exec,
              fs::perms::owner_exec);

    // Without a launcher argument the default one is used, which starts a real process.
    auto launched = launch_tool("tag-editor");
    ASSERT_TRUE(launched) << launched.error();
    const fs::path started = tools.folder() / "started";
    // The launch does not wait for the script, so the test polls for at most 200 * 50 ms = 10
    // seconds. The script writes started.tmp and renames it, so once "started" exists its content
    // is complete.
    for (int i = 0; i < 200 && !fs::exists(started); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(fs::exists(started));
    // The script writes a relative name, so finding the file in the tool folder also proves the
    // working directory. Its printf adds no line break, hence the exact comparison.
    EXPECT_EQ(read_file(started), game.path().string());
}

TEST(Tools, UninstallDoesNotFollowLinks) {
    Tools tools;
    TempDir outside;
    write_file(outside / "keep.txt", "keep");
    fs::create_directories(tools.folder());
    // Removal must delete the link itself and not go through it, or keep.txt outside the tool
    // folder would be lost. No installed.json is written, so this uninstall works without a
    // record.
    fs::create_directory_symlink(outside.path(), tools.folder() / "link");
    ASSERT_TRUE(uninstall_tool("tag-editor"));
    EXPECT_FALSE(fs::exists(tools.folder()));
    EXPECT_EQ(read_file(outside / "keep.txt"), "keep");
}

}  // namespace
}  // namespace talvorn::game

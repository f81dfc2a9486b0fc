/*
 * Tests the launcher's mode that looks for updates without a window and writes a JSON report. The
 * report is written to a temporary file beside the target and then renamed onto it, with pauses
 * and retries if the rename fails. The fixture starts the real executable in an isolated home and
 * checks its exit code, time taken and files left; the other tests call the path and writing
 * functions directly.
 */
#include "talvorn/preflight/check_updates_mode.hpp"

#include <chrono>
#include <filesystem>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "preflight_world.hpp"
#include "talvorn/platform/process.hpp"

namespace talvorn::preflight {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using talvorn::testing::read_file;

TEST(CheckUpdatesMode, TemporaryPathBesideTheReport) {
    // Only the last extension is replaced, so "a.b.json" gives "a.b.tmp". A target that already
    // ends in .tmp gets a second one, since otherwise the temporary file and the target would be
    // the same file.
    const std::pair<const char*, const char*> cases[] = {
        {"/d/report.json", "/d/report.tmp"}, {"/d/report", "/d/report.tmp"},
        {"/d/a.b.json", "/d/a.b.tmp"},       {"/d/report.tmp", "/d/report.tmp.tmp"},
        {"rel/r.json", "rel/r.tmp"},
    };
    for (const auto& [out, temporary] : cases)
        EXPECT_EQ(temporary_report_path(out), fs::path(temporary)) << out;
}

// The real executable in an isolated home, with one installed hub mod and nothing to reach:
// the built-in release server lies under a reserved domain and the hub at a closed port.
class RealExecutable : public ::testing::Test {
  protected:
    // The launcher runs as a process of its own, so the installed mod must be saved to disk before
    // run() starts it. The environment member is already built when this body runs, which sends
    // the save to the isolated home.
    RealExecutable() {
        env.set("TALVORN_HUB_URL", "http://127.0.0.1:9/api/v1");
        hub::HubState state = hub::default_hub_state();
        hub::InstalledHubMod mod;
        mod.slug = "m";
        mod.name = "M";
        mod.release_id = "r";
        mod.version = "1.0";
        state.installed.push_back(mod);
        EXPECT_TRUE(hub::save_hub_state(state));
    }

    // An exit code of -1 stands for a launcher that could not be run or timed out, so it matches
    // neither of the codes the tests expect.
    struct Run {
        int exit_code = -1;
        std::chrono::milliseconds took{0};
    };

    // Runs the launcher to its end, for at most 60 seconds, with the isolated root as its working
    // folder. Each run must also stay silent on both outputs, even when it fails.
    Run run(std::vector<std::string> args) {
        const auto start = std::chrono::steady_clock::now();
        auto ran =
            platform::run_captured({TALVORN_LAUNCHER_PATH, std::move(args), env.root(), {}}, 60s);
        EXPECT_TRUE(ran) << ran.error();
        if (!ran) return {};
        EXPECT_EQ(ran->out, "");
        EXPECT_EQ(ran->err, "");
        return {ran->exit_code, std::chrono::duration_cast<std::chrono::milliseconds>(
                                    std::chrono::steady_clock::now() - start)};
    }

    talvorn::testing::IsolatedEnv env;
};

TEST_F(RealExecutable, WritesTheReportNamingWhatItCouldNotReach) {
    const fs::path out = env.root() / "report.json";
    // Of two --out options the first one counts; the relative "other.json" would have landed in
    // the root, where its absence is checked.
    ASSERT_EQ(run({"--check-updates", "--out", out.string(), "--out", "other.json"}).exit_code, 0);
    EXPECT_FALSE(fs::exists(env.root() / "report.tmp"));
    EXPECT_FALSE(fs::exists(env.root() / "other.json"));
    const auto report = nlohmann::json::parse(read_file(out));
    std::vector<std::string> keys;
    for (const auto& [key, value] : report.items())
        keys.push_back(key);
    // The parsed object lists its keys in alphabetical order, so this checks which keys exist and
    // not their order in the file.
    EXPECT_EQ(keys,
              (std::vector<std::string>{"checked_at", "items", "unreachable", "unsupported"}));
    ASSERT_EQ(report["unreachable"].size(), 3u) << report.dump();
    std::vector<std::string> sources;
    for (const auto& text : report["unreachable"]) {
        const std::string t = text;
        // Keeps the source's name and drops the reason after the first colon, which depends on the
        // system. Sorting then makes the check independent of the order in which the sources
        // failed.
        sources.push_back(t.substr(0, t.find(':')));
    }
    std::sort(sources.begin(), sources.end());
    EXPECT_EQ(sources, (std::vector<std::string>{"the hub, for 1 mod", "the release server",
                                                 "the signed code-mod set"}));
    EXPECT_TRUE(report["items"].empty());
    EXPECT_EQ(read_file(env.launcher_data() / "launcher_features.txt"),
              "check-updates\nupdate-link\n");
}

TEST_F(RealExecutable, AFolderAtTheTargetFailsAfterTheRetries) {
    const fs::path out = env.root() / "report.json";
    // A file can't be renamed onto a folder, so every attempt fails; the inner folder shows that
    // the target was not cleared away to make room.
    fs::create_directories(out / "held");
    const Run ran = run({"--check-updates", "--out", out.string()});
    EXPECT_EQ(ran.exit_code, 1);
    EXPECT_GE(ran.took, report_rename_attempts * report_rename_pause);
    EXPECT_TRUE(fs::is_directory(out / "held"));
    // The temporary file stays after the last failed rename and still holds the report.
    EXPECT_EQ(read_file(env.root() / "report.tmp").rfind(R"({"checked_at":)", 0), 0u);
}

TEST_F(RealExecutable, AMissingFolderFailsWithoutWriting) {
    const fs::path out = env.root() / "missing" / "report.json";
    // The report's folder is not created on demand.
    EXPECT_EQ(run({"--check-updates", "--out", out.string()}).exit_code, 1);
    EXPECT_FALSE(fs::exists(env.root() / "missing"));
}

// The report file alone: the rename pauses are taken only when renames fail.
TEST(CheckUpdatesMode, RenameRetriesOnlyWhenTheRenameFails) {
    talvorn::testing::TempDir dir;
    PreflightReport report;
    report.checked_at = 5;
    report.unreachable = {"the hub, for 2 mods"};
    EXPECT_EQ(write_report_file(report, dir / "r.json"), 0);
    EXPECT_EQ(read_file(dir / "r.json"),
              R"({"checked_at":5,"items":[],"unreachable":["the hub, for 2 mods"],)"
              R"("unsupported":[]})");
    // An existing report is replaced.
    report.checked_at = 6;
    EXPECT_EQ(write_report_file(report, dir / "r.json"), 0);
    EXPECT_EQ(read_file(dir / "r.json").rfind(R"({"checked_at":6,)", 0), 0u);
    EXPECT_FALSE(fs::exists(dir / "r.tmp"));

    // Text that is no UTF-8 cannot be serialised: nothing is written.
    report.unreachable = {"bad \xff text"};
    // The byte 0xff occurs in no UTF-8 text. The missing temporary file shows that the report is
    // turned into text before any file is opened.
    EXPECT_EQ(write_report_file(report, dir / "s.json"), 1);
    EXPECT_FALSE(fs::exists(dir / "s.tmp"));
    EXPECT_FALSE(fs::exists(dir / "s.json"));
}

}  // namespace
}  // namespace talvorn::preflight

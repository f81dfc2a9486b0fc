// The hub-mod install reached through the command table, against a fake hub and a bare game.

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "dispatch_support.hpp"
#include "support/fake_hub.hpp"
#include "support/fake_release_server.hpp"
#include "support/held_hub_change.hpp"
#include "support/temp_env.hpp"
#include "support/wait_until.hpp"
#include "talvorn/common/hashing.hpp"
#include "talvorn/common/zip_archive.hpp"

namespace talvorn::app {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using talvorn::testing::wait_until;
using testing_support::Harness;

// A bare game and a fake hub serving the content mod "mod" in the signed release r1.
struct InstallRow {
    InstallRow() {
        fs::create_directories(game / "Duvivorar/Content/Paks");
        fs::create_directories(game / "Duvivorar/Binaries/Win64/ue4ss");
        env.set("TALVORN_GAME_DIR", game.path().string());
        archive = *zip::write_archive({{"content/Mod.utoc", {toc.begin(), toc.end()}},
                                       {"content/Mod.ucas", {cas.begin(), cas.end()}}});
        const std::string hash = sha256_hex(archive);
        hub.route("GET", "/mods/mod", testing::json_reply(200, R"({"name":"Mod"})"));
        hub.serve_releases("mod", R"({"releases":[{"id":"r1","version":"1.0"}]})");
        hub.route("GET", "/releases/r1",
                  testing::json_reply(200, json{{"status", "published"},
                                                {"sha256", hash},
                                                {"signature", key.sign_base64(hash)}}
                                               .dump()));
        hub.route("GET", "/releases/r1/download",
                  testing::text_reply(200, std::string(archive.begin(), archive.end()),
                                      "application/zip"));
        seams.release_server.release_key = key.public_key_base64();
    }

    fs::path placed() const {
        return game / "Duvivorar/Content/Paks/pakchunk900-TALVORNHUB-mod-0_P.ucas";
    }

    testing::IsolatedEnv env;
    testing::TempDir game;
    testing::FakeHub hub{env};
    testing::TestSigningKey key;
    const std::string toc = "table of contents";
    const std::string cas = "container data";
    std::vector<std::uint8_t> archive;
    CommandSeams seams;
};

TEST(HubInstallRow, InstallsMirrorsAndReportsTheTransferOfItsTask) {
    InstallRow row;
    const auto& archive = row.archive;
    const auto& toc = row.toc;
    const auto& cas = row.cas;
    Harness h(row.seams);
    const std::string answer = h.call("hub_install", json{{"slug", "mod"}, {"task", "t-1"}});
    ASSERT_TRUE(answer.starts_with(R"(resolve:{"installed":[{"slug":"mod","name":"Mod",)"))
        << answer;
    EXPECT_TRUE(fs::exists(row.placed()));

    // Received: the archive; written: the cached containers, then their copies in the game.
    const auto events = h.app->payloads("transfer");
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.front(), R"({"task":"t-1","received":0,"total":null,"written":0})");
    EXPECT_EQ(events.back(),
              fmt::format(R"({{"task":"t-1","received":{},"total":{},"written":{}}})",
                          archive.size(), archive.size(), 2 * (toc.size() + cas.size())));

    EXPECT_EQ(h.call("hub_install", json{{"slug", "mod"}, {"releaseId", "r2"}}),
              "reject:That release is not published");
}

// Another process (a headless map install) holds the hub change lock: the install waits, and the
// page is told so, until the other one is done; then it installs.
TEST(HubInstallRow, WaitsForAnotherProcessesChangeAndSaysSo) {
    InstallRow row;
    auto holder = testing::HeldHubChange::lock(TALVORN_HUB_CHANGE_CHILD);
    ASSERT_TRUE(holder.held());

    Harness h(row.seams);
    testing_support::AnswerBox box;
    ASSERT_TRUE(dispatch_command(h.table, h.runtime, "hub_install", json{{"slug", "mod"}}, h.app,
                                 box.responder()));
    const std::string waiting =
        R"({"stage":"waiting","message":"Waiting for another install to finish","percent":0.0})";
    ASSERT_TRUE(wait_until([&] { return !h.app->payloads("install-progress").empty(); }));
    EXPECT_EQ(h.app->payloads("install-progress"), std::vector<std::string>{waiting});
    // Still waiting: nothing answered, nothing of the mod in the game.
    EXPECT_EQ(box.count(), 0u);
    EXPECT_FALSE(fs::exists(row.placed()));

    holder.release();
    const auto answer = box.wait(std::chrono::minutes(2));
    ASSERT_TRUE(answer);
    EXPECT_TRUE(answer->starts_with(R"(resolve:{"installed":[{"slug":"mod","name":"Mod",)"))
        << *answer;
    EXPECT_EQ(testing::read_file(row.placed()), row.cas);
    EXPECT_EQ(h.app->payloads("install-progress").size(), 1u);
}

}  // namespace
}  // namespace talvorn::app

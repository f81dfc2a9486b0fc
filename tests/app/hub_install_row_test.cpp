// The hub-mod install reached through the command table, against a fake hub and a bare game.

#include <filesystem>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "dispatch_support.hpp"
#include "support/fake_hub.hpp"
#include "support/fake_release_server.hpp"
#include "support/temp_env.hpp"
#include "talvorn/common/hashing.hpp"
#include "talvorn/common/zip_archive.hpp"

namespace talvorn::app {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing_support::Harness;

TEST(HubInstallRow, InstallsMirrorsAndReportsTheTransferOfItsTask) {
    testing::IsolatedEnv env;
    testing::TempDir game;
    fs::create_directories(game / "Duvivorar/Content/Paks");
    fs::create_directories(game / "Duvivorar/Binaries/Win64/ue4ss");
    env.set("TALVORN_GAME_DIR", game.path().string());
    testing::FakeHub hub(env);
    testing::TestSigningKey key;

    const std::string toc = "table of contents";
    const std::string cas = "container data";
    auto archive = zip::write_archive({{"content/Mod.utoc", {toc.begin(), toc.end()}},
                                       {"content/Mod.ucas", {cas.begin(), cas.end()}}});
    ASSERT_TRUE(archive) << archive.error();
    const std::string hash = sha256_hex(*archive);
    hub.route("GET", "/mods/mod", testing::json_reply(200, R"({"name":"Mod"})"));
    hub.serve_releases("mod", R"({"releases":[{"id":"r1","version":"1.0"}]})");
    hub.route("GET", "/releases/r1",
              testing::json_reply(200, json{{"status", "published"},
                                            {"sha256", hash},
                                            {"signature", key.sign_base64(hash)}}
                                           .dump()));
    hub.route(
        "GET", "/releases/r1/download",
        testing::text_reply(200, std::string(archive->begin(), archive->end()), "application/zip"));

    CommandSeams seams;
    seams.release_server.release_key = key.public_key_base64();
    Harness h(seams);
    const std::string answer = h.call("hub_install", json{{"slug", "mod"}, {"task", "t-1"}});
    ASSERT_TRUE(answer.starts_with(R"(resolve:{"installed":[{"slug":"mod","name":"Mod",)"))
        << answer;
    EXPECT_TRUE(fs::exists(game / "Duvivorar/Content/Paks/pakchunk900-TALVORNHUB-mod-0_P.ucas"));

    // Received: the archive; written: the cached containers, then their copies in the game.
    const auto events = h.app->payloads("transfer");
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.front(), R"({"task":"t-1","received":0,"total":null,"written":0})");
    EXPECT_EQ(events.back(),
              fmt::format(R"({{"task":"t-1","received":{},"total":{},"written":{}}})",
                          archive->size(), archive->size(), 2 * (toc.size() + cas.size())));

    EXPECT_EQ(h.call("hub_install", json{{"slug", "mod"}, {"releaseId", "r2"}}),
              "reject:That release is not published");
}

}  // namespace
}  // namespace talvorn::app

// The code-mod commands reached through the command table, against a fake release server.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "dispatch_support.hpp"
#include "support/fake_release_server.hpp"
#include "support/temp_env.hpp"
#include "talvorn/common/hashing.hpp"
#include "talvorn/common/zip_archive.hpp"

namespace talvorn::app {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing_support::Harness;

TEST(CodeModRows, StatusAndInstallWithATransferTask) {
    testing::IsolatedEnv env;
    testing::TempDir game;
    fs::create_directories(game / "Duvivorar/Binaries/Win64/ue4ss/Mods");
    env.set("TALVORN_GAME_DIR", game.path().string());

    testing::FakeReleaseServer server;
    const std::string script = "print('lobby')";
    auto archive = zip::write_archive(
        {{"Foo/Scripts/main.lua", std::vector<std::uint8_t>(script.begin(), script.end())}});
    ASSERT_TRUE(archive) << archive.error();
    const std::string sha = sha256_hex(*archive);
    const std::size_t size = archive->size();
    const std::string url = server.publish_code_mod_archive("foo.zip", std::move(*archive));
    json entry = {{"id", "Foo"}, {"file", "foo.zip"}, {"sha256", sha},  {"size", size},
                  {"url", url},  {"version", "1.0"},  {"default", true}};
    json manifest = {{"schema_version", 1}, {"set_version", "3"}, {"mods", json::array({entry})}};
    server.publish_code_mods(manifest.dump());

    CommandSeams seams;
    seams.release_server = {server.root(), server.key().public_key_base64()};
    Harness h(seams);
    const std::string before = h.call("code_mods_status", json::object());
    EXPECT_TRUE(before.find(R"("integrity":"not_installed")") != std::string::npos) << before;

    EXPECT_EQ(h.call("code_mods_install", json{{"id", "Foo"}, {"task", "t-1"}}), "resolve:null");
    const auto events = h.app->payloads("transfer");
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back(),
              fmt::format(R"({{"task":"t-1","received":{},"total":{},"written":{}}})", size, size,
                          script.size()));

    const std::string after = h.call("code_mods_status", json::object());
    EXPECT_TRUE(after.find(R"("installed_version":"1.0","update_available":false,)"
                           R"("integrity":"verified")") != std::string::npos)
        << after;
    EXPECT_EQ(h.call("code_mods_install_defaults", json::object()), "resolve:[]");
    EXPECT_EQ(h.call("code_mods_install", json{{"id", "Bar"}}),
              "reject:Bar is not in the signed set");
}

}  // namespace
}  // namespace talvorn::app

// The code-mod commands reached through the command table, against a fake release server.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "dispatch_support.hpp"
#include "support/fake_release_server.hpp"
#include "support/temp_env.hpp"
#include "talvorn/common/hashing.hpp"
#include "talvorn/common/zip_archive.hpp"
#include "talvorn/encoding/json/write.hpp"
#include "talvorn/game/manifest.hpp"

namespace talvorn::app {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing_support::Harness;

// A helper that returns a value can't use ASSERT, so a failed write is recorded with EXPECT and an
// empty archive is returned. The test then goes on and is still marked as failed.
std::vector<std::uint8_t> zip_one(const std::string& name, const std::string& content) {
    auto archive =
        zip::write_archive({{name, std::vector<std::uint8_t>(content.begin(), content.end())}});
    EXPECT_TRUE(archive) << archive.error();
    return archive ? std::move(*archive) : std::vector<std::uint8_t>{};
}

// A game found through TALVORN_GAME_DIR and a release server whose set holds one default mod.
struct World {
    // The flag decides whether the Mods folder exists before the test starts: true stands for a
    // game with a runtime folder in place, false leaves it to be made by an install. The body may
    // use script, although it is declared further down, because all members are initialised before
    // the body runs.
    explicit World(bool with_mods_folder) {
        fs::create_directories(game / "Duvivorar/Binaries/Win64");
        if (with_mods_folder) fs::create_directories(mods());
        env.set("TALVORN_GAME_DIR", game.path().string());
        auto archive = zip_one("Foo/Scripts/main.lua", script);
        // Hash and size are taken before the archive is moved into the server. They go into the
        // manifest entry, so they have to describe the very bytes that the server hands out.
        sha = sha256_hex(archive);
        size = archive.size();
        const std::string url = server.publish_code_mod_archive("foo.zip", std::move(archive));
        json entry = {{"id", "Foo"}, {"file", "foo.zip"}, {"sha256", sha},  {"size", size},
                      {"url", url},  {"version", "1.0"},  {"default", true}};
        json manifest = {
            {"schema_version", 1}, {"set_version", "3"}, {"mods", json::array({entry})}};
        server.publish_code_mods(manifest.dump());
    }
    fs::path mods() const { return game / "Duvivorar/Binaries/Win64/ue4ss/Mods"; }
    // Pairs the fake server's address with its own public key, so the sets it publishes can be
    // verified by the commands under test.
    CommandSeams seams() const {
        CommandSeams seams;
        seams.release_server = {server.root(), server.key().public_key_base64()};
        return seams;
    }

    testing::IsolatedEnv env;
    testing::TempDir game;
    testing::FakeReleaseServer server;
    const std::string script = "print('lobby')";
    std::string sha;
    std::size_t size = 0;
};

// Follows one mod from not installed to verified, and reads the status before and after so that
// the change is due to the install between them.
TEST(CodeModRows, StatusAndInstallWithATransferTask) {
    World world(true);
    Harness h(world.seams());
    const std::string before = h.call("code_mods_status", json::object());
    EXPECT_TRUE(before.find(R"("integrity":"not_installed")") != std::string::npos) << before;

    EXPECT_EQ(h.call("code_mods_install", json{{"id", "Foo"}, {"task", "t-1"}}), "resolve:null");
    const auto events = h.app->payloads("transfer");
    ASSERT_FALSE(events.empty());
    // The last transfer event must show a finished job. Received and total count the bytes of the
    // zip, while written counts the unpacked script, 14 bytes here, so the two measures are not
    // expected to agree.
    EXPECT_EQ(events.back(),
              fmt::format(R"({{"task":"t-1","received":{},"total":{},"written":{}}})", world.size,
                          world.size, world.script.size()));

    const std::string after = h.call("code_mods_status", json::object());
    EXPECT_TRUE(after.find(R"("installed_version":"1.0","update_available":false,)"
                           R"("integrity":"verified")") != std::string::npos)
        << after;
    // Foo is the set's one default mod and is already in place, so nothing is left to install and
    // the list comes back empty.
    EXPECT_EQ(h.call("code_mods_install_defaults", json::object()), "resolve:[]");
    EXPECT_EQ(h.call("code_mods_install", json{{"id", "Bar"}}),
              "reject:Bar is not in the signed set");
}

// Calls only install_modpack, so finding Foo's script afterwards proves that the default mods are
// installed as part of that command. The Mods folder does not exist at the start.
TEST(CodeModRows, ARuntimeInstallAddsTheDefaultMods) {
    World world(false);
    const std::string mods_txt = "";
    // The manifest's hash is computed from the same text that goes into the archive below; the two
    // must stay in step.
    const game::ModpackManifest runtime{
        "1.0", "3.0", {{"ue4ss/Mods/mods.txt", sha256_hex(mods_txt), 0, true}}};
    // The namespace is written in full because the using declaration above makes plain json mean
    // the nlohmann type.
    world.server.publish(talvorn::json::to_pretty(runtime).value(),
                         zip_one("ue4ss/Mods/mods.txt", mods_txt));
    Harness h(world.seams());
    EXPECT_EQ(h.call("install_modpack", json::object()), "resolve:null");
    EXPECT_EQ(testing::read_file(world.mods() / "Foo/Scripts/main.lua"), world.script);
    const auto progress = h.app->payloads("install-progress");
    ASSERT_FALSE(progress.empty());
    // Looking at the last event also checks the order: the mod is announced at the end of the
    // install, and on the same progress channel as the runtime.
    EXPECT_TRUE(progress.back().find("Installed Foo.") != std::string::npos) << progress.back();
}

}  // namespace
}  // namespace talvorn::app

#pragma once

// A game with a UE4SS Mods folder, an isolated data folder and a release server that publishes a
// signed code-mod set whose archives are built from members given in the test.

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "support/fake_release_server.hpp"
#include "support/temp_env.hpp"
#include "talvorn/common/hashing.hpp"
#include "talvorn/common/zip_archive.hpp"
#include "talvorn/encoding/json/write.hpp"
#include "talvorn/game/detection.hpp"
#include "talvorn/hub/code_mod_set.hpp"

namespace talvorn::hub::testing_support {

namespace fs = std::filesystem;

// (name, content); a name ending in "/" is a folder member.
using Members = std::vector<std::pair<std::string, std::string>>;

inline std::vector<std::uint8_t> zip_of(const Members& members) {
    std::vector<zip::NewMember> out;
    for (const auto& [name, content] : members) {
        out.push_back({name, std::vector<std::uint8_t>(content.begin(), content.end())});
    }
    auto archive = zip::write_archive(out);
    EXPECT_TRUE(archive) << archive.error();
    return archive ? std::move(*archive) : std::vector<std::uint8_t>{};
}

// The archive of the members with those named in `damaged` stored rather than compressed and one
// byte of each one's content changed afterwards: reading such a member fails its CRC check, while
// its header and every other member read as they should. Their contents must occur nowhere else.
inline std::vector<std::uint8_t> zip_with_damaged_members(const Members& members,
                                                          const std::set<std::string>& damaged) {
    std::vector<zip::NewMember> out;
    std::vector<std::string> contents;
    for (const auto& [name, bytes] : members) {
        const bool chosen = damaged.contains(name);
        if (chosen) contents.push_back(bytes);
        out.push_back({name, std::vector<std::uint8_t>(bytes.begin(), bytes.end()),
                       chosen ? zip::Compression::stored : zip::Compression::deflate});
    }
    auto archive = zip::write_archive(out);
    EXPECT_TRUE(archive) << archive.error();
    if (!archive) return {};
    for (const auto& content : contents) {
        auto at = std::search(archive->begin(), archive->end(), content.begin(), content.end());
        EXPECT_FALSE(content.empty() || at == archive->end()) << content;
        if (at != archive->end()) *at ^= 0x20;
    }
    return std::move(*archive);
}

// Publishes a mod's archive bytes on the server and answers its entry (hash and address filled
// in).
inline CodeModEntry publish_code_mod_archive(talvorn::testing::FakeReleaseServer& server,
                                             const std::string& id, const std::string& version,
                                             std::vector<std::uint8_t> archive,
                                             bool is_default = false) {
    CodeModEntry entry;
    entry.id = id;
    entry.file = id + ".zip";
    entry.sha256 = sha256_hex(archive);
    entry.size = archive.size();
    entry.version = version;
    entry.summary = id + " summary";
    entry.category = "core";
    entry.is_default = is_default;
    entry.url = server.publish_code_mod_archive(entry.file, std::move(archive));
    return entry;
}

// Publishes the archive of a mod's members on the server and answers its entry.
inline CodeModEntry publish_code_mod(talvorn::testing::FakeReleaseServer& server,
                                     const std::string& id, const std::string& version,
                                     const Members& members, bool is_default = false) {
    return publish_code_mod_archive(server, id, version, zip_of(members), is_default);
}

// Publishes the set signed with the server's key.
inline void publish_code_mod_set(talvorn::testing::FakeReleaseServer& server,
                                 const std::vector<CodeModEntry>& mods,
                                 const std::string& set_version = "7") {
    CodeModsManifest manifest{1, set_version, mods};
    server.publish_code_mods(json::to_pretty(manifest).value());
}

class CodeModWorld {
  public:
    CodeModWorld() {
        fs::create_directories(mods());
        env.set("TALVORN_GAME_DIR", game_root.path().string());
    }

    talvorn::testing::IsolatedEnv env;
    talvorn::testing::TempDir game_root;
    talvorn::testing::FakeReleaseServer server;

    fs::path mods() const { return game_root / "Duvivorar/Binaries/Win64/ue4ss/Mods"; }
    fs::path records_file() const { return env.launcher_data() / "code_mods_installed.json"; }
    game::ReleaseServer release() const {
        return {server.root(), server.key().public_key_base64()};
    }
    // No Steam folders: the game is found through TALVORN_GAME_DIR alone.
    game::GameSearch search() const { return {}; }

    // Publishes the archive of a mod and answers its entry (hash and address filled in).
    CodeModEntry mod(const std::string& id, const std::string& version, const Members& members,
                     bool is_default = false) {
        return publish_code_mod(server, id, version, members, is_default);
    }
    CodeModEntry mod(const std::string& id, const std::string& version,
                     std::vector<std::uint8_t> archive) {
        return publish_code_mod_archive(server, id, version, std::move(archive));
    }

    // Publishes the set signed with the server's key (or, when `signed_ok` is false, with a
    // signature over other bytes).
    void publish(const std::vector<CodeModEntry>& mods, const std::string& set_version = "7",
                 bool signed_ok = true) {
        publish_code_mod_set(server, mods, set_version);
        if (!signed_ok) {
            const std::string text =
                json::to_pretty(CodeModsManifest{1, set_version, mods}).value();
            server.publish_code_mods_signature(
                talvorn::testing::text_reply(200, server.key().sign_base64(text + " ")));
        }
    }

    std::size_t archive_requests(const CodeModEntry& entry) const {
        return server.code_mod_archive_requests(entry.file);
    }
};

}  // namespace talvorn::hub::testing_support

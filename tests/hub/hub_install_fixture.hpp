#pragma once

// A fake hub that serves mods, their releases and their archives, beside an isolated data folder
// and a synthetic game, for the tests of the hub-mod install. Archives are built by the tests;
// release signatures are made over the archive's hash text with a key of the fixture's own, which
// the install is given as the launcher's key.

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "hub_game.hpp"
#include "sign_in_support.hpp"
#include "support/fake_hub.hpp"
#include "support/fake_release_server.hpp"
#include "support/signed_statement.hpp"
#include "talvorn/common/hashing.hpp"
#include "talvorn/common/zip_archive.hpp"
#include "talvorn/encoding/json/write.hpp"
#include "talvorn/hub/code_mod_set.hpp"
#include "talvorn/hub/hub_install.hpp"

namespace talvorn::hub::testing {

// (name, content) of archive members, stored or deflated as `compression` says.
using Members = std::vector<std::pair<std::string, std::string>>;

inline std::vector<std::uint8_t> zip_members(const std::vector<zip::NewMember>& members) {
    auto archive = zip::write_archive(members);
    EXPECT_TRUE(archive) << archive.error();
    return archive ? std::move(*archive) : std::vector<std::uint8_t>{};
}

inline std::vector<std::uint8_t> zip_of(const Members& members,
                                        zip::Compression compression = zip::Compression::deflate) {
    std::vector<zip::NewMember> out;
    for (const auto& [name, content] : members) {
        out.push_back(
            {name, std::vector<std::uint8_t>(content.begin(), content.end()), compression});
    }
    return zip_members(out);
}

// The smallest content mod: one container.
inline Members content_members(const std::string& container = "Mod") {
    return {{"content/" + container + ".utoc", "toc of " + container},
            {"content/" + container + ".ucas", "cas of " + container}};
}

// A map pack's members with code `code`: one container, the manifest and the two map files.
inline Members map_pack_members(const std::string& code, nlohmann::json manifest_extra = {}) {
    nlohmann::json manifest = {{"type", "map"}, {"map", {{"code", code}}}};
    if (manifest_extra.is_object()) manifest.update(manifest_extra);
    return {{"talvorn.json", manifest.dump()},
            {"content/Level.utoc", "toc"},
            {"content/Level.ucas", "cas"},
            {"map/level.json", R"({"foliage":{"file":"foliage/F.bin"}})"},
            {"map/registration.json", R"({"code":")" + code + R"(","from":"M10"})"},
            {"map/foliage/F.bin", "trees"}};
}

class InstallWorld {
  public:
    InstallWorld() : hub(game.env()) {
        sources.release_key = key.public_key_base64();
        sources.clock = [] { return std::uint64_t{1'700'000'000}; };
        // No release server: a map pack's code mods cannot be had unless a test says otherwise.
        sources.code_mods.server = {"http://127.0.0.1:9", key.public_key_base64()};
        sources.code_mods.search = {};
        sources.key_stores = stores.stores();
    }

    HubGame game;
    FakeStores stores;
    talvorn::testing::FakeHub hub;
    talvorn::testing::TestSigningKey key;
    HubInstallSources sources;

    // GET /mods/{slug} answers this document.
    void mod(const std::string& slug, const nlohmann::json& document) {
        hub.route("GET", "/mods/" + slug, talvorn::testing::json_reply(200, document.dump()));
    }
    // A content mod whose name is its slug.
    void mod(const std::string& slug) { mod(slug, {{"name", slug}, {"type", "content"}}); }

    // Publishes a release of the mod: it joins the mod's release list; its status is published
    // with the archive's hash and a signature by the fixture's key, then `tweak` may change it;
    // its download answers the archive.
    void release(const std::string& slug, const std::string& id, const std::string& version,
                 std::vector<std::uint8_t> archive,
                 const std::function<void(nlohmann::json&)>& tweak = {}) {
        const std::string hash = sha256_hex(archive);
        nlohmann::json status = {
            {"status", "published"}, {"sha256", hash}, {"signature", key.sign_base64(hash)}};
        if (tweak) tweak(status);
        releases_[slug].push_back({{"id", id}, {"version", version}});
        hub.serve_releases(slug, nlohmann::json{{"releases", releases_[slug]}}.dump());
        hub.route("GET", "/releases/" + id, talvorn::testing::json_reply(200, status.dump()));
        talvorn::testing::Reply download;
        download.content_type = "application/zip";
        download.body.assign(archive.begin(), archive.end());
        hub.route("GET", "/releases/" + id + "/download", download);
    }

    // The release list entry of a published release, to change it (a signature on the list).
    nlohmann::json& listed(const std::string& slug, std::size_t index) {
        return releases_[slug].at(index);
    }
    void republish_list(const std::string& slug) {
        hub.serve_releases(slug, nlohmann::json{{"releases", releases_[slug]}}.dump());
    }

    tl::expected<void, std::string> install(const std::string& slug,
                                            const std::optional<std::string>& release_id = {},
                                            const DownloadObserver* observer = nullptr) {
        return install_hub_mod(slug, release_id, 0, observer, sources);
    }

    // A release server whose signed set holds the four multiplayer code mods, and a UE4SS Mods
    // folder for them: a map pack installed from the page then gets its code mods.
    void serve_multiplayer_code_mods() {
        fs::create_directories(game.game().ue4ss_dir() / "Mods");
        CodeModsManifest manifest{1, "1", {}};
        for (std::string_view name : multiplayer_code_mods) {
            const std::string id(name);
            auto archive = zip_of({{id + "/Scripts/main.lua", "-- " + id}});
            CodeModEntry entry;
            entry.id = id;
            entry.file = id + ".zip";
            entry.sha256 = sha256_hex(archive);
            entry.size = archive.size();
            entry.version = "1.0";
            entry.url = code_mods.publish_code_mod_archive(entry.file, std::move(archive));
            manifest.mods.push_back(std::move(entry));
        }
        code_mods.publish_code_mods(json::to_pretty(manifest).value());
        sources.code_mods.server = {code_mods.root(), code_mods.key().public_key_base64()};
    }
    talvorn::testing::FakeReleaseServer code_mods;

    // The requests to the hub, as "METHOD path below the root".
    std::vector<std::string> requests() const {
        std::vector<std::string> out;
        const std::string prefix = "/api/v1";
        for (const auto& request : hub.requests()) {
            out.push_back(request.method + " " + request.path.substr(prefix.size()));
        }
        return out;
    }

  private:
    std::map<std::string, nlohmann::json> releases_;
};

}  // namespace talvorn::hub::testing

#pragma once

// A launcher data folder, a game with a UE4SS Mods folder, a release server that serves the
// runtime and a signed code-mod set, and a hub, for the checks before a play; and a recorder of
// the rows the checks send.

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/fake_hub.hpp"
#include "support/fake_release_server.hpp"
#include "support/temp_env.hpp"
#include "talvorn/common/hashing.hpp"
#include "talvorn/encoding/json/write.hpp"
#include "talvorn/game/manifest.hpp"
#include "talvorn/hub/code_mod_records.hpp"
#include "talvorn/hub/hub_state.hpp"
#include "talvorn/preflight/check_rows.hpp"
#include "talvorn/preflight/update_checks.hpp"

namespace talvorn::preflight::testing {

namespace fs = std::filesystem;
using talvorn::testing::write_file;

class PreflightWorld {
  public:
    PreflightWorld() {
        fs::create_directories(mods());
        env.set("TALVORN_GAME_DIR", game.path().string());
    }

    talvorn::testing::IsolatedEnv env;
    talvorn::testing::TempDir game;
    talvorn::testing::FakeReleaseServer releases;
    talvorn::testing::FakeHub hub{env};

    fs::path binaries() const { return game / "Duvivorar/Binaries/Win64"; }
    fs::path mods() const { return binaries() / "ue4ss/Mods"; }

    PreflightSources sources() const {
        PreflightSources sources;
        sources.release_server = {releases.root(), releases.key().public_key_base64()};
        return sources;
    }

    // The runtime version the release server offers.
    void serve_runtime(const std::string& version) {
        releases.publish_manifest(
            fmt::format(R"({{"version":"{}","ue4ss_version":"3.0","files":[]}})", version));
    }

    // The installed-runtime record, with these files (path -> content) placed in the binaries
    // folder and recorded with their hashes.
    void install_runtime(const std::string& version,
                         const std::vector<std::pair<std::string, std::string>>& placed = {}) {
        game::ModpackManifest record{version, "3.0", {}};
        for (const auto& [path, content] : placed) {
            write_file(binaries() / path, content);
            record.files.push_back({path, sha256_hex(content), content.size(), false});
        }
        ASSERT_TRUE(game::write_installed_manifest(record));
    }

    // The signed code-mod set with these (id, version) entries.
    void serve_code_mods(const std::vector<std::pair<std::string, std::string>>& entries) {
        std::string mods;
        for (const auto& [id, version] : entries) {
            if (!mods.empty()) mods += ",";
            mods += fmt::format(
                R"({{"id":"{}","file":"{}.zip","sha256":"{}","size":1,"url":"{}","version":"{}"}})",
                id, id, std::string(64, '0'), releases.root() + "/mods/archives/" + id + ".zip",
                version);
        }
        releases.publish_code_mods(
            fmt::format(R"({{"schema_version":1,"set_version":"7","mods":[{}]}})", mods));
    }

    // A code mod's folder, with a `mod.json` naming `mod_json_version` when given.
    void place_code_mod(const std::string& id,
                        const std::optional<std::string>& mod_json_version = std::nullopt) {
        fs::create_directories(mods() / id);
        if (mod_json_version) {
            write_file(mods() / id / "mod.json",
                       fmt::format(R"({{"version":"{}"}})", *mod_json_version));
        }
    }

    // An installed hub mod of one container whose two files are cached with their hashes.
    hub::InstalledHubMod hub_mod(const std::string& slug, const std::string& version = "1.0") {
        hub::InstalledHubMod mod;
        mod.slug = slug;
        mod.name = "Mod " + slug;
        mod.release_id = "rel-" + slug;
        mod.version = version;
        mod.sha256 = std::string(64, 'a');
        mod.containers = {slug + "_P"};
        for (const char* extension : {".utoc", ".ucas"}) {
            const std::string file = slug + "_P" + extension;
            const std::string content = "cached " + file;
            write_file(hub::hub_cache_dir() / mod.release_id / file, content);
            mod.container_hashes[file] = sha256_hex(content);
        }
        return mod;
    }

    void save_hub_mods(std::vector<hub::InstalledHubMod> installed) {
        hub::HubState state = hub::default_hub_state();
        state.installed = std::move(installed);
        ASSERT_TRUE(hub::save_hub_state(state));
    }
};

// Records every row, from any thread.
class RowLog {
  public:
    ProgressCallback callback() {
        return [this](const PreflightRow& row) {
            std::lock_guard lock(mutex_);
            rows_.push_back(row);
        };
    }

    std::vector<PreflightRow> rows() const {
        std::lock_guard lock(mutex_);
        return rows_;
    }

    // The rows of one key as "state" or "state: detail", in order.
    std::vector<std::string> of(std::string_view key) const {
        std::vector<std::string> out;
        for (const auto& row : rows()) {
            if (row.key != key) continue;
            out.push_back(row.detail ? row.state + ": " + *row.detail : row.state);
        }
        return out;
    }

    // The keys in order of first appearance.
    std::vector<std::string> keys() const {
        std::vector<std::string> out;
        for (const auto& row : rows()) {
            if (std::find(out.begin(), out.end(), row.key) == out.end()) out.push_back(row.key);
        }
        return out;
    }

  private:
    mutable std::mutex mutex_;
    std::vector<PreflightRow> rows_;
};

}  // namespace talvorn::preflight::testing

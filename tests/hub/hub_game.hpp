#pragma once

// A launcher data folder and a synthetic game side by side, for the tests of the mirror, the
// launch check, the map registration and the verification: installed hub mods are written into
// the hub cache as the installer leaves them, and the state is built in code.

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "rizu_pack/testing/game_fixture.hpp"
#include "support/child_process.hpp"
#include "support/temp_env.hpp"
#include "talvorn/common/hashing.hpp"
#include "talvorn/hub/hub_state.hpp"

namespace talvorn::hub::testing {

namespace fs = std::filesystem;

// The content the fixture writes for a cached container file.
inline std::string cached_content(const std::string& slug, const std::string& file) {
    return "cache of " + slug + ": " + file;
}

// The names in a folder, sorted.
inline std::vector<std::string> names_in(const fs::path& folder) {
    std::vector<std::string> out;
    for (const auto& item : fs::directory_iterator(folder))
        out.push_back(item.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

// The launcher-placed names in a folder (those with "-TALVORNHUB-"), sorted.
inline std::vector<std::string> hub_names_in(const fs::path& folder) {
    std::vector<std::string> out;
    for (auto& name : names_in(folder)) {
        if (name.find("-TALVORNHUB-") != std::string::npos) out.push_back(name);
    }
    return out;
}

// Every entry of a folder and its subfolders by relative path: a file with its bytes, a folder
// as "path/" with nothing, a link as "path->" with where it points (never followed).
inline std::map<std::string, std::string> folder_bytes(const fs::path& folder) {
    std::map<std::string, std::string> out;
    for (const auto& item : fs::recursive_directory_iterator(folder)) {
        const std::string relative = fs::relative(item.path(), folder).string();
        if (item.is_symlink()) {
            out[relative + "->"] = fs::read_symlink(item.path()).string();
        } else if (item.is_directory()) {
            out[relative + "/"] = "";
        } else if (item.is_regular_file()) {
            out[relative] = talvorn::testing::read_file(item.path());
        }
    }
    return out;
}

// The game as it shows under Wine: a process whose first word is the Windows path of the game's
// executable (a shell waiting on its standard input). Only the tests' own held test sees it.
inline talvorn::testing::ChildProcess running_game() {
    return talvorn::testing::ChildProcess("/bin/sh",
                                          {"Z:\\home\\player\\Halo\\Duvivorar\\Binaries\\Win64\\"
                                           "Duvivorar-Win64-Shipping.exe"});
}

class HubGame {
  public:
    explicit HubGame(const rizu_pack::testing::GameOptions& options = {}) : game_(options) {
        env_.set("TALVORN_GAME_DIR", game_.root().string());
    }

    talvorn::testing::IsolatedEnv& env() { return env_; }
    rizu_pack::testing::FakeGame& game() { return game_; }
    fs::path paks() const { return game_.paks_dir(); }
    fs::path cache(const std::string& release_id) const { return hub_cache_dir() / release_id; }

    // A record with its containers cached (`.utoc` and `.ucas` each) and their hashes recorded.
    InstalledHubMod install(const std::string& slug, std::vector<std::string> containers,
                            const std::string& release_id = "") {
        InstalledHubMod mod;
        mod.slug = slug;
        mod.name = "Mod " + slug;
        mod.release_id = release_id.empty() ? "rel-" + slug : release_id;
        mod.version = "1.0";
        mod.sha256 = std::string(64, 'a');
        mod.containers = std::move(containers);
        mod.signature_verified = true;
        for (const auto& container : mod.containers) {
            for (const char* extension : {".utoc", ".ucas"}) {
                const std::string file = container + extension;
                const std::string content = cached_content(slug, file);
                talvorn::testing::write_file(cache(mod.release_id) / file, content);
                mod.container_hashes[file] = sha256_hex(content);
            }
        }
        return mod;
    }

    // A map pack's record as the installer leaves it: its containers cached, and its registration
    // (the donor row `donor`) and level under `map` in its cache folder.
    InstalledHubMod install_map_pack(const std::string& slug, const std::string& code,
                                     std::vector<std::string> containers,
                                     const std::string& release_id,
                                     const std::string& donor = "A10") {
        auto mod = install(slug, std::move(containers), release_id);
        mod.map_code = code;
        mod.map_files_kept = true;
        const fs::path map = cache(mod.release_id) / "map";
        talvorn::testing::write_file(
            map / "registration.json",
            rizu_pack::testing::registration_json({code, donor, "Map " + code, {}, {}}));
        talvorn::testing::write_file(map / "level.json", R"({"variant":"slayer"})");
        return mod;
    }

  private:
    talvorn::testing::IsolatedEnv env_;
    rizu_pack::testing::FakeGame game_;
};

// A state with these records and one active profile "Default" whose entries are the given slugs,
// each enabled unless listed in `disabled`.
inline HubState state_of(std::vector<InstalledHubMod> installed, std::vector<std::string> order,
                         std::vector<std::string> disabled = {}) {
    HubState state;
    state.installed = std::move(installed);
    Profile profile{"Default", {}};
    for (const auto& slug : order) {
        const bool off = std::find(disabled.begin(), disabled.end(), slug) != disabled.end();
        profile.entries.push_back({slug, !off});
    }
    state.profiles.push_back(std::move(profile));
    state.active = "Default";
    return state;
}

}  // namespace talvorn::hub::testing

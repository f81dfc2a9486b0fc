#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "talvorn/encoding/json/read.hpp"

namespace talvorn::game {

// One file of the modding runtime.
struct ManifestFile {
    std::string path;    // relative to the binaries folder, "/"-separated, as the archive names it
    std::string sha256;  // 64 lower-case hex digits, compared byte for byte
    std::uint64_t size = 0;  // carried and stored, never checked
    bool config = false;     // the player's configuration: never overwritten, never verified

    friend bool operator==(const ManifestFile&, const ManifestFile&) = default;
};

// One runtime version: as the release server serves it, and as the record of the installed one
// (`manifest.json` in the data folder).
struct ModpackManifest {
    std::string version;
    std::string ue4ss_version;
    std::vector<ManifestFile> files;

    friend bool operator==(const ModpackManifest&, const ModpackManifest&) = default;
};

// The installed-runtime record, or none when it is missing, unreadable or unusable. Never
// creates the data folder, never reports an error.
std::optional<ModpackManifest> read_installed_manifest();

// The UE4SS mod folders the runtime places: the <name> of every file `ue4ss/Mods/<name>/...` it
// lists (paths split at "/" and "\"). Such a mod is the runtime's, installed by the launcher.
std::set<std::string> runtime_mod_names(const ModpackManifest& manifest);

// Writes the installed-runtime record (pretty, `config` always written), creating the data
// folder when needed. The error is the bare I/O error text.
tl::expected<void, std::string> write_installed_manifest(const ModpackManifest& manifest);

}  // namespace talvorn::game

template <>
struct talvorn::json::Schema<talvorn::game::ManifestFile> {
    using T = talvorn::game::ManifestFile;
    static constexpr std::string_view name = "ManifestFile";
    static constexpr auto fields() {
        return std::make_tuple(
            json::required("path", &T::path), json::required("sha256", &T::sha256),
            json::required("size", &T::size), json::defaulted("config", &T::config));
    }
};

template <>
struct talvorn::json::Schema<talvorn::game::ModpackManifest> {
    using T = talvorn::game::ModpackManifest;
    static constexpr std::string_view name = "ModpackManifest";
    static constexpr auto fields() {
        return std::make_tuple(json::required("version", &T::version),
                               json::required("ue4ss_version", &T::ue4ss_version),
                               json::required("files", &T::files));
    }
};

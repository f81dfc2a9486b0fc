#pragma once

// The checks of installed hub mods' cached files, and the stamp file `verify_stamps.json`.
//
// Every record keeps the SHA-256 of each cached file as installed (`container_hashes`, keyed by
// the file's path in the mod's cache folder). The stamp file remembers the size and last-write
// time of every cached file that was last found intact, under "{release_id}/{file}"; a reader
// may take a file whose size and time still equal its stamp as intact without hashing it. This
// module owns the file. Every operation reads the hub state and the stamps afresh and never
// changes the hub state.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "talvorn/encoding/json/read.hpp"
#include "talvorn/hub/hub_state.hpp"

namespace talvorn::hub {

struct Stamp {
    std::uint64_t size = 0;
    // Nanoseconds since 1970-01-01 00:00:00 UTC.
    json::u128 modified = 0;

    friend bool operator==(const Stamp&, const Stamp&) = default;
};

// Stamp key -> stamp, written in ascending byte order of the keys.
using VerifyStamps = std::map<std::string, Stamp>;

// The answer for one mod; `tampered` and `missing` in ascending byte order.
struct VerifyResult {
    std::string slug;
    std::string name;
    std::string release_id;
    bool ok = false;
    std::vector<std::string> tampered;
    std::vector<std::string> missing;
    bool signature_verified = false;

    friend bool operator==(const VerifyResult&, const VerifyResult&) = default;
};

// The stamp of a file as it is now (links followed), or none when its metadata cannot be had or
// its modification time lies before 1970.
std::optional<Stamp> current_stamp(const std::filesystem::path& path);

// `verify_stamps.json` in the data folder.
std::filesystem::path verify_stamps_path();

// The stamps; a missing or unreadable file, or one that is not exactly one object of stamps,
// reads as none. Never fails; changes nothing.
VerifyStamps load_verify_stamps();

// Drops the stamps whose key, cut at its first "/", is no installed mod's release id, and writes
// the rest compact through `verify_stamps.json.tmp`, which is then renamed over the file; when
// the rest equals what the file holds, nothing is written. Every failure is silent and leaves the
// old file as it was; the data folder is not created.
void save_verify_stamps(VerifyStamps stamps);

// Stamps these files of the release's cache folder with their current size and time (links
// followed), replacing older stamps; a file whose metadata cannot be had, that lies before 1970,
// or whose name is no safe relative path gets none. Then saves.
void refresh_verify_stamps(std::string_view release_id, const std::vector<std::string>& files);

// The result filled from the record; `ok` when both lists are empty.
VerifyResult make_verify_result(const InstalledHubMod& record, std::vector<std::string> tampered,
                                std::vector<std::string> missing);

// Hashes every file of the record's `container_hashes` (never trusting a stamp): a file that
// cannot be read (absent, a folder, a name that is no safe relative path, a release id that is
// no plain segment) is missing, one whose digest differs byte for byte is tampered. Stamps the
// intact files. Never fails.
VerifyResult verify_installed_mod(const InstalledHubMod& record);

// Whether each listed container's cached `.utoc` and `.ucas` are regular files and, for a map
// pack, its `map` folder is a folder. Presence only. Never fails.
bool cached_files_present(const InstalledHubMod& record);

// Command body: `verify_installed_mod` of every installed mod, in the state's order.
std::vector<VerifyResult> hub_verify_installed();

// Command body: the slugs, in byte order and once each, of installed mods whose cache is
// incomplete (`cached_files_present`, `missing_map_files`) or whose planned pak-folder files
// are incomplete. With no installed mod, the game is not looked at. Errors: those of
// `plan_hub_containers` and `find_paks_dir`.
tl::expected<std::vector<std::string>, std::string> hub_missing_files();

}  // namespace talvorn::hub

template <>
struct talvorn::json::Schema<talvorn::hub::Stamp> {
    using T = talvorn::hub::Stamp;
    static constexpr std::string_view name = "Stamp";
    static constexpr auto fields() {
        return std::make_tuple(json::required("size", &T::size),
                               json::required("modified", &T::modified));
    }
};

template <>
struct talvorn::json::Schema<talvorn::hub::VerifyResult> {
    using T = talvorn::hub::VerifyResult;
    static constexpr std::string_view name = "VerifyResult";
    static constexpr auto fields() {
        return std::make_tuple(
            json::required("slug", &T::slug), json::required("name", &T::name),
            json::required("release_id", &T::release_id), json::required("ok", &T::ok),
            json::required("tampered", &T::tampered), json::required("missing", &T::missing),
            json::required("signature_verified", &T::signature_verified));
    }
};

#pragma once

// The map packs of the active profile in the game.
//
// A map pack's install keeps its map files under `map` in the mod's cache folder. For the game to
// offer the map, the files are placed in the maps folder of the level loader (`TALVORNMaps` in
// the UE4SS folder) under the map's code, with a marker file that says the launcher put them
// there, and the map-pack registration rewrites `maps.json` and rebuilds the registration
// container. A record in the maps folder remembers the codes and the game's own containers of
// the last registration, so the expensive registration runs only when one of them changed.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "talvorn/hub/hub_state.hpp"

namespace talvorn::hub {

// The marker in a placed map folder, and its 34 bytes.
inline constexpr std::string_view hub_map_marker_name = ".talvornhub";
inline constexpr std::string_view hub_map_marker_text = "installed by the TALVORN launcher\n";
// The registration record in the maps folder.
inline constexpr std::string_view hub_map_record_name = ".talvornhub-registered.json";

// One map pack to place: its code and its cached map files.
struct HubMapSource {
    std::string code;
    std::filesystem::path dir;

    friend bool operator==(const HubMapSource&, const HubMapSource&) = default;
};

// What the last registration was done for: the sorted codes and the game fingerprint. Read from
// the object or from a two-element list.
struct HubMapRecord {
    std::vector<std::string> codes;
    std::string game;

    friend bool operator==(const HubMapRecord&, const HubMapRecord&) = default;
};

// The map packs of the profile's enabled entries, in order: each entry whose first installed
// record (by slug) has a `map_code`, with the folder `map` in that record's cache folder.
// Entries without a record are passed over. Error: the text of `release_cache_dir` for a
// record whose release id is no plain path segment.
tl::expected<std::vector<HubMapSource>, std::string> hub_map_sources(
    const Profile& profile, const std::vector<InstalledHubMod>& installed);

// The UE4SS folder of a pak folder's layout (the maps folder's parent) when it is a folder.
std::optional<std::filesystem::path> installed_ue4ss_dir(const std::filesystem::path& paks_dir);

// SHA-256 (lower-case hex) over the sorted lines "{name}:{size}:{seconds}" of the pak folder's
// entries whose name ends in ".utoc" and does not contain "TALVORN", joined with line feeds;
// size and time as the listing reports them (links not followed), times before 1970 as 0.
// Entries that cannot be read are left out; a folder that cannot be listed gives the digest of
// nothing. Never fails.
std::string game_fingerprint(const std::filesystem::path& paks_dir);

// Makes `target` a copy of the tree `source`: a file is copied when the target has no regular
// file there of equal size that is not older than the source; every other file of the target is
// deleted except the top-level marker; folders are never deleted. Neither walk follows links: a
// link in the target is deleted as an entry (what it points to is never touched) and a copy
// replaces a target entry instead of writing through it; links and special files of the source
// are not copied. Errors: the I/O text of the first failure.
tl::expected<void, std::string> mirror_folder(const std::filesystem::path& source,
                                              const std::filesystem::path& target);

// Places the sources in the maps folder, removes map folders the launcher placed earlier that
// no source names, and runs the map-pack registration when the codes, the game fingerprint or
// the registration container's presence call for it; answers the registration's log lines (none
// when it was skipped). Does nothing without a UE4SS folder. Errors: "{maps folder}: {I/O
// text}", "{folder}: {I/O text}" for a stale folder, "{code quoted} is not a map code",
// "{placed folder}: {I/O text}", "{code}: {I/O text}" for a failed copy, the marker's I/O text,
// "bundled usmap: {}", the registration's text, and "{record}: {I/O text}". Takes no lock.
tl::expected<std::vector<std::string>, std::string> register_hub_content(
    const std::filesystem::path& paks_dir, const std::vector<HubMapSource>& sources);

// `register_hub_content` for the map packs of the state's active profile, waiting for the mirror
// lock. Errors: "Active profile missing", "Registering maps: {}" around the texts above.
tl::expected<void, std::string> register_hub_maps(const HubState& state,
                                                  const std::filesystem::path& paks_dir);

// Places one map pack while the game runs (the headless map install) and rewrites `maps.json`;
// writes no record and builds no registration container. Errors: "{code quoted} is not a map
// code", "UE4SS is not installed, so no loader can start the map", the placement texts of
// `register_hub_content`, and the text of the `maps.json` rewrite.
tl::expected<void, std::string> place_hub_map(const std::filesystem::path& paks_dir,
                                              const HubMapSource& source);

}  // namespace talvorn::hub

template <>
struct talvorn::json::Schema<talvorn::hub::HubMapRecord> {
    using T = talvorn::hub::HubMapRecord;
    static constexpr std::string_view name = "Record";
    static constexpr auto fields() {
        return std::make_tuple(json::required("codes", &T::codes),
                               json::required("game", &T::game));
    }
};

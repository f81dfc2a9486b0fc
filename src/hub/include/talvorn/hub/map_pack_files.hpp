#pragma once

// The map-pack part of a hub archive and of the hub cache.
//
// A map pack's archive carries, besides its containers, the map's three-character code in
// `talvorn.json` (at /map/code), the level file `map/level.json`, the registration file
// `map/registration.json` that the map registration reads, and further map files (foliage,
// decals, ...) under `map/`. The installer accepts the pack through `read_map_pack` and keeps
// these files in the mod's cache folder under `map`; `missing_map_files` tells whether the files
// the level needs are still there.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include "talvorn/hub/archive_member.hpp"
#include "talvorn/hub/hub_state.hpp"

namespace talvorn::hub {

// One further map file: its path below `map/` and its content.
struct MapFile {
    std::string path;
    std::vector<std::uint8_t> content;

    friend bool operator==(const MapFile&, const MapFile&) = default;
};

// What the installer keeps of a map pack.
struct MapPackFiles {
    // Three bytes, each A-Z or 0-9.
    std::string code;
    // The contents of `map/level.json` and `map/registration.json`, unchanged.
    std::vector<std::uint8_t> level_json;
    std::vector<std::uint8_t> registration_json;
    // Every further map file in archive order.
    std::vector<MapFile> files;

    friend bool operator==(const MapPackFiles&, const MapPackFiles&) = default;
};

// Whether a map code is exactly three bytes, each an upper-case ASCII letter or an ASCII digit.
bool is_map_code(std::string_view code);

// Whether a path from a map pack may be used below the cache's `map` folder: not empty, and its
// "/"-separated segments all non-empty, none "." or "..", made only of ASCII letters, ASCII
// digits, "-", "." and "_" (so no "\", blank, colon or non-ASCII character).
bool is_plain_file_path(std::string_view path);

// Reads the map pack from an archive's manifest (JSON null when the archive has no readable
// `talvorn.json`) and its kept members (names compared byte for byte). Checks, stopping at the
// first failure, with the texts:
//   the manifest has text at /map/code: "The map pack's talvorn.json has no map.code";
//   that text is a map code: "{code quoted} is not a map code";
//   a member named map/level.json, then one named map/registration.json exists (the first of
//     each counts): "The map pack has no {name}";
//   the registration reads: "map/registration.json: {the reader's text}";
//   it registers the pack's code: "map/registration.json registers {its code}, but the pack is
//     {code}";
//   the level file is one JSON value of any kind: "map/level.json: {the reader's text}";
//   every further member under map/ (not those two names, not a name ending in "/") has a
//     plain file path below map/: "The map pack's {member name} is not a plain file path".
tl::expected<MapPackFiles, std::string> read_map_pack(const nlohmann::json& manifest,
                                                      const std::vector<ArchiveMember>& members);

// The files that the cached level of an installed map pack needs and that its cache folder
// (`release_cache_dir(record)/map`) has lost, in ascending byte order. The level needs the text
// at /foliage/file and every text value (not key), at any depth, that begins with "decals/";
// names that are not plain file paths are never looked up. A needed file counts as lost when it
// is not a regular file (missing, or a folder; links are followed) and either the record keeps
// no map files (an older record) or its `container_hashes` has "map/" + the name; a file the
// pack never shipped is not reported. Empty for a record without `map_code`, a release id that
// is no plain segment, or a cached `level.json` that cannot be read or parsed. Reads only;
// never fails. Any thread.
std::vector<std::string> missing_map_files(const InstalledHubMod& record);

}  // namespace talvorn::hub

#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include "rizu_pack/layout.hpp"

namespace rizu_pack {

// One map's registration: the object of a `registration.json` or of a level-loader registry
// file (or the array of its five values in this order).
struct Registration {
    std::string code;  // the map code: the code in maps.json and the new scenario row's name
    std::string from;  // the existing scenario row the new row copies
    std::optional<std::string> title;
    std::optional<std::string> description;
    std::optional<std::string> world;  // the level's object path, /Game/Path/Leaf.Leaf

    friend bool operator==(const Registration&, const Registration&) = default;
};

// One installed map pack: its registration and, when its level document could be read, that
// document.
struct MapPack {
    Registration registration;
    std::optional<nlohmann::json> level;
};

// Parses a registration document: exactly one JSON value followed by nothing but white space;
// a leading byte-order mark is refused. Keys match exactly, unknown keys are skipped, null reads
// as absent. Errors end with the position, "{} at line {} column {}": "duplicate field `{}`",
// "missing field `{}`", "invalid length {}, expected struct Registration with 5 elements",
// "invalid type: {}, expected {}", and the JSON reader's syntax messages.
tl::expected<Registration, std::string> parse_registration(std::string_view text);

// Parses a level document: any JSON value, under the same rules of form as a registration.
tl::expected<nlohmann::json, std::string> parse_level_json(std::string_view text);

// Reads and parses a registration file. Error: "{}: {}", the path and then the operating
// system's message or the parse error.
tl::expected<Registration, std::string> read_registration(const std::filesystem::path& path);

// Reads and parses a level document, with the texts of `read_registration`.
tl::expected<nlohmann::json, std::string> read_level_json(const std::filesystem::path& path);

// Every installed map pack, ascending by code (byte order, stable): the packs of the maps folder
// (sub-folders in byte order of their names, each with a regular `registration.json`), then the
// level loader's registry entries (`registry/*.json` in name order) whose code no pack found so
// far has. A registry pack's level document is `levels/{code}.level.json` beside the registry,
// looked for only when the code is one plain file-name segment. Folders that cannot be listed
// and level documents that cannot be read are passed over silently. The only error is the first
// registration that cannot be read, as `read_registration` words it. Reads the disk afresh on
// every call.
tl::expected<std::vector<MapPack>, std::string> scan_map_packs(const MapPackLayout& layout);

// Whether a name taken from a document may become a file name: one plain segment, not empty,
// not "." or "..", and without "/", "\", ":" or NUL.
bool is_plain_segment(std::string_view name);

}  // namespace rizu_pack

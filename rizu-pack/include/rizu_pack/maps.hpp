#pragma once

#include <cstddef>
#include <filesystem>
#include <span>
#include <string>

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include "rizu_pack/layout.hpp"
#include "rizu_pack/map_pack.hpp"

namespace rizu_pack {

// The `maps.json` entry of one pack: `code`, `description` (null when not given), `game` (only
// when the level document is an object whose `game` is a string), `modes` (the level's `modes`
// as it stands, else its `variant` in a one-element array, else ["slayer"]) and `title` (null
// when not given), keys in that (ascending) order.
nlohmann::json map_entry_json(const MapPack& pack);

// The bytes of `maps.json` for the packs, in list order: two-space indented JSON, no line break
// after the closing bracket ("[]" for no packs). Fails only on text that is not valid UTF-8
// (with the JSON writer's refusal), which packs read from their documents never hold.
tl::expected<std::string, std::string> maps_json_text(std::span<const MapPack> packs);

// Creates the maps folder (with its parents) and replaces `maps.json` in it whole; returns the
// file's path. The bytes go to a temporary sibling first, which is then renamed over the file, so
// a failed write never leaves a torn file. Errors: "{}: {}" with the maps folder or
// the `maps.json` path and the operating system's message (or the writer's refusal).
tl::expected<std::filesystem::path, std::string> write_maps_json(
    const std::filesystem::path& maps_dir, std::span<const MapPack> packs);

// Scans the packs and rewrites `maps.json`; returns the number of packs. The scan's or the
// writer's error text is returned unchanged.
tl::expected<std::size_t, std::string> refresh_maps_json(const MapPackLayout& layout);

}  // namespace rizu_pack

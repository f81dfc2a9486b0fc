/*
 * Reads the map part of a hub package and later checks that its cached copy is complete.
 * read_map_pack takes the manifest and the archive members, stops at the first broken rule, and
 * otherwise returns the code, the two JSON files and the remaining map files. missing_map_files
 * starts from an installed record instead: it parses the cached level and looks for each file the
 * level needs. Both pass names through is_plain_file_path before using them as paths below the map
 * folder.
 */
#include "talvorn/hub/map_pack_files.hpp"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "rizu_pack/map_pack.hpp"
#include "talvorn/encoding/ascii.hpp"
#include "talvorn/encoding/bytes.hpp"
#include "talvorn/encoding/text.hpp"
#include "talvorn/files/files.hpp"
#include "talvorn/game/game_paths.hpp"

namespace talvorn::hub {

namespace {

constexpr std::string_view level_member = "map/level.json";
constexpr std::string_view registration_member = "map/registration.json";
constexpr std::string_view map_prefix = "map/";
constexpr std::string_view decals_prefix = "decals/";

using bytes::as_text;

bool is_upper_or_digit(char c) {
    return text::is_ascii_upper(c) || text::is_ascii_digit(c);
}

// Backslashes, colons, spaces and non-ASCII bytes are all refused, so a segment cannot carry a
// drive letter or a second kind of separator.
bool is_path_character(char c) {
    return text::is_ascii_alnum(c) || c == '-' || c == '.' || c == '_';
}

// With duplicate names the first member wins. The pointer leads into the given vector and is valid
// only while that vector is unchanged.
const ArchiveMember* first_named(const std::vector<ArchiveMember>& members, std::string_view name) {
    auto found = std::find_if(members.begin(), members.end(),
                              [&](const ArchiveMember& member) { return member.name == name; });
    return found == members.end() ? nullptr : &*found;
}

// The files a level needs: the text at /foliage/file, and every text value that begins with
// "decals/" anywhere in the document (object keys do not count). The walk keeps its own stack;
// the document's depth is bounded by its parser.
std::set<std::string> needed_files(const nlohmann::json& level) {
    std::set<std::string> needed;
    if (level.is_object()) {
        auto foliage = level.find("foliage");
        if (foliage != level.end() && foliage->is_object()) {
            auto file = foliage->find("file");
            if (file != foliage->end() && file->is_string())
                needed.insert(file->get<std::string>());
        }
    }
    // Iterating a JSON object gives its values, so keys never reach the stack. For {"a":
    // ["decals/x.png", {"b": "decals/x.png"}]} both texts are visited and the set keeps one.
    std::vector<const nlohmann::json*> pending{&level};
    while (!pending.empty()) {
        const nlohmann::json* value = pending.back();
        pending.pop_back();
        if (value->is_string()) {
            const auto& text = value->get_ref<const std::string&>();
            if (text.starts_with(decals_prefix)) needed.insert(text);
        } else if (value->is_structured()) {
            for (const auto& item : *value)
                pending.push_back(&item);
        }
    }
    return needed;
}

}  // namespace

// "A1B" is a code; "a1b" and "AB" are not.
bool is_map_code(std::string_view code) {
    return code.size() == 3 && std::all_of(code.begin(), code.end(), is_upper_or_digit);
}

// Accepts a relative path with forward slashes. "decals/a.png" is checked as "decals" and then
// "a.png". "/a", "a//b" and "a/" fail on an empty segment, "../a" on its first one.
bool is_plain_file_path(std::string_view path) {
    if (path.empty()) return false;
    std::size_t start = 0;
    while (true) {
        const std::size_t end = path.find('/', start);
        // For the last segment end is npos, and substr cuts the oversized length down to what is
        // left. After a trailing slash start equals the size, which substr allows, and the segment
        // comes out empty.
        const std::string_view segment = path.substr(start, end - start);
        if (segment.empty() || segment == "." || segment == "..") return false;
        if (!std::all_of(segment.begin(), segment.end(), is_path_character)) return false;
        if (end == std::string_view::npos) return true;
        start = end + 1;
    }
}

tl::expected<MapPackFiles, std::string> read_map_pack(const nlohmann::json& manifest,
                                                      const std::vector<ArchiveMember>& members) {
    const nlohmann::json* code_value = nullptr;
    if (manifest.is_object()) {
        auto map = manifest.find("map");
        if (map != manifest.end() && map->is_object()) {
            auto code = map->find("code");
            if (code != map->end()) code_value = &*code;
        }
    }
    if (code_value == nullptr || !code_value->is_string()) {
        return tl::make_unexpected(std::string("The map pack's talvorn.json has no map.code"));
    }
    std::string code = code_value->get<std::string>();
    // Later messages print the code without escaping, which relies on this check having passed.
    if (!is_map_code(code)) {
        return tl::make_unexpected(fmt::format("{} is not a map code", text::debug_quoted(code)));
    }

    const ArchiveMember* level = first_named(members, level_member);
    if (level == nullptr) {
        return tl::make_unexpected(fmt::format("The map pack has no {}", level_member));
    }
    const ArchiveMember* registration_file = first_named(members, registration_member);
    if (registration_file == nullptr) {
        return tl::make_unexpected(fmt::format("The map pack has no {}", registration_member));
    }

    auto registration = rizu_pack::parse_registration(as_text(registration_file->content));
    if (!registration) {
        return tl::make_unexpected(
            fmt::format("{}: {}", registration_member, registration.error()));
    }
    // The manifest and the registration must agree on the code, or the pack would be installed as
    // one map and registered as another.
    if (registration->code != code) {
        return tl::make_unexpected(fmt::format("{} registers {}, but the pack is {}",
                                               registration_member,
                                               text::escaped_name(registration->code), code));
    }
    // The level is read again by the game's level loader and by `missing_map_files` with the
    // same reader; here it only has to be one JSON value.
    auto parsed_level = rizu_pack::parse_level_json(as_text(level->content));
    if (!parsed_level) {
        return tl::make_unexpected(fmt::format("{}: {}", level_member, parsed_level.error()));
    }

    // The code is moved into the result here, so the local must not be read below. Both JSON files
    // are kept as the bytes that came from the archive, not written out again from the parsed
    // values.
    MapPackFiles pack{std::move(code), level->content, registration_file->content, {}};
    for (const ArchiveMember& member : members) {
        const std::string_view name = member.name;
        // Skips members outside "map/", folder entries and the two files already taken. What is
        // left loses its prefix: "map/decals/a.png" is stored as "decals/a.png".
        if (!name.starts_with(map_prefix) || name.size() == map_prefix.size()) continue;
        if (name == level_member || name == registration_member || name.ends_with('/')) continue;
        const std::string_view path = name.substr(map_prefix.size());
        // One bad name refuses the whole pack; the member is not just left out.
        if (!is_plain_file_path(path)) {
            return tl::make_unexpected(fmt::format("The map pack's {} is not a plain file path",
                                                   text::escaped_name(name)));
        }
        pack.files.push_back(MapFile{std::string(path), member.content});
    }
    return pack;
}

// An empty answer also covers a record without a map code and a level that cannot be read or
// parsed. It therefore does not prove that the cache is complete, and callers test
// cached_files_present as well.
std::vector<std::string> missing_map_files(const InstalledHubMod& record) {
    if (!record.map_code) return {};
    auto cache = release_cache_dir(record);
    if (!cache) return {};
    const std::filesystem::path map_folder = *cache / "map";
    auto text = files::read_bytes(map_folder / "level.json");
    if (!text) return {};
    auto level = rizu_pack::parse_level_json(*text);
    if (!level) return {};

    std::vector<std::string> missing;
    for (const std::string& name : needed_files(*level)) {
        // A name that could leave the map folder is never looked up, so never reported.
        if (!is_plain_file_path(name)) continue;
        const std::filesystem::path path = map_folder / name;
        // A folder under the wanted name does not count as the file.
        if (game::entry_exists(path) && !game::is_folder(path)) continue;
        // With map_files_kept set, an absent file is reported only if the record has a hash for
        // it: "decals/a.png" needs the key "map/decals/a.png". Without it, each absent file is
        // reported.
        if (!record.map_files_kept ||
            record.container_hashes.contains(std::string(map_prefix) + name)) {
            missing.push_back(name);
        }
    }
    return missing;
}

}  // namespace talvorn::hub

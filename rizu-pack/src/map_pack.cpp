/*
 * Reads registration and level documents from JSON and gathers the installed map packs. A scan
 * takes the folders below the maps folder first, then the registry files of the level loader when
 * there is one, and passes over registry codes already collected. A registration that cannot be
 * read or parsed stops the scan with an error naming the file, while a level document that fails
 * just leaves its pack without a level. The result is ordered by code.
 */
#include "rizu_pack/map_pack.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <system_error>

#include "talvorn/encoding/json/read.hpp"
#include "talvorn/encoding/path_segment.hpp"
#include "talvorn/encoding/path_text.hpp"
#include "talvorn/files/files.hpp"

template <>
struct talvorn::json::Schema<rizu_pack::Registration> {
    static constexpr std::string_view name = "Registration";
    // The array form holds all five values, no more and no fewer.
    static constexpr bool exact_length = true;
    static constexpr auto fields() {
        using R = rizu_pack::Registration;
        return std::make_tuple(json::required("code", &R::code), json::required("from", &R::from),
                               json::optional("title", &R::title),
                               json::optional("description", &R::description),
                               json::optional("world", &R::world));
    }
};

namespace rizu_pack {

namespace fs = std::filesystem;

namespace {

// The entries of a folder that pass `keep`, sorted by the bytes of their names. A folder that
// cannot be listed gives nothing; an entry that cannot be read is passed over.
template <class Keep>
std::vector<fs::path> listed(const fs::path& folder, Keep keep) {
    std::vector<fs::path> out;
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return out;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        // A failed step ends the walk and keeps the entries gathered so far, so the list may be
        // partial.
        if (ec) break;
        if (keep(it->path())) out.push_back(it->path());
    }
    // Directory order is unspecified; sorting makes repeated scans visit the same entries in the
    // same order, and so report the same first error.
    std::sort(out.begin(), out.end(), [](const fs::path& a, const fs::path& b) {
        return a.filename().native() < b.filename().native();
    });
    return out;
}

bool is_folder_at(const fs::path& p) {
    std::error_code ec;
    return fs::is_directory(p, ec);
}

bool is_file_at(const fs::path& p) {
    std::error_code ec;
    return fs::is_regular_file(p, ec);
}

// Drops the error text, so an absent level file and a malformed one look the same to the caller.
std::optional<nlohmann::json> level_at(const fs::path& path) {
    auto level = read_level_json(path);
    if (!level) return std::nullopt;
    return std::move(*level);
}

}  // namespace

tl::expected<Registration, std::string> parse_registration(std::string_view text) {
    auto read = talvorn::json::read_text<Registration>(text);
    if (!read) return tl::unexpected(read.error().to_string());
    return std::move(*read);
}

tl::expected<nlohmann::json, std::string> parse_level_json(std::string_view text) {
    auto read = talvorn::json::read_text<nlohmann::json>(text);
    if (!read) return tl::unexpected(read.error().to_string());
    return std::move(*read);
}

namespace {

// The file's bytes read by `parse`; a failed read or parse names the file.
template <class Parse>
auto read_parsed(const fs::path& path, Parse parse) -> decltype(parse(std::string_view())) {
    using talvorn::text::path_text;
    auto text = talvorn::files::read_bytes(path);
    if (!text) return tl::unexpected(fmt::format("{}: {}", path_text(path), text.error().text));
    // The bytes live only until this function returns, so `parse` must hand back values that own
    // their text.
    auto parsed = parse(*text);
    if (!parsed) return tl::unexpected(fmt::format("{}: {}", path_text(path), parsed.error()));
    return parsed;
}

}  // namespace

tl::expected<Registration, std::string> read_registration(const fs::path& path) {
    return read_parsed(path, parse_registration);
}

tl::expected<nlohmann::json, std::string> read_level_json(const fs::path& path) {
    return read_parsed(path, parse_level_json);
}

bool is_plain_segment(std::string_view name) {
    return talvorn::is_plain_segment(name);
}

tl::expected<std::vector<MapPack>, std::string> scan_map_packs(const MapPackLayout& layout) {
    std::vector<MapPack> packs;

    for (const fs::path& folder : listed(layout.maps_dir, is_folder_at)) {
        const fs::path registration = folder / "registration.json";
        // A folder without a registration file is no pack and is skipped; one whose file is
        // present but broken fails the whole scan.
        if (!is_file_at(registration)) continue;
        auto read = read_registration(registration);
        if (!read) return tl::unexpected(read.error());
        packs.push_back({std::move(*read), level_at(folder / "level.json")});
    }

    if (layout.level_loader_dir) {
        const fs::path& loader = *layout.level_loader_dir;
        const auto json_extension = [](const fs::path& p) { return p.extension() == ".json"; };
        for (const fs::path& entry : listed(loader / "registry", json_extension)) {
            auto read = read_registration(entry);
            if (!read) return tl::unexpected(read.error());
            // The list already holds the maps folder packs and the registry files accepted so far,
            // so the first source of a code wins. The file is parsed before this test, which means
            // that even a duplicate must be readable.
            const bool known = std::any_of(packs.begin(), packs.end(), [&](const MapPack& p) {
                return p.registration.code == read->code;
            });
            if (known) continue;
            // The code names a file only when it cannot reach outside the levels folder.
            std::optional<nlohmann::json> level;
            // Code "dune" leads to levels/dune.level.json. A code that is no plain segment still
            // yields a pack, only without a level.
            if (is_plain_segment(read->code)) {
                level = level_at(loader / "levels" / (read->code + ".level.json"));
            }
            packs.push_back({std::move(*read), std::move(level)});
        }
    }

    // Stable, so that two maps folders with the same code keep the order of their folder names.
    std::stable_sort(packs.begin(), packs.end(), [](const MapPack& a, const MapPack& b) {
        return a.registration.code < b.registration.code;
    });
    return packs;
}

}  // namespace rizu_pack

/*
 * Turns map packs into the maps.json list and writes that list into the maps folder. Each pack
 * becomes one object built from its registration and, where it is usable, its level document.
 * Refreshing chains the scan, the serialisation and the write, and the first failing step ends it
 * with an error text, so a failed scan leaves the present file as it was.
 */
#include "rizu_pack/maps.hpp"

#include <fmt/format.h>

#include <system_error>

#include "talvorn/encoding/json/write.hpp"
#include "talvorn/encoding/os_error.hpp"
#include "talvorn/encoding/path_text.hpp"
#include "talvorn/files/files.hpp"

namespace rizu_pack {

namespace fs = std::filesystem;

namespace {

nlohmann::json text_or_null(const std::optional<std::string>& text) {
    return text ? nlohmann::json(*text) : nlohmann::json(nullptr);
}

}  // namespace

nlohmann::json map_entry_json(const MapPack& pack) {
    const Registration& r = pack.registration;
    // An object keeps its keys in ascending byte order, the order the file lists them in.
    nlohmann::json entry = nlohmann::json::object();
    entry["code"] = r.code;
    entry["description"] = text_or_null(r.description);
    entry["title"] = text_or_null(r.title);

    // Valid JSON that is not an object counts as no level, since the key lookups below need an
    // object.
    const nlohmann::json* level = pack.level && pack.level->is_object() ? &*pack.level : nullptr;
    if (level) {
        if (auto game = level->find("game"); game != level->end() && game->is_string()) {
            entry["game"] = *game;
        }
    }
    // "modes" is copied as it stands, whatever its type, and wins over "variant". With modes ["a"]
    // and variant "b" the entry gets ["a"]; with variant "b" alone it gets ["b"]; with neither, or
    // no level, it gets ["slayer"].
    if (level && level->contains("modes")) {
        entry["modes"] = level->at("modes");
    } else if (level && level->contains("variant")) {
        entry["modes"] = nlohmann::json::array({level->at("variant")});
    } else {
        entry["modes"] = nlohmann::json::array({"slayer"});
    }
    return entry;
}

tl::expected<std::string, std::string> maps_json_text(std::span<const MapPack> packs) {
    nlohmann::json list = nlohmann::json::array();
    for (const MapPack& pack : packs)
        list.push_back(map_entry_json(pack));
    auto text = talvorn::json::to_pretty(list);
    if (!text) return tl::unexpected(text.error().to_string());
    return std::move(*text);
}

tl::expected<fs::path, std::string> write_maps_json(const fs::path& maps_dir,
                                                    std::span<const MapPack> packs) {
    std::error_code ec;
    // The folder may not exist on a first run, and the write below needs it; one that is already
    // there is no error.
    fs::create_directories(maps_dir, ec);
    if (ec) {
        return tl::unexpected(
            fmt::format("{}: {}", talvorn::text::path_text(maps_dir), talvorn::os_error_text(ec)));
    }
    const fs::path path = maps_dir / "maps.json";
    auto text = maps_json_text(packs);
    if (!text)
        return tl::unexpected(fmt::format("{}: {}", talvorn::text::path_text(path), text.error()));
    // Every registration run writes the file again, so it is not waited onto the disk.
    if (auto written = talvorn::files::write_atomic(path, *text, talvorn::files::document_mode,
                                                    talvorn::files::Flush::skip);
        !written) {
        return tl::unexpected(
            fmt::format("{}: {}", talvorn::text::path_text(path), written.error()));
    }
    return path;
}

tl::expected<std::size_t, std::string> refresh_maps_json(const MapPackLayout& layout) {
    auto packs = scan_map_packs(layout);
    if (!packs) return tl::unexpected(packs.error());
    auto written = write_maps_json(layout.maps_dir, *packs);
    if (!written) return tl::unexpected(written.error());
    // The count covers the packs listed in the file, including those without a level.
    return packs->size();
}

}  // namespace rizu_pack

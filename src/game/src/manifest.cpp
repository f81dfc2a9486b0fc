/*
 * Keeps the record of the installed runtime as a JSON file in the data folder and derives mod
 * names from its file list.
 */
#include "talvorn/game/manifest.hpp"

#include <string_view>

#include "talvorn/common/data_folder.hpp"
#include "talvorn/encoding/json/write.hpp"
#include "talvorn/files/files.hpp"

namespace talvorn::game {

namespace {
constexpr const char* manifest_file = "manifest.json";
}

std::optional<ModpackManifest> read_installed_manifest() {
    auto text = files::read_text(data_file(manifest_file));
    if (!text) return std::nullopt;
    auto manifest = json::read_text<ModpackManifest>(*text);
    // A file that does not parse gives the same answer as a missing one, so callers see nothing
    // installed.
    if (!manifest) return std::nullopt;
    return *manifest;
}

tl::expected<void, std::string> write_installed_manifest(const ModpackManifest& manifest) {
    auto dir = ensure_data_dir();
    if (!dir) return tl::make_unexpected(dir.error());
    // Serialised before the file is touched, so a failure here leaves the earlier record in place.
    auto document = json::to_pretty(manifest);
    if (!document) return tl::make_unexpected(document.error().to_string());
    return files::write_atomic(*dir / manifest_file, *document);
}

std::set<std::string> runtime_mod_names(const ModpackManifest& manifest) {
    std::set<std::string> names;
    for (const ManifestFile& file : manifest.files) {
        std::vector<std::string_view> parts;
        std::string_view path(file.path);
        std::size_t start = 0;
        while (true) {
            std::size_t cut = path.find_first_of("/\\", start);
            // On the last part `cut` is `npos`, and `substr` clamps the oversized length to the
            // rest.
            parts.push_back(path.substr(start, cut - start));
            if (cut == std::string_view::npos) break;
            start = cut + 1;
        }
        // `ue4ss/Mods/Foo/main.lua` has four parts and gives `Foo`; `ue4ss/Mods/mods.txt` has
        // three and is passed over, being no mod folder.
        if (parts.size() >= 4 && parts[0] == "ue4ss" && parts[1] == "Mods") {
            names.emplace(parts[2]);
        }
    }
    return names;
}

}  // namespace talvorn::game

/*
 * Derives the folders of a map installation from the paks folder by path arithmetic and a few
 * folder probes. The content root is taken two levels up, a ue4ss folder is chosen below it, and
 * the maps and level loader folders hang off that choice. Nothing is created here.
 */
#include "rizu_pack/layout.hpp"

#include <system_error>

namespace rizu_pack {

namespace fs = std::filesystem;

namespace {

bool is_folder(const fs::path& path) {
    std::error_code ec;
    return fs::is_directory(path, ec);
}

// One level up, as a path walk takes it: a root or a bare name has no parent.
std::optional<fs::path> parent_of(const fs::path& p) {
    if (!p.has_relative_path()) return std::nullopt;
    // With a trailing separator, "a/b/" has "a/b" as its parent_path, so a second step is needed
    // to reach "a".
    fs::path up = p.has_filename() ? p.parent_path() : p.parent_path().parent_path();
    if (up.empty()) return std::nullopt;
    return up;
}

}  // namespace

MapPackLayout map_pack_layout(const fs::path& paks_dir) {
    fs::path content_root = paks_dir;
    if (auto one = parent_of(paks_dir)) {
        if (auto two = parent_of(*one)) content_root = *two;
    }

    fs::path ue4ss = content_root / "Binaries" / "Win64" / "ue4ss";
    if (!is_folder(ue4ss)) {
        fs::path wingdk = content_root / "Binaries" / "WinGDK" / "ue4ss";
        if (is_folder(wingdk)) ue4ss = std::move(wingdk);
    }

    MapPackLayout layout;
    layout.paks_dir = paks_dir;
    layout.maps_dir = ue4ss / "TALVORNMaps";
    fs::path level_loader = ue4ss / "Mods" / "TALVORNLevelLoader";
    if (is_folder(level_loader)) layout.level_loader_dir = std::move(level_loader);
    return layout;
}

}  // namespace rizu_pack

/*
 * Works out the map pack folders from the pak folder's place in the install. Win64 is preferred
 * and is also the answer when neither ue4ss folder exists, so `maps_dir` may name a folder that is
 * not there.
 */
#include "talvorn/game/map_pack_layout.hpp"

#include "talvorn/game/game_paths.hpp"

namespace talvorn::game {

namespace fs = std::filesystem;

MapPackLayout map_pack_layout(const fs::path& paks_dir) {
    // Two parent levels up, as a path walk does it: a root or a bare name has no parent.
    fs::path content_root = paks_dir;
    auto parent = [](const fs::path& p) -> std::optional<fs::path> {
        if (!p.has_relative_path()) return std::nullopt;
        // A trailing separator leaves an empty file name, so `/g/Content/Paks/` needs two steps to
        // reach `/g/Content`.
        fs::path up = p.has_filename() ? p.parent_path() : p.parent_path().parent_path();
        if (up.empty()) return std::nullopt;
        return up;
    };
    if (auto one = parent(paks_dir)) {
        // With fewer than two parents, `content_root` stays the pak folder itself.
        if (auto two = parent(*one)) content_root = *two;
    }

    fs::path ue4ss = content_root / "Binaries" / "Win64" / "ue4ss";
    if (!is_folder(ue4ss)) {
        fs::path wingdk = content_root / "Binaries" / "WinGDK" / "ue4ss";
        if (is_folder(wingdk)) ue4ss = wingdk;
    }

    MapPackLayout layout;
    layout.paks_dir = paks_dir;
    layout.maps_dir = ue4ss / "TALVORNMaps";
    fs::path level_loader = ue4ss / "Mods" / "TALVORNLevelLoader";
    if (is_folder(level_loader)) layout.level_loader_dir = level_loader;
    return layout;
}

}  // namespace talvorn::game

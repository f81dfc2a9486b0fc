#pragma once

#include <filesystem>
#include <optional>

namespace rizu_pack {

// The folders of map-pack registration, derived from the game's Paks folder.
struct MapPackLayout {
    // The Paks folder exactly as given.
    std::filesystem::path paks_dir;
    // `TALVORNMaps` in the UE4SS folder, existing or not; never created here.
    std::filesystem::path maps_dir;
    // `Mods/TALVORNLevelLoader` in the UE4SS folder, when that was a folder at the time.
    std::optional<std::filesystem::path> level_loader_dir;
};

// The layout of a Paks folder (normally `Duvivorar/Content/Paks`). The content root is the
// Paks folder's grandparent (the Paks folder itself when it has fewer than two parent levels);
// the UE4SS folder is `Binaries/Win64/ue4ss` below it when that is a folder, else
// `Binaries/WinGDK/ue4ss` when that is, else the Win64 one. Never fails; only asks which folders
// exist (following links) and creates nothing. Any thread.
MapPackLayout map_pack_layout(const std::filesystem::path& paks_dir);

}  // namespace rizu_pack

#pragma once

#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "rizu_pack/layout.hpp"
#include "ue_asset/usmap.hpp"
#include "ue_asset/zen.hpp"
#include "ue_iostore/container.hpp"

namespace rizu_pack {

// What a registration run did: the codes of the scanned packs (ascending) and its log lines.
struct RegistrationOutcome {
    std::vector<std::string> codes;
    std::vector<std::string> log;
};

// Makes the installed map packs known to the game. Scans the packs and rewrites `maps.json`
// (always, first). With no packs it deletes the registration container's `.utoc`, `.ucas` and
// `.pak` ("removed {}" per file deleted). Otherwise it opens the Paks folder's containers (the
// program's own left out), decodes the script objects of `global.utoc`, edits the scenario
// packages and writes the registration container: `.utoc` and `.ucas` first go to the
// temporary siblings `pakchunk996-TALVORNREG_P.tmp.utoc` and `.tmp.ucas`, are read back and
// verified there, and only then are renamed over the live files; the companion `.pak` follows.
// Any failure before the renames leaves an earlier registration as it was (the temporaries are
// removed). Returns the first failure's complete text. Synchronous; takes no lock.
tl::expected<RegistrationOutcome, std::string> register_map_packs(
    const MapPackLayout& layout, std::span<const std::filesystem::path> hints,
    const ue_asset::Usmap& usmap);

// The script objects of the first container whose `.utoc` file name is exactly `global.utoc`.
// Errors: "no global.utoc", "global.utoc has no ScriptObjects chunk", or the container or
// script-object error's text.
tl::expected<ue_asset::ScriptObjectMap, std::string> load_script_objects(
    std::span<const ue_iostore::Container> containers,
    std::span<const std::filesystem::path> hints);

}  // namespace rizu_pack

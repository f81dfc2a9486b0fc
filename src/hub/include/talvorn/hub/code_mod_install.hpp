#pragma once

// Installing one mod of the signed code-mod set into the game's UE4SS `Mods` folder, and the
// record of what was installed (code_mod_records.hpp).
//
// A code mod lives in the folder named by its id in the Mods folder; its archive's members under
// the prefix "{id}/" land there. An install never deletes anything: files of the folder that the
// archive lacks stay (and count in the stored tree hash), as do other records and `mods.txt`
// lines. Nothing of the mod is placed before its archive and every member it installs have
// passed their checks: the install works in a staging folder ".talvorn-new-{id}-{8 hex}" in the
// Mods folder (the download, then the files staged from it), which goes however the install
// ends; the folders of installs that were stopped go at the next install of the same mod. Once
// placing has begun, a failure leaves what was placed.

#include <cstdint>
#include <filesystem>
#include <vector>

#include <tl/expected.hpp>

#include "talvorn/game/detection.hpp"
#include "talvorn/hub/code_mod_set.hpp"

namespace talvorn::hub {

// The largest code-mod archive the install downloads and the largest member it extracts.
inline constexpr std::uint64_t max_code_mod_archive = 256ull << 20;
inline constexpr std::uint64_t max_code_mod_member = 256ull << 20;

// `ue4ss/Mods` under the detected game's binaries folder. Errors: "Game not found"; "UE4SS is not
// installed. Install the modpack first." when nothing exists at that path. Any thread.
tl::expected<std::filesystem::path, std::string> code_mods_dir(
    const game::GameSearch& search = game::default_game_search());

// GETs the entry's archive without authorisation and reads it whole (at most
// `max_code_mod_archive`), with the thread's transfer progress when `report_progress` is set.
// Errors: `hub_client`'s text, the HTTP client's text, "Download failed: {status}" for a status
// outside 200 to 299. The hash is the caller's to check.
tl::expected<std::vector<std::uint8_t>, std::string> download_code_mod_archive(
    const CodeModEntry& entry, bool report_progress);

// Installs an entry of a verified set into the Mods folder:
// 1. the id must be one plain folder name;
// 2. GET the entry's `url` without authorisation ("Download failed: {status}" outside 200 to
//    299), the body written to the staging folder as it arrives, with the thread's transfer
//    progress, at most `max_code_mod_archive`, and hashed on the way;
// 3. the archive's SHA-256 must equal the entry's `sha256` as text: "Hash mismatch: manifest
//    says {}, download is {}. Refusing to install.";
// 4. the members whose names begin with "{id}/" exactly and contain no "..", read from the
//    downloaded file: before anything is written, each must be valid UTF-8 and a plain relative
//    path, and no folder they need below the Mods folder may be a symbolic link; then, in archive
//    order, files are screened as game variants (`check_megalo_member`, which reads a variant
//    whole; every other member is written as it is inflated), staged, hashed into `shipped` (by
//    the name without the prefix) and counted as written bytes of the transfer; once every one
//    has passed, folders are created and the staged files moved into place in archive order,
//    replacing what is there;
// 5. the mod is switched on in `mods.txt` when no line lists it (a `mods.txt` that exists but
//    cannot be read is left alone and refuses the install);
// 6. the record (the entry's version, the folder's tree hash, `shipped`) is saved.
// Other errors pass through: the HTTP client's and the archive reader's texts, the I/O texts,
// the walk's and the save's texts. Runs on a blocking worker.
tl::expected<void, std::string> install_code_mod(const CodeModEntry& entry,
                                                 const std::filesystem::path& mods_folder);

}  // namespace talvorn::hub

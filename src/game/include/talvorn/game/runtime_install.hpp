#pragma once

// Installing the modding runtime from the release server's signed release, and asking the
// server whether it has another runtime version than the installed one.
//
// The release lies under "{root}/runtime/latest": `manifest.json` (a ModpackManifest),
// `manifest.json.sig` (the base64 of an Ed25519 signature over the manifest's exact bytes) and
// `runtime.zip` (the files, named by their path below the binaries folder).

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "talvorn/common/hashing.hpp"
#include "talvorn/common/http_client.hpp"
#include "talvorn/encoding/json/read.hpp"
#include "talvorn/game/detection.hpp"
#include "talvorn/platform/app_handle.hpp"

namespace talvorn::game {

// The largest runtime archive, manifest and signature file the install downloads.
inline constexpr std::uint64_t max_runtime_archive = 512ull << 20;
inline constexpr std::uint64_t max_runtime_manifest = 16ull << 20;
inline constexpr std::uint64_t max_signature_file = 64ull << 10;

// Where releases come from and the key their signatures are checked with.
struct ReleaseServer {
    // The server's root address, without a trailing "/".
    std::string root;
    // Key text for the signature check (see `hub::load_launcher_public_key`).
    std::string release_key;
};

// The built-in release server and release key (the `release_root` and `release_pubkey` build
// settings).
ReleaseServer default_release_server();

// "{root}/runtime/latest".
std::string runtime_root(const ReleaseServer& server);

// The points of an install's placement, in order: every file is staged and verified (the journal
// is not written yet); the file at this index is about to be placed; every file is placed; the
// record is saved (the journal is not removed yet).
enum class PlacementPoint { staged, placing, placed, recorded };

// What the surroundings of an install provide. Every member may be left empty.
struct InstallHooks {
    // Installs the default code mods after the record is saved and answers the ids installed;
    // empty: none are installed.
    std::function<tl::expected<std::vector<std::string>, std::string>()> install_default_code_mods;
    // Called at each point of the placement (with the file's index for `placing`, else the number
    // of files placed); lets a test interrupt the install there.
    std::function<void(PlacementPoint, std::size_t)> at_placement;
};

// Command body of `install_modpack`: installs or reinstalls the runtime into the detected game's
// binaries folder, emitting "install-progress" events on the way and a last one with stage
// "done". First an interrupted earlier install is finished (`recover_runtime_install`). The
// manifest must verify against the release key; the archive's members are streamed into a
// staging folder while they are hashed, each capped at the size the manifest gives for its path
// and all together at the manifest's total, a name given twice staged once; its files are placed
// only when every one is listed in the manifest with a matching SHA-256 and no folder on their
// way is a symbolic link, so a refused archive leaves the game folder untouched. Placement is
// journalled: killed while placing, the next start or install finishes it. An existing file that
// the manifest marks `config` is kept. Afterwards the record `manifest.json` is saved and the
// default code mods are installed. Runs on a blocking worker.
tl::expected<void, std::string> install_modpack(
    AppHandle* app, const InstallHooks& hooks = {},
    const ReleaseServer& server = default_release_server(),
    const GameSearch& search = default_game_search());

// Finishes a runtime install that was killed while it placed its files: the journal
// `runtime_placement.json` in the data folder names the staging folder, which holds the verified
// files not yet placed and the record; they are placed, the record is saved and the journal and
// the staging folder are removed, so the game folder holds the new runtime whole. A journal that
// cannot be used (its staging folder gone) is dropped with a line on standard error. Then staging
// folders of installs that ended early (in the detected binaries folder and the journal's) and
// temporaries of killed record writes are removed, but not those a running install uses. The
// error is the text of a failed placement or record write; the journal then stays. Runs at start
// and at the beginning of every install; any thread.
tl::expected<void, std::string> recover_runtime_install(
    const GameSearch& search = default_game_search());

// Answer of `check_modpack_update`.
struct UpdateStatus {
    std::optional<std::string> installed_version;
    std::string latest_version;
    std::string latest_ue4ss_version;
    // No installed record, or the two version texts differ byte for byte (versions are not
    // ordered).
    bool update_available = false;
    std::uint64_t file_count = 0;

    friend bool operator==(const UpdateStatus&, const UpdateStatus&) = default;
};

// Command body of `check_modpack_update`: fetches the served manifest (no signature is checked;
// the answer only informs) and compares it with the installed record. Errors: "HTTP client
// error: {}", "Cannot reach the release server: {}", "Manifest request returned {}", "Cannot
// read the manifest: {}". Runs on a blocking worker.
tl::expected<UpdateStatus, std::string> check_modpack_update(
    const ReleaseServer& server = default_release_server());

// The SHA-256 of a file as 64 lower-case hex digits, read in 8 KiB pieces; the I/O error text on
// failure.
using talvorn::sha256_file;

}  // namespace talvorn::game

template <>
struct talvorn::json::Schema<talvorn::game::UpdateStatus> {
    using T = talvorn::game::UpdateStatus;
    static constexpr std::string_view name = "UpdateStatus";
    static constexpr auto fields() {
        return std::make_tuple(json::optional("installed_version", &T::installed_version),
                               json::required("latest_version", &T::latest_version),
                               json::required("latest_ue4ss_version", &T::latest_ue4ss_version),
                               json::required("update_available", &T::update_available),
                               json::required("file_count", &T::file_count));
    }
};

#pragma once

// Installing one hub mod from the hub's archive of a release, and the page's `hub_install`.
//
// An install resolves the release, downloads its archive into a file, proves it (the hub's
// SHA-256, the release signature against the launcher's key, the author's signed statement in
// the archive, the screening of game variants), installs missing dependencies, keeps the mod's
// containers and a map pack's files in the release's folder of the hub cache, and records the mod
// in the hub state and in the active profile. It never touches the game folder: mirroring the
// active profile (`apply_hub_state`) is the caller's step. Runs on the calling thread, a blocking
// worker or the headless mode's main thread; the download may block it for a long time.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "talvorn/game/set_aside.hpp"
#include "talvorn/hub/code_mod_commands.hpp"
#include "talvorn/hub/hub_change_lock.hpp"
#include "talvorn/hub/hub_state.hpp"
#include "talvorn/hub/key_stores.hpp"
#include "talvorn/hub/signatures.hpp"

namespace talvorn::hub {

// The largest archive an install accepts, and the most bytes its members may take together once
// read. The archive streams to a file and its members to their cache files, so neither is held
// in memory; only the manifest, a map pack's map files and a game variant being screened are.
inline constexpr std::uint64_t hub_archive_max_bytes = 2ull << 30;

// The download progress receiver of the headless map install. Its presence also makes the
// install headless: dependencies are never installed, only checked, and a map pack's multiplayer
// code mods are not ensured.
struct DownloadObserver {
    // The archive's size when known beforehand; the total reported when the download's reply
    // carries no Content-Length.
    std::optional<std::uint64_t> expected_total;
    // Called after every read of the body with the bytes received so far and the total (the
    // reply's Content-Length, else `expected_total`).
    std::function<void(std::uint64_t received, std::optional<std::uint64_t> total)> on_progress;
};

// What an install takes from outside, redirected by tests.
struct HubInstallSources {
    // Key text of the release-signature check (see `load_launcher_public_key`).
    std::string release_key = std::string(builtin_release_key());
    // The time recorded as `installed_at`.
    game::UnixClock clock = game::unix_seconds_now;
    // Where a map pack's multiplayer code mods come from.
    CodeModSources code_mods;
    // Where the stored sign-in's key is kept; the download carries it as the bearer token.
    KeyStores key_stores = default_key_stores();
    // How the install waits for another process's change of the hub mods, when it is the
    // thread's outermost change (hub_change_lock.hpp).
    HubChangeWait change_wait{};
};

// Installs the mod `slug` in the release `release_id` (absent: the latest release as
// `pick_latest_release` chooses it), or installs it again. `depth` is 0 for every outside caller
// and one more for each dependency installed on the way; dependencies are installed down to
// depth 2. Nothing on success (callers read `hub_state` again), else one English text for the
// player; refusals for reasons of trust end with "Refusing to install.". A release that the
// state records under another slug is refused before anything is fetched ("The release {id} of
// {slug} is already installed as {other slug}; the hub lists it under both mods. Refusing to
// install."), since both would share its cache folder; so is a dependency whose release is the
// one an install further up is installing ("The release {id} of {slug} is being installed as
// {other slug}; the hub lists it under both mods. Refusing to install.").
//
// The archive is downloaded into a sibling of the release's folder, "{id}:new", which the
// install holds (waiting while another install of the release holds it); its members are
// written there as they are read. The staged folder takes the release's place with the hub
// change lock held (waiting as `sources.change_wait` says when this is the thread's outermost
// change); whatever of it is left when the install ends is removed.
// A release the state does not name yet takes its folder from the sibling before the record is
// saved; a recorded one (a repair) keeps its intact files until the new record is saved and the
// sibling is swapped in in one step (`files::exchange_entries`). Before the save the mirror
// journal marks the mod's containers in the game as in doubt, so a mirror that never comes is
// made up for by the launch check or the next headless run. So at every moment the recorded
// release has its whole cache. A failure changes nothing of this mod (dependencies and code
// mods installed on the way stay); a failed save removes a folder the state does not name.
tl::expected<void, std::string> install_hub_mod(std::string_view slug,
                                                const std::optional<std::string>& release_id,
                                                std::uint64_t depth,
                                                const DownloadObserver* observer,
                                                const HubInstallSources& sources = {});

// Command body of `hub_install`: `install_hub_mod` at depth 0 without an observer, then
// `apply_hub_state` of the state as saved, answering that state, all in one change: the hub
// change lock taken for the cache is kept through the mirror. A failed mirror answers its own
// text; the install stays recorded, and the journal has the next launch check mirror again.
tl::expected<HubState, std::string> hub_install(const std::string& slug,
                                                const std::optional<std::string>& release_id,
                                                const HubInstallSources& sources = {});

}  // namespace talvorn::hub

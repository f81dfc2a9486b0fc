#pragma once

// The game's crash folders: where they are, which folder names are crashes, the few facts read
// from each folder's crash context, and the scan that records newly found crashes in
// `crash_reports.json`. Only `scan_new_crashes` takes `crash_state_lock`.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "talvorn/game/detection.hpp"
#include "talvorn/game/set_aside.hpp"

namespace talvorn::crash {

inline constexpr std::string_view crash_name_prefix = "UECC-";
inline constexpr std::size_t min_crash_name_bytes = 5;
inline constexpr std::size_t max_crash_name_bytes = 127;

// Whether a name is a crash id: 5 to 127 bytes, beginning "UECC-", made only of ASCII letters,
// digits, "-" and "_". Only such a name is ever joined to a path.
bool is_crash_name(std::string_view name);

// Where the crash code finds the game: its root (the folder that holds `Duvivorar`) and the local
// application-data folders of the Wine prefixes it may run in, under which the game keeps its
// crash folders. No such folder means crash reports are off.
struct GameFolders {
    std::optional<std::filesystem::path> root;
    std::vector<std::filesystem::path> local_app_data;
};

// The game's local application-data folder under Proton for a root inside a Steam library
// (`<library>/steamapps/common/<name>`): `steamapps/compatdata/2806050/pfx/drive_c/users/
// steamuser/AppData/Local` of that library. None for a root elsewhere. Pure.
std::optional<std::filesystem::path> local_app_data_for_root(const std::filesystem::path& root);

// The local application-data folders of the prefixes the game may run in, in this order:
// 1. when the root lies inside a prefix (the nearest ancestor named `drive_c`, as in a Lutris,
//    Heroic or plain Wine prefix): `drive_c/users/<user>/AppData/Local` of every user folder but
//    `Public`, the users in byte order of their names;
// 2. the Proton prefix of the Steam library that holds the root (`local_app_data_for_root`);
// 3. the Proton prefix of each Steam library in the order given: Steam keeps a game's prefix in
//    the library that held it first, so a moved game leaves its prefix behind.
// Only folders that exist (links followed) are kept, each folder once: one reached again by
// another path (a linked Steam root that lists the same libraries) is dropped.
std::vector<std::filesystem::path> prefix_local_app_data(
    const std::optional<std::filesystem::path>& root,
    const std::vector<std::filesystem::path>& steam_libraries);

// The detected game's folders (`game::detect_install`, and the Steam libraries of the same
// search), worked out afresh on every call. The prefixes are looked for also when no root is
// found: the crashes of a game that has since moved are still there.
GameFolders find_game_folders(const game::GameSearch& search = game::default_game_search());

// The crash roots below each local application-data folder, in listing order: the game's own
// `Duvivorar/Saved/Crashes`, then the Xbox package's
// `Packages/Microsoft.198377053870B_8wekyb3d8bbwe/LocalCache/Local/Duvivorar/Saved/Crashes`, for
// the first folder, then for the next. None without a folder.
std::vector<std::filesystem::path> crash_roots(
    const std::vector<std::filesystem::path>& local_app_data);

struct CrashFolder {
    std::string name;  // the crash id
    std::filesystem::path path;

    friend bool operator==(const CrashFolder&, const CrashFolder&) = default;
};

// The crash folders of every root (`crash_roots`), in that order, each root in the order the
// system lists it: entries whose name is a crash id and whose path is a folder (links followed).
// A root that cannot be listed gives nothing. The two roots of one local application-data folder
// may both hold a name and both are returned; a name that an earlier folder gave is left out of
// a later one (the same crash seen through a second prefix). Never fails; takes no lock.
std::vector<CrashFolder> crash_folders(const std::vector<std::filesystem::path>& local_app_data);

// The path of the first crash folder named exactly `id`. Errors: "{:?} is not a crash" (the id
// quoted) for a name that is not a crash id, "The crash folder {} is gone" when none is found.
tl::expected<std::filesystem::path, std::string> find_crash_folder(
    std::string_view id, const std::vector<std::filesystem::path>& local_app_data);

// The text between the first "<tag>" and the first "</tag>" after it, trimmed of Unicode white
// space, with the five predefined entities decoded once; none when either tag is missing. Tags
// with attributes or in self-closing form are not found.
std::optional<std::string> xml_tag_text(std::string_view document, std::string_view tag);

// The facts read from a crash folder's `CrashContext.runtime-xml`.
struct CrashContext {
    std::uint64_t crashed_at = 0;  // Unix seconds: `TimeOfCrash`, else the folder's time
    std::string crash_type;
    std::string error_message;
    std::string build_version;
    std::optional<std::uint64_t> seconds_since_start;

    friend bool operator==(const CrashContext&, const CrashContext&) = default;
};

inline constexpr const char* crash_context_file = "CrashContext.runtime-xml";

// .NET ticks (100 ns since 0001-01-01) of the Unix epoch.
inline constexpr std::uint64_t unix_epoch_ticks = 621355968000000000ULL;

// The crash context of a folder, or none when its context file cannot be read as UTF-8 text.
// `TimeOfCrash` counts when it is a plain decimal (optional "+") above the epoch's tick count;
// otherwise the crash time is the folder's modification time (0 when unreadable).
std::optional<CrashContext> read_crash_context(const std::filesystem::path& folder);

// A folder's modification time in whole Unix seconds; 0 when it cannot be read or lies before
// the epoch.
std::uint64_t folder_unix_seconds(const std::filesystem::path& path);

// Seconds a crash folder's newest entry must have aged before the folder is recorded: the game's
// crash reporter may still be writing until then.
inline constexpr std::uint64_t settle_seconds = 15;

// Records every settled crash folder that has no entry yet and answers the ids recorded as
// "new", in listing order. Without a readable list it starts one (`since` = the clock) and
// records every settled folder as "old". The folders are listed and their contexts read before
// `crash_state_lock` is taken; under the lock the list is read again, the ids still absent are
// added and the list is saved, so commands waiting for the lock never wait out a listing. A
// failed save is written to standard error as "crash reports: {}"; the ids are answered anyway.
std::vector<std::string> scan_new_crashes(const std::vector<std::filesystem::path>& local_app_data,
                                          const game::UnixClock& clock = game::unix_seconds_now);

}  // namespace talvorn::crash

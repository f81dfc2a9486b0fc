#pragma once

// What ties the crash pieces together: newly found crashes get their summary and report bundle
// at once (`prepare_new_crashes`), the page's crash list (`crash_list`), and the watcher thread
// that notices crashes while the launcher runs and announces them with "crash-detected".

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "talvorn/crash/crash_folders.hpp"
#include "talvorn/crash/records.hpp"
#include "talvorn/crash/summary.hpp"
#include "talvorn/game/set_aside.hpp"
#include "talvorn/platform/app_handle.hpp"

namespace talvorn::crash {

inline constexpr const char* crash_detected_event = "crash-detected";
inline constexpr std::size_t listed_crashes = 20;
inline constexpr std::chrono::seconds watch_pause{10};

// Where the crash code looks and what it asks: the game's folders, the names of installed map
// mods, the clock.
struct CrashSources {
    GameFolders folders;
    MapNameLookup map_names;
    game::UnixClock clock = game::unix_seconds_now;
};

// The detected game's folders (worked out afresh) and the installed hub mods' map names.
CrashSources detected_crash_sources();

// Said on standard error, after "crash reports: ", when no prefix of the game has a local
// application-data folder.
inline constexpr const char* no_prefix_text =
    "no Wine prefix of the game found; crash reports are off";

// Whether the game has a local application-data folder to look for crashes in, worked out
// afresh: the page tells "no crash folder found" apart from an empty list with it.
bool crash_folders_found();

// For each id in order: its crash folder, its summary (without a record) and its report bundle,
// built under the crash's id lock; then, under `crash_state_lock`, the summary is stored in its
// record. A crash whose folder is gone or whose context cannot be read is passed over; a failed
// bundle prints "crash reports: bundling {id}: {error}" and a missing record or failed save
// "crash reports: {error}" on standard error. So a crash gets its stored summary only once its
// bundle exists. Never fails.
void prepare_new_crashes(const std::vector<std::string>& ids, const CrashSources& sources);

// One candidate of the list: a crash id, its sort key (Unix seconds) and its game folder, none
// for a crash whose folder has gone.
struct ListEntry {
    std::string id;
    std::uint64_t key = 0;
    std::optional<std::filesystem::path> folder;
};

// The crash shown for one candidate: the folder's summary with the record's state, or, without
// a folder, the stored view (`stored_crash`); none when neither can be had.
std::optional<Crash> crash_list_entry(const std::map<std::string, Record>& crashes,
                                      const ListEntry& entry, const MapNameLookup& map_names);

// The page's crash list, newest first. Without a local application-data folder it says
// `no_prefix_text` on standard error, once until a folder is found again. It scans, keeps the
// session log and prepares what the scan found new; then the folders that have a record (keyed
// by the folder's time) and the stored summaries whose folder has gone (keyed by the crash
// time), stably sorted by key, largest first. At most 20 candidates are shown; one that gives no
// crash is left out, not replaced. Never fails. Holds `crash_state_lock` only while it reads the
// list.
std::vector<Crash> crash_list(const CrashSources& sources);
std::vector<Crash> crash_list();

// What the watcher needs besides the application: where it looks (asked afresh on every pass)
// and how it pauses.
struct WatcherSeams {
    std::function<CrashSources()> sources = detected_crash_sources;
    std::function<void(std::chrono::seconds)> sleep = [](std::chrono::seconds pause) {
        std::this_thread::sleep_for(pause);
    };
};

// The watcher's body, forever from its first pass at once: says `no_prefix_text` as the list
// does (the two share the one line), scans, keeps the session log and, when the scan found new
// crashes, prepares them and then emits "crash-detected" with their ids (a JSON array in scan
// order; a failed emit is ignored); then pauses 10 seconds. Returns only when a seam throws.
[[noreturn]] void watch_crashes(const AppHandlePtr& app, const WatcherSeams& seams = {});

// Starts `watch_crashes` on a detached thread and returns at once. A thread that cannot be
// started stops the program with "failed to spawn thread: {error}".
void start_crash_watcher(AppHandlePtr app);

}  // namespace talvorn::crash

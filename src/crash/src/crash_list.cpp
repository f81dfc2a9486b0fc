/*
 * Produces the list of recent crashes and runs the background watch for new ones. Both paths scan
 * first, then keep the session log, then build a bundle for each new crash. The log step comes
 * before bundling because the bundle reads a kept log from the crash's output folder. A summary is
 * stored in the record once its bundle exists, which lets a crash still be shown and sent after
 * the game's folder is gone. Saved state is read and changed under crash_state_lock, bundle files
 * under the lock of their id.
 */
#include "talvorn/crash/crash_list.hpp"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <system_error>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "talvorn/crash/bundle.hpp"
#include "talvorn/crash/crash_lock.hpp"
#include "talvorn/crash/crash_state.hpp"
#include "talvorn/crash/session_log.hpp"
#include "talvorn/encoding/json/write.hpp"
#include "talvorn/hub/crash_facts.hpp"
#include "talvorn/platform/thread.hpp"

namespace talvorn::crash {

namespace fs = std::filesystem;

namespace {

void report(const std::string& text) {
    std::fputs(fmt::format("crash reports: {}\n", text).c_str(), stderr);
}

// Stores a crash's summary in its record.
tl::expected<void, std::string> store_summary(const Crash& crash) {
    std::lock_guard lock(crash_state_lock());
    auto state = load_crash_state();
    if (!state) return tl::make_unexpected(fmt::format("No crash {} on record", crash.id));
    auto found = state->crashes.find(crash.id);
    if (found == state->crashes.end()) {
        return tl::make_unexpected(fmt::format("No crash {} on record", crash.id));
    }
    found->second.summary = crash;
    return save_crash_state(*state);
}

// Writes `no_prefix_text` once when the folders have no local application-data folder, and
// arms it again once they have one, so a player who loses the prefix later hears of it again.
void note_missing_prefix(const GameFolders& folders) {
    static std::atomic<bool> said{false};
    if (!folders.local_app_data.empty()) {
        said.store(false);
    } else if (!said.exchange(true)) {
        // exchange returns the earlier value, so when the list and the watcher arrive together
        // only one of them prints.
        report(no_prefix_text);
    }
}

}  // namespace

CrashSources detected_crash_sources() {
    CrashSources sources;
    sources.folders = find_game_folders();
    sources.map_names = [](std::string_view code) { return hub::find_mod_by_map_code(code); };
    return sources;
}

bool crash_folders_found() {
    return !find_game_folders().local_app_data.empty();
}

// Handles each id on its own: a failure skips that crash and the rest go on. A crash whose bundle
// failed gets no stored summary.
void prepare_new_crashes(const std::vector<std::string>& ids, const CrashSources& sources) {
    for (const std::string& id : ids) {
        auto folder = find_crash_folder(id, sources.folders.local_app_data);
        if (!folder) continue;
        auto crash = summarize_crash(id, *folder, nullptr, sources.map_names);
        if (!crash) continue;
        auto output = crash_report_folder(id);
        if (!output) continue;
        {
            // Held only while the bundle is written, so a send of the same crash cannot read a
            // half-built file. It is released before store_summary takes the state lock.
            CrashIdLock held(id);
            auto built = build_crash_bundle(*crash, *folder, *output);
            if (!built) {
                report(fmt::format("bundling {}: {}", id, built.error()));
                continue;
            }
        }
        if (auto stored = store_summary(*crash); !stored) report(stored.error());
    }
}

// While the folder exists the summary is made afresh from it, with the record as an optional
// extra. Without a folder the record is the only source, and without either there is nothing to
// show.
std::optional<Crash> crash_list_entry(const std::map<std::string, Record>& crashes,
                                      const ListEntry& entry, const MapNameLookup& map_names) {
    auto found = crashes.find(entry.id);
    const Record* record = found == crashes.end() ? nullptr : &found->second;
    if (entry.folder) return summarize_crash(entry.id, *entry.folder, record, map_names);
    if (!record) return std::nullopt;
    return stored_crash(entry.id, *record);
}

std::vector<Crash> crash_list(const CrashSources& sources) {
    note_missing_prefix(sources.folders);
    const auto& local = sources.folders.local_app_data;
    const std::vector<std::string> found = scan_new_crashes(local, sources.clock);
    keep_session_log(sources.folders, sources.clock);
    prepare_new_crashes(found, sources);

    std::map<std::string, Record> crashes;
    {
        std::lock_guard lock(crash_state_lock());
        // The records are moved out and the lock released, so the slower folder work below does
        // not hold up other callers.
        if (auto state = load_crash_state()) crashes = std::move(state->crashes);
    }

    const std::vector<CrashFolder> folders = crash_folders(local);
    std::vector<ListEntry> entries;
    for (const CrashFolder& folder : folders) {
        // A folder without a record, such as one that has not settled yet, is left out until a
        // scan records it.
        if (!crashes.contains(folder.name)) continue;
        entries.push_back({folder.name, folder_unix_seconds(folder.path), folder.path});
    }
    for (const auto& [id, record] : crashes) {
        if (!record.summary) continue;
        const bool has_folder = std::ranges::find(folders, id, &CrashFolder::name) != folders.end();
        // With the folder gone its time cannot be read, so the stored crash time serves as the
        // sort key.
        if (!has_folder) entries.push_back({id, record.summary->crashed_at, std::nullopt});
    }
    // Newest first. Equal keys keep their order, which puts crashes with a folder before those
    // without.
    std::stable_sort(entries.begin(), entries.end(),
                     [](const ListEntry& a, const ListEntry& b) { return a.key > b.key; });
    // Cut before summarising, so the work is bounded however many crashes are on record. Entries
    // that give no summary are not replaced, so the list may come out shorter.
    if (entries.size() > listed_crashes) entries.resize(listed_crashes);

    std::vector<Crash> shown;
    for (const ListEntry& entry : entries) {
        if (auto crash = crash_list_entry(crashes, entry, sources.map_names)) {
            shown.push_back(std::move(*crash));
        }
    }
    return shown;
}

std::vector<Crash> crash_list() {
    return crash_list(detected_crash_sources());
}

// Loops without an exit of its own. The sources are fetched again on every pass, so a game
// installed while the program runs is noticed.
void watch_crashes(const AppHandlePtr& app, const WatcherSeams& seams) {
    for (;;) {
        const CrashSources sources = seams.sources();
        note_missing_prefix(sources.folders);
        const std::vector<std::string> found =
            scan_new_crashes(sources.folders.local_app_data, sources.clock);
        keep_session_log(sources.folders, sources.clock);
        if (!found.empty()) {
            prepare_new_crashes(found, sources);
            // Sent after the preparation, so a listener that reacts at once finds the bundles and
            // summaries that could be made.
            if (app) app->emit(crash_detected_event, json::to_compact_lossy(found));
        }
        seams.sleep(watch_pause);
    }
}

void start_crash_watcher(AppHandlePtr app) {
    auto spawned =
        platform::spawn_background("crash watcher", [app = std::move(app)] { watch_crashes(app); });
    // A watcher that cannot be started ends the whole process.
    if (!spawned) {
        std::fputs(fmt::format("failed to spawn thread: {}\n", spawned.error()).c_str(), stderr);
        std::exit(101);
    }
}

}  // namespace talvorn::crash

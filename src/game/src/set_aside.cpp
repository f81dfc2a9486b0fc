/*
 * Moves unsupported mod files out of the game folder into a numbered run folder and later puts
 * them back. A ledger in the data folder links the two halves: setting aside adds an entry for
 * each move, and restoring works through the entries and keeps those it could not settle. One
 * process-wide lock covers both, since each reads the ledger, changes it and writes it back whole.
 * Restoring is started directly, by a background watcher once the game has ended, or at program
 * start if entries are left and the game is not running.
 */
#include "talvorn/game/set_aside.hpp"

#include <cstdio>
#include <exception>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "talvorn/common/data_folder.hpp"
#include "talvorn/common/error_text.hpp"
#include "talvorn/encoding/json/write.hpp"
#include "talvorn/files/files.hpp"
#include "talvorn/game/game_paths.hpp"
#include "talvorn/game/game_running.hpp"
#include "talvorn/platform/thread.hpp"

namespace talvorn::game {

namespace fs = std::filesystem;

namespace {

constexpr const char* ledger_file = "set_aside.json";
constexpr const char* ledger_temporary = "set_aside.json.tmp";
constexpr const char* log_file = "set_aside.log";
// Counts polls, not seconds: with an interval of 3 seconds the watcher waits about 300 seconds for
// the game to appear.
constexpr int watcher_start_polls = 100;

// Serialises set-aside and restore runs process-wide. A run that unwinds releases it.
std::mutex& set_aside_lock() {
    static std::mutex lock;
    return lock;
}

fs::path set_aside_ledger_path() {
    return data_file(ledger_file);
}

// Appends "{seconds} {text}" to `set_aside.log` (its failures ignored) and always writes
// "set aside: {text}" to standard error.
void append_set_aside_log(const std::string& text) {
    (void)ensure_data_dir();
    if (std::FILE* log = std::fopen(data_file(log_file).c_str(), "ab")) {
        // The line is built first and written in one call to a file opened for appending, so
        // earlier lines are kept.
        std::string line = fmt::format("{} {}\n", unix_seconds_now(), text);
        (void)std::fwrite(line.data(), 1, line.size(), log);
        std::fclose(log);
    }
    fmt::print(stderr, "set aside: {}\n", text);
}

// Replaces the ledger whole through its temporary sibling, so a reader never sees a torn file.
tl::expected<void, std::string> write_set_aside_ledger(const std::vector<Moved>& entries) {
    auto dir = ensure_data_dir();
    if (!dir) return tl::make_unexpected(dir.error());
    json::Writer w(true);
    w.begin_object();
    w.key("entries");
    json::write_value(w, entries);
    w.end_object();
    auto document = w.take();
    if (!document) return tl::make_unexpected(document.error().to_string());
    return files::write_atomic_via(*dir / ledger_file, *dir / ledger_temporary, *document);
}

// A missing, unreadable or malformed ledger gives an empty list, so callers cannot tell these from
// a ledger without entries.
std::vector<Moved> read_ledger_entries() {
    auto text = files::read_text(set_aside_ledger_path());
    if (!text) return {};
    auto ledger = json::read_text<Ledger>(*text);
    if (!ledger) return {};
    return std::move(ledger->entries);
}

// Whether anything is at the path, a dangling symbolic link included.
bool anything_at(const fs::path& path) {
    std::error_code ec;
    return fs::exists(fs::symlink_status(path, ec));
}

// Walks upwards from a folder that a restore emptied, removing empty folders, up to (not
// including) `TALVORN-set-aside`; stops at the first folder that cannot be removed.
void tidy_upwards(fs::path folder) {
    while (true) {
        fs::path name = folder.filename();
        // The name is empty at a file system root, which ends the walk even if the set-aside
        // folder is never met.
        if (name.empty() || name == set_aside_folder) return;
        std::error_code ec;
        if (!fs::is_directory(fs::symlink_status(folder, ec))) return;
        // Removes only an empty folder; one that still holds something gives an error and ends the
        // walk. After the last file leaves `1000/Mods/A` in the set-aside folder, `A`, `Mods` and
        // `1000` go in turn.
        if (!fs::remove(folder, ec) || ec) return;
        folder = folder.parent_path();
    }
}

}  // namespace

std::uint64_t unix_seconds_now() {
    auto since = std::chrono::system_clock::now().time_since_epoch();
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
    // A clock set before 1970 gives a negative count, which would become a huge number when made
    // unsigned.
    return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

bool game_running_now() {
    // If the check gives no answer, the game counts as not running.
    return game_is_running().value_or(false);
}

// Handles each file on its own: a failure is logged and added to the result, and the remaining
// files are still tried. Files of one item can therefore end up partly moved.
SetAsideResult set_aside_items(const fs::path& root, const std::vector<UnsupportedMod>& items,
                               const UnixClock& clock) {
    SetAsideResult result;
    // Not recursive, so nothing called while it is held may start another set-aside or restore
    // run.
    std::lock_guard guard(set_aside_lock());
    const std::uint64_t at = clock();
    fs::path run = root / set_aside_folder / std::to_string(at);
    // Gives each run its own folder, so copies from two runs in the same second never meet:
    // `1000`, then `1000-1`, then `1000-2`.
    for (std::uint64_t n = 1; anything_at(run); ++n)
        run = root / set_aside_folder / fmt::format("{}-{}", at, n);

    // Entries of earlier runs are loaded because the ledger is replaced whole; leaving them out
    // would lose track of their copies.
    std::vector<Moved> entries = read_ledger_entries();
    auto fail = [&](const std::string& entry, const fs::path& from, const std::string& error) {
        append_set_aside_log(fmt::format("could not move {}: {}", path_text(from), error));
        result.failed.push_back(fmt::format("{}: {}", entry, error));
    };
    for (const UnsupportedMod& item : items) {
        for (const std::string& entry : item.files) {
            const fs::path from = root / entry;
            // Keeps the path relative to the game folder, so files with the same name in different
            // folders do not collide.
            const fs::path to = run / entry;
            if (auto made = files::create_dirs(to.parent_path()); !made) {
                fail(entry, from, made.error());
                continue;
            }
            // The entry goes into the ledger before the move, so a move that happens is always
            // on record; an item whose entry cannot be written stays where it is.
            entries.push_back({path_text(from), path_text(to), item.kind, at});
            if (auto written = write_set_aside_ledger(entries); !written) {
                // Keeps the list equal to what has really moved; otherwise the next successful
                // write would record this file too.
                entries.pop_back();
                std::string error = fmt::format("cannot record the move: {}", written.error());
                append_set_aside_log(error);
                result.failed.push_back(fmt::format("{}: {}", entry, error));
                continue;
            }
            std::error_code ec;
            fs::rename(from, to, ec);
            if (ec) {
                // The entry is already on disk, so it is taken out of the list and the ledger is
                // written again without it.
                entries.pop_back();
                if (auto written = write_set_aside_ledger(entries); !written) {
                    // The ledger keeps an entry without a copy; the next restore forgets it.
                    append_set_aside_log(
                        fmt::format("cannot record the move: {}", written.error()));
                }
                fail(entry, from, os_error_text(ec));
                continue;
            }
            append_set_aside_log(fmt::format("moved {} -> {}", path_text(from), path_text(to)));
            ++result.moved;
        }
    }
    return result;
}

// Fails only when no install is found. Files that could not be moved are reported inside the
// result, which callers must look at as well.
tl::expected<SetAsideResult, std::string> unsupported_set_aside(const GameSearch& search,
                                                                const UnixClock& clock) {
    auto install = detect_install(search);
    if (!install) return tl::make_unexpected(std::string(game_not_found_text));
    std::vector<UnsupportedMod> items = find_unsupported_mods(install->root);
    return set_aside_items(install->root, items, clock);
}

// Sorts each entry into one of four outcomes. Of 5 entries with 1 copy gone, 1 original back
// already, 1 failed move and 2 moves done, restored is 2, kept lists 1 and the new ledger holds 2.
// Every return carries a result, never an error.
tl::expected<RestoreResult, std::string> unsupported_restore() {
    RestoreResult result;
    std::lock_guard guard(set_aside_lock());
    std::vector<Moved> entries = read_ledger_entries();
    if (entries.empty()) return result;

    std::vector<Moved> staying;
    std::set<fs::path> emptied;
    for (Moved& entry : entries) {
        const fs::path from(entry.from);
        const fs::path to(entry.to);
        // Checked before the original place, so an entry without a copy leaves the ledger whether
        // or not something stands there.
        if (!anything_at(to)) {
            append_set_aside_log(
                fmt::format("{} is no longer in the set-aside folder; forgotten", entry.to));
            continue;
        }
        // A rename could replace what is there now, so the copy stays aside and its entry stays in
        // the ledger.
        if (anything_at(from)) {
            append_set_aside_log(fmt::format("{} is back already; kept the set-aside copy at {}",
                                             entry.from, entry.to));
            result.kept.push_back(entry.to);
            staying.push_back(std::move(entry));
            continue;
        }
        std::string error;
        if (auto made = files::create_dirs(from.parent_path()); !made) {
            error = made.error();
        } else {
            std::error_code ec;
            fs::rename(to, from, ec);
            if (ec) error = os_error_text(ec);
        }
        if (!error.empty()) {
            append_set_aside_log(fmt::format("could not move back {}: {}", entry.to, error));
            // Stays in the ledger for the next restore to try again, but is not listed as kept, so
            // the caller sees this failure only in the log.
            staying.push_back(std::move(entry));
            continue;
        }
        append_set_aside_log(fmt::format("moved back {} -> {}", entry.to, entry.from));
        ++result.restored;
        // A set, so a folder that gave back several files is tidied once.
        emptied.insert(to.parent_path());
    }
    // Written once after all the moves. If this fails, the old entries remain, and the next
    // restore drops those whose copies are gone.
    if (auto written = write_set_aside_ledger(staying); !written) {
        append_set_aside_log(fmt::format("cannot record the restore: {}", written.error()));
    }
    // Waits until all moves are done, since a folder may still hold other copies before that. The
    // order does not matter: a parent that is not yet empty is removed later, on the way up from
    // its child.
    for (const fs::path& folder : emptied)
        tidy_upwards(folder);
    return result;
}

tl::expected<std::vector<Moved>, std::string> set_aside_status() {
    // Read without the lock, which works because the ledger is replaced whole: the reader gets the
    // state before or after a write.
    return read_ledger_entries();
}

// Blocks its thread in two phases, first until the game is seen and then until it is gone. If the
// game never appears within the allowed polls, the files are restored all the same.
void run_set_aside_watcher(const WatcherOptions& options) {
    bool seen = false;
    for (int poll = 0; poll < watcher_start_polls && !seen; ++poll) {
        seen = options.game_running();
        if (!seen) std::this_thread::sleep_for(options.interval);
    }
    if (seen) {
        while (options.game_running())
            std::this_thread::sleep_for(options.interval);
    }
    auto restored = unsupported_restore();
    // The result is used without a check because unsupported_restore has no path that returns an
    // error.
    append_set_aside_log(fmt::format("after the game: {} moved back, {} kept", restored->restored,
                                     restored->kept.size()));
}

void spawn_set_aside_watcher(WatcherOptions options) {
    auto spawned = platform::spawn_background(
        "set aside: the watcher",
        [options = std::move(options)] { run_set_aside_watcher(options); });
    if (!spawned)
        append_set_aside_log(fmt::format("could not start the watcher: {}", spawned.error()));
}

void restore_set_aside_at_start(const RunningTest& game_running) {
    // The ledger is looked at first, so the game check runs only if something is set aside. While
    // the game runs, the files stay where they are.
    if (read_ledger_entries().empty() || game_running()) return;
    (void)unsupported_restore();
}

}  // namespace talvorn::game

#pragma once

// Setting unsupported mods aside while the game runs, and bringing them back. Nothing is deleted:
// every moved file or folder goes to `TALVORN-set-aside/<T>[-n]` in the game root (T the run's
// Unix seconds) and each move is recorded in the ledger `set_aside.json` in the data folder, so it
// can be undone after the launcher was closed. Every message is appended to `set_aside.log` in the
// data folder and written to standard error as "set aside: …".
//
// One process-wide lock serialises set-aside and restore runs; the scan, the ledger read of
// `set_aside_status` and the log stay outside it.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "talvorn/encoding/json/read.hpp"
#include "talvorn/game/detection.hpp"
#include "talvorn/game/unsupported_mods.hpp"

namespace talvorn::game {

inline constexpr const char* set_aside_folder = "TALVORN-set-aside";

// One ledger entry: one moved file or folder.
struct Moved {
    std::string from;      // the game root joined with the `files` entry
    std::string to;        // the run's set-aside folder joined with the same entry
    std::string kind;      // the `kind` of the item it came from
    std::uint64_t at = 0;  // Unix seconds of the set-aside run

    friend bool operator==(const Moved&, const Moved&) = default;
};

// The content of `set_aside.json`.
struct Ledger {
    std::vector<Moved> entries;
};

struct SetAsideResult {
    std::uint64_t moved = 0;
    std::vector<std::string> failed;  // "{files entry}: {error}"

    friend bool operator==(const SetAsideResult&, const SetAsideResult&) = default;
};

struct RestoreResult {
    std::uint64_t restored = 0;
    // The `to` paths of entries left in the set-aside folder because something is at their
    // `from` path again.
    std::vector<std::string> kept;

    friend bool operator==(const RestoreResult&, const RestoreResult&) = default;
};

// The current Unix time in whole seconds, 0 before 1970.
std::uint64_t unix_seconds_now();

using UnixClock = std::function<std::uint64_t()>;

// Whether the game runs now; failures count as not running.
using RunningTest = std::function<bool()>;
bool game_running_now();

// Moves the given items of a game root aside under the set-aside lock, in list order, into a new
// run folder named by the clock's seconds (with "-1", "-2", … while that name is taken). Each
// entry is recorded in the ledger before its move and dropped again when the move fails, so no
// item lies in the set-aside folder without an entry; an item whose entry cannot be recorded is
// not moved and is listed in `failed`. An empty list creates nothing and writes no ledger.
SetAsideResult set_aside_items(const std::filesystem::path& root,
                               const std::vector<UnsupportedMod>& items,
                               const UnixClock& clock = unix_seconds_now);

// Command bodies.

// Scans the detected game and sets its unsupported items aside; "The game was not found." when
// detection finds none.
tl::expected<SetAsideResult, std::string> unsupported_set_aside(
    const GameSearch& search = default_game_search(), const UnixClock& clock = unix_seconds_now);

// Moves every ledger entry back whose `from` path is free again, keeps those whose `from` path is
// taken, forgets those whose set-aside copy is gone, rewrites the ledger with the entries that
// stay and removes the run folders it emptied (`TALVORN-set-aside` itself stays). Needs no game
// folder and never fails.
tl::expected<RestoreResult, std::string> unsupported_restore();

// The ledger's entries; empty when the ledger is missing, unreadable or unparsable. Never fails.
tl::expected<std::vector<Moved>, std::string> set_aside_status();

// The watcher: waits for the game to start (up to 100 polls, `interval` apart) and then for it
// to end, then restores and logs "after the game: {} moved back, {} kept". Returns when done.
struct WatcherOptions {
    RunningTest game_running = game_running_now;
    std::chrono::milliseconds interval{3000};
};
void run_set_aside_watcher(const WatcherOptions& options);

// Starts `run_set_aside_watcher` on a detached thread and returns at once.
void spawn_set_aside_watcher(WatcherOptions options = {});

// The body of the start-up thread: restores when the ledger holds entries and the game does not
// run; does nothing while the game runs.
void restore_set_aside_at_start(const RunningTest& game_running = game_running_now);

}  // namespace talvorn::game

template <>
struct talvorn::json::Schema<talvorn::game::Moved> {
    using T = talvorn::game::Moved;
    static constexpr std::string_view name = "Moved";
    static constexpr auto fields() {
        return std::make_tuple(json::required("from", &T::from), json::required("to", &T::to),
                               json::required("kind", &T::kind), json::required("at", &T::at));
    }
};

template <>
struct talvorn::json::Schema<talvorn::game::Ledger> {
    using T = talvorn::game::Ledger;
    static constexpr std::string_view name = "Ledger";
    static constexpr auto fields() {
        return std::make_tuple(json::required("entries", &T::entries));
    }
};

template <>
struct talvorn::json::Schema<talvorn::game::SetAsideResult> {
    using T = talvorn::game::SetAsideResult;
    static constexpr std::string_view name = "SetAsideResult";
    static constexpr auto fields() {
        return std::make_tuple(json::required("moved", &T::moved),
                               json::required("failed", &T::failed));
    }
};

template <>
struct talvorn::json::Schema<talvorn::game::RestoreResult> {
    using T = talvorn::game::RestoreResult;
    static constexpr std::string_view name = "RestoreResult";
    static constexpr auto fields() {
        return std::make_tuple(json::required("restored", &T::restored),
                               json::required("kept", &T::kept));
    }
};

#pragma once

// Keeping the game's session log beside a recent crash: the last 4 MiB of the runtime's
// `UE4SS.log`, cut at a line start, copied to `crash-reports/<id>/UE4SS.log` for a crash whose
// time falls inside the session the log covers. The log's time stamps are local wall-clock
// times without a zone; the local offset is worked out from the log's last stamp and its
// modification time, in quarter hours.

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "talvorn/crash/crash_folders.hpp"
#include "talvorn/game/set_aside.hpp"

namespace talvorn::crash {

inline constexpr std::uint64_t log_look_back_seconds = 86'400;
inline constexpr std::size_t log_head_bytes = 4'096;
inline constexpr std::size_t log_tail_bytes = 65'536;
inline constexpr std::size_t kept_log_bytes = 4'194'304;

// Days since 1970-01-01 of a date of the proleptic Gregorian calendar. No range test: month 13
// or day 40 give what the arithmetic gives. Arguments within +-2^40.
std::int64_t days_from_civil(std::int64_t year, std::int64_t month, std::int64_t day);

// The stamp at the start of a log line, "[YYYY-MM-DD hh:mm:ss]" read as if it were UTC, in
// seconds since the epoch; none when the line is shorter than 20 bytes, a separator is not in
// its place or a field is no signed decimal (an optional "+" or "-", then digits). Fields are
// not range-checked. Reads only the first 20 bytes.
std::optional<std::int64_t> parse_log_timestamp(std::string_view line);

// The stamp of the last line of the text that has one ("\n" ends a line, a "\r" before it is
// dropped), or none.
std::optional<std::int64_t> last_log_timestamp(std::string_view text);

// The folders that still want a log copy, in the order given: modified at or after the cut-off
// (Unix seconds; a folder whose time cannot be read or lies before 1970 counts as 0) and without
// a kept log yet.
std::vector<CrashFolder> select_crashes_for_log(std::vector<CrashFolder> folders,
                                                std::uint64_t cutoff);

// Copies the game's log for the first recent crash without one that belongs to the log's
// session, at most one crash per call (the next call reaches the next). The copy replaces its
// file whole, so a failed copy leaves no partial log. Reads only the log's first 4 KiB and last
// 64 KiB for its stamps and at most its last 4 MiB for the copy. Never fails: a failed copy is
// written to standard error as "crash reports: keeping the log for {id}: {error}", every other
// problem ends the call silently. Takes no lock; any thread.
void keep_session_log(const GameFolders& folders,
                      const game::UnixClock& clock = game::unix_seconds_now);

// The same for the detected game, worked out afresh.
void keep_session_log();

}  // namespace talvorn::crash

#pragma once

// `crash_reports.json` and the `crash-reports` folder in the data folder: reading and saving the
// crash list, the one lock over it, the paths of each crash's own files, the view of a crash
// whose game folder has gone, and the two commands that change one record.
//
// Every read-change-save of the list holds `crash_state_lock` from before the read until after
// the save; slow work (listings, summaries, bundles, uploads) is done outside it.

#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "talvorn/crash/records.hpp"

namespace talvorn::crash {

inline constexpr const char* crash_state_file = "crash_reports.json";
inline constexpr const char* crash_reports_folder = "crash-reports";
inline constexpr const char* kept_log_file = "UE4SS.log";

// The process-wide lock over `crash_reports.json`. A holder that unwinds releases it.
std::mutex& crash_state_lock();

// The list, or none when `crash_reports.json` is missing, unreadable, not UTF-8 or not one
// `State` followed by nothing but white space. Reports nothing; takes no lock.
std::optional<State> load_crash_state();

// Writes the list pretty-printed (two-space indent, no line break at the end), creating the data
// folder when it is missing. The file is replaced whole through a temporary sibling, so a failed
// write leaves the old list as it was. The error is the file system's text. Takes no lock.
tl::expected<void, std::string> save_crash_state(const State& state);

// The folder `crash-reports` in the data folder (not created).
std::filesystem::path crash_reports_dir();

// A crash's own folder under `crash-reports`, or none when the id is not a crash id (an id read
// from a document or sent by the page becomes a path only when it is one).
std::optional<std::filesystem::path> crash_report_folder(std::string_view id);

// `crash-<id>.zip`, the report bundle, in the crash's own folder; none as above.
std::optional<std::filesystem::path> crash_bundle_path(std::string_view id);

// `UE4SS.log`, the kept session log, in the crash's own folder; none as above.
std::optional<std::filesystem::path> kept_log_path(std::string_view id);

// The view of a stored crash whose game folder has gone: its stored summary with `folder` set to
// the crash's own folder under `crash-reports` and the last four fields taken from the record.
// None when the record holds no summary, the id is not a crash id, or the report bundle does not
// exist.
std::optional<Crash> stored_crash(std::string_view id, const Record& record);

// Takes the lock, reads the list, lets `change` edit the id's record and saves the list (also
// when nothing changed). "No crash {} on record" when the list cannot be read or has no record
// of the id; a save error is the text of `save_crash_state`.
tl::expected<void, std::string> update_crash_record(const std::string& id,
                                                    const std::function<void(Record&)>& change);

// Commands, quick, on the event-loop thread. Each takes the lock, reads the list, changes the
// record and saves the list even when nothing changed. "No crash {} on record" when the list
// cannot be read or has no record of the id; a save error is the command's error.

// A "new" crash becomes "dismissed"; other statuses stay.
tl::expected<void, std::string> crash_dismiss(const std::string& id);

// Drops the hub's request for the crash's dump, whatever its status.
tl::expected<void, std::string> crash_decline_dump(const std::string& id);

}  // namespace talvorn::crash

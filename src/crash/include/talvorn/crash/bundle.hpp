#pragma once

// The report bundle of one crash, `crash-<id>.zip` in the crash's own folder under
// `crash-reports`: the crash context with the player's identifiers emptied, a slimmed copy of the
// minidump, the kept session log, the game's breadcrumb files and `report.json`. User names in
// paths are scrubbed from everything but the breadcrumbs. Also the JSON description of a crash
// that the report and the upload body start from.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include "talvorn/crash/records.hpp"
#include "talvorn/game/detection.hpp"

namespace talvorn::crash {

inline constexpr const char* slim_dump_member = "UEMinidump-slim.dmp";
inline constexpr const char* report_member = "report.json";
inline constexpr std::string_view breadcrumb_prefix = "Breadcrumbs_";
inline constexpr std::string_view breadcrumb_suffix = ".txt";

// The context file's elements that identify the player, emptied in this order.
inline constexpr std::string_view identifier_elements[] = {"MachineId", "LoginId", "EpicAccountId",
                                                           "UserName"};

// The text with the content of every `<name>…</name>` element of the given names emptied (the
// tags stay). An opening tag without a closing tag after it ends the search for that name; a tag
// with attributes is not matched.
std::string empty_identifier_elements(std::string_view context);

// "YYYY-MM-DDThh:mm:ssZ" of a Unix time.
std::string utc_timestamp(std::uint64_t unix_seconds);

// The crash as the hub reads it: `build_version`, `crash_id`, `crash_type`, `crashed_at` (UTC
// text), `dump_bytes`, `error_message` (user names scrubbed), `fault`, `launcher_version`, `map`,
// `mode`, `role`, `seconds_since_start`, `signature`; absent values are null. An object, so its
// keys are written in ascending byte order.
nlohmann::json crash_report_value(const Crash& crash);

// The text of the detected game's UE4SS `mods.txt`, or none without a game or when it cannot be
// read as UTF-8 text.
std::optional<std::string> read_mods_txt(
    const game::GameSearch& search = game::default_game_search());

// Builds `crash-<id>.zip` in `output_folder` (created with its parents) from the crash folder
// and answers its path. The archive is written to a temporary sibling and renamed over the bundle
// only once finished, so a failed build never leaves a partial bundle, and an older bundle stays
// as it was. Files of the crash folder are read without following links. The dump is copied in
// pieces of at most 1 MiB, never held whole.
//
// Errors: the folder creation's I/O text; "{path}: {error}" when the archive cannot be created;
// "Building the crash report: {error}" for any later write, copy, archive or JSON failure;
// "{:?} is not a crash" for an id that is not a crash id. A member whose source cannot be read is
// left out (a dump that cannot be parsed or slimmed also prints "crash reports: {path}
// unreadable: {error}" on standard error). Takes no lock: callers hold the crash's id lock
// (`CrashIdLock`) around it.
tl::expected<std::filesystem::path, std::string> build_crash_bundle(
    const Crash& crash, const std::filesystem::path& crash_folder,
    const std::filesystem::path& output_folder);

}  // namespace talvorn::crash

#pragma once

// The headless update check (`--check-updates --out PATH`): another program asks, without a
// window, whether anything is out of date, and reads the answer from a report file.

#include <chrono>
#include <filesystem>
#include <string>

#include "talvorn/preflight/update_checks.hpp"

namespace talvorn::preflight {

// How often, and how far apart, the finished report is renamed into place before the mode gives
// up (a target held by another program).
inline constexpr int report_rename_attempts = 20;
inline constexpr std::chrono::milliseconds report_rename_pause{25};

// The sibling the report is written to before the rename: the out path with its extension
// replaced by "tmp" (added when it has none); an out path whose extension already is "tmp" gets
// ".tmp" appended, so the two never name one file.
std::filesystem::path temporary_report_path(const std::filesystem::path& out);

// Writes the report as compact JSON to the temporary sibling, then renames it over `out`.
// Answers 0 once the report lies at `out`; 1 when it cannot be serialised or written (nothing is
// renamed), or when every rename attempt failed (the temporary file is left). Prints nothing.
int write_report_file(const PreflightReport& report, const std::filesystem::path& out);

// The mode, after the program start has written the launcher files: runs the update checks with
// no progress rows (no events, no window) and writes the report with `write_report_file`. The
// exit code is the only signal.
int run_check_updates_mode(const std::string& out, const PreflightSources& sources = {});

}  // namespace talvorn::preflight

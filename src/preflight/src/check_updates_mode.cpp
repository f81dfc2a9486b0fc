/*
 * Runs the update checks without a window and turns the outcome of writing their report into an
 * exit code.
 */
#include "talvorn/preflight/check_updates_mode.hpp"

#include "talvorn/encoding/json/write.hpp"
#include "talvorn/files/files.hpp"

namespace talvorn::preflight {

namespace fs = std::filesystem;

fs::path temporary_report_path(const fs::path& out) {
    return files::handoff_temporary_path(out);
}

int write_report_file(const PreflightReport& report, const fs::path& out) {
    auto document = json::to_compact(report);
    // Returns before any file is touched, so an earlier report stays as it was.
    if (!document) return 1;
    return files::write_handoff(out, *document, report_rename_attempts, report_rename_pause) ? 0
                                                                                             : 1;
}

int run_check_updates_mode(const std::string& out, const PreflightSources& sources) {
    const PreflightReport report = run_preflight_checks([](const PreflightRow&) {}, sources);
    // Unreachable sources are part of the report and do not change the exit code.
    return write_report_file(report, out);
}

}  // namespace talvorn::preflight

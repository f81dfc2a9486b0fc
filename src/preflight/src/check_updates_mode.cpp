#include "talvorn/preflight/check_updates_mode.hpp"

#include <system_error>
#include <thread>

#include "talvorn/encoding/json/write.hpp"
#include "talvorn/platform/files.hpp"

namespace talvorn::preflight {

namespace fs = std::filesystem;

fs::path temporary_report_path(const fs::path& out) {
    fs::path temporary = out;
    if (out.extension() == ".tmp") {
        temporary += ".tmp";
    } else {
        temporary.replace_extension("tmp");
    }
    return temporary;
}

int write_report_file(const PreflightReport& report, const fs::path& out) {
    auto document = json::to_compact(report);
    if (!document) return 1;
    const fs::path temporary = temporary_report_path(out);
    if (!files::write_file(temporary, *document)) return 1;
    for (int attempt = 0; attempt < report_rename_attempts; ++attempt) {
        std::error_code error;
        fs::rename(temporary, out, error);
        if (!error) return 0;
        std::this_thread::sleep_for(report_rename_pause);
    }
    return 1;
}

int run_check_updates_mode(const std::string& out, const PreflightSources& sources) {
    const PreflightReport report = run_preflight_checks([](const PreflightRow&) {}, sources);
    return write_report_file(report, out);
}

}  // namespace talvorn::preflight

/*
 * Builds check rows and passes them to a callback, which progress_to connects to the window as
 * JSON events.
 */
#include "talvorn/preflight/check_rows.hpp"

#include "talvorn/encoding/json/write.hpp"

namespace talvorn::preflight {

void emit_preflight_row(const ProgressCallback& progress, std::string_view group,
                        std::string_view key, std::string_view label, std::string_view state,
                        std::optional<std::string> detail) {
    // Calling an empty std::function would throw, so a missing callback just drops the row.
    if (!progress) return;
    progress(PreflightRow{std::string(group), std::string(key), std::string(label),
                          std::string(state), std::move(detail)});
}

void emit_preflight_progress(AppHandle& app, const PreflightRow& row) {
    try {
        (void)app.try_emit(progress_event, json::to_compact_lossy(row));
    } catch (...) {
        // The checks go on whether or not the window saw the row.
    }
}

ProgressCallback progress_to(AppHandlePtr app) {
    if (!app) return [](const PreflightRow&) {};
    // The callback owns the handle, so it stays usable for as long as a copy of the callback
    // exists.
    return [app = std::move(app)](const PreflightRow& row) { emit_preflight_progress(*app, row); };
}

std::string fault_text(const std::exception_ptr& fault) {
    try {
        // Rethrowing is how the exception's type is recovered; the pointer must not be null.
        std::rethrow_exception(fault);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown error";
    }
}

}  // namespace talvorn::preflight

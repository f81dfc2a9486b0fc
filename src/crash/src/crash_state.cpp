/*
 * Reads and writes the crash list as one JSON document in the data folder, and builds the paths of
 * each crash's own files. Loading and saving take no lock themselves; update_crash_record holds
 * crash_state_lock across load, change and save, so that concurrent updates made through it cannot
 * overwrite each other.
 */
#include "talvorn/crash/crash_state.hpp"

#include <fmt/format.h>

#include "talvorn/common/data_folder.hpp"
#include "talvorn/crash/crash_folders.hpp"
#include "talvorn/encoding/json/write.hpp"
#include "talvorn/files/files.hpp"
#include "talvorn/game/game_paths.hpp"

namespace talvorn::crash {

namespace fs = std::filesystem;

// The lock is not recursive: code that holds it must not call update_crash_record.
std::mutex& crash_state_lock() {
    static std::mutex lock;
    return lock;
}

// A failed read and a text that does not parse both give none, so a caller cannot tell them apart.
std::optional<State> load_crash_state() {
    auto text = files::read_text(data_file(crash_state_file));
    if (!text) return std::nullopt;
    auto state = json::read_text<State>(*text);
    if (!state) return std::nullopt;
    return std::move(*state);
}

tl::expected<void, std::string> save_crash_state(const State& state) {
    auto dir = ensure_data_dir();
    if (!dir) return tl::make_unexpected(dir.error());
    // A list the reader would refuse is never written: it would read back as missing and the
    // next scan would start the list afresh.
    auto document = json::to_pretty(state);
    if (!document) return tl::make_unexpected(document.error().to_string());
    return files::write_atomic(*dir / crash_state_file, *document);
}

fs::path crash_reports_dir() {
    return data_dir() / crash_reports_folder;
}

// The id becomes a folder name, so it is checked before it is joined to a path; crash_bundle_path
// and kept_log_path rely on this check.
std::optional<fs::path> crash_report_folder(std::string_view id) {
    if (!is_crash_name(id)) return std::nullopt;
    return crash_reports_dir() / std::string(id);
}

std::optional<fs::path> crash_bundle_path(std::string_view id) {
    auto folder = crash_report_folder(id);
    if (!folder) return std::nullopt;
    return *folder / fmt::format("crash-{}.zip", id);
}

std::optional<fs::path> kept_log_path(std::string_view id) {
    auto folder = crash_report_folder(id);
    if (!folder) return std::nullopt;
    return *folder / kept_log_file;
}

std::optional<Crash> stored_crash(std::string_view id, const Record& record) {
    if (!record.summary) return std::nullopt;
    auto bundle = crash_bundle_path(id);
    if (!bundle || !game::entry_exists(*bundle)) return std::nullopt;
    // The stored summary supplies the crash, then the record's own fields replace its copies,
    // because changes such as crash_dismiss touch the record and leave the summary as it was.
    Crash crash = *record.summary;
    crash.folder = game::path_text(bundle->parent_path());
    crash.status = record.status;
    crash.report_id = record.report_id;
    crash.dump_requested = record.dump_requested.has_value();
    crash.dump_sent = record.dump_sent;
    return crash;
}

tl::expected<void, std::string> update_crash_record(const std::string& id,
                                                    const std::function<void(Record&)>& change) {
    std::lock_guard guard(crash_state_lock());
    auto state = load_crash_state();
    Record* record = nullptr;
    if (state) {
        if (auto found = state->crashes.find(id); found != state->crashes.end()) {
            record = &found->second;
        }
    }
    if (!record) return tl::make_unexpected(fmt::format("No crash {} on record", id));
    // This runs with the lock held, and the record points into the loaded state, so the callback
    // must not keep the reference.
    change(*record);
    return save_crash_state(*state);
}

tl::expected<void, std::string> crash_dismiss(const std::string& id) {
    return update_crash_record(id, [](Record& record) {
        // Any other status stays as it is, and the call still saves and reports success.
        if (record.status == CrashStatus::New) record.status = CrashStatus::Dismissed;
    });
}

tl::expected<void, std::string> crash_decline_dump(const std::string& id) {
    return update_crash_record(id, [](Record& record) { record.dump_requested.reset(); });
}

}  // namespace talvorn::crash

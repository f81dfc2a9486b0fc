#include "talvorn/hub/hub_state.hpp"

#include <algorithm>
#include <charconv>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <vector>

#include <fmt/format.h>

#include "stray_temporaries.hpp"
#include "talvorn/common/data_folder.hpp"
#include "talvorn/common/path_rules.hpp"
#include "talvorn/encoding/json/write.hpp"
#include "talvorn/encoding/path_text.hpp"
#include "talvorn/encoding/text.hpp"
#include "talvorn/files/files.hpp"
#include "talvorn/platform/file_lock.hpp"

namespace talvorn::hub {

namespace fs = std::filesystem;

namespace {

constexpr const char* state_file = "hub_state.json";
constexpr const char* lock_file = "hub_state.json.lock";
constexpr const char* cache_folder = "hub-cache";

// Serialises the cycles of this process; the lock file serialises them across processes.
std::mutex& state_mutex() {
    static std::mutex mutex;
    return mutex;
}

// Set while this thread runs a change, so a nested cycle fails loudly instead of deadlocking.
thread_local bool inside_change = false;

}  // namespace

std::filesystem::path app_data_dir() {
    return data_dir();
}

std::filesystem::path hub_cache_dir() {
    return data_file(cache_folder);
}

std::filesystem::path hub_state_path() {
    return data_file(state_file);
}

tl::expected<std::filesystem::path, std::string> release_cache_dir(std::string_view release_id) {
    if (!is_plain_segment(release_id)) {
        return tl::make_unexpected(
            fmt::format("{} is not a release id", text::debug_quoted(release_id)));
    }
    return hub_cache_dir() / std::string(release_id);
}

tl::expected<std::filesystem::path, std::string> release_cache_dir(const InstalledHubMod& record) {
    return release_cache_dir(record.release_id);
}

HubState default_hub_state() {
    HubState state;
    state.profiles.push_back(Profile{"Default", {}});
    state.active = "Default";
    return state;
}

namespace {

// The document as read: none when it is missing or unreadable.
std::optional<HubState> read_hub_state() {
    auto text = files::read_text(hub_state_path());
    if (!text) return std::nullopt;
    auto doc = json::parse(*text);
    if (!doc || json::repeats_a_key((*doc)->root, true)) return std::nullopt;
    auto state = json::read<HubState>(**doc);
    if (!state) return std::nullopt;
    return std::move(*state);
}

bool names_release(const HubState& state, const std::string& release_id) {
    return std::any_of(state.installed.begin(), state.installed.end(),
                       [&](const InstalledHubMod& r) { return r.release_id == release_id; });
}

}  // namespace

HubState hub_state() {
    auto state = read_hub_state();
    return state ? std::move(*state) : default_hub_state();
}

void clear_stray_hub_files() {
    const std::string temporary_stem = std::string(state_file) + ".tmp";
    detail::remove_stopped_temporaries(
        app_data_dir(), [&](std::string_view name) { return name.starts_with(temporary_stem); });
    std::error_code error;

    // Which folders belong to a record: an unreadable document names none that can be told, so
    // nothing is taken away then.
    const bool present = fs::exists(fs::symlink_status(hub_state_path(), error));
    std::optional<HubState> state = read_hub_state();
    if (present && !state) return;
    if (!state) state = HubState{};
    std::vector<fs::path> unnamed;
    error.clear();
    for (fs::directory_iterator it(hub_cache_dir(), error), end; !error && it != end;
         it.increment(error)) {
        const std::string name = it->path().filename().native();
        if (!fs::is_directory(it->symlink_status(error)) || names_release(*state, name)) continue;
        unnamed.push_back(it->path());
    }
    for (const fs::path& folder : unnamed) {
        // An install fills its folder holding it until the state names it, so the state is read
        // again under the hold: a folder recorded since the first read stays.
        auto held = platform::FileLock::try_hold_folder(folder);
        if (!held) continue;
        auto now = read_hub_state();
        if (now ? names_release(*now, folder.filename().native()) : fs::exists(hub_state_path())) {
            continue;
        }
        std::error_code ignored;
        fs::remove_all(folder, ignored);
    }
}

tl::expected<platform::FileLock, std::string> hold_cache_folder(const fs::path& folder) {
    // A sweep of another process may remove the new folder before it is held: made again then.
    tl::expected<platform::FileLock, std::string> held = tl::make_unexpected(std::string());
    for (int attempt = 0; attempt < 8; ++attempt) {
        if (auto made = files::create_dirs(folder); !made) return tl::make_unexpected(made.error());
        held = platform::FileLock::hold_folder(folder);
        if (held) return held;
    }
    return held;
}

tl::expected<void, std::string> save_hub_state(const HubState& state) {
    auto dir = ensure_data_dir();
    if (!dir) return tl::make_unexpected(dir.error());
    // A state the reader would refuse is never written: it would read back as the default and
    // the next save would drop every record.
    auto document = json::to_pretty(state);
    if (!document) return tl::make_unexpected(document.error().to_string());
    return files::write_atomic(*dir / state_file, *document);
}

std::vector<InstalledHubMod> installed_hub_mods() {
    return hub_state().installed;
}

tl::expected<HubState, std::string> update_hub_state(const HubStateChange& change) {
    if (inside_change) {
        throw std::logic_error("update_hub_state called from inside a change of the hub state");
    }
    std::lock_guard guard(state_mutex());
    auto dir = ensure_data_dir();
    if (!dir) return tl::make_unexpected(dir.error());
    const auto lock_path = *dir / lock_file;
    auto lock = platform::FileLock::acquire(lock_path);
    if (!lock)
        return tl::make_unexpected(fmt::format("{}: {}", text::path_text(lock_path), lock.error()));

    HubState state = hub_state();
    tl::expected<void, std::string> changed;
    inside_change = true;
    try {
        changed = change(state);
    } catch (...) {
        inside_change = false;
        throw;
    }
    inside_change = false;
    if (!changed) return tl::make_unexpected(changed.error());
    if (auto saved = save_hub_state(state); !saved) return tl::make_unexpected(saved.error());
    return state;
}

}  // namespace talvorn::hub

#include "talvorn/hub/hub_state.hpp"

#include <mutex>
#include <stdexcept>

#include <fmt/format.h>

#include "talvorn/common/data_folder.hpp"
#include "talvorn/common/path_rules.hpp"
#include "talvorn/encoding/json/write.hpp"
#include "talvorn/encoding/text.hpp"
#include "talvorn/platform/file_lock.hpp"
#include "talvorn/platform/files.hpp"

namespace talvorn::hub {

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

HubState hub_state() {
    auto text = files::read_text(hub_state_path());
    if (!text) return default_hub_state();
    auto doc = json::parse(*text);
    if (!doc || json::repeats_a_key((*doc)->root, true)) return default_hub_state();
    auto state = json::read<HubState>(**doc);
    if (!state) return default_hub_state();
    return std::move(*state);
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
    if (!lock) return tl::make_unexpected(fmt::format("{}: {}", lock_path.string(), lock.error()));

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

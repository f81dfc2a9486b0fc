/*
 * Loads and stores the launcher settings as one JSON document in the data folder. Reading falls
 * back to value-initialised settings when the file cannot be read or parsed, while saving passes
 * each failure back as text.
 */
#include "talvorn/game/settings.hpp"

#include "talvorn/common/data_folder.hpp"
#include "talvorn/encoding/json/write.hpp"
#include "talvorn/files/files.hpp"

namespace talvorn::game {

namespace {
constexpr const char* settings_file = "launcher_settings.json";
}

LauncherSettings get_settings() {
    auto text = files::read_text(data_file(settings_file));
    if (!text) return {};
    auto settings = json::read_text<LauncherSettings>(*text);
    if (!settings) return {};
    return *settings;
}

tl::expected<void, std::string> save_settings(const LauncherSettings& settings) {
    auto dir = ensure_data_dir();
    if (!dir) return tl::make_unexpected(dir.error());
    // The document is built before anything is written, so a failure here leaves the stored
    // settings as they were.
    auto document = json::to_pretty(settings);
    if (!document) return tl::make_unexpected(document.error().to_string());
    return files::write_atomic(*dir / settings_file, *document);
}

}  // namespace talvorn::game

/*
 * Packs an install stage, message and percentage into one event and emits it as JSON; with a null
 * app it does nothing.
 */
#include "talvorn/common/install_progress.hpp"

#include "talvorn/encoding/json/write.hpp"

namespace talvorn {

void emit_install_progress(AppHandle* app, std::string_view stage, std::string_view message,
                           float percent) {
    if (app == nullptr) return;
    InstallProgress progress{std::string(stage), std::string(message), percent};
    app->emit("install-progress", json::to_compact_lossy(progress));
}

}  // namespace talvorn

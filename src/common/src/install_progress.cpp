#include "talvorn/common/install_progress.hpp"

#include "talvorn/common/json/write.hpp"

namespace talvorn {

void emit_install_progress(AppHandle* app, std::string_view stage, std::string_view message,
                           float percent) {
    if (app == nullptr) return;
    InstallProgress progress{std::string(stage), std::string(message), percent};
    app->emit("install-progress", json::to_compact(progress));
}

}  // namespace talvorn

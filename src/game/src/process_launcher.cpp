/*
 * Provides the `ProcessLauncher` that starts real, detached processes.
 */
#include "talvorn/game/process_launcher.hpp"

namespace talvorn::game {

namespace {

class SystemProcessLauncher final : public ProcessLauncher {
  public:
    tl::expected<void, std::string> start(const platform::Command& command) override {
        return platform::spawn_detached(command);
    }
};

}  // namespace

ProcessLauncher& system_process_launcher() {
    // Built on the first call and shared by later ones; callers must not delete it.
    static SystemProcessLauncher launcher;
    return launcher;
}

}  // namespace talvorn::game

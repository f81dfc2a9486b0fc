#pragma once

#include <tl/expected.hpp>

#include "talvorn/platform/process.hpp"

namespace talvorn::game {

// Starts the programs that run for the player (the game, companion tools): detached, with an
// argument vector, never waited for. Tests record the commands instead of starting them.
class ProcessLauncher {
  public:
    virtual ~ProcessLauncher() = default;
    // Fails with the system's error text when the program cannot be started.
    virtual tl::expected<void, std::string> start(const platform::Command& command) = 0;
};

// The real launcher over `platform::spawn_detached`; one shared instance, usable from any thread.
ProcessLauncher& system_process_launcher();

}  // namespace talvorn::game

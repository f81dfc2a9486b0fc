#pragma once

// A stand-in for the launcher of the player's programs (header-only: only the tests that start
// programs link the game module it implements).

#include <optional>
#include <string>
#include <vector>

#include "talvorn/game/process_launcher.hpp"

namespace talvorn::testing {

// Records what would have been started; fails every start when `failure` is set.
struct RecordingLauncher : game::ProcessLauncher {
    std::vector<platform::Command> started;
    std::optional<std::string> failure;

    tl::expected<void, std::string> start(const platform::Command& command) override {
        started.push_back(command);
        if (failure) return tl::make_unexpected(*failure);
        return {};
    }
};

}  // namespace talvorn::testing

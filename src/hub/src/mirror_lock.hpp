#pragma once

// The one lock over the game's pak folder and maps folder: the mirror, the map registration and
// the launch check take it, so they never rewrite those folders at once within this process.
// The `_held` forms run the step for a caller that already holds it.

#include <filesystem>
#include <mutex>
#include <string>

#include <tl/expected.hpp>

#include "talvorn/hub/hub_state.hpp"

namespace talvorn::hub::detail {

std::mutex& mirror_mutex();

tl::expected<void, std::string> apply_hub_state_held(const HubState& state);
tl::expected<void, std::string> register_hub_maps_held(const HubState& state,
                                                       const std::filesystem::path& paks_dir);

}  // namespace talvorn::hub::detail

#pragma once

// Steps shared by the mirror, the map registration and the launch check.
//
// The one lock over the game's pak folder and maps folder: the mirror, the map registration and
// the launch check take it, so they never rewrite those folders at once within this process.
// The `_held` forms run the step for a caller that already holds it.

#include <cstdint>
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

// Copies a file's content to `target` through a temporary sibling renamed over it, replacing a
// file or link there as an entry (never writing through a link); a failed copy leaves the target
// as it was and no part of the file behind. Answers the bytes copied. The error names the file
// whose step failed (the source, or the target on a full disk) and gives the I/O text, as in
// "/game/Paks/x.ucas: No space left on device (os error 28)".
tl::expected<std::uint64_t, std::string> copy_replacing(const std::filesystem::path& source,
                                                        const std::filesystem::path& target);

}  // namespace talvorn::hub::detail

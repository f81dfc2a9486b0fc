#pragma once

// The installer of hub mods as the commands that install several mods, or install while the game
// runs, call it: `install_hub_mod` with the application's sources in production, a stand-in in
// tests of what those commands do around it.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <tl/expected.hpp>

#include "talvorn/hub/hub_install.hpp"

namespace talvorn::hub {

using HubModInstaller = std::function<tl::expected<void, std::string>(
    std::string_view slug, const std::optional<std::string>& release_id, std::uint64_t depth,
    const DownloadObserver* observer)>;

// `install_hub_mod` with these sources.
inline HubModInstaller hub_mod_installer(HubInstallSources sources = {}) {
    return [sources = std::move(sources)](std::string_view slug,
                                          const std::optional<std::string>& release_id,
                                          std::uint64_t depth, const DownloadObserver* observer) {
        return install_hub_mod(slug, release_id, depth, observer, sources);
    };
}

}  // namespace talvorn::hub

// Stands in for the hub mod installer until it lands on this branch; removed with that merge.
#include "talvorn/hub/hub_install.hpp"

namespace talvorn::hub {

tl::expected<void, std::string> install_hub_mod(std::string_view, const std::optional<std::string>&,
                                                std::uint64_t, const DownloadObserver*,
                                                const HubInstallSources&) {
    return tl::make_unexpected(std::string("Installing hub mods is not available in this build"));
}

tl::expected<HubState, std::string> hub_install(const std::string&,
                                                const std::optional<std::string>&,
                                                const HubInstallSources&) {
    return tl::make_unexpected(std::string("Installing hub mods is not available in this build"));
}

}  // namespace talvorn::hub

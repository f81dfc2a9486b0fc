#include "talvorn/app/changelog.hpp"

namespace talvorn::app {

std::string changelog_url(std::string_view site_url, const std::optional<std::string>&,
                          const std::optional<std::string>&) {
    return std::string(site_url) + "/api/changelog?";
}

tl::expected<nlohmann::json, std::string> fetch_changelog(const std::optional<std::string>&,
                                                          const std::optional<std::string>&,
                                                          std::string_view,
                                                          std::chrono::milliseconds) {
    return tl::make_unexpected(std::string("fetch_changelog is not available in this build"));
}

}  // namespace talvorn::app

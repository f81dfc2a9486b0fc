#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

namespace talvorn::app {

// Longest changelog document read; a longer body is a read failure.
inline constexpr std::uint64_t changelog_max_bytes = 16ull << 20;

// The request address: `site_url` + "/api/changelog?" + the form-encoded pairs product=… and
// since=…, in that order, each present only when its text is. The "?" is always written.
std::string changelog_url(std::string_view site_url, const std::optional<std::string>& product,
                          const std::optional<std::string>& since);

// Asks the maker's site for the changelog and answers the document it returns, any JSON value,
// unchanged. The whole exchange, body included, is bounded by `time_limit`. Errors: "HTTP client
// error: {}", "Cannot reach the changelog: {}", "Changelog request returned {}" (a status outside
// 200 to 299, as "404 Not Found"), "Cannot read the changelog: {}". Blocks; any thread.
tl::expected<nlohmann::json, std::string> fetch_changelog(
    const std::optional<std::string>& product, const std::optional<std::string>& since,
    std::string_view site_url, std::chrono::milliseconds time_limit = std::chrono::seconds(10));

}  // namespace talvorn::app

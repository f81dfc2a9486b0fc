/*
 * Fetches the changelog from the site and returns it as generic JSON. The address is built first,
 * then one request runs under the given time limit, and the body is read up to a size cap and
 * parsed. Each step that fails ends the call with a text naming that step.
 */
#include "talvorn/app/changelog.hpp"

#include <fmt/format.h>

#include "talvorn/common/error_text.hpp"
#include "talvorn/common/http_client.hpp"
#include "talvorn/common/url_encoding.hpp"
#include "talvorn/encoding/json/read.hpp"

namespace talvorn::app {

// An absent filter is left out of the query, while a present but empty one still adds its pair.
// The path is appended as it stands, so site_url must come without a trailing slash.
std::string changelog_url(std::string_view site_url, const std::optional<std::string>& product,
                          const std::optional<std::string>& since) {
    std::vector<http::QueryPair> pairs;
    if (product) pairs.emplace_back("product", *product);
    if (since) pairs.emplace_back("since", *since);
    return http::append_query(std::string(site_url) + "/api/changelog", pairs,
                              http::QueryEncoding::form);
}

tl::expected<nlohmann::json, std::string> fetch_changelog(const std::optional<std::string>& product,
                                                          const std::optional<std::string>& since,
                                                          std::string_view site_url,
                                                          std::chrono::milliseconds time_limit) {
    http::ClientOptions options;
    options.total_timeout = time_limit;
    auto client = http::Client::create(options);
    if (!client) return tl::make_unexpected(fmt::format("HTTP client error: {}", client.error()));

    http::Request request;
    request.url = changelog_url(site_url, product, since);
    auto response = client->send(request);
    if (!response) {
        return tl::make_unexpected(
            fmt::format("Cannot reach the changelog: {}", http::to_string(response.error())));
    }
    // A redirect status that reaches this point also counts as a failure, since just 200 to 299
    // pass.
    const int status = response->status();
    if (status < 200 || status > 299) {
        return tl::make_unexpected(
            fmt::format("Changelog request returned {}", http_status_text(status)));
    }

    // The cap keeps an oversized answer from filling memory.
    auto body = response->read_all(changelog_max_bytes);
    if (!body) {
        return tl::make_unexpected(
            fmt::format("Cannot read the changelog: {}", http::to_string(body.error())));
    }
    auto doc = json::parse(*body);
    if (!doc) {
        return tl::make_unexpected(
            fmt::format("Cannot read the changelog: {}", doc.error().to_string()));
    }
    return json::to_generic((*doc)->root);
}

}  // namespace talvorn::app

/*
 * Exchanges JSON documents with the hub over HTTP and turns failures into text for the caller. GET
 * and POST follow one path: a new client, one request, a status that must lie in 200 to 299, then
 * a size-limited read and parse. GET hands on the parsed document, while POST converts its root to
 * generic JSON.
 */
#include "talvorn/hub/hub_client.hpp"

#include <fmt/format.h>

#include "talvorn/build_config.hpp"
#include "talvorn/common/error_text.hpp"
#include "talvorn/common/url_encoding.hpp"
#include "talvorn/encoding/json/write.hpp"
#include "talvorn/encoding/text.hpp"
#include "talvorn/platform/environment.hpp"

namespace talvorn::hub {

std::string hub_base_url() {
    auto value = platform::get_env("TALVORN_HUB_URL");
    // An override that is unset or not valid UTF-8 is passed over silently in favour of the
    // built-in root.
    if (value && text::is_valid_utf8(*value)) return std::move(*value);
    return build::hub_root;
}

tl::expected<http::Client, std::string> hub_client() {
    http::ClientOptions options;
    options.total_timeout = hub_request_timeout;
    auto client = http::Client::create(options);
    if (!client) return tl::make_unexpected(fmt::format("HTTP client error: {}", client.error()));
    return std::move(*client);
}

std::string hub_path_segment(std::string_view text) {
    // Dots are unreserved in URLs, so ordinary percent encoding leaves them alone, and a bare ".."
    // after "/mods/" would mean the parent path instead of a mod's name.
    if (text == ".") return "%2E";
    if (text == "..") return "%2E%2E";
    return http::percent_encode_component(text);
}

tl::expected<JsonReply, std::string> read_json_reply(http::Response& response) {
    // The limit bounds how much of a reply is held in memory before parsing.
    auto body = response.read_all(hub_json_max_bytes);
    if (!body) return tl::make_unexpected(http::to_string(body.error()));
    auto doc = json::parse(*body);
    if (!doc) {
        return tl::make_unexpected(
            fmt::format("error decoding response body: {}", doc.error().to_string()));
    }
    return std::move(*doc);
}

tl::expected<JsonReply, std::string> hub_get_json(const std::string& url) {
    auto client = hub_client();
    if (!client) return tl::make_unexpected(client.error());
    http::Request request;
    request.url = url;
    auto response = client->send(request);
    if (!response) return tl::make_unexpected(http::to_string(response.error()));
    const int status = response->status();
    if (status < 200 || status > 299) {
        return tl::make_unexpected(
            fmt::format("Hub returned {} for {}", http_status_text(status), url));
    }
    return read_json_reply(*response);
}

tl::expected<nlohmann::json, std::string> hub_post_json(const std::string& url,
                                                        const nlohmann::json& body,
                                                        SendFailure send_failure) {
    auto client = hub_client();
    if (!client) return tl::make_unexpected(client.error());
    // Serialized before the request is built, so a body that cannot be written as JSON fails with
    // nothing sent.
    auto compact = json::to_compact(body);
    if (!compact) return tl::make_unexpected(compact.error().to_string());
    http::Request request;
    request.method = http::Method::post;
    request.url = url;
    request.body = http::Body{std::move(*compact), "application/json"};
    auto response = client->send(request);
    if (!response) {
        const std::string& text = http::to_string(response.error());
        // The choice affects only failures to send; a bad status or an unreadable reply gives the
        // same text either way.
        if (send_failure == SendFailure::bare) return tl::make_unexpected(text);
        return tl::make_unexpected(fmt::format("Cannot reach the hub: {}", text));
    }
    const int status = response->status();
    if (status < 200 || status > 299) {
        return tl::make_unexpected(fmt::format("Hub returned {}", http_status_text(status)));
    }
    // A success status is not enough: the reply must also parse, so a 204 with an empty body ends
    // as a decoding error.
    auto reply = read_json_reply(*response);
    if (!reply) return tl::make_unexpected(reply.error());
    return json::to_generic((*reply)->root);
}

}  // namespace talvorn::hub

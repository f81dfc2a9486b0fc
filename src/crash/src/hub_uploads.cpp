// The pieces of the upload protocol the two send commands share: the client, the requests an
// upload ticket names, and the error texts made from the hub's refusals.

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "talvorn/common/error_text.hpp"
#include "talvorn/crash/crash_upload.hpp"
#include "talvorn/encoding/json/read.hpp"
#include "talvorn/encoding/text.hpp"
#include "talvorn/hub/hub_passthrough.hpp"

namespace talvorn::crash {

tl::expected<http::Client, std::string> upload_client(std::chrono::seconds total) {
    http::ClientOptions options;
    options.total_timeout = total;
    auto client = http::Client::create(options);
    if (!client) return tl::make_unexpected(fmt::format("HTTP client error: {}", client.error()));
    return std::move(*client);
}

tl::expected<http::Request, std::string> upload_request(const std::string& root,
                                                        const Upload& ticket,
                                                        const std::string& key) {
    http::Request request;
    const std::string method = text::ascii_upper(ticket.method);
    if (!http::is_method_token(method)) {
        return tl::make_unexpected(
            fmt::format("The hub asked for an upload by {}", text::debug_quoted(ticket.method)));
    }
    request.method_token = method;
    const std::string_view url = ticket.url;
    // A path under the hub root gets the key, so it must stay under the root: the checks of the
    // page's own hub requests (no dot segments, backslashes or control characters) apply.
    if (url.starts_with("/") && !url.starts_with("//") && hub::is_hub_api_path(url)) {
        request.url = root + ticket.url;
        request.bearer_token = key;
    } else if (url.starts_with("https://")) {
        request.url = ticket.url;
    } else {
        return tl::make_unexpected(
            fmt::format("The hub asked for an upload to {}", text::debug_quoted(ticket.url)));
    }
    return request;
}

std::string hub_refusal(std::string_view what, http::Response& reply) {
    const int status = reply.status();
    if (status == 401) return signed_out_text;
    // Read as every hub reply is read: a text the launcher's reader refuses carries no message.
    nlohmann::json body;
    if (auto bytes = reply.read_all(hub_reply_max_bytes)) {
        if (auto doc = json::parse(*bytes)) body = json::to_generic((*doc)->root);
    }
    std::optional<std::string> message;
    if (body.is_object()) {
        const auto error = body.find("error");
        if (error != body.end() && error->is_object()) {
            const auto inner = error->find("message");
            if (inner != error->end() && inner->is_string()) message = inner->get<std::string>();
        }
        if (!message && error != body.end() && error->is_string()) {
            message = error->get<std::string>();
        }
        const auto plain = body.find("message");
        if (!message && plain != body.end() && plain->is_string()) {
            message = plain->get<std::string>();
        }
    }
    if (message) {
        return fmt::format("The hub refused {} ({}): {}", what, http_status_text(status), *message);
    }
    return fmt::format("The hub refused {} ({})", what, http_status_text(status));
}

}  // namespace talvorn::crash

/*
 * Sends requests to the hub's HTTP API and hands the replies back as JSON. A conflict check
 * gathers the release ids of the active profile's enabled mods from the saved state and posts
 * them. The general call takes a method, path and optional body from its caller, and tests the
 * path before any client is made or key attached. Refusals and transport failures come back as
 * error strings, while a reply that arrives is returned with its status for the caller to judge.
 */
#include "talvorn/hub/hub_passthrough.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "talvorn/common/http_client.hpp"
#include "talvorn/encoding/json/write.hpp"
#include "talvorn/encoding/text.hpp"
#include "talvorn/hub/hub_auth.hpp"
#include "talvorn/hub/hub_client.hpp"
#include "talvorn/hub/hub_state.hpp"
#include "talvorn/hub/paks_mirror.hpp"

namespace talvorn::hub {

namespace {

// "." or "..", with any of its dots written as %2E or %2e, which servers decode before they
// resolve the path.
bool is_dot_segment(std::string_view segment) {
    std::string decoded;
    // Stops once three characters are decoded, since nothing that long can match. For "%2e." the
    // escape gives one dot and skips to index 3, where the literal dot makes "..".
    for (std::size_t i = 0; i < segment.size() && decoded.size() <= 2; ++i) {
        if (segment[i] == '%' && i + 2 < segment.size() && segment[i + 1] == '2' &&
            (segment[i + 2] == 'E' || segment[i + 2] == 'e')) {
            decoded.push_back('.');
            i += 2;
        } else {
            decoded.push_back(segment[i]);
        }
    }
    return decoded == "." || decoded == "..";
}

bool is_control(char c) {
    // Plain char may be signed, and UTF-8 bytes from 0x80 up would then be negative and pass for
    // control characters.
    const auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7f;
}

std::optional<http::Method> method_of(const std::string& upper) {
    static constexpr std::array<std::pair<std::string_view, http::Method>, 5> methods = {{
        {"GET", http::Method::get},
        {"PUT", http::Method::put},
        {"POST", http::Method::post},
        {"PATCH", http::Method::patch},
        {"DELETE", http::Method::delete_},
    }};
    for (const auto& [name, method] : methods) {
        if (name == upper) return method;
    }
    return std::nullopt;
}

}  // namespace

tl::expected<nlohmann::json, std::string> hub_check_conflicts() {
    const HubState state = hub_state();
    const Profile* active = active_profile(state);
    if (active == nullptr) return tl::make_unexpected("Active profile missing");

    nlohmann::json ids = nlohmann::json::array();
    for (const ProfileEntry& entry : active->entries) {
        if (!entry.enabled) continue;
        // An enabled entry with no installed record has no release id to send, so it is left out.
        const auto record =
            std::find_if(state.installed.begin(), state.installed.end(),
                         [&](const InstalledHubMod& mod) { return mod.slug == entry.slug; });
        if (record != state.installed.end()) ids.push_back(record->release_id);
    }
    // A conflict needs two releases, so with none or one the empty answer is given without a
    // request.
    if (ids.size() < 2) return nlohmann::json{{"pairs", nlohmann::json::array()}};

    return hub_post_json(fmt::format("{}/conflicts/check", hub_base_url()),
                         nlohmann::json{{"release_ids", std::move(ids)}}, SendFailure::bare);
}

bool is_hub_api_path(std::string_view path) {
    if (path.empty() || path.front() != '/' || path.substr(0, 2) == "//") return false;
    if (path.find("://") != std::string_view::npos) return false;
    const std::string_view before_query = path.substr(0, path.find('?'));
    if (std::any_of(before_query.begin(), before_query.end(),
                    [](char c) { return c == '\\' || is_control(c); })) {
        return false;
    }
    // Starts past the leading slash. "/a/../b" yields "a" from 1 to 2, then ".." from 3 to 5, and
    // is refused.
    for (std::size_t at = 1; at <= before_query.size();) {
        std::size_t end = before_query.find('/', at);
        if (end == std::string_view::npos) end = before_query.size();
        if (is_dot_segment(before_query.substr(at, end - at))) return false;
        at = end + 1;
    }
    return true;
}

tl::expected<nlohmann::json, std::string> hub_api(const std::string& method,
                                                  const std::string& path,
                                                  const std::optional<nlohmann::json>& body,
                                                  const KeyStores& stores) {
    if (!is_hub_api_path(path)) {
        return tl::make_unexpected(
            fmt::format("Refusing to call {}: paths are relative to the hub API", path));
    }
    http::Request request;
    request.url = fmt::format("{}{}", hub_base_url(), path);
    auto client = hub_client();
    if (!client) return tl::make_unexpected(client.error());

    const std::string upper = text::ascii_upper(method);
    const auto chosen = method_of(upper);
    if (!chosen) return tl::make_unexpected(fmt::format("Unsupported method {}", upper));
    request.method = *chosen;

    // Having no key is not an error here: the request then goes out without a bearer token.
    if (auto auth = hub_auth_status(stores)) request.bearer_token = std::move(auth->key);
    // A JSON null counts as no body.
    if (body && !body->is_null()) {
        auto compact = json::to_compact(*body);
        if (!compact) return tl::make_unexpected(compact.error().to_string());
        request.body = http::Body{std::move(*compact), "application/json"};
    }

    auto response = client->send(request);
    if (!response) {
        return tl::make_unexpected(
            fmt::format("Cannot reach the hub: {}", http::to_string(response.error())));
    }
    // Stays null when the reply can't be read within the size limit or isn't JSON; the status is
    // still returned.
    nlohmann::json reply_body;
    if (auto text = response->read_all(hub_json_max_bytes)) {
        if (auto doc = json::parse(*text)) reply_body = json::to_generic((*doc)->root);
    }
    nlohmann::json answer{{"status", static_cast<std::uint64_t>(response->status())},
                          {"body", std::move(reply_body)}};
    if (auto wait = response->retry_after()) answer["retry_after"] = *wait;
    return answer;
}

}  // namespace talvorn::hub

/*
 * Asks the hub's account endpoint whether the stored key still works and reports the outcome as a
 * state word. Without a stored key no request is made. The answer starts as "offline" and is
 * changed as the reply proves more, so each early return hands back what is known so far.
 */
#include "talvorn/hub/session_check.hpp"

#include <algorithm>

#include "talvorn/common/http_client.hpp"
#include "talvorn/hub/hub_client.hpp"

namespace talvorn::hub {

const std::vector<std::string>& required_scopes() {
    static const std::vector<std::string> scopes = {"lobbies:write"};
    return scopes;
}

SessionStatus hub_session_check(const KeyStores& stores, std::chrono::milliseconds time_limit) {
    auto auth = hub_auth_status(stores);
    if (!auth) return SessionStatus{"signed_out", std::nullopt, std::nullopt, {}};
    SessionStatus answer{"offline", auth->user, std::nullopt, {}};

    http::ClientOptions options;
    options.total_timeout = time_limit;
    auto client = http::Client::create(options);
    if (!client) return answer;
    http::Request request;
    request.url = hub_base_url() + "/account/me";
    request.bearer_token = auth->key;
    auto response = client->send(request);
    if (!response) return answer;
    // Only a 401 marks the key as expired. Other statuses besides 200, such as 500, keep
    // "offline", since they do not show that the key was refused.
    if (response->status() == 401) {
        answer.state = "expired";
        return answer;
    }
    if (response->status() != 200) return answer;

    // The status alone settles this: a body that cannot be read still gives "ok", just without
    // expiry or scopes.
    answer.state = "ok";
    auto reply = read_json_reply(*response);
    if (!reply) return answer;
    const json::Node& root = (*reply)->root;
    if (root.kind != json::Node::Kind::Object) return answer;
    // A key given twice counts by its last value, as in a generic reading of the reply.
    const json::Node* expires_at = nullptr;
    const json::Node* scopes = nullptr;
    for (const auto& entry : root.members) {
        if (entry.key == "expires_at") expires_at = &entry.value;
        if (entry.key == "scopes") scopes = &entry.value;
    }
    if (expires_at && expires_at->kind == json::Node::Kind::String) {
        answer.expires_at = expires_at->text;
    }
    // A reply with no scope array skips the check and stays "ok", while an empty array reports
    // each required scope as missing.
    if (scopes && scopes->kind == json::Node::Kind::Array) {
        for (const std::string& scope : required_scopes()) {
            const bool present =
                std::any_of(scopes->items.begin(), scopes->items.end(), [&](const json::Node& n) {
                    return n.kind == json::Node::Kind::String && n.text == scope;
                });
            if (!present) answer.missing_scopes.push_back(scope);
        }
    }
    if (!answer.missing_scopes.empty()) answer.state = "missing_scope";
    return answer;
}

}  // namespace talvorn::hub

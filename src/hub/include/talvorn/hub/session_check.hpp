#pragma once

// Whether the stored sign-in still works and carries the scope the hub's lobbies need: asks the
// hub who the key belongs to (GET {root}/account/me with the key as bearer token). Never changes
// the stored sign-in.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "talvorn/encoding/json/read.hpp"
#include "talvorn/hub/hub_auth.hpp"

namespace talvorn::hub {

// The time limit of the whole check, its own (not the hub client's 180 s).
inline constexpr std::chrono::seconds session_check_time_limit{15};

// Written with every key, absent values as null.
struct SessionStatus {
    // "signed_out", "offline", "expired", "missing_scope" or "ok".
    std::string state;
    // The stored sign-in's user (not the hub's reply); none only when signed out.
    std::optional<HubUser> user;
    // The reply's `expires_at` when the hub answered 200 and it is text; passed on unread.
    std::optional<std::string> expires_at;
    // The required scopes the reply's `scopes` list lacks; empty in every other state.
    std::vector<std::string> missing_scopes;

    friend bool operator==(const SessionStatus&, const SessionStatus&) = default;
};

// The scopes the launcher needs, in their fixed order.
const std::vector<std::string>& required_scopes();

// No sign-in (`hub_auth_status` gives none): "signed_out", no request. A client that cannot be
// built, a request that fails or outlasts `time_limit`, a status other than 200 and 401:
// "offline". 401: "expired". 200: the body read as JSON (a body that is not JSON or cannot be
// read counts as one without keys); "missing_scope" when `scopes` is a list that lacks a
// required scope as a text element, else "ok". Never fails. Worker.
SessionStatus hub_session_check(const KeyStores& stores = default_key_stores(),
                                std::chrono::milliseconds time_limit = session_check_time_limit);

}  // namespace talvorn::hub

template <>
struct talvorn::json::Schema<talvorn::hub::SessionStatus> {
    using T = talvorn::hub::SessionStatus;
    static constexpr std::string_view name = "SessionStatus";
    static constexpr auto fields() {
        return std::make_tuple(json::required("state", &T::state), json::optional("user", &T::user),
                               json::optional("expires_at", &T::expires_at),
                               json::required("missing_scopes", &T::missing_scopes));
    }
};

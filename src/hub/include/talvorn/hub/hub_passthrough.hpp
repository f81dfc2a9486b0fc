#pragma once

// Two page commands that hand the hub's answer to the page without interpreting it: the
// conflict check of the active profile's mods, and `hub_api`, the page's general door to the hub
// API, which adds the API root and the sign-in key so the key never reaches the page. Replies
// are parsed into generic values, so their objects reach the page with keys in ascending byte
// order and a repeated key keeps its last value. Workers; any number at once.

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include "talvorn/hub/key_stores.hpp"

namespace talvorn::hub {

// Asks the hub (POST {root}/conflicts/check with {"release_ids": […]}, without the key) whether
// the mods enabled in the active profile overwrite each other, and answers its reply unchanged.
// The ids are the `release_id`s of the enabled entries' installed records in load order
// (entries without a record skipped, a repeated slug repeated); with fewer than two the answer
// is {"pairs":[]} and nothing is sent. Errors: "Active profile missing", `hub_client`'s text,
// the send text unchanged, "Hub returned {status}", the reply's decoding text.
tl::expected<nlohmann::json, std::string> hub_check_conflicts();

// Whether `hub_api` sends to this path: it begins with "/" but not "//" and holds no "://"; and
// before any "?" it holds no "\", no control character and no "." or ".." segment, also written
// with %2E or %2e.
bool is_hub_api_path(std::string_view path);

// Sends one request of the page to {root}{path} and answers {"body": …, "status": …} whatever
// the status: the body parsed as JSON, or null when it is empty, not JSON, larger than the hub's
// JSON limit or cannot be read; and "retry_after", the whole seconds of a readable Retry-After
// header, when the reply has one (so the page can say how long a busy hub asks to wait). The method
// is upper-cased in ASCII and must be GET, PUT, POST, PATCH or DELETE; a body (none for null) is
// sent as compact JSON on any method; the stored key, when there is one, goes as the bearer token.
// Errors, in the order checked: "Refusing to call {path}: paths are relative to the hub API",
// `hub_client`'s text, "Unsupported method {METHOD}", "Cannot reach the hub: {}".
tl::expected<nlohmann::json, std::string> hub_api(const std::string& method,
                                                  const std::string& path,
                                                  const std::optional<nlohmann::json>& body,
                                                  const KeyStores& stores = default_key_stores());

}  // namespace talvorn::hub

#pragma once

// The hub's JSON API: its root, the HTTP client every hub request uses, and the unauthenticated
// GET of a JSON document. Requests run on the calling thread and may block it for up to the
// client's time limit, so callers are blocking workers or the headless mode, never the event-loop
// thread. Nothing is kept between calls.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include "talvorn/common/http_client.hpp"
#include "talvorn/encoding/json/node.hpp"

namespace talvorn::hub {

// The time limit of one whole hub request, body included.
inline constexpr std::chrono::seconds hub_request_timeout{180};
// The largest JSON reply body read into memory.
inline constexpr std::uint64_t hub_json_max_bytes = 16ull << 20;

// The API root, to which callers append a path beginning with "/": the environment variable
// TALVORN_HUB_URL exactly as set (not trimmed, a trailing "/" kept, no scheme check), read afresh
// on every call; when it is unset or not valid UTF-8, the build's hub root. Never fails.
std::string hub_base_url();

// A client with the 180 s total time limit and nothing else set. Error: "HTTP client error: {}"
// with the library's text.
tl::expected<http::Client, std::string> hub_client();

// One text as one path segment of a hub URL (a slug, an id, a code): percent-encoded as a URI
// component, and "." and ".." written as "%2E" and "%2E%2E", which the HTTP library would
// otherwise fold away with the segment before them.
std::string hub_path_segment(std::string_view text);

using JsonReply = std::shared_ptr<const json::Document>;

// Reads a reply's body (at most `hub_json_max_bytes`) and parses it as one JSON value. Errors:
// the HTTP library's body-read text unchanged, or "error decoding response body: {}" with the
// JSON reader's text (an empty body included). The status is the caller's concern.
tl::expected<JsonReply, std::string> read_json_reply(http::Response& response);

// GETs the complete URL (root and path already joined) with no extra headers, never with the
// sign-in key, and answers the parsed document: the root may be any JSON value, null included,
// and a key given twice stays visible to the caller's strict reading. Errors: `hub_client`'s
// text; the HTTP library's send text unchanged; "Hub returned {status} for {url}" for a status
// outside 200 to 299 (the body of such a reply is not read); then the texts of
// `read_json_reply`.
tl::expected<JsonReply, std::string> hub_get_json(const std::string& url);

// How a request that could not be sent reads.
enum class SendFailure {
    bare,          // the HTTP library's text unchanged
    cannot_reach,  // "Cannot reach the hub: {}" with that text
};

// POSTs the compact JSON text of `body` ("application/json") to the complete URL, never with the
// sign-in key, and answers the reply as a generic value (keys in ascending byte order; a key
// given twice keeps its last value). Errors: `hub_client`'s text; the send text as `send_failure`
// says; "Hub returned {status}" for a status outside 200 to 299 (no URL; the body is not read);
// then the texts of `read_json_reply`.
tl::expected<nlohmann::json, std::string> hub_post_json(const std::string& url,
                                                        const nlohmann::json& body,
                                                        SendFailure send_failure);

}  // namespace talvorn::hub

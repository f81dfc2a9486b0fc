#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "support/fake_http_server.hpp"
#include "support/temp_env.hpp"

namespace talvorn::testing {

// A JSON reply ("application/json") with the body text as given, so tests can send exactly the
// bytes they mean (a key given twice, a bare null, an empty body).
Reply json_reply(int status, std::string body);

// A loopback stand-in for the hub: a FakeHttpServer whose API lives under "/api/v1". While it
// exists, TALVORN_HUB_URL in the given environment names its root, so every hub operation under
// test reaches it (the environment restores the variable when it goes). Without a route a path
// answers 404 "no route". Tests and later fakes add what they need with `route`.
class FakeHub {
  public:
    explicit FakeHub(IsolatedEnv& env);

    // "http://127.0.0.1:PORT/api/v1", no trailing "/".
    std::string root() const;
    // The root followed by a path beginning with "/".
    std::string url(std::string_view api_path) const;

    // Answers requests of that method whose raw path below the root matches the pattern ("*"
    // matches any run of characters, "/" and percent escapes included); the latest matching
    // route answers. The pattern begins with "/" ("/mods/*/releases").
    void route(std::string method, std::string_view api_pattern, FakeHttpServer::Handler handler);
    void route(std::string method, std::string_view api_pattern, Reply reply);

    // GET /mods/{slug}/releases answers `body` (a JSON text) with status 200; the slug is matched
    // raw, as it appears in the request path.
    void serve_releases(std::string_view raw_slug, std::string body);

    // A latency before the head of every later reply, and the most requests the hub was
    // answering at once so far (FakeHttpServer's).
    void set_head_delay(std::chrono::milliseconds delay) { http_.set_head_delay(delay); }
    std::size_t max_in_flight() const { return http_.max_in_flight(); }

    // Every request so far, in arrival order; `path` is the raw path, root included.
    std::vector<RecordedRequest> requests() const { return http_.requests(); }
    FakeHttpServer& http() { return http_; }

  private:
    FakeHttpServer http_;
};

}  // namespace talvorn::testing

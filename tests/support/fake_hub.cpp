/*
 * Lays the hub's API prefix over a FakeHttpServer and publishes the resulting root through an
 * environment variable. Both root and route add the same prefix, so patterns and addresses are
 * given relative to the API.
 */
#include "support/fake_hub.hpp"

#include <utility>

namespace talvorn::testing {

namespace {
constexpr std::string_view api_prefix = "/api/v1";
}

Reply json_reply(int status, std::string body) {
    return text_reply(status, std::move(body), "application/json");
}

FakeHub::FakeHub(IsolatedEnv& env) {
    // The server member is constructed before this body runs, so the port in the address is
    // already bound.
    env.set("TALVORN_HUB_URL", root());
}

std::string FakeHub::root() const {
    return http_.url(api_prefix);
}

std::string FakeHub::url(std::string_view api_path) const {
    return root() + std::string(api_path);
}

void FakeHub::route(std::string method, std::string_view api_pattern,
                    FakeHttpServer::Handler handler) {
    http_.route(std::move(method), std::string(api_prefix) + std::string(api_pattern),
                std::move(handler));
}

void FakeHub::route(std::string method, std::string_view api_pattern, Reply reply) {
    http_.route(std::move(method), std::string(api_prefix) + std::string(api_pattern),
                std::move(reply));
}

void FakeHub::serve_releases(std::string_view raw_slug, std::string body) {
    // The slug becomes part of a pattern, so a "*" in it would act as a wildcard, and an escaped
    // slug such as "a%2Fb" matches only that spelling.
    route("GET", "/mods/" + std::string(raw_slug) + "/releases", json_reply(200, std::move(body)));
}

}  // namespace talvorn::testing

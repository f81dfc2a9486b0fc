/*
 * Checks how the hub client picks its base address, escapes a slug into a request path, and turns
 * a reply into a JSON document or an error text. The address is read from the environment, so
 * tests that use it first create an IsolatedEnv and then hand it to a FakeHub, which points the
 * client at itself. Requests then make a full HTTP round trip, and assertions look both at the
 * returned value and at what the fake recorded. Error texts are compared in full, so a change of
 * wording in the client fails here.
 */
#include "talvorn/hub/hub_client.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/fake_hub.hpp"
#include "talvorn/build_config.hpp"
#include "talvorn/hub/releases.hpp"

namespace talvorn::hub {
namespace {

using testing::FakeHub;
using testing::IsolatedEnv;
using testing::json_reply;
using ::testing::StartsWith;

TEST(HubBaseUrl, TheVariableVerbatimElseTheBuiltInRoot) {
    IsolatedEnv env;
    env.set("TALVORN_HUB_URL", std::nullopt);
    EXPECT_EQ(hub_base_url(), build::hub_root);
    // These two bytes are not valid UTF-8, and such a value counts as unset rather than as an
    // error.
    env.set("TALVORN_HUB_URL", "\xFF\xFE");
    EXPECT_EQ(hub_base_url(), build::hub_root);
    // A readable value comes back untouched: the spaces are not trimmed and the ftp scheme is not
    // refused at this stage.
    for (const std::string value : {" http://hub.example/api/v1/ ", "ftp://x", ""}) {
        env.set("TALVORN_HUB_URL", value);
        EXPECT_EQ(hub_base_url(), value);
    }
}

TEST(HubBaseUrl, ARootWithATrailingSlashGivesDoubledSlashes) {
    IsolatedEnv env;
    FakeHub hub(env);
    // The path is appended with its own leading slash, so a root ending in "/api/v1/" yields
    // "/api/v1//mods/hud/releases". The route needs the same doubled slash to match.
    env.set("TALVORN_HUB_URL", hub.root() + "/");
    hub.route("GET", "//mods/hud/releases", json_reply(200, R"({"releases":[]})"));
    auto releases = fetch_releases("hud");
    ASSERT_TRUE(releases) << releases.error();
    ASSERT_EQ(hub.requests().size(), 1u);
    EXPECT_EQ(hub.requests()[0].path, "/api/v1//mods/hud/releases");
}

TEST(HubClient, HasTheHubTimeLimit) {
    auto client = hub_client();
    ASSERT_TRUE(client) << client.error();
    // The limit is three minutes for the whole request, with no separate wait limit set.
    EXPECT_EQ(client->options().total_timeout, std::chrono::milliseconds(180'000));
    EXPECT_EQ(client->options().wait_timeout, std::nullopt);
}

TEST(HubPathSegment, EveryTextBecomesOneSegment) {
    // Letters, digits, "-", "_", "." and "~" stay as they are, and other bytes become %XX, so the
    // two-byte "\xC3\xBC" gives two escapes. A lone "." or ".." is escaped too, because URL
    // handling would otherwise resolve it as a step in the path; "..." has no such meaning and
    // stays.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"halo-hud_2.0~x", "halo-hud_2.0~x"},
        {"a/b", "a%2Fb"},
        {"a?b", "a%3Fb"},
        {"a#b", "a%23b"},
        {"a b", "a%20b"},
        {"100%", "100%25"},
        {".", "%2E"},
        {"..", "%2E%2E"},
        {"...", "..."},
        {"\xC3\xBC", "%C3%BC"},
        {"", ""},
    };
    for (const auto& [text, segment] : cases)
        EXPECT_EQ(hub_path_segment(text), segment) << text;
}

TEST(HubPathSegment, SlugsArriveAtTheHubAsOneSegment) {
    IsolatedEnv env;
    FakeHub hub(env);
    hub.route("GET", "/mods/*/releases", json_reply(200, R"({"releases":[]})"));
    // In "../.." only the slash is escaped: the text as a whole is not a dot segment, and once
    // joined by %2F it is a single segment that cannot climb.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"a/b", "a%2Fb"}, {"a?b", "a%3Fb"}, {"a#b", "a%23b"},
        {".", "%2E"},     {"..", "%2E%2E"}, {"../..", "..%2F.."},
    };
    for (const auto& [slug, segment] : cases) {
        auto releases = fetch_releases(slug);
        ASSERT_TRUE(releases) << slug << ": " << releases.error();
        const auto request = hub.requests().back();
        EXPECT_EQ(request.path, "/api/v1/mods/" + segment + "/releases") << slug;
        // An unescaped "?" in the slug would have started a query here.
        EXPECT_FALSE(request.has_query) << slug;
        ASSERT_EQ(request.captures.size(), 1u);
        EXPECT_EQ(request.captures[0], segment);
    }
    // One request per slug, so nothing was retried or redirected.
    EXPECT_EQ(hub.requests().size(), cases.size());
}

TEST(HubGetJson, AnswersTheDocumentAsSent) {
    IsolatedEnv env;
    FakeHub hub(env);
    hub.route("GET", "/null", json_reply(200, "null"));
    hub.route("GET", "/twice", json_reply(200, R"({"a":1,"a":2})"));
    // A 201 shows that success is not limited to status 200.
    hub.route("GET", "/created", json_reply(201, R"([true])"));

    auto null_doc = hub_get_json(hub.url("/null"));
    ASSERT_TRUE(null_doc) << null_doc.error();
    // A JSON null is a successful result holding a Null node, distinct from a failed call.
    EXPECT_EQ((*null_doc)->root.kind, json::Node::Kind::Null);

    // A key given twice stays visible, so strict readers can refuse it.
    auto twice = hub_get_json(hub.url("/twice"));
    ASSERT_TRUE(twice) << twice.error();
    EXPECT_EQ((*twice)->root.members.size(), 2u);
    EXPECT_TRUE(json::repeats_a_key((*twice)->root));

    auto created = hub_get_json(hub.url("/created"));
    ASSERT_TRUE(created) << created.error();
    EXPECT_EQ((*created)->root.items.size(), 1u);

    // Never the sign-in key, nor any header of its own beyond what HTTP needs.
    for (const auto& request : hub.requests()) {
        EXPECT_EQ(request.method, "GET");
        EXPECT_EQ(request.header("Authorization"), std::nullopt);
        EXPECT_EQ(request.header("User-Agent"), std::nullopt);
    }
}

TEST(HubGetJson, Failures) {
    IsolatedEnv env;
    FakeHub hub(env);
    testing::Reply truncated = json_reply(200, R"({"releases":)");
    // The reply promises 500 bytes but sends only a few, so the connection ends in the middle of
    // the body.
    truncated.declared_length = 500;
    testing::Reply failed_and_truncated = json_reply(500, R"({"error":)");
    failed_and_truncated.declared_length = 500;
    hub.route("GET", "/truncated", truncated);
    hub.route("GET", "/failed", failed_and_truncated);
    hub.route("GET", "/not-modified", json_reply(304, ""));
    hub.route("GET", "/odd", json_reply(599, "{}"));
    // 204 counts as success, so its empty body reaches the parser and fails there, unlike the 304
    // above, which is refused by status.
    hub.route("GET", "/empty", json_reply(204, ""));
    hub.route("GET", "/html", testing::text_reply(200, "<html>", "text/html"));

    // No route is set for "/missing", so the fake answers 404; the message keeps the query string
    // of the URL.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"/missing?x=1", "Hub returned 404 Not Found for " + hub.url("/missing?x=1")},
        // The body of a failed reply is not read, so its truncation goes unnoticed.
        {"/failed", "Hub returned 500 Internal Server Error for " + hub.url("/failed")},
        {"/not-modified", "Hub returned 304 Not Modified for " + hub.url("/not-modified")},
        {"/odd", "Hub returned 599 <unknown status code> for " + hub.url("/odd")},
        {"/empty", "error decoding response body: EOF while parsing a value at line 1 column 0"},
        {"/html", "error decoding response body: expected value at line 1 column 1"},
    };
    for (const auto& [path, text] : cases) {
        auto doc = hub_get_json(hub.url(path));
        ASSERT_FALSE(doc) << path;
        EXPECT_EQ(doc.error(), text);
    }

    auto cut = hub_get_json(hub.url("/truncated"));
    ASSERT_FALSE(cut);
    const std::string host = hub.root().substr(7, hub.root().find("/api") - 7);
    EXPECT_EQ(cut.error(),
              "the connection to " + host + " was closed before the answer was complete");

    std::string gone_url;
    {
        // The server lives only inside this block, so its port is closed by the time the request
        // is made, while the URL outlives it.
        testing::FakeHttpServer gone;
        gone_url = gone.url("/api/v1/x");
    }
    auto unreachable = hub_get_json(gone_url);
    ASSERT_FALSE(unreachable);
    EXPECT_EQ(unreachable.error(),
              gone_url.substr(7, gone_url.find("/api") - 7) + " refused the connection");
}

}  // namespace
}  // namespace talvorn::hub

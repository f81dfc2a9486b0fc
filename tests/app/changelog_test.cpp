/*
 * Tests the changelog request from the building of its address to the answer or error text a
 * caller receives. A fake site on a local server gives one fixed reply, and the tests reach it
 * either through the command table or by calling fetch_changelog directly. The failure cases keep
 * two groups apart: "Cannot reach" when no answer begins, and "Cannot read" when one begins but
 * its body stalls or is not JSON. Time limits are passed in as 300 ms so that stalls end quickly.
 */
#include "talvorn/app/changelog.hpp"

#include <gtest/gtest.h>

#include "dispatch_support.hpp"
#include "support/fake_http_server.hpp"
#include "talvorn/encoding/json/read.hpp"

namespace talvorn::app {
namespace {

using namespace std::chrono_literals;
using testing::FakeHttpServer;
using testing::Reply;
using testing::text_reply;
using testing_support::Harness;

TEST(Changelog, QueryIsBuiltFromThePresentTextsProductFirst) {
    struct Case {
        std::optional<std::string> product, since;
        const char* tail;
    };
    // An absent text leaves its parameter out, though the question mark stays, while an empty text
    // still writes "product=" with nothing after it. The last rows cover form encoding: a space
    // becomes "+", a real "+" becomes "%2B", and "ü" becomes its two UTF-8 bytes, "%C3%BC".
    const Case cases[] = {
        {std::nullopt, std::nullopt, "?"},
        {"launcher", "0.16.2", "?product=launcher&since=0.16.2"},
        {std::nullopt, "0.16.2", "?since=0.16.2"},
        {"runtime", std::nullopt, "?product=runtime"},
        {"", "", "?product=&since="},
        {"tool one", "1.0 beta+2", "?product=tool+one&since=1.0+beta%2B2"},
        {"a&b=c", "ü/?#", "?product=a%26b%3Dc&since=%C3%BC%2F%3F%23"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(changelog_url("https://site.example", c.product, c.since),
                  std::string("https://site.example/api/changelog") + c.tail)
            << c.tail;
    }
}

// The fake site answers every changelog request with `reply`.
struct Site {
    explicit Site(Reply reply) { server.route("GET", "/api/changelog", std::move(reply)); }
    // The root ends without a slash, since the code under test appends "/api/changelog" itself.
    std::string root() const { return server.url(""); }
    FakeHttpServer server;
};

// Goes through the command table, where an answer comes back as "resolve:" or "reject:" plus text.
// The site sends "releases" before "b" and "version" before "product", so the expected text shows
// that keys are sorted at both levels.
TEST(Changelog, AnswersTheDocumentAsItCameWithSortedKeys) {
    Site site(text_reply(200, R"({"releases":[{"version":"0.17.0","product":"launcher"}],"b":1})",
                         "application/json"));
    Harness h(CommandSeams{site.root()});
    // The page wrote `since` first; the query still starts with the product.
    EXPECT_EQ(h.call("fetch_changelog",
                     nlohmann::json::parse(R"({"since":"0.16.2","product":"launcher"})")),
              R"(resolve:{"b":1,"releases":[{"product":"launcher","version":"0.17.0"}]})");
    EXPECT_EQ(h.call("fetch_changelog", nlohmann::json::object()),
              R"(resolve:{"b":1,"releases":[{"product":"launcher","version":"0.17.0"}]})");
    EXPECT_EQ(h.call("fetch_changelog", nlohmann::json::parse(R"({"product":null,"since":"1"})")),
              R"(resolve:{"b":1,"releases":[{"product":"launcher","version":"0.17.0"}]})");

    // The three calls above differ only in their arguments, so the recorded queries show how each
    // was read: both given, none given, and a null product treated as absent.
    const auto requests = site.server.requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].path, "/api/changelog");
    EXPECT_EQ(requests[0].query, "product=launcher&since=0.16.2");
    EXPECT_TRUE(requests[0].body.empty());
    // Tells a bare "?" from no query at all, which an empty query text alone could not.
    EXPECT_TRUE(requests[1].has_query);
    EXPECT_EQ(requests[1].query, "");
    EXPECT_EQ(requests[2].query, "since=1");

    EXPECT_EQ(h.call("fetch_changelog", nlohmann::json::parse(R"({"product":5})")),
              "reject:invalid args `product` for command `fetch_changelog`: invalid type: integer "
              "`5`, expected a string");
    // Still three: the wrong argument type was rejected before any request went out.
    EXPECT_EQ(site.server.requests().size(), 3u);
}

// The document need not be an object. The body " true " also shows that white space around the
// value is accepted.
TEST(Changelog, BareValuesAreAnsweredUnchanged) {
    for (const char* body : {"null", "42", "\"text\"", "[]", " true "}) {
        Site site(text_reply(200, body, "application/json"));
        auto answer = fetch_changelog(std::nullopt, std::nullopt, site.root());
        ASSERT_TRUE(answer) << answer.error();
        EXPECT_EQ(*answer, nlohmann::json::parse(body));
    }
}

TEST(Changelog, StatusOutsideTwoHundredsIsTheStatusText) {
    // Each body is valid JSON, so the status alone can cause the error. 304 shows that a
    // redirect-class status counts as a failure too, and 599 shows the text used when a code has
    // no known name.
    const std::pair<int, const char*> cases[] = {
        {304, "Changelog request returned 304 Not Modified"},
        {500, "Changelog request returned 500 Internal Server Error"},
        {404, "Changelog request returned 404 Not Found"},
        {599, "Changelog request returned 599 <unknown status code>"},
    };
    for (const auto& [status, text] : cases) {
        Site site(text_reply(status, "{}", "application/json"));
        auto answer = fetch_changelog("launcher", std::nullopt, site.root());
        ASSERT_FALSE(answer) << status;
        EXPECT_EQ(answer.error(), text);
    }
    // 299 is the top of the accepted range and has no common name, so acceptance goes by the
    // number.
    Site accepted(text_reply(299, "{}", "application/json"));
    EXPECT_TRUE(fetch_changelog(std::nullopt, std::nullopt, accepted.root()));
}

TEST(Changelog, BodyThatIsNotJsonCannotBeRead) {
    // Covers markup, an empty body, text after a complete document, and an object that is never
    // closed. The status is 200 throughout, so the failure comes from parsing.
    for (const char* body : {"<html>", "", "{\"a\":1} x", "{\"a\":1,\"a\":2"}) {
        Site site(text_reply(200, body, "text/html"));
        auto answer = fetch_changelog(std::nullopt, std::nullopt, site.root());
        ASSERT_FALSE(answer) << body;
        // The expected reason comes from the project's own parser run on the same body, so the
        // test follows that parser's wording and checks only how it is passed on.
        EXPECT_EQ(answer.error(),
                  "Cannot read the changelog: " + json::parse(body).error().to_string());
    }
}

TEST(Changelog, BodyStalledPastTheLimitCannotBeRead) {
    Site site(testing::stalled_reply(5s, "{}"));
    const auto start = std::chrono::steady_clock::now();
    // The reply stalls for 5 s against a limit of 300 ms. Ending in under 4 s proves that the
    // limit cut the wait short, with ample room for a slow machine.
    auto answer = fetch_changelog(std::nullopt, std::nullopt, site.root(), 300ms);
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), "Cannot read the changelog: the answer from " +
                                  site.root().substr(7) + " stalled: timed out after 300 ms");
    EXPECT_LT(took, 4s);
}

TEST(Changelog, SiteThatCannotBeReached) {
    std::string root;
    {
        // The server lives only for this block. Its address was real a moment ago, but nothing
        // listens there afterwards, so the connection is refused and does not time out.
        FakeHttpServer gone;
        root = gone.url("");
    }
    auto answer = fetch_changelog(std::nullopt, std::nullopt, root);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(),
              "Cannot reach the changelog: " + root.substr(7) + " refused the connection");

    // Here the delay comes before the head of the reply, so no answer begins within the limit and
    // the error is "Cannot reach", unlike the stalled body in the test above.
    Site slow([] {
        Reply reply = text_reply(200, "{}", "application/json");
        reply.head_delay = 5s;
        return reply;
    }());
    answer = fetch_changelog(std::nullopt, std::nullopt, slow.root(), 300ms);
    ASSERT_FALSE(answer);
    EXPECT_TRUE(answer.error().starts_with("Cannot reach the changelog: "));
    EXPECT_TRUE(answer.error().ends_with("did not answer: timed out after 300 ms"))
        << answer.error();
}

}  // namespace
}  // namespace talvorn::app

/*
 * Checks what is sent to the hub and what callers get back, through hub_api, which forwards a
 * method and a path, and hub_check_conflicts, which sends the release ids of the active profile. A
 * fake server records the requests, so the tests can also prove that nothing was sent. Answers are
 * flattened to one string, which lets a single comparison cover success and failure. The two calls
 * differ on bad replies: hub_api hands back the status with a null body where the other returns an
 * error.
 */
#include "talvorn/hub/hub_passthrough.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "sign_in_support.hpp"
#include "support/fake_hub.hpp"
#include "support/hang_up_server.hpp"
#include "talvorn/encoding/json/write.hpp"
#include "talvorn/hub/hub_client.hpp"
#include "talvorn/hub/hub_state.hpp"

namespace talvorn::hub {
namespace {

using talvorn::testing::FakeHub;
using talvorn::testing::IsolatedEnv;
using talvorn::testing::json_reply;
using talvorn::testing::RecordedRequest;
using ::testing::EndsWith;
using testing::expected_user;
using testing::FakeStores;
using ::testing::StartsWith;

// Failures get an "error: " prefix, so they cannot be mistaken for JSON. Object keys come out
// sorted, whatever order the server used.
std::string compact(const tl::expected<nlohmann::json, std::string>& answer) {
    return answer ? json::to_compact(*answer).value() : "error: " + answer.error();
}

struct PassThrough : ::testing::Test {
    PassThrough() {
        testing::without_session_bus(env);
        // The five methods answer 200 on any path, so a refusal in a test comes from the client
        // and not from a missing route.
        for (const char* method : {"GET", "PUT", "POST", "PATCH", "DELETE"})
            hub.route(method, "*", json_reply(200, R"({"ok":true})"));
    }
    std::string call(const std::string& method, const std::string& path,
                     std::optional<nlohmann::json> body = std::nullopt) {
        return compact(hub_api(method, path, body, fakes.stores()));
    }

    // The hub is built from env, so env must be declared first; it is then also destroyed last.
    IsolatedEnv env;
    FakeHub hub{env};
    FakeStores fakes;
};

TEST_F(PassThrough, MethodsAndPaths) {
    const std::string ok = R"({"body":{"ok":true},"status":200})";
    struct Case {
        std::string method;
        std::string path;
        std::string answer;  // "sent METHOD raw-path" when the request goes out
    };
    // The path is repeated exactly as given, with escapes and control characters untouched.
    auto refusal = [&](const std::string& path) {
        return "error: Refusing to call " + path + ": paths are relative to the hub API";
    };
    const std::vector<Case> cases = {
        {"patch", "/mods/x", "sent PATCH /api/v1/mods/x"},
        {"Get", "/mods?q=a%20b", "sent GET /api/v1/mods"},
        {"pOsT", "/lobbies", "sent POST /api/v1/lobbies"},
        {"put", "/a", "sent PUT /api/v1/a"},
        {"DELETE", "/a", "sent DELETE /api/v1/a"},
        {"GET", "/", "sent GET /api/v1/"},
        {"GET", "/a/...b/.x", "sent GET /api/v1/a/...b/.x"},
        {"GET", "/mods?next=../..&p=a\\b", "sent GET /api/v1/mods"},
        {"head", "/mods", "error: Unsupported method HEAD"},
        {"", "/mods", "error: Unsupported method "},
        {"g\xC3\xa9t", "/mods", "error: Unsupported method G\xC3\xa9T"},
        {"options", "/mods", "error: Unsupported method OPTIONS"},
        // The path is checked first.
        {"head", "mods", refusal("mods")},
        {"GET", "", refusal("")},
        {"GET", "//x", refusal("//x")},
        {"GET", "/?u=http://h", refusal("/?u=http://h")},
        {"GET", "/a/%2E%2e/b", refusal("/a/%2E%2e/b")},
        {"GET", "/a/.%2E", refusal("/a/.%2E")},
        {"GET", "/a/%2e/b", refusal("/a/%2e/b")},
        {"GET", "/a/./b", refusal("/a/./b")},
        {"GET", "/..", refusal("/..")},
        {"GET", "/a/..?x=1", refusal("/a/..?x=1")},
        {"GET", "/a\\b", refusal("/a\\b")},
        {"GET", "/a\tb", refusal("/a\tb")},
        {"GET", std::string("/a\0b", 4), refusal(std::string("/a\0b", 4))},
        {"GET", "/a\x7f", refusal("/a\x7f")},
    };
    for (const auto& c : cases) {
        // Counting before and after shows that an accepted call makes exactly one request and a
        // refused one makes none.
        const auto before = hub.requests().size();
        const std::string answer = call(c.method, c.path);
        if (c.answer.rfind("sent ", 0) == 0) {
            EXPECT_EQ(answer, ok) << c.method << " " << c.path;
            ASSERT_EQ(hub.requests().size(), before + 1) << c.path;
            const auto request = hub.requests().back();
            EXPECT_EQ("sent " + request.method + " " + request.path, c.answer);
        } else {
            EXPECT_EQ(answer, c.answer) << c.method << " " << c.path;
            EXPECT_EQ(hub.requests().size(), before) << c.path;
        }
    }
    // Index 1 is the second row of the table, so the leading rows must keep their order. The query
    // arrives with %20 still encoded.
    EXPECT_EQ(hub.requests()[1].query, "q=a%20b");
}

TEST_F(PassThrough, BodiesKeysAndTheKey) {
    // Signed out: no key. A null body is not sent; an empty object is; any method takes one.
    ASSERT_EQ(call("GET", "/a", nlohmann::json(nullptr)), R"({"body":{"ok":true},"status":200})");
    ASSERT_EQ(call("GET", "/a", nlohmann::json::object()), R"({"body":{"ok":true},"status":200})");
    ASSERT_EQ(call("DELETE", "/a", nlohmann::json{{"b", 1}, {"a", {{"z", 1}, {"y", 2}}}}),
              R"({"body":{"ok":true},"status":200})");
    // A copy of the requests so far; the signed-in call below is not in it.
    auto requests = hub.requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0].header("Content-Length"), std::nullopt);
    EXPECT_EQ(requests[0].header("Content-Type"), std::nullopt);
    // The fake server reads no body of a GET; its head shows the two bytes of "{}".
    EXPECT_EQ(requests[1].header("Content-Length"), "2");
    EXPECT_EQ(requests[1].header("Content-Type"), "application/json");
    // Keys are sorted at both levels, although b was given before a and z before y.
    EXPECT_EQ(requests[2].body, R"({"a":{"y":2,"z":1},"b":1})");
    for (const auto& request : requests)
        EXPECT_EQ(request.header("Authorization"), std::nullopt);

    // Signed in: the stored key as the bearer token.
    ASSERT_TRUE(save_stored_auth(StoredAuth{"key-1", expected_user()}, fakes.stores()));
    call("GET", "/a");
    EXPECT_EQ(hub.requests().back().header("Authorization"), "Bearer key-1");
}

TEST_F(PassThrough, EveryStatusIsAnAnswer) {
    // The reply promises 300 bytes and delivers 5, so reading the body fails after the status has
    // arrived.
    talvorn::testing::Reply truncated = json_reply(200, R"({"a":)");
    truncated.declared_length = 300;
    // A body that is empty, malformed, cut short or too long becomes null and the status is kept.
    // When a key occurs twice the last one wins: the nested "a" gives way to 0. The oversized body
    // is 2 bytes of "{}" plus the limit less one in spaces, which is the limit plus one.
    const std::vector<std::pair<talvorn::testing::Reply, std::string>> cases = {
        {json_reply(401, R"({"error":"unauthorised"})"),
         R"({"body":{"error":"unauthorised"},"status":401})"},
        {json_reply(204, ""), R"({"body":null,"status":204})"},
        {json_reply(200, "not json"), R"({"body":null,"status":200})"},
        {json_reply(500, "null"), R"({"body":null,"status":500})"},
        {json_reply(200, R"({"z":1,"a":{"y":[{"d":1,"c":2}],"b":3},"a":0})"),
         R"({"body":{"a":0,"z":1},"status":200})"},
        {json_reply(200, R"({"z":1,"a":{"y":[{"d":1,"c":2}],"b":3}})"),
         R"({"body":{"a":{"b":3,"y":[{"c":2,"d":1}]},"z":1},"status":200})"},
        {truncated, R"({"body":null,"status":200})"},
        // A valid document one byte past the limit is not read.
        {json_reply(200, "{}" + std::string(hub_json_max_bytes - 1, ' ')),
         R"({"body":null,"status":200})"},
    };
    for (const auto& [reply, answer] : cases) {
        // Routing the same path again replaces the reply of the previous case.
        hub.route("GET", "/r", reply);
        EXPECT_EQ(call("GET", "/r"), answer) << reply.body;
    }

    // Without any reply there is no status to hand back, so this becomes an error. The text is
    // checked from both ends because the port between them is not fixed.
    testing::point_at_a_gone_hub(env);
    EXPECT_THAT(call("GET", "/r"), StartsWith("error: Cannot reach the hub: 127.0.0.1:"));
    EXPECT_THAT(call("GET", "/r"), EndsWith(" refused the connection"));
}

// What the page shows of a failed hub request: the cause once and the host, never the URL; a busy
// hub's answer carries how long it asks to wait (the commands' own "Hub returned {status}" texts
// stay as they are).
TEST_F(PassThrough, DroppedConnectionsAndBusyHubsReadAsWhatHappened) {
    talvorn::testing::HangUpServer dropping;
    env.set("TALVORN_HUB_URL", dropping.url("/api/v1"));
    EXPECT_EQ(call("GET", "/mods?type=content&sort=newest&limit=20&map=0"),
              fmt::format("error: Cannot reach the hub: the connection to 127.0.0.1:{} was closed",
                          dropping.port()));

    // Points the client back at the fake hub, since the first half of the test left it on the
    // server that hangs up.
    env.set("TALVORN_HUB_URL", hub.root());
    talvorn::testing::Reply busy = json_reply(429, R"({"error":"rate_limited"})");
    // The header is text, but the answer carries it as the number 30.
    busy.headers.push_back({"Retry-After", "30"});
    hub.route("GET", "/busy", busy);
    EXPECT_EQ(call("GET", "/busy"),
              R"({"body":{"error":"rate_limited"},"retry_after":30,"status":429})");
    // Without a readable Retry-After the answer has no retry_after.
    busy.headers = {{"Retry-After", "soon"}};
    hub.route("GET", "/busy", busy);
    EXPECT_EQ(call("GET", "/busy"), R"({"body":{"error":"rate_limited"},"status":429})");
}

// Release ids are the slug with "r-" in front, so requests can be read off the profile. Entries
// may name slugs that are not installed.
HubState state_with(std::vector<ProfileEntry> entries, std::vector<std::string> installed_slugs) {
    HubState state;
    for (const auto& slug : installed_slugs) {
        InstalledHubMod mod;
        mod.slug = slug;
        mod.name = slug;
        mod.release_id = "r-" + slug;
        mod.version = "1.0";
        state.installed.push_back(mod);
    }
    // The inactive profile comes first and enables a and c. Reading it by mistake would yield two
    // ids where a test expects none to be sent.
    state.profiles = {Profile{"Other", {ProfileEntry{"a", true}, ProfileEntry{"c", true}}},
                      Profile{"Main", std::move(entries)}};
    state.active = "Main";
    return state;
}

TEST(ConflictCheck, FewerThanTwoIdsAskNobody) {
    IsolatedEnv env;
    FakeHub hub(env);
    // Each state yields fewer than two ids for its own reason: the default state, one enabled mod
    // out of three, three enabled with one installed, and two installed with an empty profile.
    const std::vector<HubState> states = {
        default_hub_state(),
        state_with({{"a", true}, {"b", false}, {"c", false}}, {"a", "b", "c"}),
        state_with({{"x", true}, {"y", true}, {"a", true}}, {"a"}),
        state_with({}, {"a", "b"}),
    };
    for (const auto& state : states) {
        ASSERT_TRUE(save_hub_state(state));
        EXPECT_EQ(compact(hub_check_conflicts()), R"({"pairs":[]})");
    }
    EXPECT_TRUE(hub.requests().empty());

    // A missing active profile is an error, not an empty result.
    HubState lost = states[1];
    lost.active = "Gone";
    ASSERT_TRUE(save_hub_state(lost));
    EXPECT_EQ(compact(hub_check_conflicts()), "error: Active profile missing");
}

TEST(ConflictCheck, SendsTheEnabledIdsInLoadOrderAndPassesTheReplyOn) {
    IsolatedEnv env;
    testing::without_session_bus(env);
    FakeHub hub(env);
    FakeStores fakes;
    // A key is stored here so that the missing Authorization header below means something: the
    // check does not send it even when signed in.
    ASSERT_TRUE(save_stored_auth(StoredAuth{"key-1", expected_user()}, fakes.stores()));
    // Leaves b, c and b: a is switched off and "missing" is not installed. The repeated b is sent
    // twice, not merged.
    ASSERT_TRUE(save_hub_state(
        state_with({{"b", true}, {"a", false}, {"missing", true}, {"c", true}, {"b", true}},
                   {"a", "b", "c"})));
    // The unknown "z" has to survive, null included, as the reply is passed on whole.
    hub.route("POST", "/conflicts/check",
              json_reply(200, R"({"pairs":[{"b":"r-c","a":"r-b","files":["x"]}],"z":null})"));

    EXPECT_EQ(compact(hub_check_conflicts()),
              R"({"pairs":[{"a":"r-b","b":"r-c","files":["x"]}],"z":null})");
    ASSERT_EQ(hub.requests().size(), 1u);
    const auto request = hub.requests()[0];
    EXPECT_EQ(request.path, "/api/v1/conflicts/check");
    EXPECT_EQ(request.body, R"({"release_ids":["r-b","r-c","r-b"]})");
    EXPECT_EQ(request.header("Content-Type"), "application/json");
    EXPECT_EQ(request.header("Authorization"), std::nullopt);

    // The body is valid JSON, but here the status alone makes it an error.
    hub.route("POST", "/conflicts/check", json_reply(500, "{}"));
    EXPECT_EQ(compact(hub_check_conflicts()), "error: Hub returned 500 Internal Server Error");
    // One byte over the limit, 16777217 in all, is reported here instead of turning into null.
    hub.route("POST", "/conflicts/check",
              json_reply(200, "{}" + std::string(hub_json_max_bytes - 1, ' ')));
    EXPECT_EQ(compact(hub_check_conflicts()), "error: response body is larger than 16777216 bytes");
    hub.route("POST", "/conflicts/check", json_reply(200, ""));
    EXPECT_EQ(compact(hub_check_conflicts()),
              "error: error decoding response body: EOF while parsing a value at line 1 column 0");

    testing::point_at_a_gone_hub(env);
    // This message starts at the host, without the "Cannot reach the hub" that hub_api puts in
    // front.
    EXPECT_THAT(compact(hub_check_conflicts()), StartsWith("error: 127.0.0.1:"));
    EXPECT_THAT(compact(hub_check_conflicts()), EndsWith(" refused the connection"));
}

}  // namespace
}  // namespace talvorn::hub

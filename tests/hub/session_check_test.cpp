/*
 * Checks how a stored sign-in and the hub's reply to one account request turn into a session
 * state. The tests save a sign-in in memory-backed key stores, give the fake hub a reply, run the
 * check and compare the whole status. The stored user comes back whatever the reply says, and the
 * stored file must stay as it was. Without a sign-in the hub must not be contacted.
 */
#include "talvorn/hub/session_check.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "sign_in_support.hpp"
#include "support/fake_hub.hpp"
#include "talvorn/encoding/json/write.hpp"

namespace talvorn::hub {
namespace {

using namespace std::chrono_literals;
using talvorn::testing::FakeHub;
using talvorn::testing::IsolatedEnv;
using talvorn::testing::json_reply;
using talvorn::testing::read_file;
using talvorn::testing::Reply;
using testing::expected_user;
using testing::FakeStores;

TEST(SessionCheck, WithoutSignInNothingIsSent) {
    IsolatedEnv env;
    testing::without_session_bus(env);
    FakeHub hub(env);
    FakeStores fakes;
    EXPECT_EQ(json::to_compact(hub_session_check(fakes.stores())).value(),
              R"({"state":"signed_out","user":null,"expires_at":null,"missing_scopes":[]})");
    EXPECT_TRUE(hub.requests().empty());
}

TEST(SessionCheck, EveryReplyBecomesAState) {
    IsolatedEnv env;
    testing::without_session_bus(env);
    FakeHub hub(env);
    FakeStores fakes;
    ASSERT_TRUE(save_stored_auth(StoredAuth{"key-1", expected_user()}, fakes.stores()));
    // Taken before the first check, to show at the end that not even a 401 rewrites or removes the
    // sign-in.
    const std::string stored_file = read_file(hub_auth_path());

    Reply stalled = json_reply(200, R"({"scopes":[]})");
    // Six times the 500 ms limit passed to the check below, so this 200 comes too late and counts
    // as offline.
    stalled.head_delay = 3s;
    Reply cut = json_reply(200, R"({"scopes":[)");
    // The body ends far short of the 400 bytes announced. The 200 has already arrived, so the
    // session is still ok, with nothing read from the body.
    cut.declared_length = 400;
    struct Case {
        Reply reply;
        std::string state;
        std::vector<std::string> missing;
        std::optional<std::string> expires_at;
    };
    // Only a real list of scopes can report one missing: the 5 is skipped and "lobbies:write" is
    // not found, while a string, null or unreadable body gives ok. A numeric expiry is dropped,
    // and of two equal keys the last wins.
    const std::vector<Case> cases = {
        {json_reply(401, R"({"error":"expired"})"), "expired", {}, {}},
        {json_reply(403, "{}"), "offline", {}, {}},
        {json_reply(500, "{}"), "offline", {}, {}},
        // Exactly 200 counts, not every success.
        {json_reply(204, ""), "offline", {}, {}},
        {json_reply(201, R"({"scopes":["lobbies:write"]})"), "offline", {}, {}},
        {stalled, "offline", {}, {}},
        {json_reply(200, R"({"scopes":["profile",5,"lobbies:read"],"expires_at":"2027-01-01"})"),
         "missing_scope",
         {"lobbies:write"},
         "2027-01-01"},
        {json_reply(200, R"({"scopes":["profile","lobbies:write"],"expires_at":1767225600})"),
         "ok",
         {},
         {}},
        {json_reply(200, R"({"scopes":"profile lobbies:read"})"), "ok", {}, {}},
        {json_reply(200, R"({"scopes":null,"expires_at":null})"), "ok", {}, {}},
        {json_reply(200, R"({"expires_at":"soon","expires_at":"later"})"), "ok", {}, "later"},
        {json_reply(200, R"([{"scopes":[]}])"), "ok", {}, {}},
        {json_reply(200, "not json"), "ok", {}, {}},
        {cut, "ok", {}, {}},
    };
    for (const auto& c : cases) {
        // Routes the same path again, so the newest reply has to be the one served.
        hub.route("GET", "/account/me", c.reply);
        const SessionStatus status = hub_session_check(fakes.stores(), 500ms);
        const SessionStatus expected{c.state, expected_user(), c.expires_at, c.missing};
        EXPECT_EQ(status, expected) << c.reply.status << " " << c.reply.body;
    }
    for (const auto& request : hub.requests()) {
        EXPECT_EQ(request.path, "/api/v1/account/me");
        EXPECT_EQ(request.header("Authorization"), "Bearer key-1");
    }
    EXPECT_EQ(read_file(hub_auth_path()), stored_file);

    // The stored user, in declared order, whatever the hub says of the account.
    hub.route("GET", "/account/me", json_reply(401, ""));
    EXPECT_EQ(json::to_compact(hub_session_check(fakes.stores())).value(),
              R"({"state":"expired","user":{"id":"u1","username":"ada","display_name":"Ada",)"
              R"("avatar_url":null,"role":"player"},"expires_at":null,"missing_scopes":[]})");

    // An unreachable hub.
    testing::point_at_a_gone_hub(env);
    // The environment now names the dead address, though the fake hub is still running.
    EXPECT_EQ(hub_session_check(fakes.stores()).state, "offline");
}

}  // namespace
}  // namespace talvorn::hub

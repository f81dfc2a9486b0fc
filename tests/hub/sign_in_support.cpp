/*
 * Runs a whole sign-in against the fake hub and checks that the key is used but never shown.
 * Pairing stores the key, the status, session and API calls use it, and the sign-out removes it.
 * Answers and standard error are gathered along the way and searched for the key afterwards. The
 * other helpers search a folder for a text and point the launcher at a hub that is gone.
 */
#include "sign_in_support.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "talvorn/encoding/json/write.hpp"
#include "talvorn/hub/hub_passthrough.hpp"
#include "talvorn/hub/session_check.hpp"

namespace talvorn::hub::testing {

using talvorn::testing::json_reply;
using talvorn::testing::read_file;

void point_at_a_gone_hub(talvorn::testing::IsolatedEnv& env) {
    std::string root;
    {
        talvorn::testing::FakeHttpServer gone;
        // The server is destroyed at the end of this block, so the address had a real port that no
        // longer answers.
        root = gone.url("/api/v1");
    }
    env.set("TALVORN_HUB_URL", root);
}

std::vector<std::filesystem::path> files_holding(const std::filesystem::path& root,
                                                 const std::string& needle) {
    std::vector<std::filesystem::path> found;
    // A missing root holds nothing; without this check the directory iterator would throw.
    if (!std::filesystem::exists(root)) return found;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
        if (!entry.is_regular_file()) continue;
        if (read_file(entry.path()).find(needle) != std::string::npos) {
            found.push_back(entry.path());
        }
    }
    return found;
}

std::string expect_key_kept_out_of_sight(talvorn::testing::IsolatedEnv& env,
                                         talvorn::testing::FakeHub& hub, const KeyStores& stores,
                                         const std::string& expected_store,
                                         const std::function<void()>& while_signed_in) {
    // The keyring test compares its look-up with this same literal, so the two must change
    // together.
    const std::string key = "tk_live_5f3e09-SECRET-9a7c";
    hub.route("POST", "/auth/device/start",
              json_reply(200, R"({"device_code":"dev-1","user_code":"ABCD"})"));
    hub.route("POST", "/auth/device/token", json_reply(200, approved_reply(key)));
    hub.route("GET", "/account/me", json_reply(200, R"({"scopes":["lobbies:write"]})"));
    hub.route("GET", "/mods", json_reply(200, R"({"mods":[]})"));

    PendingDeviceCode pending;
    std::vector<std::string> answers;
    ::testing::internal::CaptureStderr();
    // The order matters: the start leaves the device code in `pending`, the poll trades it for the
    // key and saves it, and the later calls read it from `stores`.
    auto started = hub_auth_start(pending);
    auto polled = hub_auth_poll(pending, stores);
    const auto status = hub_auth_status(stores);
    // These two go in first and unconditionally, because the checks below read them as answers[0]
    // and answers[1].
    answers.push_back(json::to_compact(stored_hub_user(stores)).value());
    answers.push_back(json::to_compact(hub_session_check(stores)).value());
    auto api = hub_api("GET", "/mods", std::nullopt, stores);
    const std::string written = ::testing::internal::GetCapturedStderr();

    EXPECT_TRUE(started) << started.error();
    EXPECT_TRUE(polled) << polled.error();
    EXPECT_TRUE(api) << api.error();
    // A failed call has no value to read, so only successful ones join the search.
    if (started) answers.push_back(json::to_compact(*started).value());
    if (polled) answers.push_back(json::to_compact(*polled).value());
    if (api) answers.push_back(json::to_compact(*api).value());
    EXPECT_EQ(answers[0], json::to_compact(expected_user()).value());
    EXPECT_EQ(answers[1], R"({"state":"ok","user":)" + json::to_compact(expected_user()).value() +
                              R"(,"expires_at":null,"missing_scopes":[]})");

    // The key works: it is where the file says and goes out as the bearer token.
    EXPECT_EQ(status, (StoredAuth{key, expected_user()}));
    EXPECT_THAT(read_file(hub_auth_path()),
                ::testing::HasSubstr(R"("key_store": ")" + expected_store + "\""));
    int bearers = 0;
    for (const auto& request : hub.requests()) {
        if (request.header("Authorization") == "Bearer " + key) ++bearers;
    }
    // One from the session check and one from `hub_api`; the pairing requests must not carry the
    // key, and the local reads send nothing.
    EXPECT_EQ(bearers, 2);

    for (const auto& answer : answers)
        EXPECT_THAT(answer, ::testing::Not(::testing::HasSubstr(key)));
    EXPECT_THAT(written, ::testing::Not(::testing::HasSubstr(key)));
    EXPECT_EQ(files_holding(env.launcher_data(), key), std::vector<std::filesystem::path>{});

    // A failed ASSERT inside the callback leaves only the callback, so the sign-out below still
    // runs.
    if (while_signed_in) while_signed_in();
    ::testing::internal::CaptureStderr();
    EXPECT_TRUE(hub_sign_out(pending, stores));
    const std::string signing_out = ::testing::internal::GetCapturedStderr();
    EXPECT_THAT(signing_out, ::testing::Not(::testing::HasSubstr(key)));
    EXPECT_FALSE(std::filesystem::exists(hub_auth_path()));
    EXPECT_EQ(hub_auth_status(stores), std::nullopt);
    return written;
}

}  // namespace talvorn::hub::testing

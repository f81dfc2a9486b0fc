/*
 * Checks the hub sign-in from pairing to sign-out against a fake hub and fake key stores. A start
 * puts a device code into a PendingDeviceCode, a poll sends that code to the hub, and an approval
 * carrying both key and user is saved as a JSON file plus a key held in a store. hub_auth_status
 * then reads user and key back, while stored_hub_user gives a quick answer that may lag behind the
 * Secret Service. Sign-out clears the pending code, the file and the stored key. Each test works
 * in an isolated environment, which has to exist before the fake hub is built on it.
 */
#include "talvorn/hub/hub_auth.hpp"

#include <sys/stat.h>

#include <chrono>
#include <stdexcept>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "sign_in_support.hpp"
#include "support/fake_hub.hpp"
#include "talvorn/build_config.hpp"
#include "talvorn/common/http_client.hpp"
#include "talvorn/encoding/json/write.hpp"

namespace talvorn::hub {
namespace {

using talvorn::testing::FakeHub;
using talvorn::testing::IsolatedEnv;
using talvorn::testing::json_reply;
using talvorn::testing::read_file;
using talvorn::testing::RecordedRequest;
using talvorn::testing::Reply;
using talvorn::testing::write_file;
using testing::approved_reply;
using ::testing::EndsWith;
using testing::expected_user;
using testing::FakeStores;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Folds success and failure into one string, so a table row can hold either outcome. The JSON type
// keeps object keys sorted, which is why expected answers list expires_in before interval whatever
// order the hub sent.
std::string compact(const tl::expected<nlohmann::json, std::string>& answer) {
    return answer ? json::to_compact(*answer).value() : "error: " + answer.error();
}

// An environment with a fake hub whose pairing replies the test sets as it goes.
struct Pairing : ::testing::Test {
    // The member initialisers have already run here, so the environment and hub are ready. The
    // handlers capture this and read the reply strings when a request arrives, so assigning a
    // string is enough to change the next reply.
    Pairing() {
        testing::without_session_bus(env);
        hub.route("POST", "/auth/device/start",
                  [this](const RecordedRequest&) { return json_reply(200, start_reply); });
        hub.route("POST", "/auth/device/token",
                  [this](const RecordedRequest&) { return json_reply(200, token_reply); });
    }

    // The code is spliced into the JSON unescaped, so pass only text that needs no escaping.
    // start_reply keeps this value for later starts until a test assigns it again.
    std::string start(const std::string& device_code) {
        start_reply = R"({"device_code":")" + device_code + R"("})";
        return compact(hub_auth_start(pending));
    }
    std::string poll() { return compact(hub_auth_poll(pending, fakes.stores())); }
    std::size_t requests() const { return hub.requests().size(); }
    // Needs at least one recorded request, since back() on an empty list is undefined.
    std::string last_body() const { return hub.requests().back().body; }

    // Declared before the hub because members are built in declaration order and the hub takes the
    // environment; destruction runs in reverse, so the environment outlives the hub.
    IsolatedEnv env;
    FakeHub hub{env};
    FakeStores fakes;
    PendingDeviceCode pending;
    std::string start_reply;
    // Pending is the default because it ends nothing: a poll answered this way leaves the code in
    // place for the next one.
    std::string token_reply = R"({"status":"pending"})";
};

TEST_F(Pairing, StartAsksTheHubAndAnswersTheCodeAndPage) {
    // The fallback page, expected whenever the hub's own verification_url is absent or refused.
    const std::string built_in = http::url_origin(build::hub_root).value() + "/link";
    struct Case {
        std::string reply;
        std::string answer;
    };
    // Anything unusable falls back by itself without failing the start: 2.5, -1 and "5" all give
    // interval 3, and a missing expires_in gives 600, while 0 is kept as a valid integer. In "A
    // B~é" the space becomes %20, the tilde %7E and the two UTF-8 bytes of é %C3%A9, but the
    // user_code answered stays unescaped. An empty device_code still counts as text, so that start
    // succeeds.
    const std::vector<Case> cases = {
        // Seconds only as JSON integers from 0 to 2^64-1; the hub's page only over https or to
        // this machine; the user code escaped but for letters, digits, "-", "." and "_".
        {R"({"device_code":"d","user_code":"WXYZ-12","verification_url":"https://hub.example/pair",
             "interval":7,"expires_in":18446744073709551615})",
         R"({"expires_in":18446744073709551615,"interval":7,"user_code":"WXYZ-12",)"
         R"("verification_url":"https://hub.example/pair?code=WXYZ-12"})"},
        {R"({"device_code":"d","user_code":"A B~é","interval":2.5})",
         R"({"expires_in":600,"interval":3,"user_code":"A B~é",)"
         R"("verification_url":")" +
             built_in + R"(?code=A%20B%7E%C3%A9"})"},
        {R"({"device_code":"","interval":-1,"expires_in":"600","verification_url":"http://127.0.0.1:9/link"})",
         R"({"expires_in":600,"interval":3,"user_code":"",)"
         R"("verification_url":"http://127.0.0.1:9/link?code="})"},
        {R"({"device_code":"d","interval":"5","expires_in":0,"verification_url":"http://hub.example/link"})",
         R"({"expires_in":0,"interval":3,"user_code":"","verification_url":")" + built_in +
             R"(?code="})"},
        {R"x({"device_code":"d","user_code":5,"verification_url":"javascript:alert(1)"})x",
         R"({"expires_in":600,"interval":3,"user_code":"","verification_url":")" + built_in +
             R"(?code="})"},
    };
    for (const auto& c : cases) {
        start_reply = c.reply;
        EXPECT_EQ(compact(hub_auth_start(pending)), c.answer) << c.reply;
    }
    // The built-in page is the build's hub host, never the API root of TALVORN_HUB_URL.
    EXPECT_THAT(built_in, Not(StartsWith(hub.root())));

    // One request per row shows that a start neither retries nor answers from an earlier reply.
    ASSERT_EQ(requests(), cases.size());
    for (const auto& request : hub.requests()) {
        EXPECT_EQ(request.path, "/api/v1/auth/device/start");
        EXPECT_EQ(request.body, R"({"client_name":"TALVORN Launcher"})");
        EXPECT_EQ(request.header("Content-Type"), "application/json");
        // Pairing comes before there is a key, so the header must be absent altogether, not merely
        // empty.
        EXPECT_EQ(request.header("Authorization"), std::nullopt);
    }
}

TEST_F(Pairing, ThePendingCodeFromStartToTheEnd) {
    // Nothing pending: no request.
    EXPECT_EQ(poll(), "error: No pairing in progress");
    EXPECT_EQ(requests(), 0u);

    // A second start replaces the code; a start without a text code fails and keeps it.
    start("first");
    start("second");
    // The number 7 and the array below are both valid JSON, so these starts fail on the shape of
    // the reply rather than on parsing.
    start_reply = R"({"device_code":7})";
    EXPECT_EQ(compact(hub_auth_start(pending)), "error: Hub did not return a device code");
    start_reply = R"([])";
    EXPECT_EQ(compact(hub_auth_start(pending)), "error: Hub did not return a device code");
    // Had either failed start cleared or overwritten the code, this poll would find no pairing or
    // send something other than "second".
    EXPECT_EQ(poll(), R"({"status":"pending"})");
    EXPECT_EQ(last_body(), R"({"device_code":"second"})");
    EXPECT_EQ(hub.requests().back().header("Authorization"), std::nullopt);

    // Sign-out forgets it.
    ASSERT_TRUE(hub_sign_out(pending, fakes.stores()));
    // Counted after the sign-out, so the comparison below covers the poll alone and shows that it
    // is refused before going to the network.
    const auto before = requests();
    EXPECT_EQ(poll(), "error: No pairing in progress");
    EXPECT_EQ(requests(), before);
}

TEST_F(Pairing, EachPollOutcomeAndWhetherTheCodeStays) {
    // Keys are sorted here, unlike in the stored file, and the absent avatar is written out as
    // null.
    const std::string user_answer =
        R"({"avatar_url":null,"display_name":"Ada","id":"u1","role":"player","username":"ada"})";
    struct Case {
        std::string reply;
        std::string answer;
        // True when a second poll must still send the same code; false when it must be refused
        // without a request.
        bool code_stays;
    };
    // A missing or non-text status reads as pending, while other text is passed on as it stands;
    // the match is case-sensitive, so "Approved" ends nothing. For an approval the key is checked
    // before the user: without a key the answer asks to pair again, and with a key but no user it
    // reports the null user. The code is dropped on denied, expired and a complete approval, so a
    // faulty approval can be polled again.
    const std::vector<Case> cases = {
        {R"({})", R"({"status":"pending"})", true},
        {R"({"status":5})", R"({"status":"pending"})", true},
        {R"(null)", R"({"status":"pending"})", true},
        {R"({"status":"slow_down","interval":10})", R"({"status":"slow_down"})", true},
        {R"({"status":"Approved"})", R"({"status":"Approved"})", true},
        {R"({"status":"approved","user":{"id":"u1","username":"ada","role":"player"}})",
         "error: Approved, but the hub sent no key. Start pairing again.", true},
        {R"({"status":"approved","key":"k"})", "error: invalid type: null, expected struct HubUser",
         true},
        {R"({"status":"approved","key":"k","user":{"id":"u1","username":"ada"}})",
         "error: missing field `role`", true},
        {R"({"status":"denied"})", R"({"status":"denied"})", false},
        {R"({"status":"expired"})", R"({"status":"expired"})", false},
        {approved_reply("k"), R"({"status":"approved","user":)" + user_answer + "}", false},
    };
    int n = 0;
    for (const auto& c : cases) {
        // A fresh code for each row, code-1 for the first, ties the request body to this row and
        // not to a code left by the row before.
        const std::string code = "code-" + std::to_string(++n);
        start(code);
        token_reply = c.reply;
        EXPECT_EQ(poll(), c.answer) << c.reply;
        EXPECT_EQ(last_body(), R"({"device_code":")" + code + "\"}");

        // The first poll's answer does not tell whether the code was kept, so a second poll with a
        // harmless reply finds out.
        token_reply = R"({"status":"pending"})";
        const auto before = requests();
        const std::string again = poll();
        if (c.code_stays) {
            EXPECT_EQ(again, R"({"status":"pending"})") << c.reply;
            // The body is compared as well as the answer, because a pending answer alone would not
            // show which code was sent.
            EXPECT_EQ(last_body(), R"({"device_code":")" + code + "\"}") << c.reply;
        } else {
            EXPECT_EQ(again, "error: No pairing in progress") << c.reply;
            EXPECT_EQ(requests(), before) << c.reply;
        }
    }
}

TEST_F(Pairing, AnApprovalWithoutUserCanBeCompletedByTheNextPoll) {
    start("code");
    token_reply = R"({"status":"approved","key":"k1"})";
    // The key has arrived but the user has not. The approval fails as a whole, and the checks
    // below make sure that k1 was not saved without an owner.
    EXPECT_THAT(poll(), StartsWith("error: invalid type: null"));
    EXPECT_FALSE(std::filesystem::exists(hub_auth_path()));
    EXPECT_EQ(hub_auth_status(fakes.stores()), std::nullopt);

    token_reply = approved_reply("k2");
    EXPECT_THAT(poll(), StartsWith(R"({"status":"approved")"));
    EXPECT_EQ(last_body(), R"({"device_code":"code"})");
    // The key comes from the second reply; nothing of k1 is carried over from the failed approval.
    EXPECT_EQ(hub_auth_status(fakes.stores()), (StoredAuth{"k2", expected_user()}));
    EXPECT_EQ(stored_hub_user(fakes.stores()), expected_user());
}

TEST_F(Pairing, RequestFailures) {
    Reply not_json = json_reply(200, "<html>");
    Reply redirect = talvorn::testing::redirect_reply(302, "/elsewhere");
    struct Case {
        Reply reply;
        std::string error;
    };
    // The status is judged before the body: the 500 reply carries a perfectly good device code and
    // still fails. The 302 is reported as a failure instead of being followed, and a 200 fails
    // once its body turns out not to be JSON.
    const std::vector<Case> cases = {
        // Unlike a GET of a document, the hub's failure names no URL.
        {json_reply(500, R"({"device_code":"d"})"), "Hub returned 500 Internal Server Error"},
        {json_reply(429, "{}"), "Hub returned 429 Too Many Requests"},
        {redirect, "Hub returned 302 Found"},
        {not_json, "error decoding response body: expected value at line 1 column 1"},
    };
    for (const auto& c : cases) {
        // A fixed reply takes the place of the fixture's handler, so start_reply has no effect
        // until the handler is routed again below.
        hub.route("POST", "/auth/device/start", c.reply);
        EXPECT_EQ(compact(hub_auth_start(pending)), "error: " + c.error);
    }
    start_reply = R"({"device_code":"kept"})";
    hub.route("POST", "/auth/device/start",
              [this](const RecordedRequest&) { return json_reply(200, start_reply); });
    start("kept");
    hub.route("POST", "/auth/device/token", json_reply(503, "{}"));
    // A failed request must not use up the code, which the polls below rely on.
    EXPECT_EQ(poll(), "error: Hub returned 503 Service Unavailable");

    // A hub that is gone; the code stays for the next try.
    testing::point_at_a_gone_hub(env);
    EXPECT_THAT(poll(), StartsWith("error: Cannot reach the hub: 127.0.0.1:"));
    EXPECT_THAT(poll(), EndsWith(" refused the connection"));
    EXPECT_THAT(compact(hub_auth_start(pending)), StartsWith("error: Cannot reach the hub: "));
    // The hub's address is read again for each call, so restoring the variable is enough. The 503
    // that follows proves the code outlived the outage, as without it the poll would say that no
    // pairing is in progress.
    env.set("TALVORN_HUB_URL", hub.root());
    EXPECT_EQ(poll(), "error: Hub returned 503 Service Unavailable");
}

// A thread that fails inside the pending code's lock leaves it refused for good, also to the
// poll that was under way: its sign-in is written and stays, but it answers the refusal.
TEST_F(Pairing, APoisonedLockRefusesEveryLaterStartPollAndSignOut) {
    start("code");
    // This handler runs while the poll is waiting for its reply, so the poll must not hold the
    // lock during the request, or the handler would block on it.
    hub.route("POST", "/auth/device/token", [this](const RecordedRequest&) {
        try {
            // The guard has to be alive when the exception is thrown: unwinding through it is what
            // poisons the lock. The exception is then caught, so the hub can still send the
            // approval.
            auto held = pending.lock();
            throw std::runtime_error("failed inside");
        } catch (const std::runtime_error&) {
        }
        return json_reply(200, approved_reply("k"));
    });
    const std::string poisoned = "error: poisoned lock: another task failed inside";
    EXPECT_EQ(poll(), poisoned);
    EXPECT_EQ(hub_auth_status(fakes.stores()), (StoredAuth{"k", expected_user()}));

    // The poll above had read its code before the lock was poisoned; this one is refused at the
    // lock, before any request.
    const auto before = requests();
    EXPECT_EQ(poll(), poisoned);
    EXPECT_EQ(requests(), before);
    start_reply = R"({"device_code":"new"})";
    EXPECT_EQ(compact(hub_auth_start(pending)), poisoned);
    // Sign-out reports the poisoned lock but still deletes the stored file, so the error does not
    // mean that the user is still signed in.
    auto signed_out = hub_sign_out(pending, fakes.stores());
    ASSERT_FALSE(signed_out);
    EXPECT_EQ(signed_out.error(), "poisoned lock: another task failed inside");
    EXPECT_FALSE(std::filesystem::exists(hub_auth_path()));
}

// The stored sign-in's file and where its key goes.
struct StoredSignIn : ::testing::Test {
    StoredSignIn() { testing::without_session_bus(env); }
    IsolatedEnv env;
    FakeStores fakes;
};

TEST_F(StoredSignIn, TheFileHoldsTheUserAndTheStoreButNeverTheKey) {
    ASSERT_TRUE(save_stored_auth(StoredAuth{"the-key", expected_user()}, fakes.stores()));
    // The whole text is compared, so this pins the member order, the two-space indent, the
    // explicit null and the lack of a final newline.
    EXPECT_EQ(read_file(hub_auth_path()), R"({
  "key_store": "secret_service",
  "user": {
    "id": "u1",
    "username": "ada",
    "display_name": "Ada",
    "avatar_url": null,
    "role": "player"
  }
})");
    EXPECT_EQ(fakes.secret_service->secret(), "the-key");
    EXPECT_EQ(hub_auth_status(fakes.stores()), (StoredAuth{"the-key", expected_user()}));
    // The user is serialised in its own field order, id first, not in the sorted order of the
    // pairing answers.
    EXPECT_EQ(json::to_compact(stored_hub_user(fakes.stores())).value(),
              R"({"id":"u1","username":"ada","display_name":"Ada","avatar_url":null,)"
              R"("role":"player"})");

    // The key gone from its store (a keyring reset): workers see no sign-in, and neither does
    // the quick answer once a look has found it gone.
    ASSERT_TRUE(fakes.secret_service->erase());
    // This look has to come before the quick answer below, which repeats what the last look found.
    EXPECT_EQ(hub_auth_status(fakes.stores()), std::nullopt);
    EXPECT_EQ(stored_hub_user(fakes.stores()), std::nullopt);
    // A missing key leaves the file alone, so the sign-in can return if the key does.
    EXPECT_TRUE(std::filesystem::exists(hub_auth_path()));
}

// The quick answer never waits for the Secret Service: it answers what the last look found and
// has the next look made on a thread of its own, so it follows the keyring without a worker's
// help. A key file is read at once.
TEST_F(StoredSignIn, TheQuickAnswerFollowsWhereTheKeyIs) {
    ASSERT_TRUE(save_stored_auth(StoredAuth{"the-key", expected_user()}, fakes.stores()));
    // Erased directly in the store, so the sign-in code is not told and has to find out by
    // looking.
    ASSERT_TRUE(fakes.secret_service->erase());
    // The store noted the key: the first answer still names the user and starts a look.
    EXPECT_EQ(stored_hub_user(fakes.stores()), expected_user());
    bool signed_out = false;
    // Up to 2000 tries 10 ms apart, about 20 seconds, because the look finishes on another thread
    // at no fixed time. The loop ends at the first answer without a user.
    for (int i = 0; i < 2000 && !signed_out; ++i) {
        signed_out = !stored_hub_user(fakes.stores());
        if (!signed_out) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(signed_out);
    // The key back (a second launcher signed in with the same data folder): found again.
    ASSERT_TRUE(fakes.secret_service->store("the-key"));
    bool signed_in = false;
    // The same bounded wait in the other direction; it works because the file was never removed
    // while the key was gone.
    for (int i = 0; i < 2000 && !signed_in; ++i) {
        signed_in = stored_hub_user(fakes.stores()).has_value();
        if (!signed_in) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(signed_in);

    fakes.secret_service->set_unavailable(true);
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(save_stored_auth(StoredAuth{"file-key", expected_user()}, fakes.stores()));
    (void)::testing::internal::GetCapturedStderr();
    EXPECT_EQ(stored_hub_user(fakes.stores()), expected_user());
    ASSERT_TRUE(fakes.private_file->erase());  // the key file deleted by hand
    // No waiting loop is needed here, since the key file is read during the call itself.
    EXPECT_EQ(stored_hub_user(fakes.stores()), std::nullopt);
    EXPECT_EQ(hub_auth_status(fakes.stores()), std::nullopt);
    // A missing key-file store is allowed and reads as signed out.
    EXPECT_EQ(stored_hub_user(KeyStores{fakes.secret_service, nullptr}), std::nullopt);
}

TEST_F(StoredSignIn, WithoutSecretServiceTheKeyGoesToTheKeyFileAndOneLineSaysSo) {
    fakes.secret_service->set_unavailable(true);
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(save_stored_auth(StoredAuth{"the-key", expected_user()}, fakes.stores()));
    const std::string written = ::testing::internal::GetCapturedStderr();
    // The notice names the place but never the key. The exact comparison also fails if a second
    // line is printed.
    EXPECT_EQ(written,
              "hub sign-in: the Secret Service is not available; the sign-in key is kept "
              "unprotected in /keys/hub_auth.key\n");
    EXPECT_EQ(fakes.private_file->secret(), "the-key");
    EXPECT_THAT(read_file(hub_auth_path()), HasSubstr(R"("key_store": "private_file")"));
    EXPECT_EQ(hub_auth_status(fakes.stores()), (StoredAuth{"the-key", expected_user()}));

    // Once the Secret Service is back, the next sign-in goes there and the key file goes away.
    fakes.secret_service->set_unavailable(false);
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(save_stored_auth(StoredAuth{"key-2", expected_user()}, fakes.stores()));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    // The old key must go once the new one is stored elsewhere, or an unprotected copy would stay
    // on disk.
    EXPECT_EQ(fakes.private_file->secret(), std::nullopt);
    EXPECT_EQ(hub_auth_status(fakes.stores()), (StoredAuth{"key-2", expected_user()}));
}

TEST_F(StoredSignIn, AFailingStoreFailsTheSignInAndWritesNothing) {
    // A failure is not the same as being unavailable: an unavailable Secret Service sends the key
    // to the key file, but one that answers with an error fails the sign-in without that fallback.
    fakes.secret_service->set_failure(
        "Secret Service: Cannot create an item in a locked collection");
    auto saved = save_stored_auth(StoredAuth{"the-key", expected_user()}, fakes.stores());
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error(), "Secret Service: Cannot create an item in a locked collection");
    EXPECT_FALSE(std::filesystem::exists(hub_auth_path()));
    EXPECT_EQ(fakes.private_file->secret(), std::nullopt);

    // The failure is cleared and unavailability set instead, so the save now reaches the key file,
    // whose own error must come back unchanged.
    fakes.secret_service->set_failure(std::nullopt);
    fakes.secret_service->set_unavailable(true);
    fakes.private_file->set_failure("/keys/hub_auth.key: No space left on device (os error 28)");
    saved = save_stored_auth(StoredAuth{"the-key", expected_user()}, fakes.stores());
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error(), "/keys/hub_auth.key: No space left on device (os error 28)");

    // A file where the data folder must be.
    fakes.private_file->set_failure(std::nullopt);
    // With a plain file in place of the folder, the key can be stored but the sign-in file cannot
    // be written, and that last step's error must still reach the caller.
    std::filesystem::remove_all(env.data_home());
    write_file(env.data_home(), "");
    saved = save_stored_auth(StoredAuth{"the-key", expected_user()}, fakes.stores());
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error(), "Not a directory (os error 20)");
}

TEST_F(StoredSignIn, AFileWithTheKeyInTheClearReadsAsSignedInUntilTheNextSignIn) {
    // This form has the key inside the file and no key_store. The absent avatar_url reads as null,
    // which is why the user still equals expected_user().
    const std::string clear = R"({
  "key": "clear-key",
  "user": {"id": "u1", "username": "ada", "display_name": "Ada", "role": "player"}
})";
    write_file(hub_auth_path(), clear);
    EXPECT_EQ(hub_auth_status(fakes.stores()), (StoredAuth{"clear-key", expected_user()}));
    EXPECT_EQ(stored_hub_user(fakes.stores()), expected_user());
    // Reading does not convert the file; the key leaves it when the next save rewrites it.
    EXPECT_EQ(read_file(hub_auth_path()), clear);

    ASSERT_TRUE(save_stored_auth(StoredAuth{"new-key", expected_user()}, fakes.stores()));
    // The closing quote and colon in the pattern matter: they match a member called key but not
    // key_store.
    EXPECT_THAT(read_file(hub_auth_path()), Not(HasSubstr("key\":")));
    EXPECT_THAT(read_file(hub_auth_path()), Not(HasSubstr("new-key")));
    EXPECT_EQ(hub_auth_status(fakes.stores()), (StoredAuth{"new-key", expected_user()}));
}

TEST_F(StoredSignIn, UnreadableFilesReadAsSignedOutAndSignOutDeletesThem) {
    ASSERT_TRUE(fakes.secret_service->store("stored-key"));
    const std::string user = R"({"id":"u1","username":"ada","role":"player"})";
    // Each text breaks one rule: empty, cut off, no role, user given twice, a repeated name inside
    // an otherwise unused member, an unknown store, neither key nor store, a key that is not text,
    // a stray byte after the end, and an array for an object. Repeated names are refused, not
    // settled by taking the last one.
    const std::vector<std::string> unreadable = {
        "",
        R"({"key_store":"secret_service","user":)",
        R"({"key_store":"secret_service","user":{"id":"u1","username":"ada"}})",
        R"({"key_store":"secret_service","user":)" + user + R"(,"user":)" + user + "}",
        R"({"key_store":"secret_service","user":)" + user + R"(,"x":{"a":1,"a":2}})",
        R"({"key_store":"keychain","user":)" + user + "}",
        R"({"user":)" + user + "}",
        R"({"key":5,"user":)" + user + "}",
        R"({"key_store":"secret_service","user":)" + user + "}\xff",
        R"([null,null])",
    };
    for (const auto& text : unreadable) {
        write_file(hub_auth_path(), text);
        EXPECT_EQ(hub_auth_status(fakes.stores()), std::nullopt) << text;
        EXPECT_EQ(stored_hub_user(fakes.stores()), std::nullopt) << text;
        // A file that cannot be read is left byte for byte as it was; deleting it is left to
        // sign-out.
        EXPECT_EQ(read_file(hub_auth_path()), text);
        PendingDeviceCode pending;
        EXPECT_TRUE(hub_sign_out(pending, fakes.stores()));
        EXPECT_FALSE(std::filesystem::exists(hub_auth_path())) << text;
    }
    // Every sign-out erases both stores, so a key whose file is lost does not stay behind.
    EXPECT_EQ(fakes.private_file->erases(), static_cast<int>(unreadable.size()));
    // The Secret Service is erased on another thread, so its count is waited for, while the key
    // file's count above can be compared at once.
    EXPECT_TRUE(fakes.secret_service->wait_for_erases(static_cast<int>(unreadable.size()),
                                                      std::chrono::seconds(20)));
    EXPECT_EQ(fakes.secret_service->secret(), std::nullopt);

    PendingDeviceCode pending;
    // Signing out with nothing pending and nothing stored is a success, not an error.
    EXPECT_TRUE(hub_sign_out(pending, fakes.stores()));
    EXPECT_EQ(hub_auth_status(fakes.stores()), std::nullopt);
}

// A sign-in whose file was deleted leaves its key in the Secret Service; the next sign-in kept
// its key in the key file because the Secret Service was away. Signing out then removes both.
TEST_F(StoredSignIn, SignOutRemovesAnOrphanedSecretServiceItem) {
    PendingDeviceCode pending;
    ASSERT_TRUE(save_stored_auth(StoredAuth{"k1", expected_user()}, fakes.stores()));
    // Removing the file by hand leaves k1 in the Secret Service with nothing pointing to it.
    std::filesystem::remove(hub_auth_path());
    EXPECT_EQ(stored_hub_user(fakes.stores()), std::nullopt);
    fakes.secret_service->set_unavailable(true);
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(save_stored_auth(StoredAuth{"k2", expected_user()}, fakes.stores()));
    (void)::testing::internal::GetCapturedStderr();
    // Made available again before the sign-out, so that the erase can succeed. The file now names
    // the key file alone, so k1 goes only if sign-out does not limit itself to the named store.
    fakes.secret_service->set_unavailable(false);
    EXPECT_EQ(fakes.secret_service->secret(), "k1");

    // Earlier steps may already have erased something, so the wait below is for one more than this
    // count, not for a fixed number.
    const int erases = fakes.secret_service->erases();
    ASSERT_TRUE(hub_sign_out(pending, fakes.stores()));
    EXPECT_TRUE(fakes.secret_service->wait_for_erases(erases + 1, std::chrono::seconds(20)));
    EXPECT_EQ(fakes.secret_service->secret(), std::nullopt);
    EXPECT_EQ(fakes.private_file->secret(), std::nullopt);
}

TEST_F(StoredSignIn, SignOutForgetsTheKeyInEitherStore) {
    PendingDeviceCode pending;
    ASSERT_TRUE(save_stored_auth(StoredAuth{"k1", expected_user()}, fakes.stores()));
    ASSERT_TRUE(hub_sign_out(pending, fakes.stores()));
    EXPECT_FALSE(std::filesystem::exists(hub_auth_path()));
    // The Secret Service is left to a thread of its own.
    EXPECT_TRUE(fakes.secret_service->wait_for_erases(1, std::chrono::seconds(20)));
    // Read only after the wait, as the key may still be there when sign-out returns.
    EXPECT_EQ(fakes.secret_service->secret(), std::nullopt);

    fakes.secret_service->set_unavailable(true);
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(save_stored_auth(StoredAuth{"k2", expected_user()}, fakes.stores()));
    (void)::testing::internal::GetCapturedStderr();
    // Sign-out succeeds although the Secret Service is away, and the key file is already empty
    // when it returns.
    ASSERT_TRUE(hub_sign_out(pending, fakes.stores()));
    EXPECT_EQ(fakes.private_file->secret(), std::nullopt);
    EXPECT_EQ(hub_auth_status(fakes.stores()), std::nullopt);
}

// The key file as the launcher keeps it where no Secret Service runs: private from its creation,
// outside the data folder, and named in one standard-error line; the key never shows.
TEST(KeyFile, TheWholeSignInWithoutSecretService) {
    IsolatedEnv env;
    testing::without_session_bus(env);
    FakeHub hub(env);
    const auto key_file = hub_key_file_path().value();
    EXPECT_EQ(key_file, env.config_home() / "com.ketterby808.talvorn-launcher" / "hub_auth.key");

    // Under a mask of 022 a file created with the usual 0666 would end up as 0644, so the 0600
    // expected below has to come from the code that creates it. The mask belongs to the whole
    // process and is put back afterwards.
    const mode_t saved = ::umask(022);
    // The callback runs while the key file exists, and the helper returns what went to standard
    // error. A failed ASSERT inside the callback leaves the callback alone, not the test.
    const std::string written =
        testing::expect_key_kept_out_of_sight(env, hub, default_key_stores(), "private_file", [&] {
            struct stat info {};
            ASSERT_EQ(::stat(key_file.c_str(), &info), 0);
            // The mask drops the file-type bits that st_mode also carries.
            EXPECT_EQ(info.st_mode & 0777, 0600u);
        });
    ::umask(saved);
    EXPECT_THAT(written, StartsWith("hub sign-in: no Secret Service: "));
    EXPECT_THAT(written,
                HasSubstr("; the sign-in key is kept unprotected in " + key_file.string() + "\n"));
    // One newline in the whole output means one line, however many steps of the sign-in touched
    // the key file.
    EXPECT_EQ(std::count(written.begin(), written.end(), '\n'), 1);
    // The callback saw the file, so its absence here shows that it was removed before the helper
    // returned.
    EXPECT_FALSE(std::filesystem::exists(key_file));
}

}  // namespace
}  // namespace talvorn::hub

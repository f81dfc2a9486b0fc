// The upload protocol with the hub: the tickets' requests, the hub's answer to a report and
// the texts made from its refusals.

#include <gtest/gtest.h>

#include "support/fake_http_server.hpp"
#include "talvorn/crash/crash_upload.hpp"

namespace talvorn::crash {
namespace {

const std::string root = "http://127.0.0.1:9/api/v1";

// The ticket's url decides where the key goes. A path with one leading slash is joined to the root
// and gets the key; an https address is used as it stands without the key, because the key belongs
// to the hub and must not reach another host. Methods are put in upper case, and one like
// "M-SEARCH" passes, so the rule is token syntax and not a list of known verbs.
TEST(UploadRequest, TicketsToTheHubCarryTheKeyOthersGoBareOrAreRefused) {
    struct Case {
        const char* method;
        std::string url;
        // The method and URL sent, whether the key goes along; or the error text.
        const char* sent_method;
        std::string sent_url;
        // True only in the cases whose url is joined to the root.
        bool with_key;
        // Empty means the ticket must be accepted. Otherwise the whole text is compared, and the
        // expected method, URL and key are not looked at.
        std::string error;
    };
    // Dot segments matter in the path alone: "?sig=a/../b" is accepted, while "/a/../auth" is
    // refused, also with its dots percent-encoded in either letter case. The expected errors are
    // raw strings, so they show that the quoted text is escaped: a url with one backslash appears
    // with two, and a line feed appears as a backslash and an n.
    const std::vector<Case> cases = {
        {"PUT", "/uploads/1", "PUT", root + "/uploads/1", true, ""},
        {"put", "/", "PUT", root + "/", true, ""},
        {"Post", "/uploads/1?sig=a/../b", "POST", root + "/uploads/1?sig=a/../b", true, ""},
        {"M-SEARCH", "/x", "M-SEARCH", root + "/x", true, ""},
        {"PUT", "https://files.example/b/1?sig=xyz", "PUT", "https://files.example/b/1?sig=xyz",
         false, ""},
        // Refused addresses: plain http, scheme-relative, bare names, a scheme not in lower
        // case, and paths that would leave the hub's root or confuse its parser.
        {"PUT", "http://files.example/b/1", "", "", false,
         R"(The hub asked for an upload to "http://files.example/b/1")"},
        {"PUT", "//files.example/b/1", "", "", false,
         R"(The hub asked for an upload to "//files.example/b/1")"},
        {"PUT", "uploads/1", "", "", false, R"(The hub asked for an upload to "uploads/1")"},
        {"PUT", "HTTPS://files.example/", "", "", false,
         R"(The hub asked for an upload to "HTTPS://files.example/")"},
        {"PUT", "", "", "", false, R"(The hub asked for an upload to "")"},
        {"PUT", "/a/../auth", "", "", false, R"(The hub asked for an upload to "/a/../auth")"},
        {"PUT", "/a/%2e%2E/auth", "", "", false,
         R"(The hub asked for an upload to "/a/%2e%2E/auth")"},
        {"PUT", "/./x", "", "", false, R"(The hub asked for an upload to "/./x")"},
        {"PUT", "/a\\b", "", "", false, R"(The hub asked for an upload to "/a\\b")"},
        {"PUT", "/a\nb", "", "", false, R"(The hub asked for an upload to "/a\nb")"},
        // Methods that are no HTTP token, quoted as the hub sent them.
        {"", "/uploads/1", "", "", false, R"(The hub asked for an upload by "")"},
        {"p t", "/uploads/1", "", "", false, R"(The hub asked for an upload by "p t")"},
        {"PU\"T", "/uploads/1", "", "", false, R"(The hub asked for an upload by "PU\"T")"},
        {"PUT\r\n", "/uploads/1", "", "", false, R"(The hub asked for an upload by "PUT\r\n")"},
    };
    for (const auto& c : cases) {
        Upload ticket;
        ticket.method = c.method;
        ticket.url = c.url;
        // The key is handed over for every ticket, so leaving it out is up to upload_request and
        // not to its caller.
        auto request = upload_request(root, ticket, "k3y");
        if (!c.error.empty()) {
            ASSERT_FALSE(request) << c.url;
            EXPECT_EQ(request.error(), c.error);
            continue;
        }
        ASSERT_TRUE(request) << c.url << ": " << request.error();
        EXPECT_EQ(request->method_token, std::optional<std::string>(c.sent_method)) << c.url;
        EXPECT_EQ(request->url, c.sent_url);
        // An absent token is nullopt and not an empty string, so a request with an empty key would
        // fail here too.
        EXPECT_EQ(request->bearer_token,
                  c.with_key ? std::optional<std::string>("k3y") : std::nullopt)
            << c.url;
    }
}

// The array form takes its elements in the order id, bundle_upload, wants_dump, dump_upload, and
// those after the id may be left off. In the object form the keys come in any order and an unknown
// one such as "message" is skipped. Null stands for no upload, but it is refused for wants_dump.
TEST(Created, ObjectAndArrayFormsWithTheirDefaultsAndRefusals) {
    // PUT is the default here: the texts that expect this upload give only its url.
    const Upload put_bundle{"PUT", "/b", std::nullopt};
    const Upload post_dump{"POST", "/d", 10};
    struct Case {
        const char* text;
        // When empty, the text must be refused with exactly the error below, position included.
        std::optional<Created> expected;
        const char* error = "";
    };
    // Columns count from 1 and point at the last character read when the fault is found. In
    // {"id":"r1","id":"r2"} that is column 15, the closing quote of the second key, so its value
    // is never reached; a missing id shows only at the closing brace, column 19 of
    // {"wants_dump":true}.
    const std::vector<Case> cases = {
        {R"({"id":"r1"})", Created{"r1", std::nullopt, false, std::nullopt}},
        {R"({"dump_upload":{"url":"/d","method":"POST","max_bytes":10},"wants_dump":true,)"
         R"("bundle_upload":{"url":"/b"},"id":"r1","message":"thanks"})",
         Created{"r1", put_bundle, true, post_dump}},
        {R"({"id":"r1","bundle_upload":null,"dump_upload":null})",
         Created{"r1", std::nullopt, false, std::nullopt}},
        {R"(["r1"])", Created{"r1", std::nullopt, false, std::nullopt}},
        {R"(["r1",{"url":"/b"},true])", Created{"r1", put_bundle, true, std::nullopt}},
        {R"({"id":"r1","wants_dump":null})", std::nullopt,
         "invalid type: null, expected a boolean at line 1 column 28"},
        {R"({"id":"r1","id":"r2"})", std::nullopt, "duplicate field `id` at line 1 column 15"},
        {R"({"wants_dump":true})", std::nullopt, "missing field `id` at line 1 column 19"},
        {R"([])", std::nullopt,
         "invalid length 0, expected struct Created with 4 elements at line 1 column 2"},
        {R"(["r1",null,false,null,1])", std::nullopt,
         "invalid length 5, expected struct Created with 4 elements at line 1 column 24"},
        {R"({"id":7})", std::nullopt,
         "invalid type: integer `7`, expected a string at line 1 column 7"},
        {R"({"id":"r1","bundle_upload":{"method":"PUT"}})", std::nullopt,
         "missing field `url` at line 1 column 43"},
    };
    for (const auto& c : cases) {
        auto read = json::read_text<Created>(c.text);
        if (c.expected) {
            ASSERT_TRUE(read) << c.text << ": " << read.error().to_string();
            EXPECT_EQ(*read, *c.expected) << c.text;
        } else {
            ASSERT_FALSE(read) << c.text;
            EXPECT_EQ(read.error().to_string(), c.error) << c.text;
        }
    }
}

// The message is looked for in a fixed order: error.message, then error itself if it is a string,
// then the top-level message. An error object without a message, as in the 413 case, falls through
// to the last. With no usable string the text ends after the status.
TEST(HubRefusal, QuotesTheHubsMessageWhereItHasOneAndSignsOutOn401) {
    struct Case {
        int status;
        std::string content_type;
        std::string body;
        std::string expected;
    };
    // The deep body has 201 levels, one object around 200 arrays. The long one exceeds the limit
    // by the 14 bytes of JSON around its letters.
    const std::vector<Case> cases = {
        {401, "application/json", R"({"error":{"message":"expired"}})", signed_out_text},
        {404, "application/json", R"({"error":{"message":"no such report"},"message":"x"})",
         "The hub refused the crash dump (404 Not Found): no such report"},
        {400, "application/json", R"({"error":"bad ticket","message":"x"})",
         "The hub refused the crash dump (400 Bad Request): bad ticket"},
        {413, "application/json", R"({"error":{"code":7},"message":"too big"})",
         "The hub refused the crash dump (413 Payload Too Large): too big"},
        {500, "text/html", "<html><body>Internal error</body></html>",
         "The hub refused the crash dump (500 Internal Server Error)"},
        {503, "application/json", R"({"error":{"message":5}})",
         "The hub refused the crash dump (503 Service Unavailable)"},
        {599, "text/plain", "", "The hub refused the crash dump (599 <unknown status code>)"},
        // Read as the launcher reads JSON: a byte-order mark or nesting past 127 levels is not
        // JSON, so no message.
        {422, "application/json",
         "\xEF\xBB\xBF"
         R"({"message":"marked"})",
         "The hub refused the crash dump (422 Unprocessable Entity)"},
        {400, "application/json",
         R"({"message":"deep","x":)" + std::string(200, '[') + std::string(200, ']') + "}",
         "The hub refused the crash dump (400 Bad Request)"},
        // A body past the read limit is no message.
        {502, "application/json",
         R"({"message":")" + std::string(hub_reply_max_bytes, 'a') + R"("})",
         "The hub refused the crash dump (502 Bad Gateway)"},
    };
    testing::FakeHttpServer server;
    auto client = upload_client(report_upload_timeout);
    ASSERT_TRUE(client) << client.error();
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        // The index names the route because a status cannot: 400 occurs twice.
        const std::string path = "/r" + std::to_string(i);
        server.route("PUT", path, testing::text_reply(c.status, c.body, c.content_type));
        http::Request request;
        request.method = http::Method::put;
        request.url = server.url(path);
        auto reply = client->send(request);
        // A 4xx or 5xx answer must arrive as a reply and not as a send error, since hub_refusal
        // works from its status and body.
        ASSERT_TRUE(reply) << reply.error().text;
        // The first argument is the noun placed after "The hub refused"; the 401 case expects the
        // fixed signed-out text instead.
        EXPECT_EQ(hub_refusal("the crash dump", *reply), c.expected) << c.status;
    }
}

}  // namespace
}  // namespace talvorn::crash

/*
 * Exercises the HTTP client against small servers on this machine, from building a URL to reading
 * the last byte of a body. Client::create gives a client, send returns a Response once the head
 * has arrived, and read or read_all then fetches the body, so a failure shows up either as a send
 * error or as a body error. The servers record the requests they get, which lets the tests check
 * what was sent and also that a refused request sent nothing.
 */
#include "talvorn/common/http_client.hpp"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <optional>
#include <thread>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/fake_http_server.hpp"
#include "support/hang_up_server.hpp"
#include "support/temp_env.hpp"
#include "talvorn/common/url_encoding.hpp"

namespace talvorn::http {
namespace {

using namespace std::chrono_literals;
using testing::FakeHttpServer;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::Reply;

// Throws when the client can't be created, so a test stops there with the reason instead of going
// on without a client.
Client make_client(ClientOptions options = {}) {
    auto client = Client::create(std::move(options));
    if (!client) throw std::runtime_error(client.error());
    return *client;
}

// Leaves the method at its default, which is GET; tests that need another method set it
// afterwards.
Request get(std::string url) {
    Request request;
    request.url = std::move(url);
    return request;
}

// Bytes that differ at every offset of a 64 KiB piece, so a lost or repeated piece shows.
std::string pattern_bytes(std::size_t size) {
    std::string bytes(size, '\0');
    std::uint32_t state = 12345;
    for (auto& byte : bytes) {
        // A linear congruential step modulo 2^32 from a fixed seed, so each run gets the same
        // bytes. The top byte is taken because the low bits of such a generator repeat quickly:
        // the lowest byte has a cycle of only 256.
        state = state * 1103515245u + 12345u;
        byte = char(state >> 24);
    }
    return bytes;
}

// Reads the whole body in reads of at most 64 KiB, as the download readers do.
std::string read_in_pieces(Response& response, std::vector<std::size_t>* sizes = nullptr) {
    std::string body;
    std::vector<std::uint8_t> buffer(65536);
    for (;;) {
        // A read gives the number of bytes placed at the front of the buffer, and 0 means the body
        // has ended. The 0 isn't added to sizes, and an error becomes an exception that fails the
        // test.
        auto got = response.read(buffer);
        if (!got) throw std::runtime_error(got.error().text);
        if (*got == 0) return body;
        if (sizes) sizes->push_back(*got);
        body.append(reinterpret_cast<const char*>(buffer.data()), *got);
    }
}

TEST(UrlEncoding, FormComponentAndStrictEncoders) {
    struct Case {
        const char* text;
        const char* form;
        const char* component;
        const char* strict;
    };
    // The three encoders differ in the blank, "*" and "~". Form turns a blank into "+" and keeps
    // "*"; component writes %20 and keeps "~"; strict writes %20 and encodes both. A "%" is
    // encoded like other reserved characters, so passing text that is already encoded would encode
    // it twice.
    for (auto [text, form, component, strict] : {
             Case{"launcher", "launcher", "launcher", "launcher"},
             Case{"0.16.2", "0.16.2", "0.16.2", "0.16.2"},
             Case{"a b+c", "a+b%2Bc", "a%20b%2Bc", "a%20b%2Bc"},
             Case{"*-._~", "*-._%7E", "%2A-._~", "%2A-._%7E"},
             Case{"a/b?c&d=e#f", "a%2Fb%3Fc%26d%3De%23f", "a%2Fb%3Fc%26d%3De%23f",
                  "a%2Fb%3Fc%26d%3De%23f"},
             Case{"caf\xc3\xa9", "caf%C3%A9", "caf%C3%A9", "caf%C3%A9"},
             Case{"A B~\xc3\xa9", "A+B%7E%C3%A9", "A%20B~%C3%A9", "A%20B%7E%C3%A9"},
             Case{"100%", "100%25", "100%25", "100%25"},
             Case{"", "", "", ""},
         }) {
        EXPECT_EQ(form_urlencode(text), form) << text;
        EXPECT_EQ(percent_encode_component(text), component) << text;
        EXPECT_EQ(percent_encode_strict(text), strict) << text;
    }
}

TEST(UrlEncoding, AppendQueryAlwaysWritesTheMark) {
    struct Case {
        const char* url;
        std::vector<QueryPair> pairs;
        const char* expected;
    };
    // The mark is written even for an empty list, unless the URL already has one. Further pairs
    // are joined with "&" after an existing query but not straight after a bare "?", and a
    // fragment stays at the end, since a server would not see a query placed behind it.
    const std::vector<Case> cases = {
        {"http://h/api/changelog", {}, "http://h/api/changelog?"},
        {"http://h/api/changelog",
         {{"product", "launcher"}, {"since", "0.16.2"}},
         "http://h/api/changelog?product=launcher&since=0.16.2"},
        {"http://h/api/changelog", {{"since", ""}}, "http://h/api/changelog?since="},
        {"http://h/api/changelog",
         {{"since", "1.0 beta+2"}},
         "http://h/api/changelog?since=1.0+beta%2B2"},
        {"http://h/x?a=1", {{"b", "2"}}, "http://h/x?a=1&b=2"},
        {"http://h/x?", {{"b", "2"}}, "http://h/x?b=2"},
        {"http://h/x?a=1", {}, "http://h/x?a=1"},
        {"http://h/x#frag", {{"b", "2"}}, "http://h/x?b=2#frag"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(append_query(c.url, c.pairs, QueryEncoding::form), c.expected) << c.url;
    }
    // The same call with the other encoding, where the blank becomes %20 instead of "+".
    EXPECT_EQ(append_query("http://h/x", {{"q", "a b"}}, QueryEncoding::component),
              "http://h/x?q=a%20b");
}

TEST(UrlRules, WhereSecretsMayGoAndOrigins) {
    struct Case {
        const char* url;
        bool secret;
        std::optional<std::string> origin;
    };
    const std::vector<Case> cases = {
        {"https://hub.example/link", true, "https://hub.example"},
        {"HTTPS://Hub.Example:8443/a?b", true, "https://Hub.Example:8443"},
        {"http://127.0.0.1:5000/link", true, "http://127.0.0.1:5000"},
        {"http://127.1/x", true, "http://127.0.0.1"},
        {"http://localhost/x", true, "http://localhost"},
        {"http://[::1]/x", true, "http://[::1]"},
        {"http://hub.example/link", false, "http://hub.example"},
        {"http://127.0.0.1.evil.example/", false, "http://127.0.0.1.evil.example"},
        {"ftp://hub.example/", false, std::nullopt},
        {"javascript:alert(1)", false, std::nullopt},
        {"/link", false, std::nullopt},
        {"https://hub example/", false, std::nullopt},
        {"", false, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(may_carry_secret(c.url), c.secret) << c.url;
        EXPECT_EQ(url_origin(c.url), c.origin) << c.url;
    }
}

TEST(HttpClient, QueryReachesTheServerEncoded) {
    FakeHttpServer server;
    auto client = make_client();

    Request request = get(server.url("/api/changelog"));
    // Three states of the query are told apart: pairs are encoded, an empty list still sends a
    // bare "?", and an unset query leaves the URL as it is. No route is set, so the answers are
    // 404, which still counts as a successful send.
    request.query = std::vector<QueryPair>{{"product", "my tool"}, {"since", "1+2"}};
    ASSERT_TRUE(client.send(request));
    request.query = std::vector<QueryPair>{};
    ASSERT_TRUE(client.send(request));
    request.query.reset();
    ASSERT_TRUE(client.send(request));

    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0].path, "/api/changelog");
    EXPECT_EQ(requests[0].query, "product=my+tool&since=1%2B2");
    EXPECT_TRUE(requests[1].has_query);
    EXPECT_EQ(requests[1].query, "");
    EXPECT_FALSE(requests[2].has_query);
}

TEST(HttpClient, HeadArrivesBeforeTheBodyAndAStalledBodyHitsTheTotalLimit) {
    FakeHttpServer server;
    // The head goes out at once and the four bytes of "late" are held for 30 s, far beyond the
    // limits used below.
    Reply reply = testing::stalled_reply(30s, "late");
    reply.headers.emplace_back("X-Release", "0.17.0");
    server.route("GET", "/changelog", reply);

    // Without a limit send answers as soon as the head is in, the body still held back.
    {
        // The client is a temporary that is gone after this statement, so the response has to work
        // without it. Header names are matched without regard to case.
        auto response = make_client().send(get(server.url("/changelog")));
        ASSERT_TRUE(response) << response.error().text;
        EXPECT_EQ(response->status(), 200);
        EXPECT_EQ(response->header("x-release"), "0.17.0");
        EXPECT_EQ(response->content_length(), 4u);
    }

    // With a total limit the wait for the body fails as a body error, not a send error.
    auto response = make_client({.total_timeout = 700ms}).send(get(server.url("/changelog")));
    ASSERT_TRUE(response) << response.error().text;
    // The head has used up little of the 700 ms, and the same limit goes on running through the
    // read.
    std::vector<std::uint8_t> buffer(65536);
    auto got = response->read(buffer);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind, ErrorKind::timeout);
    EXPECT_EQ(
        got.error().text,
        fmt::format("the answer from 127.0.0.1:{} stalled: timed out after 700 ms", server.port()));
    // The failure sticks.
    auto again = response->read(buffer);
    // A later read has to repeat the error; giving 0 would make a broken body look like a finished
    // one.
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().text, got.error().text);
}

TEST(HttpClient, LateHeadIsASendTimeout) {
    FakeHttpServer server;
    Reply reply = testing::text_reply(200, "{}");
    reply.head_delay = 30s;
    server.route("GET", "/slow", reply);

    // Waiting for the head falls under both the total limit and the limit on a single wait, so
    // either one ends it with the same kind and text.
    for (ClientOptions options :
         {ClientOptions{.total_timeout = 500ms}, ClientOptions{.wait_timeout = 500ms}}) {
        auto response = make_client(options).send(get(server.url("/slow")));
        ASSERT_FALSE(response);
        EXPECT_EQ(response.error().kind, ErrorKind::timeout);
        EXPECT_EQ(
            response.error().text,
            fmt::format("127.0.0.1:{} did not answer: timed out after 500 ms", server.port()));
    }
}

TEST(HttpClient, BodyArrivesWholeInReadsOfAtMost64KiBInEveryFraming) {
    FakeHttpServer server;
    const std::string body = pattern_bytes(300'000);
    struct Case {
        testing::BodyFraming framing;
        std::optional<std::uint64_t> declared;
    };
    // Only the first framing announces a size. With chunks, or with a body that ends when the
    // connection closes, content_length is empty and the end shows only as a read of 0.
    for (auto [framing, declared] : {Case{testing::BodyFraming::content_length, 300'000u},
                                     Case{testing::BodyFraming::chunked, std::nullopt},
                                     Case{testing::BodyFraming::close, std::nullopt}}) {
        Reply reply;
        reply.framing = framing;
        reply.content_type = "application/octet-stream";
        // Several pieces, so reads meet piece boundaries inside the 64 KiB windows.
        reply.pieces = {{0ms, body.substr(0, 100'000)},
                        {20ms, body.substr(100'000, 150'000)},
                        {20ms, body.substr(250'000)}};
        server.route("GET", "/file", reply);

        auto response = make_client().send(get(server.url("/file")));
        ASSERT_TRUE(response) << response.error().text;
        EXPECT_EQ(response->content_length(), declared);
        // The pieces are 100,000, 150,000 and 50,000 bytes long. The first ends 34,464 bytes into
        // the second 64 KiB window, so a read may come back short without the body being over;
        // just the upper bound is checked.
        std::vector<std::size_t> sizes;
        EXPECT_EQ(read_in_pieces(*response, &sizes), body);
        for (std::size_t size : sizes)
            EXPECT_LE(size, 65536u);
        // The end stays the end.
        std::vector<std::uint8_t> buffer(16);
        // Reading on after the end gives 0 again and not an error.
        EXPECT_EQ(response->read(buffer), 0u);
    }
}

TEST(HttpClient, WaitLimitBoundsEachReadButAWholeBodyAsOneWait) {
    FakeHttpServer server;
    Reply reply;
    for (int i = 0; i < 4; ++i)
        reply.pieces.push_back({300ms, "piece" + std::to_string(i)});
    server.route("GET", "/paced", reply);
    // The limit of 800 ms lies between one pause (300 ms) and the whole body (4 × 300 = 1200 ms),
    // which is what separates the two ways of reading below.
    auto client = make_client({.wait_timeout = 800ms});

    // 1.2 s in all, but no single read waits longer than about 300 ms.
    auto response = client.send(get(server.url("/paced")));
    ASSERT_TRUE(response) << response.error().text;
    EXPECT_EQ(read_in_pieces(*response), "piece0piece1piece2piece3");

    auto whole = client.send(get(server.url("/paced")));
    ASSERT_TRUE(whole) << whole.error().text;
    // read_all counts as one wait, so it runs out at 800 ms. The cap of 1 MiB is far above the 24
    // bytes of the body and plays no part.
    auto body = whole->read_all(1 << 20);
    ASSERT_FALSE(body);
    EXPECT_EQ(body.error().kind, ErrorKind::timeout);
}

TEST(HttpClient, BrokenBodyIsABodyError) {
    FakeHttpServer server;
    Reply reply;
    // Ten bytes are sent where the head promises 1000, so the missing 990 have to turn into an
    // error instead of a short body that looks complete.
    reply.pieces = {{0ms, "only ten b"}};
    reply.declared_length = 1000;
    server.route("GET", "/short", reply);

    auto response = make_client().send(get(server.url("/short")));
    ASSERT_TRUE(response) << response.error().text;
    EXPECT_EQ(response->content_length(), 1000u);
    auto body = response->read_all(1 << 20);
    ASSERT_FALSE(body);
    EXPECT_EQ(body.error().kind, ErrorKind::body);
    EXPECT_EQ(
        body.error().text,
        fmt::format("the connection to 127.0.0.1:{} was closed before the answer was complete",
                    server.port()));
}

TEST(HttpClient, ReadAllStopsAtTheCallersCap) {
    FakeHttpServer server;
    server.route("GET", "/thousand", testing::text_reply(200, std::string(1000, 'x')));
    testing::Reply unsized;
    // Without a declared length the cap can't be checked against the head; it has to be applied to
    // the bytes as they arrive.
    unsized.framing = testing::BodyFraming::chunked;
    unsized.body = std::string(200'000, 'y');
    server.route("GET", "/unsized", unsized);
    auto client = make_client();

    // The cap is inclusive: 1000 bytes fit a cap of 1000, and the same body fails below with 999.
    auto fits = client.send(get(server.url("/thousand")))->read_all(1000);
    ASSERT_TRUE(fits);
    EXPECT_EQ(fits->size(), 1000u);

    for (const char* path : {"/thousand", "/unsized"}) {
        auto response = client.send(get(server.url(path)));
        ASSERT_TRUE(response);
        auto body = response->read_all(999);
        ASSERT_FALSE(body) << path;
        EXPECT_EQ(body.error().kind, ErrorKind::too_large);
        EXPECT_EQ(body.error().text, "response body is larger than 999 bytes");
    }
}

TEST(HttpClient, ConnectionRefusedIsASendError) {
    std::string url;
    {
        // The server lives just long enough to give out a port; once it is gone, nothing listens
        // there and the connection is refused.
        FakeHttpServer gone;
        url = gone.url("/x");
    }
    auto response = make_client().send(get(url));
    ASSERT_FALSE(response);
    EXPECT_EQ(response.error().kind, ErrorKind::connect);
    EXPECT_EQ(response.error().text, url.substr(7, url.size() - 9) + " refused the connection");
}

// The texts name the host, never the URL (a query can hold anything), and say what happened in
// words a player can act on.
TEST(HttpClient, FailureTextsNameTheHostAndTheCauseNotTheUrl) {
    testing::HangUpServer dropping;
    const std::string host = fmt::format("127.0.0.1:{}", dropping.port());
    auto response = make_client().send(get(dropping.url("/api/v1/mods?type=content&limit=20")));
    ASSERT_FALSE(response);
    // Here the connection was made and then dropped, which is a send error; a refused connection
    // has a kind of its own.
    EXPECT_EQ(response.error().kind, ErrorKind::send);
    EXPECT_EQ(response.error().text, "the connection to " + host + " was closed");
    EXPECT_GE(dropping.hung_up(), 1);

    FakeHttpServer server;
    Reply late = testing::text_reply(200, "{}");
    late.head_delay = 30s;
    server.route("GET", "/late", late);
    server.route("GET", "/stall", testing::stalled_reply(30s, "x"));
    server.route("GET", "/loop", testing::redirect_reply(302, server.url("/loop?again=1")));
    const std::string here = fmt::format("127.0.0.1:{}", server.port());
    struct Case {
        const char* path;
        ClientOptions options;
        bool body;
        std::string text;
    };
    // The body flag tells which step has to fail: the stalled answer gets through send and fails
    // in read_all, the others fail in send. Whole seconds are written as "1 s" and 1500 ms as "1.5
    // s". The loop runs over its limit of 2 redirects, and its text names the host without the
    // path.
    const Case cases[] = {
        {"/late?key=abc",
         {.total_timeout = 1s},
         false,
         here + " did not answer: timed out after 1 s"},
        {"/late?key=abc",
         {.wait_timeout = 1500ms},
         false,
         here + " did not answer: timed out after 1.5 s"},
        {"/stall?key=abc",
         {.total_timeout = 1s},
         true,
         "the answer from " + here + " stalled: timed out after 1 s"},
        {"/loop?key=abc", {.max_redirects = 2}, false, here + ": too many redirects"},
    };
    for (const Case& c : cases) {
        auto sent = make_client(c.options).send(get(server.url(c.path)));
        std::string text;
        if (c.body) {
            ASSERT_TRUE(sent) << c.path;
            auto body = sent->read_all(1 << 20);
            ASSERT_FALSE(body) << c.path;
            text = body.error().text;
        } else {
            ASSERT_FALSE(sent) << c.path;
            text = sent.error().text;
        }
        EXPECT_EQ(text, c.text) << c.path;
        // The request queries carry key=abc so that a text quoting the URL would be caught here.
        EXPECT_EQ(text.find("key=abc"), std::string::npos) << text;
        EXPECT_EQ(text.find("http://"), std::string::npos) << text;
    }
}

TEST(HttpClient, RetryAfterIsReadAsSecondsFromEitherForm) {
    FakeHttpServer server;
    const auto in_an_hour =
        std::chrono::system_clock::to_time_t(std::chrono::system_clock::now()) + 3600;
    char date[64];
    std::tm parts{};
    gmtime_r(&in_an_hour, &parts);
    // Builds the date form of the header, which is in GMT with English names. strftime takes those
    // names from the locale, and a program starts in the "C" locale, which has them in English.
    std::strftime(date, sizeof date, "%a, %d %b %Y %H:%M:%S GMT", &parts);
    struct Case {
        std::optional<std::string> header;
        std::optional<std::uint64_t> least;
        std::optional<std::uint64_t> most;
    };
    // A number is taken as seconds, with blanks around it ignored. A date becomes the time left
    // until it, and 0 when it has passed. The lower bound of 3500 leaves room for the time the
    // test itself takes. Negative numbers, words and a value too large for 64 bits count as no
    // answer rather than as a wait of zero.
    const Case cases[] = {
        {"30", 30, 30},
        {" 7 ", 7, 7},
        {"0", 0, 0},
        {std::string(date), 3500, 3600},
        {"Wed, 21 Oct 2015 07:28:00 GMT", 0, 0},
        {"soon", std::nullopt, std::nullopt},
        {"-5", std::nullopt, std::nullopt},
        {"99999999999999999999", std::nullopt, std::nullopt},
        {std::nullopt, std::nullopt, std::nullopt},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        Reply reply = testing::text_reply(429, "slow down");
        if (cases[i].header) reply.headers.push_back({"Retry-After", *cases[i].header});
        // Each case gets its own path, so the routes don't replace each other.
        const std::string path = "/busy/" + std::to_string(i);
        server.route("GET", path, reply);
        auto response = make_client().send(get(server.url(path)));
        ASSERT_TRUE(response) << response.error().text;
        auto wait = response->retry_after();
        const std::string shown = cases[i].header.value_or("(none)");
        if (!cases[i].least) {
            EXPECT_EQ(wait, std::nullopt) << shown;
            continue;
        }
        ASSERT_TRUE(wait) << shown;
        EXPECT_GE(*wait, *cases[i].least) << shown;
        EXPECT_LE(*wait, *cases[i].most) << shown;
    }
}

TEST(HttpClient, StatusesOfEveryKindAreAnswersWithTheirBody) {
    FakeHttpServer server;
    server.route("GET", "/missing", testing::text_reply(404, "not here"));
    server.route("GET", "/broken", testing::text_reply(500, "oops"));
    auto client = make_client();
    // A 404 or 500 is a successful send; callers have to look at the status themselves, and the
    // body stays readable because it may explain the failure.
    for (auto [path, status, body] :
         {std::tuple{"/missing", 404, "not here"}, std::tuple{"/broken", 500, "oops"},
          std::tuple{"/unrouted", 404, "no route"}}) {
        auto response = client.send(get(server.url(path)));
        ASSERT_TRUE(response) << response.error().text;
        EXPECT_EQ(response->status(), status);
        EXPECT_EQ(response->read_all(1024), body);
    }
}

TEST(HttpClient, MethodsHeadersAndBodiesAsSent) {
    FakeHttpServer server;
    for (const char* method : {"POST", "PUT", "PATCH", "DELETE"}) {
        // Sends the method and body back, so the answer alone shows what arrived.
        server.route(method, "/echo", [](const testing::RecordedRequest& request) {
            return testing::text_reply(201, request.method + " " + request.body);
        });
    }
    server.route("GET", "/file", testing::text_reply(200, "twelve bytes"));
    auto client = make_client();

    for (Method method : {Method::post, Method::put, Method::patch, Method::delete_}) {
        Request request;
        request.method = method;
        request.url = server.url("/echo");
        request.headers = {{"X-Talvorn-Task", "t1"}};
        request.body = Body{R"({"name":"x"})", "application/json"};
        auto response = client.send(request);
        ASSERT_TRUE(response) << response.error().text;
        EXPECT_EQ(response->status(), 201);
        EXPECT_EQ(response->read_all(1024), std::string(method_name(method)) + R"( {"name":"x"})");
    }
    Request bare;
    bare.method = Method::post;
    bare.url = server.url("/echo");
    // A POST without a body is still sent; it arrives with an empty body and, as checked below,
    // without a Content-Type.
    ASSERT_TRUE(client.send(bare));

    Request head = get(server.url("/file"));
    head.method = Method::head;
    auto response = client.send(head);
    ASSERT_TRUE(response) << response.error().text;
    // The answer to a HEAD request announces the length of "twelve bytes" but carries no body, so
    // the read must not wait for those 12 bytes.
    EXPECT_EQ(response->content_length(), 12u);
    EXPECT_EQ(response->read_all(1024), "");

    auto requests = server.requests();
    // Four with a body, then the bare POST at index 4 and the HEAD at index 5.
    ASSERT_EQ(requests.size(), 6u);
    const auto& first = requests[0];
    EXPECT_EQ(first.header("Content-Type"), "application/json");
    EXPECT_EQ(first.header("X-Talvorn-Task"), "t1");
    // The client adds neither header by itself. An Expect header would ask the server for a
    // go-ahead before the body is sent.
    EXPECT_EQ(first.header("User-Agent"), std::nullopt);
    EXPECT_EQ(first.header("Expect"), std::nullopt);
    EXPECT_EQ(requests[4].body, "");
    EXPECT_EQ(requests[4].header("Content-Type"), std::nullopt);
    EXPECT_EQ(requests[5].method, "HEAD");
}

TEST(HttpClient, MalformedRequestsAreRefusedBeforeSending) {
    FakeHttpServer server;
    auto client = make_client();
    Request injected = get(server.url("/x"));
    // A line break in a value would end the header and start a new one, so the value is refused
    // and not trimmed. The blank in the name X A and the line break in the token are refused as
    // well, as are a text that is no URL and a scheme other than http or https.
    injected.headers = {{"X-A", "1\r\nX-Injected: 2"}};
    Request bad_name = get(server.url("/x"));
    bad_name.headers = {{"X A", "1"}};
    Request bad_token = get(server.url("/x"));
    bad_token.bearer_token = "abc\r\nX-Injected: 2";
    for (const Request& request :
         {injected, bad_name, bad_token, get("not a url"), get("ftp://127.0.0.1/x")}) {
        auto response = client.send(request);
        ASSERT_FALSE(response) << request.url;
        EXPECT_EQ(response.error().kind, ErrorKind::invalid_request);
        // The token is part of one of these requests, and its text must not turn up in the error.
        EXPECT_THAT(response.error().text, Not(HasSubstr("abc")));
    }
    EXPECT_TRUE(server.requests().empty());
}

TEST(HttpClient, BearerOnlyOverHttpsOrToLoopback) {
    FakeHttpServer server;
    auto client = make_client({.total_timeout = 5s});
    const std::string token = "secret-token-123";

    // Three spellings of this machine, all over plain http. The unrouted 404 is enough, since the
    // recorded requests show the header.
    for (std::string url :
         {server.url("/me"), "http://localhost:" + std::to_string(server.port()) + "/me",
          "http://127.1:" + std::to_string(server.port()) + "/me"}) {
        Request request = get(url);
        request.bearer_token = token;
        auto response = client.send(request);
        ASSERT_TRUE(response) << url << ": " << response.error().text;
    }
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 3u);
    for (const auto& request : requests) {
        EXPECT_EQ(request.header("Authorization"), "Bearer " + token);
    }

    // Plain http to other hosts. One name only starts with a loopback address, and ::2 is a
    // neighbour of ::1 but not loopback.
    for (const char* url : {"http://203.0.113.7/me", "http://example.com/me",
                            "http://127.0.0.1.example.com/me", "http://[::2]/me"}) {
        Request request = get(url);
        request.bearer_token = token;
        auto response = client.send(request);
        ASSERT_FALSE(response) << url;
        EXPECT_EQ(response.error().kind, ErrorKind::invalid_request) << url;
        EXPECT_THAT(response.error().text, HasSubstr("refusing to send a bearer token"));
        // The text says why the request was refused without repeating the token.
        EXPECT_THAT(response.error().text, Not(HasSubstr(token)));
    }
}

TEST(HttpClient, RefusedBearerSendsNothingEvenThroughAProxy) {
    FakeHttpServer proxy;
    FakeHttpServer target;
    testing::IsolatedEnv env;
    // The variables are set before the client is made. Both spellings of no_proxy are removed,
    // since an exception set on the test machine would change the route.
    env.set("http_proxy", proxy.url(""));
    env.set("no_proxy", std::nullopt);
    env.set("NO_PROXY", std::nullopt);
    auto client = make_client({.total_timeout = 5s});

    // Without a token a plain http request to a remote host goes through the proxy.
    ASSERT_TRUE(client.send(get("http://example.com/proxied")));
    ASSERT_EQ(proxy.requests().size(), 1u);

    Request remote = get("http://example.com/proxied");
    remote.bearer_token = "secret";
    EXPECT_FALSE(client.send(remote));
    // Still 1, so the refused request didn't reach the proxy either.
    EXPECT_EQ(proxy.requests().size(), 1u);

    // A loopback target is reached directly, never through the proxy.
    Request local = get(target.url("/me"));
    local.bearer_token = "secret";
    ASSERT_TRUE(client.send(local));
    EXPECT_EQ(proxy.requests().size(), 1u);
    ASSERT_EQ(target.requests().size(), 1u);
    EXPECT_EQ(target.requests()[0].header("Authorization"), "Bearer secret");
}

TEST(HttpClient, RedirectsKeepTheTokenOnlyOnTheSameOrigin) {
    FakeHttpServer first;
    FakeHttpServer second;
    // Both servers share a host and differ in port, which already makes them different origins.
    first.route("GET", "/away", testing::redirect_reply(302, second.url("/landing")));
    first.route("GET", "/near", testing::redirect_reply(301, "/final"));
    first.route("GET", "/final", testing::text_reply(200, "near"));
    second.route("GET", "/landing", testing::text_reply(200, "far"));
    auto client = make_client();

    Request away = get(first.url("/away"));
    away.bearer_token = "secret";
    auto far = client.send(away);
    ASSERT_TRUE(far) << far.error().text;
    EXPECT_EQ(far->status(), 200);
    // The response reports the URL where the redirects ended, not the one that was asked for.
    EXPECT_EQ(far->url(), second.url("/landing"));
    EXPECT_EQ(far->read_all(100), "far");
    ASSERT_EQ(second.requests().size(), 1u);
    // The redirect is followed, but the token stays behind at the change of origin.
    EXPECT_EQ(second.requests()[0].header("Authorization"), std::nullopt);

    Request near = get(first.url("/near"));
    near.bearer_token = "secret";
    auto same = client.send(near);
    ASSERT_TRUE(same) << same.error().text;
    EXPECT_EQ(same->read_all(100), "near");

    auto requests = first.requests();
    // /away, /near and /final, in this order. The relative Location was resolved against the first
    // server, so the token went along.
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0].header("Authorization"), "Bearer secret");
    EXPECT_EQ(requests[2].path, "/final");
    EXPECT_EQ(requests[2].header("Authorization"), "Bearer secret");
}

TEST(HttpClient, RedirectsOnlyForGetAndOnlyUpToTheLimit) {
    FakeHttpServer server;
    server.route("POST", "/moved", testing::redirect_reply(307, "/elsewhere"));
    server.route("GET", "/loop", testing::redirect_reply(302, "/loop"));
    auto client = make_client({.max_redirects = 3});

    Request post = get(server.url("/moved"));
    post.method = Method::post;
    auto moved = client.send(post);
    ASSERT_TRUE(moved) << moved.error().text;
    // The redirect of a POST comes back as an ordinary answer with its Location, and the caller
    // decides what to do; sending it again could repeat its effect.
    EXPECT_EQ(moved->status(), 307);
    EXPECT_EQ(moved->header("Location"), "/elsewhere");

    auto loop = client.send(get(server.url("/loop")));
    ASSERT_FALSE(loop);
    // Running out of redirects is an error, not the last 302 handed back.
    EXPECT_EQ(loop.error().kind, ErrorKind::send);
    EXPECT_THAT(loop.error().text, HasSubstr("too many redirects"));
    // The POST plus the first request and three redirects.
    EXPECT_EQ(server.requests().size(), 5u);
}

TEST(HttpClient, UntrustedCertificateIsATlsErrorAndNothingIsSent) {
    testing::TempDir dir;
    const auto key = dir / "key.pem";
    const auto certificate = dir / "certificate.pem";
    // Makes a certificate whose name matches the address, so the missing trust is the one reason
    // for the failure. The openssl tool has to be installed, and the assertion below stops the
    // test if it isn't.
    const std::string command =
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 "
        "-subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 -keyout '" +
        key.string() + "' -out '" + certificate.string() + "' 2>/dev/null";
    ASSERT_EQ(std::system(command.c_str()), 0);
    FakeHttpServer server(testing::TlsIdentity{certificate, key});

    // A self-signed certificate is not in the system store; there is no way to accept it.
    Request request = get(server.url("/me"));
    request.bearer_token = "secret";
    auto response = make_client({.total_timeout = 10s}).send(request);
    ASSERT_FALSE(response);
    EXPECT_EQ(response.error().kind, ErrorKind::tls);
    EXPECT_THAT(
        response.error().text,
        HasSubstr(fmt::format("the secure connection to 127.0.0.1:{} failed: ", server.port())));
    EXPECT_THAT(response.error().text, HasSubstr("certificate"));
    // The handshake failed before the request was written, so the token never left the client.
    EXPECT_TRUE(server.requests().empty());
}

TEST(HttpClient, ManyClientsInParallel) {
    FakeHttpServer server;
    server.route("GET", "/item/*", [](const testing::RecordedRequest& request) {
        // The text matched by "*" comes back in the answer, so an answer that reached the wrong
        // request would be noticed.
        return testing::text_reply(200, "item " + request.captures.at(0));
    });
    std::atomic<int> good{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t) {
        // t is captured by value because the loop changes it while the threads run. The rest is
        // shared by reference, which holds because the threads are joined before those variables
        // go away.
        threads.emplace_back([&, t] {
            auto client = make_client({.total_timeout = 20s});
            for (int i = 0; i < 15; ++i) {
                const std::string id = std::to_string(t) + "-" + std::to_string(i);
                auto response = client.send(get(server.url("/item/" + id)));
                if (response && response->read_all(100) == "item " + id) ++good;
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
    // 6 threads × 15 requests. A failed send or a wrong body isn't counted, so either one shows up
    // here as a lower number.
    EXPECT_EQ(good.load(), 90);
}

// A streamed body over a string, handing out at most `piece` bytes per read.
StreamedBody streamed(std::shared_ptr<const std::string> bytes, std::size_t piece,
                      std::string content_type = "application/zip") {
    // The position is shared by copies of the read function, so a copied body goes on where the
    // other stopped. A body can therefore be read through once, and each request in the tests gets
    // a new one.
    auto at = std::make_shared<std::size_t>(0);
    StreamedBody body;
    body.length = bytes->size();
    body.content_type = std::move(content_type);
    body.read = [bytes, piece,
                 at](std::span<std::uint8_t> out) -> tl::expected<std::size_t, std::string> {
        // The smallest of the piece size, the room offered and what is left; at the end that is 0,
        // which marks the end of the body. For 307,207 bytes in pieces of 1000, the 308th read
        // gives 207.
        const std::size_t n = std::min({piece, out.size(), bytes->size() - *at});
        std::memcpy(out.data(), bytes->data() + *at, n);
        *at += n;
        return n;
    };
    return body;
}

TEST(HttpClient, StreamedBodyArrivesWholeWithItsLengthUnderAnyMethodToken) {
    FakeHttpServer server;
    for (const char* method : {"PUT", "POST", "DELETE"}) {
        server.route(method, "/up", [](const testing::RecordedRequest& request) {
            return testing::text_reply(
                201, fmt::format("{} {} {} {}", request.method, request.body.size(),
                                 request.header("content-length").value_or("-"),
                                 request.header("content-type").value_or("-")));
        });
    }
    // 300 × 1024 + 7 = 307,207 bytes, a size that neither the pieces nor a round buffer divides
    // evenly.
    const auto bytes = std::make_shared<const std::string>(pattern_bytes(300 * 1024 + 7));
    auto client = make_client();
    for (const char* method : {"PUT", "POST", "DELETE"}) {
        Request request;
        request.method_token = method;
        request.url = server.url("/up");
        request.streamed_body = streamed(bytes, 1000);
        auto response = client.send(request);
        ASSERT_TRUE(response) << response.error().text;
        EXPECT_EQ(response->status(), 201);
        EXPECT_EQ(response->read_all(1024),
                  fmt::format("{} 307207 307207 application/zip", method));
        // Compared as a truth value, so a failure prints the method and not two bodies of 300 KB.
        EXPECT_TRUE(server.requests().back().body == *bytes) << method;
    }
    // A token with an in-memory body, and an empty streamed body.
    Request request;
    request.method_token = "DELETE";
    request.url = server.url("/up");
    request.body = Body{"hello", "text/plain"};
    auto response = client.send(request);
    ASSERT_TRUE(response) << response.error().text;
    EXPECT_EQ(response->read_all(1024), "DELETE 5 5 text/plain");
    // The in-memory body has to go first, because a request with both kinds of body is refused.
    request.body.reset();
    request.streamed_body = streamed(std::make_shared<const std::string>(), 10);
    response = client.send(request);
    ASSERT_TRUE(response) << response.error().text;
    // A length of 0 is sent as "0" along with the content type, and isn't treated as having no
    // body.
    EXPECT_EQ(response->read_all(1024), "DELETE 0 0 application/zip");
}

TEST(HttpClient, StreamedBodyThatFailsOrEndsShortIsASendErrorWithItsReason) {
    FakeHttpServer server;
    server.route("PUT", "/up", testing::text_reply(200, "ok"));
    auto client = make_client();
    Request request;
    request.method = Method::put;
    request.url = server.url("/up");

    request.streamed_body = streamed(std::make_shared<const std::string>(100, 'x'), 10);
    // Promises 50 bytes more than the source holds, so the read gives 0 after 100 bytes while the
    // server still waits for the rest.
    request.streamed_body->length = 150;
    auto response = client.send(request);
    ASSERT_FALSE(response);
    EXPECT_EQ(response.error().kind, ErrorKind::send);
    EXPECT_THAT(response.error().text,
                HasSubstr("the request body ended after 100 of its 150 bytes"));

    // The source now fails at its first read. Its own words have to reach the caller, in a text
    // that names the host.
    request.streamed_body->read =
        [](std::span<std::uint8_t>) -> tl::expected<std::size_t, std::string> {
        return tl::make_unexpected(std::string("disk on fire"));
    };
    response = client.send(request);
    ASSERT_FALSE(response);
    EXPECT_EQ(response.error().text,
              fmt::format("sending to 127.0.0.1:{} stopped: disk on fire", server.port()));
}

TEST(HttpClient, MethodTokensAndStreamedBodiesAreCheckedAndNeverRedirected) {
    FakeHttpServer server;
    server.route("PUT", "/moved", testing::redirect_reply(307, server.url("/elsewhere")));
    server.route("GET", "/moved", testing::redirect_reply(307, server.url("/elsewhere")));
    auto client = make_client();
    // An empty token counts as a token that was given, so it is refused and doesn't fall back to
    // GET. Blanks, line breaks, colons and brackets can't be part of a method name.
    for (const char* token : {"", "P T", "PU\nT", "PUT:", "(PUT)"}) {
        Request request;
        request.method_token = token;
        request.url = server.url("/moved");
        auto response = client.send(request);
        ASSERT_FALSE(response) << token;
        EXPECT_EQ(response.error().kind, ErrorKind::invalid_request) << token;
    }
    Request both;
    both.url = server.url("/moved");
    both.body = Body{"x", "text/plain"};
    both.streamed_body = streamed(std::make_shared<const std::string>("y"), 1);
    // Neither body wins over the other when both are set.
    EXPECT_EQ(client.send(both).error().kind, ErrorKind::invalid_request);
    EXPECT_TRUE(server.requests().empty());

    // With a method token the redirect comes back as it is, even for "GET", where a plain GET
    // request would follow it. A streamed body couldn't be sent a second time anyway, as its
    // source is used up.
    for (const char* token : {"PUT", "GET"}) {
        Request request;
        request.method_token = token;
        request.url = server.url("/moved");
        if (std::string_view(token) == "PUT")
            request.streamed_body = streamed(std::make_shared<const std::string>("abc"), 2);
        auto response = client.send(request);
        ASSERT_TRUE(response) << response.error().text;
        EXPECT_EQ(response->status(), 307) << token;
    }
    // One request per token and none to /elsewhere; the refused ones above left no trace.
    EXPECT_EQ(server.requests().size(), 2u);
    // A hyphen is allowed, and a token in lower case is valid as well.
    EXPECT_TRUE(is_method_token("M-SEARCH"));
    EXPECT_TRUE(is_method_token("put"));
}

}  // namespace
}  // namespace talvorn::http

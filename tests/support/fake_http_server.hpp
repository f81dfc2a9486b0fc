#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace talvorn::testing {

// A request as the fake server received it.
struct RecordedRequest {
    std::string method;
    // The request target up to "?", exactly as sent (not percent-decoded).
    std::string path;
    // The raw text after "?" (empty when there is none); `has_query` tells "/x?" from "/x".
    std::string query;
    bool has_query = false;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    // What each "*" of the answering route's pattern matched, in order.
    std::vector<std::string> captures;

    // The first header of that name (ASCII case ignored), or none.
    std::optional<std::string> header(std::string_view name) const;
};

// A piece of a response body, sent after waiting `delay`.
struct BodyPiece {
    std::chrono::milliseconds delay{0};
    std::string bytes;
};

enum class BodyFraming {
    // A Content-Length header (the bytes' length, or `declared_length`).
    content_length,
    // Transfer-Encoding: chunked, one chunk per piece.
    chunked,
    // No length at all: the body ends when the server closes the connection.
    close,
};

struct Reply {
    // Waited before the head is sent.
    std::chrono::milliseconds head_delay{0};
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string content_type = "text/plain";
    // Sent right after the head when `pieces` is empty.
    std::string body;
    // Sent in turn instead of `body`, each after its delay; the head goes out at once.
    std::vector<BodyPiece> pieces;
    BodyFraming framing = BodyFraming::content_length;
    // With content_length framing: the length to claim. A claim beyond the bytes sent makes the
    // server close the connection after the last piece, so the body arrives truncated.
    std::optional<std::uint64_t> declared_length;
};

// Small builders for the common replies.
Reply text_reply(int status, std::string body, std::string content_type = "text/plain");
Reply redirect_reply(int status, std::string location);
// The head at once, then nothing for `stall`, then the body.
Reply stalled_reply(std::chrono::milliseconds stall, std::string body);

// A certificate and its private key, both PEM files, for a server that speaks HTTPS.
struct TlsIdentity {
    std::filesystem::path certificate;
    std::filesystem::path private_key;
};

// An HTTP server on 127.0.0.1 with an ephemeral port (plain, or HTTPS with the given identity),
// serving on its own threads from construction until destruction. Routes may be added at any time
// from the test's thread; every request is recorded. Waits in replies end early when the server is
// destroyed.
class FakeHttpServer {
  public:
    using Handler = std::function<Reply(const RecordedRequest&)>;

    FakeHttpServer();
    explicit FakeHttpServer(const TlsIdentity& tls);
    ~FakeHttpServer();
    FakeHttpServer(const FakeHttpServer&) = delete;
    FakeHttpServer& operator=(const FakeHttpServer&) = delete;

    // Answers requests of that method ("GET", "POST", …; "HEAD" falls back to a GET route)
    // whose whole raw path matches the pattern, in which "*" matches any run of characters
    // ("/mods/*/releases"). The most recently added matching route answers; without one the
    // reply is 404 "no route".
    void route(std::string method, std::string path_pattern, Handler handler);
    void route(std::string method, std::string path_pattern, Reply reply);

    int port() const;
    // "http://127.0.0.1:PORT" (or "https://…") followed by the path.
    std::string url(std::string_view path = "/") const;

    // Every request so far, in arrival order.
    std::vector<RecordedRequest> requests() const;

    // A wait before the head of every later reply, added to the reply's own `head_delay` (a
    // server's latency).
    void set_head_delay(std::chrono::milliseconds delay);
    // The most requests that were being answered at the same time so far (from arrival until
    // the head is written).
    std::size_t max_in_flight() const;

  private:
    void start();
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace talvorn::testing

#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

#include "talvorn/common/url_encoding.hpp"

namespace talvorn::http {

enum class Method { get, post, put, patch, delete_, head };

// "GET", "POST", … as sent on the wire.
const char* method_name(Method method);

// Whether a text is an HTTP method token: one or more ASCII letters, digits or any of
// "!#$%&'*+-.^_`|~". Standard methods and extension methods alike.
bool is_method_token(std::string_view text);

using Header = std::pair<std::string, std::string>;

// Whether a secret may travel to this address: an absolute https URL, or an http URL whose host
// is loopback (127.0.0.0/8, ::1, "localhost"), as libcurl reads it. The rule `bearer_token`
// follows; false for anything that is not such a URL.
bool may_carry_secret(std::string_view url);

// The scheme and host of an absolute http or https URL, with its port when it names one
// ("https://hub.example:8443"), as libcurl writes them; none for anything else.
std::optional<std::string> url_origin(std::string_view url);

struct Body {
    std::string bytes;
    // Sent as the Content-Type header, for example "application/json".
    std::string content_type;
};

// A body read piece by piece while it is sent, so it is never held whole: a file streamed from
// disk. Its length is declared up front as Content-Length.
struct StreamedBody {
    // Fills the start of `out` with the next bytes and answers how many (at least one, at most
    // out.size()); 0 before `length` bytes were given, or an error text, ends the exchange with a
    // send error holding that text. The exchange keeps a copy and calls it from `send` and, when
    // the server answers before the body is all sent, from the response's reads: what it reads
    // from must outlive the response.
    std::function<tl::expected<std::size_t, std::string>(std::span<std::uint8_t> out)> read;
    std::uint64_t length = 0;
    std::string content_type;
};

struct Request {
    Method method = Method::get;
    // When set, sent as the method instead of `method` (which then matters for nothing else):
    // any token `is_method_token` accepts, as an upload ticket may name one. Such a request
    // follows no redirect and sends `body` or `streamed_body` when given, nothing otherwise.
    std::optional<std::string> method_token;
    std::string url;
    // When set, the pairs are added to the URL's query with the chosen encoding; the query mark
    // is written even for an empty list (see append_query). When unset the URL is sent as is.
    std::optional<std::vector<QueryPair>> query;
    QueryEncoding query_encoding = QueryEncoding::form;
    // Extra request headers, sent in order. Names and values must not hold CR, LF or NUL.
    std::vector<Header> headers;
    std::optional<Body> body;
    // Sent instead of `body` when set (setting both is an invalid request). The request then
    // follows no redirect, since the body cannot be read a second time.
    std::optional<StreamedBody> streamed_body;
    // Sent as "Authorization: Bearer …", only over https or to a loopback host (127.0.0.0/8,
    // ::1, "localhost"); any other target fails the request before anything is sent. Never
    // carried across a redirect to another scheme, host or port.
    std::optional<std::string> bearer_token;
};

struct ClientOptions {
    // Bounds the whole exchange: every redirect, the wait for the head and every body read. A
    // body read after the deadline fails with a time-out.
    std::optional<std::chrono::milliseconds> total_timeout = std::nullopt;
    // Bounds each wait on its own: the wait for a response head (redirects included), each
    // `Response::read`, and each `Response::read_all` as a whole. Time the caller spends between
    // reads does not count.
    std::optional<std::chrono::milliseconds> wait_timeout = std::nullopt;
    // Bounds the connection set-up (name resolution, TCP and TLS); unset: libcurl's default.
    std::optional<std::chrono::milliseconds> connect_timeout = std::nullopt;
    // Redirects followed for GET and HEAD (301, 302, 303, 307, 308); other methods answer the
    // redirect response itself. Passing the limit is a send error.
    int max_redirects = 10;
};

enum class ErrorKind {
    // The request was refused before anything was sent: a malformed URL or header, or a bearer
    // token over plain http to a host that is not loopback.
    invalid_request,
    // Name resolution or the connection failed.
    connect,
    // The TLS handshake or the certificate check failed.
    tls,
    // A deadline passed (the total limit, a wait limit or the connect limit).
    timeout,
    // Any other failure while sending the request or receiving its head.
    send,
    // The connection broke or the body was malformed while the body was read.
    body,
    // `read_all` got more bytes than the caller allowed.
    too_large,
};

// A failure of the client. The text is short, English and free of secrets (it never holds the
// bearer token, nor the URL: the host stands for it); callers put it into their own sentences
// ("Cannot reach the changelog: {}"). The texts, with HOST the URL's host and its port when the
// URL names one:
//   no answer in time      "HOST did not answer: timed out after 180 s" (the limit that ended it)
//   name not resolved      "the name HOST could not be resolved"
//   refused                "HOST refused the connection"
//   no connection          "could not connect to HOST: reason"
//   TLS                    "the secure connection to HOST failed: reason"
//   closed before the head "the connection to HOST was closed"
//   a redirect             "HOST: too many redirects", "HOST: invalid redirect location"
//   other send failures    "HOST: reason"
//   a body that stalled    "the answer from HOST stalled: timed out after 180 s"
//   a body cut off         "the connection to HOST was closed before the answer was complete"
//   other body failures    "reading the answer from HOST failed: reason"
// A request refused before sending names what is wrong with it ("invalid URL (URL): reason").
struct Error {
    ErrorKind kind;
    std::string text;
};

inline const std::string& to_string(const Error& error) {
    return error.text;
}

namespace detail {
struct Transfer;
}

// A response whose head has arrived. Its body is read on demand: nothing is buffered beyond
// about one read ahead. Owned and used by one thread at a time; dropping it ends the exchange.
class Response {
  public:
    ~Response();
    Response(Response&&) noexcept;
    Response& operator=(Response&&) noexcept;

    int status() const;
    // The URL that answered, after any redirects.
    const std::string& url() const;
    // The headers in the order received (names as the server wrote them).
    const std::vector<Header>& headers() const;
    // The first header of that name, compared without regard to ASCII case.
    std::optional<std::string> header(std::string_view name) const;
    // The declared body length: Content-Length when present, valid and not overridden by a
    // Transfer-Encoding; otherwise none.
    std::optional<std::uint64_t> content_length() const;
    // The wait a Retry-After header asks for, in whole seconds: its delta-seconds, or the time
    // until its HTTP date (0 once that has passed); none without a readable header.
    std::optional<std::uint64_t> retry_after() const;

    // Blocks until at least one body byte is there, the body ends or the exchange fails. Writes
    // at most out.size() bytes and answers how many; 0 means the body has ended (or out is
    // empty). After an error every further read answers the same error.
    tl::expected<std::size_t, Error> read(std::span<std::uint8_t> out);

    // The rest of the body, failing with ErrorKind::too_large once it passes max_size bytes.
    tl::expected<std::string, Error> read_all(std::uint64_t max_size);

  private:
    friend class Client;
    explicit Response(std::unique_ptr<detail::Transfer> transfer);
    std::unique_ptr<detail::Transfer> transfer_;
};

// A blocking HTTP(S) client over libcurl. TLS peer and host verification are always on, against
// the system's certificate store. A client holds only its options: it can be copied and used
// from many threads at once, each request being independent.
class Client {
  public:
    // Fails (with libcurl's text) only when the library cannot be initialised.
    static tl::expected<Client, std::string> create(ClientOptions options = {});

    // Sends the request and waits for the head of the final response (after redirects).
    // Statuses of every kind are a successful answer; failing to get one is an Error.
    tl::expected<Response, Error> send(const Request& request) const;

    const ClientOptions& options() const { return options_; }

  private:
    explicit Client(ClientOptions options) : options_(std::move(options)) {}
    ClientOptions options_;
};

}  // namespace talvorn::http

/*
 * Sends HTTP requests through libcurl's multi interface and hands back a response once its head is
 * complete; the body is pulled afterwards on the caller's thread. Client::send checks the request,
 * then runs one detail::Transfer per hop: start_transfer sets up the handles, pump drives libcurl,
 * and the callbacks on_header and on_body fill the Transfer. The last Transfer moves into the
 * Response, whose reads empty its pending bytes and pump for more. Nothing moves between those
 * calls, and a body is paused once 64 KiB wait unread, so a slow reader holds back the sender.
 */
#include "talvorn/common/http_client.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <limits>
#include <system_error>

#include <fmt/format.h>

#include "talvorn/encoding/ascii.hpp"
#include "talvorn/encoding/bytes.hpp"
#include "talvorn/encoding/text.hpp"

namespace talvorn::http {

namespace {

using Clock = std::chrono::steady_clock;
using TimePoint = Clock::time_point;

// Body bytes taken from libcurl before the transfer is paused: about one caller read ahead.
constexpr std::size_t read_ahead = 64 * 1024;
// read_all never reserves more than this up front, whatever the response declares.
constexpr std::uint64_t max_reservation = 64ull * 1024 * 1024;

// A time limit as the texts give it: "180 s", "2.5 s", "200 ms".
std::string limit_text(std::chrono::milliseconds limit) {
    const auto ms = limit.count();
    if (ms >= 1000 && ms % 1000 == 0) return fmt::format("{} s", ms / 1000);
    // One decimal, rounded: 1999 ms reads "2.0 s".
    if (ms >= 1000) return fmt::format("{:.1f} s", double(ms) / 1000.0);
    return fmt::format("{} ms", ms);
}

using text::ascii_iequals;

// Blanks and tabs go from both ends, line ends from the back alone. The result points into the
// caller's text and must not outlive it.
std::string_view trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' ||
                             text.back() == '\n')) {
        text.remove_suffix(1);
    }
    return text;
}

// libcurl is initialised once per process, on first use, from whichever thread comes first.
CURLcode global_init() {
    // The static's initialiser runs once even when threads race for it. A failure is kept too:
    // later callers get the same code and no second attempt is made.
    static const CURLcode code = curl_global_init(CURL_GLOBAL_DEFAULT);
    return code;
}

// A loopback host as libcurl's URL parser writes it: IPv4 literals are already normalised to
// dotted quads ("127.1" and "2130706433" become "127.0.0.1") and IPv6 literals to their
// shortest form in brackets.
bool is_loopback_host(std::string_view host) {
    if (ascii_iequals(host, "localhost") || host == "[::1]") return true;
    int octets = 0;
    int first = -1;
    std::size_t at = 0;
    // The <= lets a trailing dot produce one more, empty part: "127.0.0.1." ends with at equal to
    // size() and is refused below. Without a trailing dot, at ends one past size() and the loop
    // stops.
    while (at <= host.size()) {
        std::size_t end = host.find('.', at);
        if (end == std::string_view::npos) end = host.size();
        std::string_view part = host.substr(at, end - at);
        // Three digits at most keep value below 1000, so it cannot overflow, and a name such as
        // "127.0.0.1.example" fails here.
        if (part.empty() || part.size() > 3) return false;
        int value = 0;
        for (char c : part) {
            if (c < '0' || c > '9') return false;
            value = value * 10 + (c - '0');
        }
        if (value > 255) return false;
        if (octets == 0) first = value;
        ++octets;
        at = end + 1;
    }
    return octets == 4 && first == 127;
}

// Accepts visible ASCII without ":" and ";". A line end would start another header, and the two
// marks are what add_header puts after the name, so libcurl would cut the name there.
bool is_header_name(std::string_view name) {
    if (name.empty()) return false;
    for (char c : name) {
        const auto u = static_cast<unsigned char>(c);
        if (u <= 0x20 || u >= 0x7f || c == ':' || c == ';') return false;
    }
    return true;
}

// CR or LF would end the header line and begin another, and a NUL would cut the C string given to
// libcurl. The length 3 is spelled out because a view built from the bare literal would stop
// before the NUL.
bool is_header_value(std::string_view value) {
    return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

// Owns a string that libcurl allocated, which has to go back through curl_free.
struct CurlString {
    char* text = nullptr;
    ~CurlString() { curl_free(text); }
    std::string str() const { return text ? std::string(text) : std::string(); }
};

// Answers an empty string both for a part the URL lacks and for a failed lookup, so callers read
// an empty port as "no port named".
std::string url_part(CURLU* url, CURLUPart part, unsigned flags = 0) {
    CurlString value;
    if (curl_url_get(url, part, &value.text, flags) != CURLUE_OK) return {};
    return value.str();
}

bool same_origin(CURLU* a, CURLU* b) {
    return ascii_iequals(url_part(a, CURLUPART_SCHEME), url_part(b, CURLUPART_SCHEME)) &&
           ascii_iequals(url_part(a, CURLUPART_HOST), url_part(b, CURLUPART_HOST)) &&
           url_part(a, CURLUPART_PORT, CURLU_DEFAULT_PORT) ==
               url_part(b, CURLUPART_PORT, CURLU_DEFAULT_PORT);
}

bool is_redirect(int status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// An empty deadline means no limit, so the other one decides; with two empty ones the result is
// empty too.
std::optional<TimePoint> earliest(std::optional<TimePoint> a, std::optional<TimePoint> b) {
    if (!a) return b;
    if (!b) return a;
    return std::min(*a, *b);
}

// Turns a limit into a point in time counted from this call, so where it is called decides what
// the limit covers.
std::optional<TimePoint> wait_deadline(const std::optional<std::chrono::milliseconds>& limit) {
    if (!limit) return std::nullopt;
    return Clock::now() + *limit;
}

Error invalid(std::string text) {
    return Error{ErrorKind::invalid_request, std::move(text)};
}

}  // namespace

namespace {

// The scheme (lower case) and host of an absolute http or https URL with a host.
struct UrlHead {
    std::string scheme;
    std::string host;
    // Empty when the URL names no port, since the scheme's default is not asked for.
    std::string port;
};

std::optional<UrlHead> url_head(std::string_view text) {
    CURLU* url = curl_url();
    if (!url) return std::nullopt;
    std::optional<UrlHead> out;
    // With flags 0 libcurl guesses no scheme, so "example.com/x" fails to parse and gives none.
    if (curl_url_set(url, CURLUPART_URL, std::string(text).c_str(), 0) == CURLUE_OK) {
        UrlHead head{text::ascii_lower(url_part(url, CURLUPART_SCHEME)),
                     url_part(url, CURLUPART_HOST), url_part(url, CURLUPART_PORT)};
        if ((head.scheme == "http" || head.scheme == "https") && !head.host.empty()) {
            out = std::move(head);
        }
    }
    curl_url_cleanup(url);
    return out;
}

}  // namespace

bool may_carry_secret(std::string_view url) {
    const auto head = url_head(url);
    return head && (head->scheme == "https" || is_loopback_host(head->host));
}

std::optional<std::string> url_origin(std::string_view url) {
    const auto head = url_head(url);
    if (!head) return std::nullopt;
    std::string out = head->scheme + "://" + head->host;
    if (!head->port.empty()) out += ":" + head->port;
    return out;
}

// Accepts HTTP's token characters. Blanks and line ends are not among them, so the text cannot
// spill into the rest of the request line.
bool is_method_token(std::string_view text) {
    if (text.empty()) return false;
    for (char c : text) {
        if (!text::is_ascii_alnum(c) &&
            std::string_view("!#$%&'*+-.^_`|~").find(c) == std::string_view::npos) {
            return false;
        }
    }
    return true;
}

const char* method_name(Method method) {
    switch (method) {
        case Method::get:
            return "GET";
        case Method::post:
            return "POST";
        case Method::put:
            return "PUT";
        case Method::patch:
            return "PATCH";
        case Method::delete_:
            return "DELETE";
        case Method::head:
            return "HEAD";
    }
    // Reached by a value outside the enumerators. The switch has no default, so a compiler can
    // warn when a new method lacks its case.
    return "GET";
}

namespace detail {

// One exchange with one URL: the libcurl handles, the head as it arrives and the body bytes
// taken but not yet read. Lives at a stable address because libcurl's callbacks point at it.
struct Transfer {
    CURLM* multi = nullptr;
    CURL* easy = nullptr;
    CURLU* url = nullptr;
    curl_slist* header_list = nullptr;
    // libcurl keeps a pointer to these bytes and does not copy them, so they live here as long as
    // the handle does.
    std::string request_body;
    // A streamed request body: its reader, its declared length, the bytes given so far and why
    // the reader stopped the exchange.
    std::function<tl::expected<std::size_t, std::string>(std::span<std::uint8_t>)> stream_read;
    std::uint64_t stream_length = 0;
    std::uint64_t stream_sent = 0;
    std::optional<std::string> stream_failure;
    // The URL as libcurl writes it after parsing. Response::url answers it, so after redirects it
    // is the last hop's.
    std::string url_text;
    // The host (with its port when the URL names one) as the error texts name it.
    std::string host_text;
    // libcurl writes its detailed error text here while the transfer runs; it stays empty when
    // there is none.
    char error_buffer[CURL_ERROR_SIZE] = {};

    // Fixed once in Client::send and shared by its hops and the later body reads, so a redirect
    // does not renew it.
    std::optional<TimePoint> total_deadline;
    std::optional<std::chrono::milliseconds> total_timeout;
    std::optional<std::chrono::milliseconds> wait_timeout;
    std::optional<std::chrono::milliseconds> connect_timeout;

    // Set by finish_head. It ends the wait in Client::send and makes on_header ignore later lines.
    bool head_done = false;
    int status = 0;
    std::vector<Header> headers;
    std::optional<std::uint64_t> content_length;

    // Body bytes from pending_at on are still unread; those before it have been handed out.
    std::vector<std::uint8_t> pending;
    std::size_t pending_at = 0;
    // Set by on_body when enough bytes wait. read has to lift the pause before it pumps again, as
    // libcurl delivers nothing meanwhile.
    bool paused = false;
    // The transfer has ended and result holds its outcome. pending may still hold bytes that read
    // has to give out first.
    bool finished = false;
    CURLcode result = CURLE_OK;
    // The first error met while reading the body. It stays, and later reads answer it again
    // without touching the network.
    std::optional<Error> failure;

    Transfer() = default;
    Transfer(const Transfer&) = delete;
    Transfer& operator=(const Transfer&) = delete;
    ~Transfer() {
        // The easy handle leaves the multi handle before either is cleaned up, as libcurl
        // requires. The header list and the URL go last because the easy handle refers to them.
        // The checks let a Transfer that start_transfer gave up halfway be destroyed as well.
        if (multi && easy) curl_multi_remove_handle(multi, easy);
        if (easy) curl_easy_cleanup(easy);
        if (multi) curl_multi_cleanup(multi);
        curl_slist_free_all(header_list);
        if (url) curl_url_cleanup(url);
    }

    std::size_t available() const { return pending.size() - pending_at; }

    // Picks the most specific text at hand: the upload reader's own error, then libcurl's detailed
    // message, then the general text of the code.
    std::string curl_reason(CURLcode code) const {
        if (code == CURLE_ABORTED_BY_CALLBACK && stream_failure) return *stream_failure;
        if (error_buffer[0] != '\0') return error_buffer;
        return curl_easy_strerror(code);
    }

    // The limit that ended the exchange: the total one once its deadline has passed, else the
    // wait limit (the caller's own waits) or, for libcurl's own time-out, the connect limit.
    std::string timeout_text(bool own_wait) const {
        std::optional<std::chrono::milliseconds> limit;
        if (total_deadline && Clock::now() >= *total_deadline) {
            limit = total_timeout;
        } else if (own_wait) {
            limit = wait_timeout;
        } else {
            limit = connect_timeout ? connect_timeout : total_timeout;
        }
        return limit ? fmt::format("timed out after {}", limit_text(*limit)) : "timed out";
    }

    // CURLE_OK belongs here because a transfer can end without an error before a final head came,
    // for instance after an interim 1xx head alone.
    static bool closed_early(CURLcode code) {
        return code == CURLE_OK || code == CURLE_GOT_NOTHING || code == CURLE_RECV_ERROR ||
               code == CURLE_SEND_ERROR || code == CURLE_PARTIAL_FILE;
    }

    // Turns the code of an exchange that ended before its head was complete into an Error whose
    // kind tells callers which stage failed. Codes without a case of their own go on below the
    // switch to the stopped upload, the early close and the general text, in that order.
    Error send_failure(CURLcode code) const {
        switch (code) {
            case CURLE_OPERATION_TIMEDOUT:
                return Error{ErrorKind::timeout,
                             fmt::format("{} did not answer: {}", host_text, timeout_text(false))};
            case CURLE_COULDNT_RESOLVE_HOST:
                return Error{ErrorKind::connect,
                             fmt::format("the name {} could not be resolved", host_name())};
            case CURLE_COULDNT_RESOLVE_PROXY:
                return Error{ErrorKind::connect,
                             fmt::format("the proxy for {} could not be resolved", host_text)};
            case CURLE_COULDNT_CONNECT: {
                // This one libcurl code covers several causes, so the system's errno is asked for
                // to tell a refusal from, say, an unreachable network. An errno of 0 means none
                // was recorded, and libcurl's text is used.
                long os_errno = 0;
                curl_easy_getinfo(easy, CURLINFO_OS_ERRNO, &os_errno);
                if (os_errno == ECONNREFUSED) {
                    return Error{ErrorKind::connect,
                                 fmt::format("{} refused the connection", host_text)};
                }
                return Error{
                    ErrorKind::connect,
                    fmt::format("could not connect to {}: {}", host_text,
                                os_errno != 0 ? std::generic_category().message(int(os_errno))
                                              : curl_reason(code))};
            }
            case CURLE_SSL_CONNECT_ERROR:
            case CURLE_PEER_FAILED_VERIFICATION:
            case CURLE_SSL_CERTPROBLEM:
            case CURLE_SSL_CIPHER:
            case CURLE_SSL_CACERT_BADFILE:
            case CURLE_SSL_ISSUER_ERROR:
            case CURLE_SSL_CRL_BADFILE:
            case CURLE_SSL_INVALIDCERTSTATUS:
            case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
            case CURLE_SSL_ENGINE_NOTFOUND:
            case CURLE_SSL_ENGINE_SETFAILED:
            case CURLE_SSL_ENGINE_INITFAILED:
            case CURLE_USE_SSL_FAILED:
                return Error{ErrorKind::tls, fmt::format("the secure connection to {} failed: {}",
                                                         host_text, curl_reason(code))};
            default:
                break;
        }
        if (code == CURLE_ABORTED_BY_CALLBACK && stream_failure) {
            return Error{ErrorKind::send,
                         fmt::format("sending to {} stopped: {}", host_text, *stream_failure)};
        }
        if (closed_early(code)) {
            return Error{ErrorKind::send,
                         fmt::format("the connection to {} was closed", host_text)};
        }
        return Error{ErrorKind::send, fmt::format("{}: {}", host_text, curl_reason(code))};
    }

    // Counterpart of send_failure for an exchange whose head has already arrived, so the texts
    // speak of an incomplete answer.
    Error body_failure(CURLcode code) const {
        if (code == CURLE_OPERATION_TIMEDOUT) return body_timeout(false);
        if (closed_early(code)) {
            return Error{ErrorKind::body,
                         fmt::format("the connection to {} was closed before the answer was "
                                     "complete",
                                     host_text)};
        }
        return Error{ErrorKind::body, fmt::format("reading the answer from {} failed: {}",
                                                  host_text, curl_reason(code))};
    }

    Error send_timeout() const {
        return Error{ErrorKind::timeout,
                     fmt::format("{} did not answer: {}", host_text, timeout_text(true))};
    }

    Error body_timeout(bool own_wait = true) const {
        return Error{ErrorKind::timeout, fmt::format("the answer from {} stalled: {}", host_text,
                                                     timeout_text(own_wait))};
    }

    std::string host_name() const {
        const std::size_t colon = host_text.rfind(':');
        if (colon == std::string::npos || host_text.find(']') > colon) return host_text;
        return host_text.substr(0, colon);
    }

    // Drives the exchange until `ready` holds or the transfer ends (true), or until the total
    // deadline or the given wait deadline passes (false). Never called while paused.
    template <class Ready>
    bool pump(Ready ready, std::optional<TimePoint> wait_until) {
        const std::optional<TimePoint> deadline = earliest(total_deadline, wait_until);
        for (;;) {
            int running = 0;
            const CURLMcode code = curl_multi_perform(multi, &running);
            // A failure of the multi handle itself brings no per-transfer message, so it is
            // recorded here as the end of the transfer; otherwise the loop would go on waiting.
            if (code != CURLM_OK) {
                finished = true;
                result = CURLE_RECV_ERROR;
                std::snprintf(error_buffer, sizeof error_buffer, "%s", curl_multi_strerror(code));
            }
            int queued = 0;
            while (CURLMsg* message = curl_multi_info_read(multi, &queued)) {
                if (message->msg == CURLMSG_DONE && message->easy_handle == easy) {
                    finished = true;
                    result = message->data.result;
                }
            }
            // Tested before the deadline, so an answer that arrives just as the time runs out
            // still counts.
            if (ready() || finished) return true;

            long wait_ms = 1000;
            if (deadline) {
                const auto now = Clock::now();
                if (now >= *deadline) return false;
                // Rounded up, with at least 1 ms, so a remainder of 0.3 ms does not become a poll
                // of 0 that spins. With 2500 ms left the poll lasts at most 1000 ms, then the loop
                // looks again; socket activity ends it sooner.
                const auto left =
                    std::chrono::ceil<std::chrono::milliseconds>(*deadline - now).count();
                wait_ms = std::min<long>(wait_ms, std::max<long>(1, long(left)));
            }
            curl_multi_poll(multi, nullptr, 0, int(wait_ms), nullptr);
        }
    }

    // Gives out what is at hand, up to the span's size, and waits only when nothing is. 0 marks
    // the end of the body; an empty span gets 0 as well, so a caller looking for the end has to
    // offer room.
    tl::expected<std::size_t, Error> read(std::span<std::uint8_t> out,
                                          std::optional<TimePoint> wait_until) {
        if (failure) return tl::make_unexpected(*failure);
        if (out.empty()) return 0;
        for (;;) {
            // Pending bytes go first, ahead of the check for the end, so what arrived before a
            // broken connection is delivered before the error.
            if (const std::size_t have = available(); have != 0) {
                const std::size_t n = std::min(have, out.size());
                std::memcpy(out.data(), pending.data() + pending_at, n);
                pending_at += n;
                return n;
            }
            if (finished) {
                if (result == CURLE_OK) return 0;
                failure = body_failure(result);
                return tl::make_unexpected(*failure);
            }
            if (paused) {
                // Unpausing may hand over the held-back bytes at once, from inside this call.
                paused = false;
                // on_body may run inside this call and set paused again. Clearing the flag
                // afterwards would lose that, and pump would then wait on a transfer that is still
                // held.
                curl_easy_pause(easy, CURLPAUSE_CONT);
                continue;
            }
            // A time-out is kept as failure, so the exchange cannot be resumed by reading again.
            if (!pump([this] { return available() != 0; }, wait_until)) {
                failure = body_timeout();
                return tl::make_unexpected(*failure);
            }
        }
    }

    // Closes the head and works out content_length from the first Content-Length header. It stays
    // empty when Transfer-Encoding is present, since the body's framing then decides its length,
    // and when the value is not plain digits.
    void finish_head() {
        head_done = true;
        bool chunked = false;
        std::optional<std::string_view> length;
        for (const auto& [name, value] : headers) {
            if (ascii_iequals(name, "transfer-encoding")) chunked = true;
            if (ascii_iequals(name, "content-length") && !length) length = value;
        }
        // Nineteen digits reach at most 9,999,999,999,999,999,999, which fits in 64 bits, so the
        // loop below cannot overflow.
        if (chunked || !length || length->empty() || length->size() > 19) return;
        std::uint64_t value = 0;
        for (char c : *length) {
            if (c < '0' || c > '9') return;
            value = value * 10 + std::uint64_t(c - '0');
        }
        content_length = value;
    }
};

namespace {

// libcurl calls this with one complete header line at a time. A result other than the line's
// length would abort the transfer, so lines that cannot be used are skipped by returning the full
// length.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto* transfer = static_cast<Transfer*>(user);
    const std::size_t length = size * count;
    // Lines after the final head are trailers of a chunked body; they are not part of the head.
    if (transfer->head_done) return length;
    std::string_view line(data, length);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
        line.remove_suffix(1);

    // A status line opens a new head. Clearing here keeps the headers of an interim head, such as
    // a 103, out of the final one.
    if (line.substr(0, 5) == "HTTP/") {
        transfer->headers.clear();
        transfer->status = 0;
        const std::size_t space = line.find(' ');
        // Makes sure three characters follow the blank. "HTTP/2 200" has its blank at 6 and a size
        // of 10, so it just passes.
        if (space != std::string_view::npos && line.size() >= space + 4) {
            int status = 0;
            for (char c : line.substr(space + 1, 3)) {
                // status stays 0 for a code that is not three digits, so the blank line after it
                // does not complete the head.
                if (c < '0' || c > '9') return length;
                status = status * 10 + (c - '0');
            }
            transfer->status = status;
        }
        return length;
    }
    if (line.empty()) {
        // An interim 1xx head is followed by the real one.
        if (transfer->status >= 200) transfer->finish_head();
        return length;
    }
    // A line that starts with a blank or tab continues the header before it: "a" followed by "\tb"
    // becomes "a b".
    if (line.front() == ' ' || line.front() == '\t') {
        if (!transfer->headers.empty()) {
            auto& value = transfer->headers.back().second;
            value += ' ';
            value += trim(line);
        }
        return length;
    }
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return length;
    transfer->headers.emplace_back(std::string(line.substr(0, colon)),
                                   std::string(trim(line.substr(colon + 1))));
    return length;
}

// Takes a body piece into pending or refuses it whole. libcurl keeps a refused piece and delivers
// it again after the pause is lifted. The test comes before the piece is added, so with 65,535
// bytes waiting one more piece is still accepted and pending grows past 64 KiB.
std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto* transfer = static_cast<Transfer*>(user);
    const std::size_t length = size * count;
    if (transfer->available() >= read_ahead) {
        transfer->paused = true;
        return CURL_WRITEFUNC_PAUSE;
    }
    // The buffer restarts from the front once everything in it has been read, which reuses its
    // memory without moving unread bytes.
    if (transfer->pending_at == transfer->pending.size()) {
        transfer->pending.clear();
        transfer->pending_at = 0;
    }
    const auto received = bytes::as_bytes({data, length});
    transfer->pending.insert(transfer->pending.end(), received.begin(), received.end());
    return length;
}

// Feeds a streamed request body to libcurl from stream_read. Returning 0 tells libcurl that the
// body is complete, which happens once the declared length has been sent.
std::size_t on_upload(char* data, std::size_t size, std::size_t count, void* user) {
    auto* transfer = static_cast<Transfer*>(user);
    const std::uint64_t left = transfer->stream_length - transfer->stream_sent;
    if (left == 0) return 0;
    // The reader is not asked for more than the declared length allows: with room for 65,536 bytes
    // and 100 left it is asked for 100.
    const std::size_t want = std::size_t(std::min<std::uint64_t>(size * count, left));
    auto got = transfer->stream_read(bytes::as_writable_bytes({data, want}));
    if (!got) {
        transfer->stream_failure = std::move(got.error());
        return CURL_READFUNC_ABORT;
    }
    // Bytes are still owed here, so 0 means the reader ran dry early; more than want would claim
    // bytes past the span. Either way the exchange is aborted, since the server was promised
    // exactly stream_length bytes.
    if (*got == 0 || *got > want) {
        transfer->stream_failure = fmt::format("the request body ended after {} of its {} bytes",
                                               transfer->stream_sent, transfer->stream_length);
        return CURL_READFUNC_ABORT;
    }
    transfer->stream_sent += *got;
    return *got;
}

bool add_header(Transfer& transfer, std::string_view name, std::string_view value) {
    // libcurl drops a header written as "Name:" and sends an empty one written as "Name;".
    const std::string line =
        value.empty() ? fmt::format("{};", name) : fmt::format("{}: {}", name, value);
    curl_slist* list = curl_slist_append(transfer.header_list, line.c_str());
    // On failure the old list is left as it was and still belongs to the transfer, whose
    // destructor frees it.
    if (!list) return false;
    transfer.header_list = list;
    return true;
}

// A curl header line that removes one of libcurl's own defaults.
bool remove_header(Transfer& transfer, const char* line) {
    curl_slist* list = curl_slist_append(transfer.header_list, line);
    if (!list) return false;
    transfer.header_list = list;
    return true;
}

// What one hop needs. It holds references, so the request, URL, token and options must outlive the
// start_transfer call.
struct TransferSetup {
    const Request& request;
    const std::string& url;
    const std::optional<std::string>& token;
    std::optional<TimePoint> total_deadline;
    const ClientOptions& options;
};

// Prepares one hop without sending anything; the exchange starts with the first pump. Early
// returns release whatever was allocated so far through Transfer's destructor.
tl::expected<std::unique_ptr<Transfer>, Error> start_transfer(const TransferSetup& setup) {
    auto transfer = std::make_unique<Transfer>();
    transfer->total_deadline = setup.total_deadline;
    transfer->total_timeout = setup.options.total_timeout;
    transfer->wait_timeout = setup.options.wait_timeout;
    transfer->connect_timeout = setup.options.connect_timeout;

    transfer->url = curl_url();
    if (!transfer->url) return tl::make_unexpected(invalid("cannot allocate a URL"));
    if (const CURLUcode code = curl_url_set(transfer->url, CURLUPART_URL, setup.url.c_str(), 0);
        code != CURLUE_OK) {
        return tl::make_unexpected(
            invalid(fmt::format("invalid URL ({}): {}", setup.url, curl_url_strerror(code))));
    }
    transfer->url_text = url_part(transfer->url, CURLUPART_URL);
    const std::string scheme = text::ascii_lower(url_part(transfer->url, CURLUPART_SCHEME));
    const std::string host = url_part(transfer->url, CURLUPART_HOST);
    const std::string port = url_part(transfer->url, CURLUPART_PORT);
    transfer->host_text = port.empty() ? host : host + ":" + port;
    if (scheme != "http" && scheme != "https") {
        return tl::make_unexpected(invalid(fmt::format(
            "invalid URL ({}): only http and https are supported", transfer->url_text)));
    }
    const bool loopback = is_loopback_host(host);
    // Checked for each hop, before any handle exists, so a token is not put on a plain http
    // connection that leaves this machine.
    if (setup.token && scheme != "https" && !loopback) {
        return tl::make_unexpected(invalid(fmt::format(
            "refusing to send a bearer token over plain http to {}, which is not a loopback host",
            host)));
    }

    transfer->multi = curl_multi_init();
    transfer->easy = curl_easy_init();
    if (!transfer->multi || !transfer->easy) {
        return tl::make_unexpected(Error{ErrorKind::send, "cannot allocate a libcurl handle"});
    }
    CURL* easy = transfer->easy;
    curl_easy_setopt(easy, CURLOPT_CURLU, transfer->url);
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    // Keeps libcurl from using signals for its time-outs, which would not suit a process with
    // several threads.
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, transfer->error_buffer);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
    // Redirects are followed by Client::send instead, which can check the next scheme and drop the
    // token between hops.
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
    // Keeps a proxy's reply to CONNECT away from on_header, which would take its 200 for the
    // server's final head.
    curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &on_header);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, transfer.get());
    // Hand the body over in pieces as large as a caller's read, not libcurl's default 16 KiB.
    curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, static_cast<long>(read_ahead));
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &on_body);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, transfer.get());
    // A loopback address reached through a proxy would be the proxy's loopback, and a token
    // meant for this machine would travel to the proxy in the clear.
    if (loopback) curl_easy_setopt(easy, CURLOPT_NOPROXY, "*");
    if (setup.total_deadline) {
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(*setup.total_deadline - Clock::now())
                .count();
        // A time-out of 0 means "no limit" to libcurl, so an expired deadline has to be answered
        // here. Otherwise the hop gets what is left: of 30 s, a first hop that took 12 leaves 18.
        if (left <= 0) return tl::make_unexpected(transfer->send_timeout());
        curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, long(left));
    }
    if (setup.options.connect_timeout) {
        // At least 1, because libcurl reads 0 as its own default limit.
        curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS,
                         std::max<long>(1, long(setup.options.connect_timeout->count())));
    }

    const Request& request = setup.request;
    // Gathers the outcome of the header appends. After the first failure the && skips the rest,
    // and one check further down reports it.
    bool ok = true;
    for (const auto& [name, value] : request.headers)
        ok = ok && add_header(*transfer, name, value);
    if (setup.token) ok = ok && add_header(*transfer, "Authorization", "Bearer " + *setup.token);
    // No "Expect: 100-continue" round trip before large bodies.
    ok = ok && remove_header(*transfer, "Expect:");

    const Method method = request.method;
    // POST, PUT and PATCH go out with a body even when the request has none, then of length 0;
    // other methods need one to be given.
    const bool sends_body = request.body.has_value() || method == Method::post ||
                            method == Method::put || method == Method::patch;
    if (request.streamed_body) {
        const StreamedBody& stream = *request.streamed_body;
        transfer->stream_read = stream.read;
        transfer->stream_length = stream.length;
        ok = ok && add_header(*transfer, "Content-Type", stream.content_type);
        // An upload is a PUT to libcurl; CURLOPT_CUSTOMREQUEST below replaces just the method's
        // word.
        curl_easy_setopt(easy, CURLOPT_UPLOAD, 1L);
        curl_easy_setopt(easy, CURLOPT_INFILESIZE_LARGE, curl_off_t(stream.length));
        curl_easy_setopt(easy, CURLOPT_READFUNCTION, &on_upload);
        curl_easy_setopt(easy, CURLOPT_READDATA, transfer.get());
        curl_easy_setopt(
            easy, CURLOPT_CUSTOMREQUEST,
            request.method_token ? request.method_token->c_str() : method_name(method));
    } else if (request.method_token) {
        if (request.body) {
            transfer->request_body = request.body->bytes;
            ok = ok && add_header(*transfer, "Content-Type", request.body->content_type);
            curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE,
                             curl_off_t(transfer->request_body.size()));
            curl_easy_setopt(easy, CURLOPT_POSTFIELDS, transfer->request_body.data());
        }
        curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method_token->c_str());
    } else if (method == Method::head) {
        // Makes the request a HEAD and tells libcurl not to wait for the body that a
        // Content-Length may announce.
        curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
    } else if (sends_body) {
        if (request.body) {
            transfer->request_body = request.body->bytes;
            ok = ok && add_header(*transfer, "Content-Type", request.body->content_type);
        } else {
            // libcurl would otherwise label an empty POST as a form.
            ok = ok && remove_header(*transfer, "Content-Type:");
        }
        // Without an explicit size libcurl would measure the data as a C string and stop at the
        // first NUL byte.
        curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE,
                         curl_off_t(transfer->request_body.size()));
        curl_easy_setopt(easy, CURLOPT_POSTFIELDS, transfer->request_body.data());
        // Setting post fields already makes the request a POST, so just the other methods need
        // their word replaced.
        if (method != Method::post)
            curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method_name(method));
    } else if (method != Method::get) {
        curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method_name(method));
    }
    if (!ok) return tl::make_unexpected(Error{ErrorKind::send, "cannot allocate request headers"});
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, transfer->header_list);

    if (curl_multi_add_handle(transfer->multi, easy) != CURLM_OK) {
        return tl::make_unexpected(Error{ErrorKind::send, "cannot start a libcurl transfer"});
    }
    return transfer;
}

// Runs once, before the first hop. The texts checked here go unescaped into header lines or the
// request line, and the errors name the header but leave out its value and the token.
tl::expected<void, Error> check_request(const Request& request) {
    for (const auto& [name, value] : request.headers) {
        if (!is_header_name(name)) {
            return tl::make_unexpected(invalid(fmt::format("invalid header name \"{}\"", name)));
        }
        if (!is_header_value(value)) {
            return tl::make_unexpected(invalid(fmt::format("invalid value of header {}", name)));
        }
    }
    if (request.bearer_token && !is_header_value(*request.bearer_token)) {
        return tl::make_unexpected(invalid("invalid bearer token"));
    }
    if (request.body && !is_header_value(request.body->content_type)) {
        return tl::make_unexpected(invalid("invalid content type"));
    }
    if (request.method_token && !is_method_token(*request.method_token)) {
        return tl::make_unexpected(invalid("invalid method"));
    }
    if (const auto& stream = request.streamed_body) {
        if (request.body) return tl::make_unexpected(invalid("a request has one body"));
        if (!stream->read) return tl::make_unexpected(invalid("a streamed body needs a reader"));
        // The length is handed to libcurl as a signed curl_off_t, so anything above its maximum
        // would turn negative.
        if (stream->length > std::uint64_t(std::numeric_limits<curl_off_t>::max())) {
            return tl::make_unexpected(invalid("the request body is too long"));
        }
        if (!is_header_value(stream->content_type)) {
            return tl::make_unexpected(invalid("invalid content type"));
        }
    }
    return {};
}

}  // namespace

}  // namespace detail

Response::Response(std::unique_ptr<detail::Transfer> transfer) : transfer_(std::move(transfer)) {}
// Defaulted here because destroying the Transfer needs its full definition, which this file holds.
Response::~Response() = default;
Response::Response(Response&&) noexcept = default;
Response& Response::operator=(Response&&) noexcept = default;

int Response::status() const {
    return transfer_->status;
}

const std::string& Response::url() const {
    return transfer_->url_text;
}

const std::vector<Header>& Response::headers() const {
    return transfer_->headers;
}

// Answers a copy of the first header with that name, compared without regard to ASCII case;
// further ones of the same name are found through headers().
std::optional<std::string> Response::header(std::string_view name) const {
    for (const auto& [key, value] : transfer_->headers) {
        if (ascii_iequals(key, name)) return value;
    }
    return std::nullopt;
}

std::optional<std::uint64_t> Response::content_length() const {
    return transfer_->content_length;
}

// Understands both forms of the header: a number of seconds, so "120" gives 120, or an HTTP date.
// A value that is neither gives none.
std::optional<std::uint64_t> Response::retry_after() const {
    auto value = header("Retry-After");
    if (!value) return std::nullopt;
    const std::string_view text = trim(*value);
    if (text.empty()) return std::nullopt;
    if (text.find_first_not_of("0123456789") == std::string_view::npos) {
        // More than 19 digits might not fit in 64 bits.
        if (text.size() > 19) return std::nullopt;
        std::uint64_t seconds = 0;
        for (char c : text)
            seconds = seconds * 10 + std::uint64_t(c - '0');
        return seconds;
    }
    // An HTTP date: the seconds from now until then, none once it has passed.
    const std::time_t at = curl_getdate(std::string(text).c_str(), nullptr);
    if (at == -1) return std::nullopt;
    const std::time_t now = std::time(nullptr);
    // A date already past gives 0, which differs from the empty result for an absent or unreadable
    // header.
    return at > now ? std::uint64_t(at - now) : std::uint64_t(0);
}

// The wait limit starts afresh with each call, unlike in read_all.
tl::expected<std::size_t, Error> Response::read(std::span<std::uint8_t> out) {
    return transfer_->read(out, wait_deadline(transfer_->wait_timeout));
}

tl::expected<std::string, Error> Response::read_all(std::uint64_t max_size) {
    // One wait deadline covers the whole body here, not each piece.
    const std::optional<TimePoint> wait_until = wait_deadline(transfer_->wait_timeout);
    std::string body;
    if (transfer_->content_length) {
        body.reserve(
            std::size_t(std::min({*transfer_->content_length, max_size, max_reservation})));
    }
    constexpr std::size_t piece = 64 * 1024;
    for (;;) {
        // The body never holds more than max_size bytes plus the one that proves it too long.
        const std::size_t old_size = body.size();
        const std::uint64_t left = max_size - old_size;
        // With a limit of 100 and 60 bytes read, left is 40 and 41 are asked for: 41 arriving
        // prove the body too long, while 40 lead to a last round that asks for 1 and gets 0.
        const std::size_t want = left >= piece ? piece : std::size_t(left) + 1;
        body.resize(old_size + want);
        auto got =
            transfer_->read(bytes::as_writable_bytes(body).subspan(old_size, want), wait_until);
        if (!got) return tl::make_unexpected(got.error());
        // Cuts off the part of the enlarged string that the read did not fill.
        body.resize(old_size + *got);
        if (*got == 0) return body;
        if (*got > left) {
            // Stored in the transfer so that later reads answer the same error instead of going on
            // behind the refused part.
            transfer_->failure =
                Error{ErrorKind::too_large,
                      fmt::format("response body is larger than {} bytes", max_size)};
            return tl::make_unexpected(*transfer_->failure);
        }
    }
}

// Reports a failed set-up of libcurl here, so a Client exists only after it succeeded.
tl::expected<Client, std::string> Client::create(ClientOptions options) {
    if (const CURLcode code = global_init(); code != CURLE_OK) {
        return tl::make_unexpected(std::string(curl_easy_strerror(code)));
    }
    return Client(std::move(options));
}

// Answers once a final head is in, whatever its status: a 404 is a Response, not an Error. Errors
// stand for requests that are invalid, fail on the way, run out of time or redirect badly.
tl::expected<Response, Error> Client::send(const Request& request) const {
    if (auto checked = detail::check_request(request); !checked) {
        return tl::make_unexpected(checked.error());
    }
    const auto start = Clock::now();
    std::optional<TimePoint> total_deadline;
    if (options_.total_timeout) total_deadline = start + *options_.total_timeout;
    // Taken before the first hop, so the wait limit covers the redirects together up to the final
    // head.
    const std::optional<TimePoint> wait_until = wait_deadline(options_.wait_timeout);

    // The query joins the first URL alone; a redirect's target is used as the server gives it.
    std::string url = request.query
                          ? append_query(request.url, *request.query, request.query_encoding)
                          : request.url;
    std::optional<std::string> token = request.bearer_token;
    // Redirects are followed for plain GET and HEAD. With another method, a method token or a
    // streamed body, whose reader may not be able to start over, the caller gets the redirect
    // response itself.
    const bool follows = !request.method_token && !request.streamed_body &&
                         (request.method == Method::get || request.method == Method::head);

    for (int hop = 0;; ++hop) {
        auto started = detail::start_transfer({request, url, token, total_deadline, options_});
        if (!started) return tl::make_unexpected(started.error());
        std::unique_ptr<detail::Transfer> transfer = std::move(*started);

        if (!transfer->pump([&] { return transfer->head_done; }, wait_until)) {
            return tl::make_unexpected(transfer->send_timeout());
        }
        // pump also answers true when the transfer ended, so without a complete head this is a
        // failure.
        if (!transfer->head_done)
            return tl::make_unexpected(transfer->send_failure(transfer->result));

        std::optional<std::string> location;
        for (const auto& [name, value] : transfer->headers) {
            if (ascii_iequals(name, "location")) {
                location = value;
                break;
            }
        }
        if (!follows || !is_redirect(transfer->status) || !location) {
            return Response(std::move(transfer));
        }
        // hop counts the redirects already followed: with a maximum of 5 the sixth fails, and with
        // 0 the first does.
        if (hop >= options_.max_redirects) {
            return tl::make_unexpected(
                Error{ErrorKind::send, fmt::format("{}: too many redirects", transfer->host_text)});
        }
        CURLU* next = curl_url_dup(transfer->url);
        if (!next) return tl::make_unexpected(Error{ErrorKind::send, "cannot allocate a URL"});
        const CURLUcode code = curl_url_set(next, CURLUPART_URL, location->c_str(), 0);
        const std::string next_scheme =
            code == CURLUE_OK ? text::ascii_lower(url_part(next, CURLUPART_SCHEME)) : std::string();
        if (code != CURLUE_OK || (next_scheme != "http" && next_scheme != "https")) {
            curl_url_cleanup(next);
            return tl::make_unexpected(
                Error{ErrorKind::send,
                      fmt::format("{}: invalid redirect location", transfer->host_text)});
        }
        // The bearer token stays with the origin it was given for. Once dropped it does not
        // return, even if a later hop leads back.
        if (token && !same_origin(transfer->url, next)) token.reset();
        url = url_part(next, CURLUPART_URL);
        curl_url_cleanup(next);
    }
}

}  // namespace talvorn::http

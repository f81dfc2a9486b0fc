/*
 * Runs an httplib server on a background thread and answers requests from a route table that can
 * change while it runs. Each request reaches Impl::answer, which records it and picks a handler
 * under the mutex, calls the handler with the mutex released, waits out the delays and hands the
 * reply to write. Bodies with pieces or special framing are sent after that by content providers,
 * which advance a shared Stream through send_next. Shutdown must set stopping and signal it before
 * the thread is joined, so that waiting replies wake early.
 */
#include "support/fake_http_server.hpp"

#include <httplib.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "talvorn/encoding/text.hpp"

namespace talvorn::testing {

namespace {

using text::ascii_iequals;

struct Route {
    std::string method;
    std::string pattern;
    FakeHttpServer::Handler handler;
};

// Matches the whole text against a pattern in which each "*" stands for any run of characters
// (possibly empty, "/" included); the runs are appended to `captures`. Backtracks, which is
// plenty for the short paths of tests.
bool glob_match(std::string_view pattern, std::string_view text,
                std::vector<std::string>& captures) {
    const std::size_t star = pattern.find('*');
    if (star == std::string_view::npos) return pattern == text;
    // substr clamps to the end, so a text shorter than the literal prefix compares unequal here.
    // Past this check star is at most text.size(), which keeps the later substr calls in range.
    if (text.substr(0, star) != pattern.substr(0, star)) return false;
    const std::string_view rest = pattern.substr(star + 1);
    for (std::size_t length = 0; star + length <= text.size(); ++length) {
        std::vector<std::string> inner;
        if (glob_match(rest, text.substr(star + length), inner)) {
            // This star's run goes in before those of the stars to its right, which keeps the
            // captures in pattern order.
            captures.emplace_back(text.substr(star, length));
            captures.insert(captures.end(), inner.begin(), inner.end());
            return true;
        }
    }
    return false;
}

// What a body provider needs after the handler has returned: the pieces still to send and a
// way to stop waiting when the server goes away.
struct Stream {
    std::vector<BodyPiece> pieces;
    // Index of the next piece. It has to outlive a single provider call, since each call sends at
    // most one non-empty piece.
    std::size_t next = 0;
};

}  // namespace

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
        if (ascii_iequals(key, name)) return value;
    }
    return std::nullopt;
}

Reply text_reply(int status, std::string body, std::string content_type) {
    Reply reply;
    reply.status = status;
    reply.body = std::move(body);
    reply.content_type = std::move(content_type);
    return reply;
}

Reply redirect_reply(int status, std::string location) {
    Reply reply;
    reply.status = status;
    reply.headers.emplace_back("Location", std::move(location));
    return reply;
}

Reply stalled_reply(std::chrono::milliseconds stall, std::string body) {
    Reply reply;
    // Using a piece instead of body makes write choose a content provider, so the head can leave
    // before the stall begins.
    reply.pieces.push_back(BodyPiece{stall, std::move(body)});
    return reply;
}

struct FakeHttpServer::Impl {
    std::unique_ptr<httplib::Server> server;
    std::string scheme = "http";
    std::thread thread;
    int port = 0;

    // Guards the members from stopping to max_in_flight, which the server's threads and the test's
    // thread share. The scheme and port are set before the constructor returns and stay fixed, so
    // they are read without it.
    mutable std::mutex mutex;
    std::condition_variable stop_signal;
    bool stopping = false;
    std::vector<Route> routes;
    std::vector<RecordedRequest> requests;
    std::chrono::milliseconds head_delay{0};
    std::size_t in_flight = 0;
    std::size_t max_in_flight = 0;

    // Waits for the delay; false when the server is being destroyed meanwhile.
    bool wait(std::chrono::milliseconds delay) {
        std::unique_lock lock(mutex);
        // wait_for returns the predicate's value, so a full delay gives true and a shutdown gives
        // false. If stopping is already set it returns at once.
        return !stop_signal.wait_for(lock, delay, [this] { return stopping; });
    }

    // Sends the next non-empty piece after its delay (and the delays of empty pieces before
    // it); false when nothing is left or the server stops.
    bool send_next(Stream& stream, httplib::DataSink& sink) {
        while (stream.next < stream.pieces.size()) {
            // The index moves on before the wait, so a stop during the last piece's delay leaves
            // next equal to the piece count. The provider in write therefore has to check stopping
            // as well as the index.
            const BodyPiece& piece = stream.pieces[stream.next++];
            if (piece.delay.count() > 0 && !wait(piece.delay)) return false;
            if (!piece.bytes.empty()) return sink.write(piece.bytes.data(), piece.bytes.size());
        }
        return false;
    }

    void answer(const httplib::Request& in, httplib::Response& out) {
        RecordedRequest request;
        request.method = in.method;
        const std::size_t mark = in.target.find('?');
        // Without a "?" mark is npos, and substr then keeps the whole target.
        request.path = in.target.substr(0, mark);
        if (mark != std::string::npos) {
            request.has_query = true;
            request.query = in.target.substr(mark + 1);
        }
        for (const auto& [name, value] : in.headers) {
            // cpp-httplib adds these on its own; they were not sent by the client.
            if (name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" ||
                name == "LOCAL_PORT") {
                continue;
            }
            request.headers.emplace_back(name, value);
        }
        request.body = in.body;

        Handler handler;
        std::chrono::milliseconds latency{0};
        {
            std::lock_guard lock(mutex);
            latency = head_delay;
            // The count is raised before the comparison, so the peak includes this request: a
            // second one arriving while the first is in progress makes it 2.
            max_in_flight = std::max(max_in_flight, ++in_flight);
            // Walks from the newest route to the oldest, so a later route overrides an earlier one
            // with the same pattern. A HEAD route gets no preference over a newer GET route that
            // also matches.
            for (auto route = routes.rbegin(); route != routes.rend(); ++route) {
                const bool method_fits = route->method == request.method ||
                                         (request.method == "HEAD" && route->method == "GET");
                std::vector<std::string> captures;
                if (method_fits && glob_match(route->pattern, request.path, captures)) {
                    request.captures = std::move(captures);
                    // Copied, because another thread may add a route and reallocate the vector
                    // once the lock is released.
                    handler = route->handler;
                    break;
                }
            }
            // Stored before the handler runs, so requests() called from a handler already includes
            // the current request. Requests that match no route are stored too, with no captures.
            requests.push_back(request);
        }
        // Runs without the mutex, so a handler may call route() or requests(), which take it
        // themselves; holding it here would deadlock them.
        Reply reply = handler ? handler(request) : text_reply(404, "no route");
        const auto delay = latency + reply.head_delay;
        if (delay.count() > 0 && !wait(delay)) {
            out.status = 503;
        } else {
            // This only prepares the response. Provider bodies are streamed after answer returns,
            // so their delays do not count towards in_flight.
            write(reply, out);
        }
        std::lock_guard lock(mutex);
        --in_flight;
    }

    void write(Reply& reply, httplib::Response& out) {
        out.status = reply.status;
        for (const auto& [name, value] : reply.headers)
            out.set_header(name, value);
        // A whole body with its natural length can be left to httplib; anything else needs a
        // provider.
        const bool simple = reply.pieces.empty() && reply.framing == BodyFraming::content_length &&
                            !reply.declared_length;
        if (simple) {
            // An empty 204 gets neither content nor a content type, while other empty replies
            // still go through set_content.
            if (!reply.body.empty() || reply.status != 204) {
                out.set_content(reply.body, reply.content_type);
            }
            return;
        }
        // Shared ownership keeps the pieces alive after this call returns, because the response
        // holds the provider and calls it later.
        auto stream = std::make_shared<Stream>();
        stream->pieces = std::move(reply.pieces);
        // Turns a plain body into one piece without delay, so the code below deals with pieces
        // alone.
        if (stream->pieces.empty()) stream->pieces.push_back(BodyPiece{{}, std::move(reply.body)});

        switch (reply.framing) {
            case BodyFraming::content_length: {
                std::uint64_t length = 0;
                for (const auto& piece : stream->pieces)
                    length += piece.bytes.size();
                // Pieces "ab" and "cde" add up to 5. With a declared length of 10, both are sent,
                // the next call finds nothing left and returns false, and the transfer is cut off.
                if (reply.declared_length) length = *reply.declared_length;
                out.set_content_provider(
                    std::size_t(length), reply.content_type,
                    [this, stream](std::size_t, std::size_t, httplib::DataSink& sink) {
                        return send_next(*stream, sink);
                    });
                break;
            }
            case BodyFraming::chunked:
            case BodyFraming::close: {
                auto provider = [this, stream](std::size_t, httplib::DataSink& sink) {
                    if (send_next(*stream, sink)) return true;
                    // Pieces remain, so send_next failed because of a stop or a failed write, and
                    // the body must not be ended as if complete.
                    if (stream->next < stream->pieces.size()) return false;
                    {
                        std::lock_guard lock(mutex);
                        if (stopping) return false;
                    }
                    // Reached on the call after the last piece: two non-empty pieces take three
                    // calls, and the third ends the body. For chunked framing this sends the
                    // terminating chunk.
                    sink.done();
                    return true;
                };
                if (reply.framing == BodyFraming::chunked) {
                    out.set_chunked_content_provider(reply.content_type, provider);
                } else {
                    out.set_content_provider(reply.content_type, provider);
                }
                break;
            }
        }
    }
};

FakeHttpServer::FakeHttpServer() : impl_(std::make_unique<Impl>()) {
    impl_->server = std::make_unique<httplib::Server>();
    start();
}

FakeHttpServer::FakeHttpServer(const TlsIdentity& tls) : impl_(std::make_unique<Impl>()) {
    impl_->server =
        std::make_unique<httplib::SSLServer>(tls.certificate.c_str(), tls.private_key.c_str());
    impl_->scheme = "https";
    // httplib reports a certificate or key that failed to load only through is_valid, so it is
    // checked before binding.
    if (!impl_->server->is_valid()) {
        throw std::runtime_error("fake HTTP server: cannot load the TLS certificate or key");
    }
    start();
}

void FakeHttpServer::start() {
    Impl& impl = *impl_;
    httplib::Server& server = *impl.server;
    // The reference stays valid because Impl lives on the heap and the destructor joins the server
    // thread before releasing it.
    auto answer = [&impl](const httplib::Request& in, httplib::Response& out) {
        impl.answer(in, out);
    };
    // httplib also sends HEAD requests to the GET handlers, so HEAD needs no registration of its
    // own.
    server.Get(".*", answer);
    server.Post(".*", answer);
    server.Put(".*", answer);
    server.Patch(".*", answer);
    server.Delete(".*", answer);
    server.Options(".*", answer);

    // One request per connection: a body without a length ends only when the connection
    // closes, and cpp-httplib would otherwise hold it open for the next request.
    server.set_keep_alive_max_count(1);
    // Binding happens before the thread starts, so the port is known and a failure can be thrown
    // to the caller.
    impl.port = server.bind_to_any_port("127.0.0.1");
    if (impl.port <= 0) throw std::runtime_error("fake HTTP server: cannot bind 127.0.0.1");
    impl.thread = std::thread([&server] { server.listen_after_bind(); });
    // stop() only takes effect once the accept loop runs, so wait for it before returning.
    while (!server.is_running())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

FakeHttpServer::~FakeHttpServer() {
    {
        // Setting the flag under the mutex prevents a lost wakeup: a waiter is either yet to check
        // it or already asleep and reachable by the notification.
        std::lock_guard lock(impl_->mutex);
        impl_->stopping = true;
    }
    impl_->stop_signal.notify_all();
    impl_->server->stop();
    impl_->thread.join();
}

void FakeHttpServer::set_head_delay(std::chrono::milliseconds delay) {
    std::lock_guard lock(impl_->mutex);
    impl_->head_delay = delay;
}

std::size_t FakeHttpServer::max_in_flight() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->max_in_flight;
}

void FakeHttpServer::route(std::string method, std::string path_pattern, Handler handler) {
    std::lock_guard lock(impl_->mutex);
    impl_->routes.push_back(Route{std::move(method), std::move(path_pattern), std::move(handler)});
}

void FakeHttpServer::route(std::string method, std::string path_pattern, Reply reply) {
    // Each request gets its own copy of the reply, so write can move the pieces out and the route
    // still answers the next request in full.
    route(std::move(method), std::move(path_pattern),
          [reply = std::move(reply)](const RecordedRequest&) { return reply; });
}

int FakeHttpServer::port() const {
    return impl_->port;
}

std::string FakeHttpServer::url(std::string_view path) const {
    return impl_->scheme + "://127.0.0.1:" + std::to_string(impl_->port) + std::string(path);
}

std::vector<RecordedRequest> FakeHttpServer::requests() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->requests;
}

}  // namespace talvorn::testing

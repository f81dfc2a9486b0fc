/*
 * Runs a loopback TCP listener whose thread takes one connection at a time, reads until a blank
 * line ends the request head, and closes without replying. The constructor binds and listens
 * before it starts the thread, so a client can connect once the object exists. The thread and its
 * owner share an atomic stop flag and close count. The destructor sets the flag, joins the thread,
 * and only then closes the listener it polls.
 */
#include "support/hang_up_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <stdexcept>
#include <thread>

namespace talvorn::testing {

struct HangUpServer::Impl {
    int listener = -1;
    int port = 0;
    std::atomic<bool> stop{false};
    std::atomic<int> closed{0};
    std::thread thread;

    void serve() {
        while (!stop) {
            pollfd waiting{listener, POLLIN, 0};
            // A timeout and an error both return to the loop test, so a quiet listener notices
            // stop within about 50 ms.
            if (::poll(&waiting, 1, 50) <= 0) continue;
            const int connection = ::accept(listener, nullptr, nullptr);
            if (connection < 0) continue;
            // Read up to the end of the head (or until the client gives up), then hang up.
            std::string head;
            char buffer[4096];
            // Searching all the text gathered so far finds a terminator split over two reads.
            while (head.find("\r\n\r\n") == std::string::npos && !stop) {
                pollfd readable{connection, POLLIN, 0};
                if (::poll(&readable, 1, 50) <= 0) continue;
                const ssize_t got = ::recv(connection, buffer, sizeof buffer, 0);
                if (got <= 0) break;
                head.append(buffer, std::size_t(got));
            }
            ::close(connection);
            // Counted after the close, so a test that sees the number rise knows the socket is
            // already closed.
            ++closed;
        }
    }
};

HangUpServer::HangUpServer() : impl_(std::make_unique<Impl>()) {
    impl_->listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (impl_->listener < 0) throw std::runtime_error("socket");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    if (::bind(impl_->listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(impl_->listener, 16) != 0) {
        ::close(impl_->listener);
        throw std::runtime_error("bind");
    }
    socklen_t length = sizeof address;
    ::getsockname(impl_->listener, reinterpret_cast<sockaddr*>(&address), &length);
    impl_->port = ntohs(address.sin_port);
    impl_->thread = std::thread([impl = impl_.get()] { impl->serve(); });
}

HangUpServer::~HangUpServer() {
    impl_->stop = true;
    impl_->thread.join();
    ::close(impl_->listener);
}

int HangUpServer::port() const {
    return impl_->port;
}

std::string HangUpServer::url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(impl_->port) + std::string(path);
}

int HangUpServer::hung_up() const {
    return impl_->closed;
}

}  // namespace talvorn::testing

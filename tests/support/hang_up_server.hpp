#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace talvorn::testing {

// A server on 127.0.0.1 with an ephemeral port that reads each request's head and then closes
// the connection without a byte of answer: a server or proxy that drops the connection. Serves
// on its own thread until destroyed; counts the connections it closed.
class HangUpServer {
  public:
    HangUpServer();
    ~HangUpServer();
    HangUpServer(const HangUpServer&) = delete;
    HangUpServer& operator=(const HangUpServer&) = delete;

    int port() const;
    // "http://127.0.0.1:PORT" followed by the path.
    std::string url(std::string_view path = "/") const;
    // The connections closed so far.
    int hung_up() const;

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace talvorn::testing

// Figures for the command layer:
// - a synchronous command with small arguments, dispatch to answer (target: under 50 µs);
// - 100 asynchronous calls at once against a site that takes 100 ms to answer (target: all
//   answered in about one latency);
// - a game_is_running poll while two long bodies hold pool threads (target: prompt).

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>

#include "talvorn/app/command_table.hpp"
#include "talvorn/app/dispatch.hpp"

namespace {

using namespace talvorn;
using namespace std::chrono_literals;

// Events are dropped here, so delivering them adds nothing to the timings.
struct NullApp : AppHandle {
    void emit(std::string_view, std::string) override {}
};

// Counts answers and lets a thread wait for a number of them.
struct Answers {
    // Guards the three fields below. They may be read without it once wait_for has seen the last
    // expected answer.
    std::mutex mutex;
    std::condition_variable cv;
    std::size_t count = 0;
    std::size_t rejected = 0;
    std::string first_rejection;

    // The callback keeps a bare pointer to this object, so the object must outlive every answer
    // still to come; callers ensure that with wait_for.
    app::Responder responder() {
        return [this](app::Answer answer) {
            std::lock_guard lock(mutex);
            ++count;
            if (auto* r = std::get_if<app::Rejected>(&answer)) {
                // The post-increment is 0 only for the first rejection, so later ones are counted
                // but their reasons are dropped.
                if (rejected++ == 0) first_rejection = r->reason.dump();
            }
            // Notifying with the mutex still held stops a waiter from leaving wait_for and
            // destroying this object before notify_all has returned.
            cv.notify_all();
        };
    }
    void wait_for(std::size_t n) {
        std::unique_lock lock(mutex);
        // The predicate also covers answers that came before the wait began. There is no timeout,
        // so a call that never answers hangs the run.
        cv.wait(lock, [&] { return count >= n; });
    }
};

// The data folder goes to a temporary place so get_settings reads nothing of the user's.
void isolate_home() {
    static const std::filesystem::path root = [] {
        auto dir = std::filesystem::temp_directory_path() / "talvorn-bench-dispatch";
        std::filesystem::create_directories(dir);
        return dir;
    }();
    setenv("HOME", root.c_str(), 1);
    setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
}

// The table, runtime and parsed arguments are built before the loop, so only dispatch_command is
// timed.
void BM_SyncDispatch(benchmark::State& state, const char* name, const char* args_text) {
    isolate_home();
    const auto table = app::make_command_table();
    app::TaskRuntime runtime;
    const auto args = nlohmann::json::parse(args_text);
    const AppHandlePtr handle = std::make_shared<NullApp>();
    benchmark::IterationCount answered = 0;
    // A plain counter is enough only while the answer arrives on this thread before
    // dispatch_command returns; the check after the loop relies on the same and does not wait.
    app::Responder respond = [&](app::Answer) { ++answered; };
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            app::dispatch_command(table, runtime, name, args, handle, respond));
    }
    if (answered != state.iterations()) state.SkipWithError("a call was not answered");
}
BENCHMARK_CAPTURE(BM_SyncDispatch, check_install_path, "check_install_path",
                  R"({"path":"/games/Halo Campaign Evolved"})")
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_SyncDispatch, toggle_mod, "toggle_mod",
                  R"({"name":"BPModLoaderMod","enabled":true,"extra":[1,2,3]})")
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_SyncDispatch, get_settings_reads_file, "get_settings", "{}")
    ->Unit(benchmark::kMicrosecond);

// A loopback site whose every answer comes 100 ms after the request: one thread per
// connection and a deep listen queue, so 100 requests at once all wait the same 100 ms.
class SlowSite {
  public:
    SlowSite() {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // Zeroing the address leaves port 0, which asks the kernel for a free port; getsockname
        // then reads back the one it chose.
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof addr;
        if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), length) != 0 ||
            ::listen(listener_, 1024) != 0 ||
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &length) != 0) {
            std::perror("slow site");
            std::abort();
        }
        port_ = ntohs(addr.sin_port);
        // Started last, because the loop needs a listening socket.
        acceptor_ = std::thread([this] { accept_loop(); });
    }
    ~SlowSite() {
        // The order matters: the flag is set before shutdown wakes the blocked accept4, so the
        // loop sees it and ends. The listener is closed only after the join, when nothing uses the
        // descriptor any more.
        stopping_ = true;
        ::shutdown(listener_, SHUT_RDWR);
        acceptor_.join();
        ::close(listener_);
        std::unique_lock lock(mutex_);
        // The connection threads are detached but still use mutex_ and cv_, so the members must
        // not go until the last has counted itself out.
        cv_.wait(lock, [&] { return open_ == 0; });
    }
    std::string root() const { return "http://127.0.0.1:" + std::to_string(port_); }

  private:
    void accept_loop() {
        while (!stopping_) {
            const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            {
                // Counted before the thread starts, so once the acceptor is joined the destructor
                // sees even a connection whose thread has not yet run.
                std::lock_guard lock(mutex_);
                ++open_;
            }
            std::thread([this, fd] {
                serve(fd);
                std::lock_guard lock(mutex_);
                --open_;
                cv_.notify_all();
            }).detach();
        }
    }
    static void serve(int fd) {
        std::string head;
        char buffer[4096];
        // The whole text so far is searched each time, so a blank line split between two reads is
        // still found. A closed or failed connection ends the loop too.
        while (head.find("\r\n\r\n") == std::string::npos) {
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0) break;
            head.append(buffer, static_cast<std::size_t>(n));
        }
        // The delay starts once the request head is in, and each connection sleeps on its own
        // thread, so the delays overlap instead of adding up.
        std::this_thread::sleep_for(100ms);
        const std::string body = R"({"releases":[]})";
        // The length is taken from the body, here 15 bytes. MSG_NOSIGNAL below keeps a client that
        // has hung up from killing the process with SIGPIPE.
        const std::string reply =
            "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
            "Connection: close\r\nContent-Length: " +
            std::to_string(body.size()) + "\r\n\r\n" + body;
        (void)::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
        ::close(fd);
    }

    int listener_ = -1;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    std::thread acceptor_;
    std::mutex mutex_;
    std::condition_variable cv_;
    // Connections accepted and not yet finished; guarded by mutex_.
    int open_ = 0;
};

void BM_HundredConcurrentChangelogs(benchmark::State& state) {
    // Declared first so that it is destroyed last, after the runtime whose calls connect to it.
    SlowSite site;
    const auto table = app::make_command_table(app::CommandSeams{site.root()});
    app::TaskRuntime runtime;
    const AppHandlePtr handle = std::make_shared<NullApp>();
    const auto args = nlohmann::json::parse(R"({"product":"launcher","since":"0.16.2"})");
    std::size_t rejected = 0;
    std::string reason;
    for (auto _ : state) {
        Answers answers;
        for (int i = 0; i < 100; ++i) {
            app::dispatch_command(table, runtime, "fetch_changelog", args, handle,
                                  answers.responder());
        }
        // Ends the round and keeps this round's Answers alive until its last callback has run.
        // Answered one after another, 100 calls would take about 10 s; fully overlapped, about 100
        // ms.
        answers.wait_for(100);
        rejected += answers.rejected;
        if (reason.empty()) reason = answers.first_rejection;
    }
    if (rejected) state.SkipWithError(("a changelog call was rejected: " + reason).c_str());
    state.counters["pool_threads"] = static_cast<double>(runtime.blocking_threads());
}
// Wall time is used because this thread sleeps in wait_for, and its CPU time would leave the
// latency out.
BENCHMARK(BM_HundredConcurrentChangelogs)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(10);

void BM_PollWhileTwoLongBodiesRun(benchmark::State& state) {
    auto table = app::make_command_table();
    // These four are captured by reference in the long body, so they are declared before the
    // runtime and outlive it.
    std::mutex mutex;
    std::condition_variable cv;
    bool release = false;
    std::atomic<int> inside{0};
    table.set_body("install_modpack", app::body_of([&](AppHandlePtr) {
                       ++inside;
                       std::unique_lock lock(mutex);
                       cv.wait(lock, [&] { return release; });
                   }));
    // Returns at once, so the time measured is that of getting the call run and answered.
    table.set_body("game_is_running", app::body_of([] { return false; }));
    app::TaskRuntime runtime;
    const AppHandlePtr handle = std::make_shared<NullApp>();
    Answers long_answers;
    for (int i = 0; i < 2; ++i) {
        app::dispatch_command(table, runtime, "install_modpack", nlohmann::json::object(), handle,
                              long_answers.responder());
    }
    // Timing must not begin until both long bodies are running, or the first polls would meet a
    // less busy pool.
    while (inside.load() < 2)
        std::this_thread::sleep_for(1ms);

    for (auto _ : state) {
        Answers poll;
        app::dispatch_command(table, runtime, "game_is_running", nlohmann::json::object(), handle,
                              poll.responder());
        poll.wait_for(1);
    }
    {
        // Setting the flag under the mutex means a body cannot test it, miss the notification and
        // then sleep for good.
        std::lock_guard lock(mutex);
        release = true;
    }
    cv.notify_all();
    // Both bodies must answer before long_answers goes out of scope, since their responders point
    // to it.
    long_answers.wait_for(2);
}
BENCHMARK(BM_PollWhileTwoLongBodiesRun)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

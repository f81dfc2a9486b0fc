// The browser test bridge: serves the embedded page on 127.0.0.1 and gives it the shell's script
// interface over HTTP (calls as POSTs, answers, events and channel messages on one event
// stream), so Playwright can drive a real browser against the application's own command handler.
// Test-only; never part of the product.
//
//   browser_bridge [--test-page] [--port N] [--release-root URL] [--release-key KEY]
//                  [--site-url URL] [--chat-invite URL]
//
// It serves the launcher's page once ui/ is built (else the shell's test page); --test-page
// serves the shell's test page, whose script stays idle unless asked to test itself.
// --release-root and --release-key give the release server and the key its releases are checked
// with (the runtime, the tools, the code-mod set); --site-url the maker's site (the changelog, and
// the page's links and hub images) and --chat-invite the page's chat invite; both default to the
// build settings, as in the window.
// The hub and the game come from the environment, as for the launcher: TALVORN_HUB_URL and
// TALVORN_GAME_DIR.
//
// Prints "bridge: ready http://127.0.0.1:PORT/?token=TOKEN" once it listens. The token of the
// run is required on every request: the first visit to "/?token=TOKEN" sets it as a cookie; test
// code may send it as the header "X-Talvorn-Token" instead. Requests must name the bridge's own
// host, so another site cannot reach it through a renamed host.
//
// Control routes for the test (token required):
//   POST /__test__/dialog-answers  a JSON array; each dialog pops one: a path text, or null for
//                                  a cancelled dialog
//   POST /__test__/link            {"link": "..."}: handled as a deep link of this run
//   POST /__test__/emit            {"event": "...", "payload": <JSON>}: pushed to the page as a
//                                  back-end event
//   POST /__test__/updater         the self-updater's script (ScriptedUpdater below)
//   GET  /__test__/calls           what the plug-ins were asked, in order
//   POST /__test__/quit            ends the bridge (exit code 0)

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "talvorn/app/deep_links.hpp"
#include "talvorn/app/window.hpp"
#include "talvorn/pages/bridge_pages.hpp"
#include "talvorn/pages/test_pages.hpp"
#include "talvorn/platform/page_bridge.hpp"
#include "talvorn/platform/page_interface.hpp"

namespace {

using Json = nlohmann::json;
using namespace talvorn;

std::string content_security_policy() {
    return "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; "
           "img-src 'self' data: blob: https: http:; media-src 'self' blob: https: http:; "
           "font-src 'self' data:; connect-src 'self'; frame-src 'none'; child-src 'none'; "
           "worker-src 'none'; object-src 'none'; base-uri 'none'; form-action 'none'; "
           "frame-ancestors 'none'";
}

// The one thread that plays the shell's main loop: page calls and control requests run here,
// in order.
class Loop {
  public:
    Loop() : thread_([this] { run(); }) {}
    ~Loop() {
        {
            std::lock_guard lock(mutex_);
            stop_ = true;
        }
        wake_.notify_all();
        thread_.join();
    }
    void post(std::function<void()> task) {
        {
            std::lock_guard lock(mutex_);
            tasks_.push_back(std::move(task));
        }
        wake_.notify_all();
    }

  private:
    void run() {
        std::unique_lock lock(mutex_);
        while (true) {
            wake_.wait(lock, [&] { return stop_ || !tasks_.empty(); });
            if (tasks_.empty()) return;
            auto task = std::move(tasks_.front());
            tasks_.pop_front();
            lock.unlock();
            task();
            lock.lock();
        }
    }
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> tasks_;
    bool stop_ = false;
    std::thread thread_;
};

// The open event streams; each message goes to all of them.
class Streams {
  public:
    struct Stream {
        std::deque<std::string> queue;
        bool closed = false;
    };

    std::shared_ptr<Stream> open() {
        auto s = std::make_shared<Stream>();
        std::lock_guard lock(mutex_);
        streams_.push_back(s);
        return s;
    }
    void close(const std::shared_ptr<Stream>& s) {
        std::lock_guard lock(mutex_);
        s->closed = true;
        streams_.remove(s);
        wake_.notify_all();
    }
    void send(const std::string& message) {
        std::lock_guard lock(mutex_);
        for (auto& s : streams_)
            s->queue.push_back(message);
        wake_.notify_all();
    }
    void shut() {
        std::lock_guard lock(mutex_);
        shut_ = true;
        wake_.notify_all();
    }
    // The next message, or none once the bridge shuts or after a quiet second (to notice a
    // browser that went away).
    std::optional<std::string> next(const std::shared_ptr<Stream>& s, bool& ended) {
        std::unique_lock lock(mutex_);
        wake_.wait_for(lock, std::chrono::seconds(1),
                       [&] { return shut_ || s->closed || !s->queue.empty(); });
        ended = shut_ || s->closed;
        if (ended || s->queue.empty()) return std::nullopt;
        std::string m = std::move(s->queue.front());
        s->queue.pop_front();
        return m;
    }

  private:
    std::mutex mutex_;
    std::condition_variable wake_;
    std::list<std::shared_ptr<Stream>> streams_;
    bool shut_ = false;
};

// Records what the plug-ins were asked, for the test's assertions.
class CallLog {
  public:
    void add(Json entry) {
        std::lock_guard lock(mutex_);
        calls_.push_back(std::move(entry));
    }
    Json all() {
        std::lock_guard lock(mutex_);
        return calls_;
    }

  private:
    std::mutex mutex_;
    Json calls_ = Json::array();
};

Json filters_json(const std::vector<platform::FileFilter>& filters) {
    Json out = Json::array();
    for (const auto& f : filters)
        out.push_back({{"name", f.name}, {"extensions", f.extensions}});
    return out;
}

// Dialogs that answer from the test's queue; an empty queue answers as a cancelled dialog.
class ScriptedDialogs : public platform::DialogService {
  public:
    explicit ScriptedDialogs(std::shared_ptr<CallLog> log) : log_(std::move(log)) {}

    void push(Json answers) {
        std::lock_guard lock(mutex_);
        for (auto& a : answers)
            answers_.push_back(a);
    }
    void message(platform::MessageRequest request, std::function<void()> done) override {
        log_->add({{"plugin", "dialog|message"},
                   {"message", request.message},
                   {"title", request.title ? Json(*request.title) : Json()},
                   {"kind", request.kind}});
        done();
    }
    void open(platform::FileRequest request, platform::PathAnswer done) override {
        log_->add({{"plugin", "dialog|open"},
                   {"directory", request.directory},
                   {"title", request.title ? Json(*request.title) : Json()},
                   {"filters", filters_json(request.filters)}});
        done(pop());
    }
    void save(platform::FileRequest request, platform::PathAnswer done) override {
        log_->add({{"plugin", "dialog|save"},
                   {"defaultPath", request.default_path ? Json(*request.default_path) : Json()},
                   {"filters", filters_json(request.filters)}});
        done(pop());
    }

  private:
    std::optional<std::string> pop() {
        std::lock_guard lock(mutex_);
        if (answers_.empty()) return std::nullopt;
        Json a = answers_.front();
        answers_.pop_front();
        if (a.is_string()) return a.get<std::string>();
        return std::nullopt;
    }
    std::shared_ptr<CallLog> log_;
    std::mutex mutex_;
    std::deque<Json> answers_;
};

// An opener that only records; nothing is started on the test machine.
class RecordingOpener : public platform::OpenerService {
  public:
    explicit RecordingOpener(std::shared_ptr<CallLog> log) : log_(std::move(log)) {}
    tl::expected<void, std::string> open_url(const std::string& address) override {
        log_->add({{"plugin", "opener|open_url"}, {"url", address}});
        return {};
    }
    tl::expected<void, std::string> reveal(const std::string& path) override {
        log_->add({{"plugin", "opener|reveal_item_in_dir"}, {"path", path}});
        return {};
    }

  private:
    std::shared_ptr<CallLog> log_;
};

// The self-updater as the test scripts it with POST /__test__/updater:
//   {"check": <the update description, or null for none>,
//    "check_error": "<the check fails with this text>",
//    "content_length": <the download's announced size, or null>,
//    "chunks": [<bytes of each piece, in order>],
//    "chunk_delay_ms": <pause before each piece>,
//    "install_error": "<the download fails with this text after its pieces>"}
// Every key may be left out; without a script the check finds nothing. A download that succeeds
// ends with "Finished" and is recorded; nothing is installed and the bridge keeps running.
class ScriptedUpdater : public platform::UpdaterService {
  public:
    explicit ScriptedUpdater(std::shared_ptr<CallLog> log) : log_(std::move(log)) {}

    void set(Json script) {
        std::lock_guard lock(mutex_);
        script_ = std::move(script);
    }
    void check(
        std::function<void(tl::expected<std::optional<std::string>, std::string>)> done) override {
        log_->add({{"plugin", "updater|check"}});
        Json script = current();
        if (script.contains("check_error") && script["check_error"].is_string()) {
            return done(tl::make_unexpected(script["check_error"].get<std::string>()));
        }
        if (!script.contains("check") || script["check"].is_null()) return done(std::nullopt);
        done(script["check"].dump());
    }
    void download_and_install(platform::Channel progress,
                              std::function<void(tl::expected<void, std::string>)> done) override {
        log_->add({{"plugin", "updater|download_and_install"}});
        Json script = current();
        // Off the loop, so a scripted pause does not hold up the page's other calls.
        std::thread([log = log_, script, progress = std::move(progress), done = std::move(done)] {
            Json length = script.value("content_length", Json());
            progress(Json({{"event", "Started"}, {"data", {{"contentLength", length}}}}).dump());
            const auto pause = std::chrono::milliseconds(script.value("chunk_delay_ms", 0));
            for (const auto& chunk : script.value("chunks", Json::array())) {
                if (pause.count() > 0) std::this_thread::sleep_for(pause);
                progress(Json({{"event", "Progress"}, {"data", {{"chunkLength", chunk}}}}).dump());
            }
            if (script.contains("install_error") && script["install_error"].is_string()) {
                return done(tl::make_unexpected(script["install_error"].get<std::string>()));
            }
            // Recorded before the page hears "Finished": a test that sees the page react to it
            // then finds the install in the log, however the threads are scheduled.
            log->add({{"plugin", "updater|installed"}});
            progress(Json({{"event", "Finished"}}).dump());
            done({});
        }).detach();
    }

  private:
    Json current() {
        std::lock_guard lock(mutex_);
        return script_;
    }
    std::shared_ptr<CallLog> log_;
    std::mutex mutex_;
    Json script_ = Json::object();
};

class BridgeApp : public AppHandle {
  public:
    BridgeApp(std::shared_ptr<platform::PageBridge> bridge, std::shared_ptr<CallLog> log)
        : bridge_(std::move(bridge)), log_(std::move(log)) {}
    void emit(std::string_view event, std::string payload_json) override {
        bridge_->emit(event, payload_json);
    }
    void raise_main_window() override { log_->add({{"window", "raise"}}); }

  private:
    std::shared_ptr<platform::PageBridge> bridge_;
    std::shared_ptr<CallLog> log_;
};

// The served index.html with the interface script as the first element of its head.
std::string with_interface(std::string html) {
    const std::string tag = "<script src=\"/__talvorn__/interface.js\"></script>";
    std::size_t head = html.find("<head>");
    if (head != std::string::npos) {
        html.insert(head + 6, tag);
    } else {
        html.insert(0, tag);
    }
    return html;
}

}  // namespace

int main(int argc, char** argv) {
    int port = 0;
    app::CommandSeams seams;
    std::string chat_invite;
    const platform::PageSet* pages = &talvorn::pages::bridge_pages();
    for (int i = 1; i < argc; ++i) {
        const std::string option = argv[i];
        const bool has_value = i + 1 < argc;
        if (option == "--test-page") {
            pages = &talvorn::pages::test_pages();
        } else if (option == "--port" && has_value) {
            port = std::atoi(argv[++i]);
        } else if (option == "--release-root" && has_value) {
            seams.release_server.root = argv[++i];
        } else if (option == "--release-key" && has_value) {
            seams.release_server.release_key = argv[++i];
        } else if (option == "--site-url" && has_value) {
            seams.site_url = argv[++i];
        } else if (option == "--chat-invite" && has_value) {
            chat_invite = argv[++i];
        } else {
            std::fprintf(stderr, "bridge: unknown option or missing value: %s\n", argv[i]);
            return 2;
        }
    }
    const std::string token = platform::make_run_secret();
    auto log = std::make_shared<CallLog>();
    auto streams = std::make_shared<Streams>();
    auto dialogs = std::make_shared<ScriptedDialogs>(log);
    auto updater = std::make_shared<ScriptedUpdater>(log);
    auto pending = seams.pending;
    Loop loop;

    // The handler is filled once the application handle exists; calls come only later.
    auto handler = std::make_shared<platform::CommandHandler>();
    platform::ShellPlugins plugins;
    plugins.dialogs = dialogs;
    plugins.opener = std::make_shared<RecordingOpener>(log);
    plugins.updater = updater;
    plugins.version = "0.17.0";
    auto bridge = std::make_shared<platform::PageBridge>(
        token,
        [handler](const std::string& name, Json args, platform::Reply reply) {
            return *handler && (*handler)(name, std::move(args), std::move(reply));
        },
        plugins, [streams](std::string message) { streams->send(message); });
    AppHandlePtr app = std::make_shared<BridgeApp>(bridge, log);
    *handler = app::app_command_handler(app, seams);

    httplib::Server server;
    int bound = port ? (server.bind_to_port("127.0.0.1", port) ? port : -1)
                     : server.bind_to_any_port("127.0.0.1");
    if (bound <= 0) {
        std::fputs("bridge: cannot listen on 127.0.0.1\n", stderr);
        return 1;
    }
    const std::string host = fmt::format("127.0.0.1:{}", bound);
    const std::string origin = "http://" + host;

    auto authorised = [&](const httplib::Request& req) {
        if (req.get_header_value("Host") != host) return false;
        std::string given = req.get_header_value("X-Talvorn-Token");
        if (given.empty()) {
            std::string cookies = req.get_header_value("Cookie");
            const std::string name = "talvorn_bridge=";
            std::size_t at = cookies.find(name);
            if (at != std::string::npos) {
                std::size_t end = cookies.find(';', at);
                given = cookies.substr(at + name.size(), end == std::string::npos
                                                             ? std::string::npos
                                                             : end - at - name.size());
            }
        }
        return platform::same_secret(given, token);
    };
    auto refuse = [](httplib::Response& res) {
        res.status = 403;
        res.set_content("forbidden", "text/plain");
    };

    server.set_pre_routing_handler([&](const httplib::Request& req, httplib::Response& res) {
        if (req.path == "/" && req.has_param("token")) {
            if (req.get_header_value("Host") != host ||
                !platform::same_secret(req.get_param_value("token"), token)) {
                refuse(res);
                return httplib::Server::HandlerResponse::Handled;
            }
            res.set_header("Set-Cookie",
                           "talvorn_bridge=" + token + "; HttpOnly; SameSite=Strict; Path=/");
            res.set_redirect("/index.html");
            return httplib::Server::HandlerResponse::Handled;
        }
        if (!authorised(req)) {
            refuse(res);
            return httplib::Server::HandlerResponse::Handled;
        }
        return httplib::Server::HandlerResponse::Unhandled;
    });

    server.Get("/__talvorn__/interface.js", [&](const httplib::Request&, httplib::Response& res) {
        res.set_header("Cache-Control", "no-store");
        res.set_content(
            platform::page_interface_script(platform::PageTransport::http, token, origin,
                                            app::page_config(seams.site_url, chat_invite)),
            "text/javascript; charset=utf-8");
    });

    server.Get("/__talvorn__/events", [&](const httplib::Request&, httplib::Response& res) {
        auto stream = streams->open();
        res.set_header("Cache-Control", "no-store");
        res.set_chunked_content_provider(
            "text/event-stream",
            [streams, stream](std::size_t, httplib::DataSink& sink) {
                bool ended = false;
                auto message = streams->next(stream, ended);
                if (ended) {
                    sink.done();
                    return true;
                }
                std::string frame = message ? "data: " + *message + "\n\n" : ": idle\n\n";
                return sink.write(frame.data(), frame.size());
            },
            [streams, stream](bool) { streams->close(stream); });
    });

    server.Post("/__talvorn__/call", [&](const httplib::Request& req, httplib::Response& res) {
        if (req.get_header_value("Origin") != origin) return refuse(res);
        loop.post([bridge, body = req.body] {
            if (!bridge->receive(body)) {
                std::fputs("bridge: dropped a page message without the run's secret\n", stderr);
            }
        });
        res.status = 202;
    });

    server.Post("/__test__/dialog-answers",
                [&](const httplib::Request& req, httplib::Response& res) {
                    Json answers = Json::parse(req.body, nullptr, false);
                    if (!answers.is_array()) {
                        res.status = 400;
                        return;
                    }
                    dialogs->push(std::move(answers));
                    res.status = 204;
                });
    server.Post("/__test__/link", [&](const httplib::Request& req, httplib::Response& res) {
        Json body = Json::parse(req.body, nullptr, false);
        if (!body.is_object() || !body.contains("link") || !body["link"].is_string()) {
            res.status = 400;
            return;
        }
        loop.post([app, pending, link = body["link"].get<std::string>()] {
            app::handle_deep_link(*app, *pending, link);
        });
        res.status = 204;
    });
    server.Post("/__test__/emit", [&](const httplib::Request& req, httplib::Response& res) {
        Json body = Json::parse(req.body, nullptr, false);
        if (!body.is_object() || !body.contains("event") || !body["event"].is_string()) {
            res.status = 400;
            return;
        }
        Json payload = body.value("payload", Json());
        loop.post([app, event = body["event"].get<std::string>(), payload = payload.dump()] {
            app->emit(event, payload);
        });
        res.status = 204;
    });
    server.Post("/__test__/updater", [&](const httplib::Request& req, httplib::Response& res) {
        Json script = Json::parse(req.body, nullptr, false);
        if (!script.is_object()) {
            res.status = 400;
            return;
        }
        updater->set(std::move(script));
        res.status = 204;
    });
    server.Get("/__test__/calls", [&](const httplib::Request&, httplib::Response& res) {
        res.set_content(log->all().dump(), "application/json");
    });
    std::atomic<bool> quitting{false};
    std::thread stopper;
    server.Post("/__test__/quit", [&](const httplib::Request&, httplib::Response& res) {
        res.status = 204;
        if (quitting.exchange(true)) return;
        stopper = std::thread([&] {
            streams->shut();
            server.stop();
        });
    });

    server.Get(".*", [&](const httplib::Request& req, httplib::Response& res) {
        auto file = platform::serve_page_file(*pages, req.path);
        if (!file) {
            res.status = 404;
            res.set_content(file.error(), "text/plain");
            return;
        }
        std::string bytes = std::move(file->bytes);
        std::string path = req.path == "/" ? "/index.html" : req.path;
        if (path == "/index.html") bytes = with_interface(std::move(bytes));
        res.set_header("Content-Security-Policy", content_security_policy());
        res.set_header("X-Content-Type-Options", "nosniff");
        res.set_header("Cache-Control", "no-store");
        res.set_content(bytes, file->mime.c_str());
    });

    std::printf("bridge: ready %s/?token=%s\n", origin.c_str(), token.c_str());
    std::fflush(stdout);
    bool served = server.listen_after_bind();
    streams->shut();
    if (stopper.joinable()) stopper.join();
    loop.post([handler] { *handler = nullptr; });
    if (!served && !quitting) {
        std::fputs("bridge: the server stopped\n", stderr);
        return 1;
    }
    return 0;
}

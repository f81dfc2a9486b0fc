// Opens the real window with the shell's test page, lets the page check the script interface
// (a command answered from a worker thread, a rejection, an unknown command, an event, the app
// version, a refused address, the content security policy, links that open outside) and saves a
// screenshot.
//
//   window_smoke --screenshot FILE [--timeout SECONDS]
//
// Prints "smoke: passed" and exits 0 when every check holds; "smoke: failed: ..." and 1 otherwise.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "talvorn/app/window.hpp"
#include "talvorn/pages/test_pages.hpp"
#include "talvorn/platform/web_shell.hpp"

namespace {

using talvorn::AppHandlePtr;
using talvorn::platform::CallAnswer;
using talvorn::platform::Reply;
using Json = nlohmann::json;

// Not owned here. It is set in on_started, before the timeout thread starts, and the later
// callbacks use it to quit.
talvorn::platform::WebShell* shell = nullptr;

// Records what the window hands to the default handler; nothing is started.
class RecordingOpener : public talvorn::platform::OpenerService {
  public:
    // Addresses in call order. check() compares the whole list, so one extra call fails the run
    // just as a missing one does.
    std::vector<std::string> opened;
    tl::expected<void, std::string> open_url(const std::string& address) override {
        opened.push_back(address);
        return {};
    }
    tl::expected<void, std::string> reveal(const std::string& path) override {
        // The prefix keeps a revealed path apart from an opened address, so a stray reveal can't
        // pass for the expected link.
        opened.push_back("reveal:" + path);
        return {};
    }
};
auto opener = std::make_shared<RecordingOpener>();
std::string screenshot;
// Both start out as a failure, so a run in which the page stays silent can't pass; the timeout
// then reports "timed out: the page never reported".
int exit_code = 1;
std::string failure = "the page never reported";

// Returns the first check that fails as text, or an empty string when all hold; the report command
// stores this in failure.
std::string check(const Json& r) {
    auto expect = [&](const char* key, const Json& want) -> std::string {
        // Tested first because operator[] on a const object must not be given a missing key.
        if (!r.contains(key)) return std::string("no ") + key;
        if (r[key] != want) return std::string(key) + " is " + r[key].dump();
        return {};
    };
    for (auto [key, want] :
         {std::pair<const char*, Json>{"roundtrip", {{"text", "h\u00e9llo"}, {"n", 7}}},
          {"rejection", "the test command failed"},
          {"unknown", "Command no_such_command not found"},
          {"event", {{"n", 1}, {"text", "from the back end"}}},
          {"version", "0.17.0"},
          {"inline_script", "inline script: blocked"},
          {"origin", "talvorn-app://localhost"}}) {
        if (auto e = expect(key, want); !e.empty()) return e;
    }
    // A missing entry falls back to "" and so fails here too.
    if (r.value("still_on_page", "") != "talvorn-app://localhost/index.html") {
        return "the page left: " + r.value("still_on_page", Json()).dump();
    }
    std::vector<std::string> want{"https://example.invalid/new-window"};
    if (opener->opened != want) {
        return "the default handler got " + Json(opener->opened).dump();
    }
    // The type is tested before get, which throws on anything but a string. The match is on the
    // start of the message, so more text may follow it.
    if (!r.contains("opener_refusal") || !r["opener_refusal"].is_string() ||
        r["opener_refusal"].get<std::string>().find("Not allowed to open file:///etc/passwd") !=
            0) {
        return "opener_refusal is " + r.value("opener_refusal", Json()).dump();
    }
    return {};
}

talvorn::platform::CommandHandler commands(AppHandlePtr app,
                                           std::shared_ptr<talvorn::app::Pending>) {
    // Returns true when the name is handled here and false when it isn't; the "unknown" entry in
    // check() needs that false.
    return [app](const std::string& name, Json args, Reply reply) {
        if (name == "test_mode") {
            reply({true, "true"});
        } else if (name == "echo") {
            // Answered from another thread, as the blocking pool answers.
            std::thread([args, reply] {
                // The pause lets the handler return first, so the answer arrives late. args and
                // reply are captured by copy because the thread outlives this call.
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                reply({true, args.dump()});
            }).detach();
        } else if (name == "fail") {
            // The second field is JSON text, so a plain message is dumped to gain its quotes.
            reply({false, Json("the test command failed").dump()});
        } else if (name == "emit") {
            std::thread([app, args, reply] {
                // Emitted before the reply, so the event is on its way when the command resolves.
                // Without a payload it carries null.
                app->emit("test-event", args.value("payload", Json()).dump());
                reply({true, "null"});
            }).detach();
        } else if (name == "report") {
            Json results = args.value("results", Json());
            std::printf("smoke: results %s\n", results.dump().c_str());
            failure = check(results);
            reply({true, "null"});
            // Quitting waits for this callback, because a failed save must still count against the
            // run.
            shell->save_snapshot(screenshot, [](tl::expected<void, std::string> saved) {
                if (!saved) failure = "screenshot: " + saved.error();
                exit_code = failure.empty() ? 0 : 1;
                shell->quit();
            });
        } else {
            return false;
        }
        return true;
    };
}

}  // namespace

int main(int argc, char** argv) {
    int timeout = 60;
    // Stops one short of the end, so a flag with no value after it is ignored; a lone --screenshot
    // therefore ends in the usage text.
    for (int i = 1; i + 1 < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--screenshot")
            screenshot = argv[++i];
        else if (arg == "--timeout")
            timeout = std::atoi(argv[++i]);
    }
    if (screenshot.empty()) {
        std::fputs("usage: window_smoke --screenshot FILE [--timeout SECONDS]\n", stderr);
        return 2;
    }
    talvorn::app::WindowStart start;
    start.args = {argv[0]};
    start.pages = &talvorn::pages::test_pages();
    start.console_messages = true;
    start.commands = commands;
    // The same object that check() reads, so the list shows what the window passed on.
    start.plugins.opener = opener;
    start.on_started = [timeout](talvorn::platform::WebShell& s, AppHandlePtr) {
        shell = &s;
        std::thread([timeout] {
            std::this_thread::sleep_for(std::chrono::seconds(timeout));
            // Posted so that failure and shell are touched on the main loop, not on the sleeping
            // thread.
            talvorn::platform::post_to_main_loop([] {
                failure = "timed out: " + failure;
                shell->quit();
            });
        }).detach();
    };
    int code = talvorn::app::run_windowed(std::move(start));
    if (code != 0) {
        std::printf("smoke: failed: the window start ended with %d\n", code);
        return 1;
    }
    // Both are tested: a timeout changes only failure, while an unsaved screenshot leaves
    // exit_code at 1.
    if (exit_code != 0 || !failure.empty()) {
        std::printf("smoke: failed: %s\n", failure.c_str());
        return 1;
    }
    std::printf("smoke: passed\n");
    return 0;
}

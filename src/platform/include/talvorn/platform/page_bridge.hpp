#pragma once

// The page's side of the shell: the messages the page's script interface sends (command calls
// and plug-in calls), and the answers, events and channel messages that go back to it. The same
// bridge serves the WebKitGTK window and the browser test bridge; only the transport differs.
//
// Page to shell, one JSON object per message:
//   {"secret": "<the run's secret>", "id": <any JSON>, "cmd": "<name>", "args": {...}}
// where cmd is a command name, or "plugin:<plug-in>|<call>" for a shell plug-in.
//
// Shell to page, one JSON object per message, in the order they were given:
//   {"type": "answer", "id": <the call's id>, "ok": true, "value": <result>}
//   {"type": "answer", "id": <the call's id>, "ok": false, "value": <reason, a text>}
//   {"type": "event", "event": "<name>", "payload": <payload>}
//   {"type": "channel", "channel": <channel id>, "message": <message>}

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

namespace talvorn::platform {

// One answer to a page call: a JSON text that the call resolves with, or a JSON text (the
// reason, normally a string) that it rejects with.
struct CallAnswer {
    bool ok = true;
    std::string json;
};

// Takes a call's one answer. May be called from any thread.
using Reply = std::function<void(CallAnswer)>;

// The application's command handler. Called on the shell's main thread; answers false, without
// calling `reply`, for a name it does not know, and otherwise calls `reply` exactly once, at
// once or later from any thread.
using CommandHandler =
    std::function<bool(const std::string& name, nlohmann::json args, Reply reply)>;

// Messages of one call's channel to the page (the updater's progress), in order; any thread.
using Channel = std::function<void(std::string message_json)>;

struct FileFilter {
    std::string name;
    std::vector<std::string> extensions;  // without the dot: "exe"
};

struct MessageRequest {
    std::string message;
    std::optional<std::string> title;
    std::string kind = "info";  // "info", "warning" or "error"
};

struct FileRequest {
    bool directory = false;  // pick a folder instead of a file (open only)
    std::optional<std::string> title;
    std::optional<std::string> default_path;
    std::vector<FileFilter> filters;
};

using PathAnswer = std::function<void(tl::expected<std::optional<std::string>, std::string>)>;

// Message boxes and file and folder pickers. Calls come on the main thread; answers may come
// later from any thread. A cancelled picker answers none.
class DialogService {
  public:
    virtual ~DialogService() = default;
    virtual void message(MessageRequest request, std::function<void()> done) = 0;
    virtual void open(FileRequest request, PathAnswer done) = 0;
    virtual void save(FileRequest request, PathAnswer done) = 0;
};

// Opens addresses with the desktop's default handler and shows files in the file manager. The
// bridge has already checked an address with is_openable_address. Main thread.
class OpenerService {
  public:
    virtual ~OpenerService() = default;
    virtual tl::expected<void, std::string> open_url(const std::string& address) = 0;
    virtual tl::expected<void, std::string> reveal(const std::string& path) = 0;
};

// The launcher's self-update as the page drives it. Calls come on the main thread; answers may
// come from any thread.
class UpdaterService {
  public:
    virtual ~UpdaterService() = default;
    // An update description (the page reads its "version") as a JSON text, or none.
    virtual void check(
        std::function<void(tl::expected<std::optional<std::string>, std::string>)> done) = 0;
    // Downloads the update the last check found, reporting on `progress`, in order:
    // {"event":"Started","data":{"contentLength":N or null}}, one
    // {"event":"Progress","data":{"chunkLength":N}} per piece received, {"event":"Finished"};
    // then installs it.
    virtual void download_and_install(
        Channel progress, std::function<void(tl::expected<void, std::string>)> done) = 0;
};

// What the plug-in calls reach. A service left null answers its calls with an error.
struct ShellPlugins {
    std::shared_ptr<DialogService> dialogs;
    std::shared_ptr<OpenerService> opener;
    std::shared_ptr<UpdaterService> updater;
    std::string version;  // the "app|version" answer
};

class PageBridge {
  public:
    // Takes one message for the page (see the top of this file). Must be safe to call from any
    // thread and keep the order of calls.
    using Deliver = std::function<void(std::string message_json)>;

    PageBridge(std::string secret, CommandHandler commands, ShellPlugins plugins, Deliver deliver);

    // The plug-in calls the window is granted, as "plugin:<plug-in>|<call>"; any other plug-in
    // call (the deep-link service's among them) is refused.
    static const std::vector<std::string>& granted_plugin_calls();

    // One message from the page, on the main thread. A message that is not a JSON object with
    // the run's secret, an id and a command name is dropped unanswered; the result says whether
    // it was taken.
    bool receive(std::string_view message);

    // Pushes an event to the page; any thread.
    void emit(std::string_view event, std::string_view payload_json);

    const std::string& secret() const { return secret_; }

  private:
    void answer(const nlohmann::json& id, CallAnswer answer);
    void plugin_call(const std::string& cmd, const nlohmann::json& args, const nlohmann::json& id);

    std::string secret_;
    CommandHandler commands_;
    ShellPlugins plugins_;
    std::shared_ptr<Deliver> deliver_;
};

// A fresh random secret for one run: 32 bytes from the system, as lower-case hex.
std::string make_run_secret();

// Compares two texts in time that depends only on their lengths.
bool same_secret(std::string_view a, std::string_view b);

}  // namespace talvorn::platform

#pragma once

// The window of the launcher: one GTK 3 window with one WebKitGTK web view that shows the page
// files from the app's own URI scheme and carries the page's script interface (see
// page_bridge.hpp and page_interface.hpp). Everything here runs on the main thread unless a
// comment says otherwise.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include "talvorn/platform/app_handle.hpp"
#include "talvorn/platform/page_bridge.hpp"
#include "talvorn/platform/page_files.hpp"

namespace talvorn::platform {

struct ShellConfig {
    std::string label = "main";
    std::string title;
    int width = 1000;  // inner size in logical pixels
    int height = 680;
    // The app's URI scheme; the page's origin is "<scheme>://localhost".
    std::string scheme = "talvorn-app";
    const PageSet* pages = nullptr;
    std::string start_path = "/index.html";
    // Where the web view keeps the page's local storage; none keeps nothing after the run.
    std::optional<std::filesystem::path> web_data_dir;
    // Writes the page's console messages to standard output (tests).
    bool console_messages = false;
    // What the web view shows before the page paints, as CSS writes a colour ("#0a0e17"): the
    // page's own background, so the window never flashes light while it starts. Empty: the web
    // view's default (white).
    std::string background;
    // The deployment values handed to the page as `window.__TALVORN__.config` (a JSON object).
    nlohmann::json page_config = nlohmann::json::object();
};

// The content security policy the page files are served with: scripts, styles, fonts and
// connections only from the app's origin, images and media also from the web, no frames,
// objects, workers or form targets.
std::string page_content_security_policy();

// Prepares GTK on the main thread: sets WEBKIT_DISABLE_DMABUF_RENDERER=1 unless the user set it,
// then opens the display. Fails when there is no display.
tl::expected<void, std::string> init_gtk();

// Runs `task` on the main loop, after every task posted before it; any thread. Tasks posted
// after the loop has ended never run.
void post_to_main_loop(std::function<void()> task);

class WebShell {
  public:
    // "<scheme>://localhost".
    static std::string app_origin(const std::string& scheme);

    // Creates window `config.label` and its web view (not shown yet). Plug-ins left null get the
    // desktop's: GTK dialogs on this window and the default-handler opener.
    static tl::expected<std::unique_ptr<WebShell>, std::string> create(ShellConfig config,
                                                                       CommandHandler commands,
                                                                       ShellPlugins plugins);
    ~WebShell();
    WebShell(const WebShell&) = delete;
    WebShell& operator=(const WebShell&) = delete;

    // The application as threads see it: events to the page and raising the window. Copy it
    // freely; it outlives the shell harmlessly (events are then dropped).
    AppHandlePtr handle() const;

    // Shows the window, starts loading the page, runs `on_start` once, then the event loop
    // until the window is closed or quit() is called.
    void run(const std::function<void()>& on_start);
    void quit();

    // Saves what the web view shows as a PNG file; `done` runs on the main thread.
    void save_snapshot(const std::filesystem::path& png,
                       std::function<void(tl::expected<void, std::string>)> done);

    struct State;

  private:
    explicit WebShell(std::shared_ptr<State> state);
    std::shared_ptr<State> state_;
};

}  // namespace talvorn::platform

#pragma once

// The windowed start: the application values, the shell's services in their order, the
// context thread, the set-up hook, and the event loop.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include "talvorn/app/command_table.hpp"
#include "talvorn/app/deep_links.hpp"
#include "talvorn/game/settings.hpp"
#include "talvorn/platform/app_handle.hpp"
#include "talvorn/platform/page_bridge.hpp"
#include "talvorn/platform/page_files.hpp"

namespace talvorn::platform {
class WebShell;
}

namespace talvorn::app {

// What the application context carries; the shell and its services read it.
struct AppValues {
    std::string product_name = "TALVORN-Launcher";
    std::string version = "0.17.0";
    std::string identifier = "com.ketterby808.talvorn-launcher";
    std::string package_name = "talvorn-launcher";
    std::string description = "TALVORN Launcher — Mod manager for Halo Campaign Evolved";
    std::string authors = "ketterby808";
    std::string window_label = "main";
    std::string window_title = "TALVORN Core Launcher";
    int window_width = 1000;
    int window_height = 680;
    // The page's background colour, shown until the page paints.
    std::string window_background = "#0a0e17";
    std::string start_page = "/index.html";
    std::string link_scheme = "talvorn";
    std::string updater_endpoint_path = "/api/releases/latest";
};

// The application context, built once at start on its own thread.
struct AppContext {
    AppValues values;
    const platform::PageSet* pages = nullptr;
    // The plug-in calls the page is granted besides the application's own commands and events.
    std::vector<std::string> permissions;
};

// The deployment values the page reads from its script interface (`window.__TALVORN__.config`):
// `site_url` (the maker's site: links and the hub's relative images), `chat_invite` (what "Join
// Discord" opens) and `example_game_folder` (the game's folder in the default Steam library, the
// example of a game location). Empty texts mean the build settings. One source for the window
// and the browser test bridge.
nlohmann::json page_config(std::string_view site_url = {}, std::string_view chat_invite = {});

// Builds the context and checks that every page file decodes; fails with the reason.
tl::expected<AppContext, std::string> build_app_context(const platform::PageSet& pages);

// Runs `build` on a new thread with an 8 MiB stack and waits for it. Fails with the text of a
// thread that cannot be started ("unable to create thread with 8MiB stack: ...").
tl::expected<void, std::string> run_on_large_stack(const std::function<void()>& build);

// Steps of other modules that the set-up hook calls. Each defaults to doing nothing; the
// product's start (run_window) fills in those its build carries.
struct StartHooks {
    std::function<tl::expected<void, std::string>(const game::LauncherSettings&)>
        apply_ue4ss_settings;
    std::function<void()> restore_set_aside_at_start;
    // Finishes a runtime install that was killed while placing its files; runs on the start-up
    // restore's thread, before the restore.
    std::function<void()> recover_runtime_install;
    std::function<void(AppHandlePtr)> start_crash_watcher;
};

// What the set-up hook needs of the deep-link service.
struct LinkService {
    // Whether the scheme is registered to this executable; an error counts as "no".
    std::function<tl::expected<bool, std::string>()> is_registered;
    std::function<tl::expected<void, std::string>()> register_scheme;
    // The links that came with this start.
    std::function<tl::expected<std::vector<std::string>, std::string>()> start_links;
    // Installs the listener of the new-link event (a JSON array of link texts).
    std::function<void(std::function<void(std::string payload)>)> listen;
};

// The deep-link service of this desktop for the scheme "talvorn": the desktop entry and the
// mimeapps.list line of the current user, and the link among the start's arguments. A running
// launcher receives later links only as hand-overs of a second start (on_second_instance), so
// its new-link event does not fire on its own.
LinkService desktop_link_service(std::vector<std::string> args);

// The set-up hook: runs once on the main thread when the event loop starts, in this order:
// settings, UE4SS settings ("ue4ss settings: {}" on failure), the scheme registration unless it
// is registered to this executable ("links: registering talvorn://: {}" on failure), the
// new-link listener, the start's links, then on a detached thread the sweep of what stopped hub
// changes left in the data folder (`hub::clear_stray_hub_files`), the recovery of an interrupted
// runtime install and the start-up restore, and last the crash watcher. No step stops the ones
// after it.
void setup_app(const AppHandlePtr& app, const std::shared_ptr<Pending>& pending,
               const LinkService& links, const StartHooks& hooks);

// The application's command handler: the command table made with `seams` (its `pending` is the
// link that `take_pending_link` hands out) and its dispatch. It keeps `app` only weakly (the page
// bridge that holds the handler is held by the application); a call after the application is
// gone is unknown.
platform::CommandHandler app_command_handler(const AppHandlePtr& app, const CommandSeams& seams);

// Everything a windowed start is made of; `run` fills it with the product's parts, tests with
// their own.
struct WindowStart {
    std::vector<std::string> args;
    const platform::PageSet* pages = nullptr;
    // The command handler, given the application and the pending link; unset: the
    // application's own commands.
    std::function<platform::CommandHandler(AppHandlePtr, std::shared_ptr<Pending>)> commands;
    StartHooks hooks;
    // Unset: the desktop's deep-link service for `args`.
    std::optional<LinkService> links;
    // Plug-ins to use instead of the desktop's (tests); each null one gets the desktop's.
    platform::ShellPlugins plugins;
    // Runs on the main thread right after the set-up hook (tests).
    std::function<void(platform::WebShell&, AppHandlePtr)> on_started;
    bool console_messages = false;
};

// The windowed start: single-instance guard (a hand-over ends here with 0), deep-link service,
// opener, self-updater, dialogs, the pending link, the set-up hook and the command handler; the
// context on its own thread; then the window and its event loop until it closes. Answers the
// exit code: 0, or 101 when the context or the window cannot be made.
int run_windowed(WindowStart start);

// The product's windowed start for this argument list.
int run_window(const std::vector<std::string>& args);

}  // namespace talvorn::app

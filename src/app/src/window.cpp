/*
 * Brings the windowed launcher up, runs its event loop and takes it down again. run_window
 * supplies the desktop's start hooks and run_windowed does the rest in a fixed order: single
 * instance, links, updater, application context, GTK, shell, command handler, loop. Once the loop
 * starts, setup_app applies settings, registers the link scheme, handles the start link and
 * launches background recovery. Callbacks that can fire late share a Running record through weak
 * pointers, so they do nothing after it is gone. Fatal start errors are logged to stderr and give
 * exit code 101.
 */
#include "talvorn/app/window.hpp"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "talvorn/app/command_table.hpp"
#include "talvorn/app/dispatch.hpp"
#include "talvorn/app/entry.hpp"
#include "talvorn/app/self_updater.hpp"
#include "talvorn/app/task_runtime.hpp"
#include "talvorn/build_config.hpp"
#include "talvorn/common/data_folder.hpp"
#include "talvorn/crash/crash_list.hpp"
#include "talvorn/encoding/json/write.hpp"
#include "talvorn/game/detection.hpp"
#include "talvorn/game/runtime_install.hpp"
#include "talvorn/game/set_aside.hpp"
#include "talvorn/game/ue4ss_settings.hpp"
#include "talvorn/hub/hub_state.hpp"
#include "talvorn/pages/product_pages.hpp"
#include "talvorn/platform/environment.hpp"
#include "talvorn/platform/process.hpp"
#include "talvorn/platform/single_instance.hpp"
#include "talvorn/platform/thread.hpp"
#include "talvorn/platform/url_scheme.hpp"
#include "talvorn/platform/web_shell.hpp"

namespace talvorn::app {

namespace {

void line(const std::string& text) {
    std::fputs((text + "\n").c_str(), stderr);
}

}  // namespace

// An empty argument falls back to the value built into the program, so passing nothing yields the
// built-in site and invite.
nlohmann::json page_config(std::string_view site_url, std::string_view chat_invite) {
    return {
        {"site_url", site_url.empty() ? std::string(build::site_url) : std::string(site_url)},
        {"chat_invite",
         chat_invite.empty() ? std::string(build::chat_invite) : std::string(chat_invite)},
        {"example_game_folder", game::example_game_folder()},
    };
}

// The context keeps a pointer to the page set, not a copy, so the set must outlive it. An empty
// set passes both checks; a non-empty one must hold the start page.
tl::expected<AppContext, std::string> build_app_context(const platform::PageSet& pages) {
    AppContext context;
    context.pages = &pages;
    context.permissions = platform::PageBridge::granted_plugin_calls();
    if (!pages.empty() && !pages.find(context.values.start_page)) {
        return tl::make_unexpected(
            fmt::format("the page files hold no {}", context.values.start_page));
    }
    // The decompressed bytes are thrown away: this pass makes a damaged page file stop the start
    // with its path in the message, rather than fail later when the page is asked for.
    for (const auto& file : pages.files()) {
        auto bytes = platform::brotli_decompress(file.compressed, file.size);
        if (!bytes) return tl::make_unexpected(fmt::format("{}: {}", file.path, bytes.error()));
    }
    return context;
}

tl::expected<void, std::string> run_on_large_stack(const std::function<void()>& build) {
    // 8u << 20 is 8 * 1,048,576 = 8,388,608 bytes. The returned error covers the thread alone;
    // build has to report its own outcome through what it captures.
    auto ran = platform::run_with_stack(8u << 20, build);
    if (!ran) {
        return tl::make_unexpected(
            fmt::format("unable to create thread with 8MiB stack: {}", ran.error()));
    }
    return {};
}

LinkService desktop_link_service(std::vector<std::string> args) {
    // Opened anew on each call rather than once here, so a failure comes back as the error of the
    // call that needed it.
    auto registry = [] { return platform::UrlSchemeRegistry::for_user(app_identifier, "talvorn"); };
    LinkService links;
    links.is_registered = [registry]() -> tl::expected<bool, std::string> {
        auto exe = platform::executable_path();
        if (!exe) return tl::make_unexpected(exe.error());
        auto reg = registry();
        if (!reg) return tl::make_unexpected(reg.error());
        return reg->is_registered_to(*exe);
    };
    links.register_scheme = [registry]() -> tl::expected<void, std::string> {
        auto exe = platform::executable_path();
        if (!exe) return tl::make_unexpected(exe.error());
        auto reg = registry();
        if (!reg) return tl::make_unexpected(reg.error());
        return reg->register_for(*exe);
    };
    // Yields at most one link, the one found in this process's own arguments, and an empty list
    // when there is none.
    links.start_links =
        [args = std::move(args)]() -> tl::expected<std::vector<std::string>, std::string> {
        std::vector<std::string> out;
        if (auto link = link_of_start(args)) out.push_back(*link);
        return out;
    };
    // Ignores the callback: links from later starts arrive as arguments handed over through the
    // single-instance guard, not through this service.
    links.listen = [](std::function<void(std::string)>) {};
    return links;
}

// Runs once the loop has started. Failures of the settings hook and of the scheme registration are
// logged and the start continues; a failure to start the recovery thread ends the process.
void setup_app(const AppHandlePtr& app, const std::shared_ptr<Pending>& pending,
               const LinkService& links, const StartHooks& hooks) {
    game::LauncherSettings settings = game::get_settings();

    if (hooks.apply_ue4ss_settings) {
        auto applied = hooks.apply_ue4ss_settings(settings);
        if (!applied) line(fmt::format("ue4ss settings: {}", applied.error()));
    }

    // A missing check counts as not registered, and a check that fails is treated the same way, so
    // both lead to a registration attempt.
    auto registered =
        links.is_registered ? links.is_registered() : tl::expected<bool, std::string>(false);
    if (!registered || !*registered) {
        auto done = links.register_scheme ? links.register_scheme()
                                          : tl::expected<void, std::string>(tl::make_unexpected(
                                                std::string("no deep-link service")));
        if (!done) line(fmt::format("links: registering {}://: {}", "talvorn", done.error()));
    }

    // Listening begins before the start links are handled. The callback keeps its own references
    // to the application and the pending state, as it can fire long after this function returns.
    if (links.listen) {
        links.listen(
            [app, pending](std::string payload) { on_deep_link_event(*app, *pending, payload); });
    }

    if (links.start_links) {
        // A failed lookup is passed over without a log line, and the start goes on as if there
        // were no link.
        if (auto start = links.start_links()) {
            for (const auto& link : *start)
                handle_deep_link(*app, *pending, link);
        }
    }

    // The two hooks are copied into the thread's function because hooks is a reference that may be
    // gone while the thread still runs. The stray files are cleared first, then the interrupted
    // install is recovered, then set-aside files are restored; an absent hook is skipped.
    auto spawned = platform::spawn_background(
        "start: the recovery of earlier installs",
        [recover = hooks.recover_runtime_install, restore = hooks.restore_set_aside_at_start] {
            // What killed hub changes left (state temporaries, cache folders no record names);
            // a change running meanwhile, here or in a headless run, keeps what it uses.
            hub::clear_stray_hub_files();
            if (recover) recover();
            if (restore) restore();
        });
    if (!spawned) {
        line(fmt::format("failed to spawn thread: {}", spawned.error()));
        // Ends the process from inside the loop's start callback, so run_windowed never reaches
        // its own return.
        std::exit(101);
    }

    if (hooks.start_crash_watcher) hooks.start_crash_watcher(app);
}

platform::CommandHandler app_command_handler(const AppHandlePtr& app, const CommandSeams& seams) {
    // Shared and const, so copies of the handler use one table instead of duplicating it.
    auto table = std::make_shared<const CommandTable>(make_command_table(seams));
    // One runtime for the process, never destroyed: closing the window ends the process without
    // waiting for a body that still runs.
    static TaskRuntime* runtime = new TaskRuntime();
    // The handler is held by the page bridge, which the application handle holds: it keeps the
    // application only weakly.
    std::weak_ptr<AppHandle> weak_app = app;
    return [table, weak_app](const std::string& name, nlohmann::json args, platform::Reply reply) {
        // The strong reference taken here is moved into the dispatch, so it is held for the
        // command and not by the handler. When the application is already gone, false is returned
        // and reply is never called.
        AppHandlePtr app = weak_app.lock();
        if (!app) return false;
        return dispatch_command(
            *table, *runtime, name, args, std::move(app),
            [reply = std::move(reply)](Answer answer) {
                // A resolved answer hands over its JSON as it is, while a rejection's reason is
                // first written out as compact JSON text. The flag in front tells the page which
                // of the two it got.
                if (auto* ok = std::get_if<Resolved>(&answer)) {
                    reply({true, std::move(ok->json)});
                } else {
                    reply({false, json::to_compact_lossy(std::get<Rejected>(answer).reason)});
                }
            });
    };
}

namespace {

// Everything that must live as long as the event loop; filled in the order of the start.
struct Running {
    std::unique_ptr<platform::SingleInstance> guard;
    std::shared_ptr<Pending> pending = std::make_shared<Pending>();
    // Null until the shell has been created; the hand-over callback checks it before use.
    AppHandlePtr app;
    // Does not own the shell. It is set once the shell exists and cleared after the loop, so a
    // late restart request finds null.
    platform::WebShell* shell = nullptr;
};

}  // namespace

// Returns 0 when the loop ends or when another instance took the arguments, and 101 when the
// context, GTK or the shell cannot be made.
int run_windowed(WindowStart start) {
    auto running = std::make_shared<Running>();

    // 1. Single instance: a second start hands its arguments over and ends here, before any
    // window exists; the hand-overs a primary receives reach the main loop in order.
    {
        // The error-code overload does not throw when the working directory cannot be read; cwd is
        // then empty.
        std::error_code ec;
        std::string cwd = std::filesystem::current_path(ec).string();
        platform::SingleInstance::Role role = platform::SingleInstance::Role::Alone;
        std::weak_ptr<Running> weak = running;
        auto guard = platform::SingleInstance::start(
            platform::SingleInstance::default_folder(data_dir()), app_identifier, start.args, cwd,
            [weak](std::vector<std::string> args, std::string) {
                // Posting moves the work to the main loop, where the application and pending state
                // are used. The weak pointer is locked there rather than here, so the check is
                // made at the moment of use.
                platform::post_to_main_loop([weak, args = std::move(args)] {
                    auto r = weak.lock();
                    if (r && r->app) on_second_instance(*r->app, *r->pending, args);
                });
            },
            role);
        // A guard that cannot be set up does not stop the launcher: it runs on without
        // single-instance handling.
        if (!guard) {
            line(fmt::format("single instance: {}", guard.error()));
        } else if (role == platform::SingleInstance::Role::HandedOver) {
            return 0;
        } else {
            running->guard = std::move(*guard);
        }
    }

    // 2. Deep links.
    LinkService links = start.links ? *start.links : desktop_link_service(start.args);

    // 3 and 5. The opener and the dialogs are the desktop's unless given (the shell fills them
    // in once the window exists).
    platform::ShellPlugins plugins = start.plugins;

    // 4. The self-updater: the maker's feed, the built-in key; an install restarts the launcher.
    if (!plugins.updater) {
        UpdaterSettings updater;
        updater.feed_url = std::string(build::site_url) + AppValues{}.updater_endpoint_path;
        updater.current_version = AppValues{}.version;
        updater.public_key = build::update_pubkey;
        if (auto exe = platform::executable_path()) updater.executable = *exe;
        std::weak_ptr<Running> weak = running;
        // The settings are captured by value because the restart callback runs long after this
        // block has ended. The restart itself is posted to the main loop, which is where the guard
        // and the shell are touched.
        plugins.updater = std::make_shared<SelfUpdater>(updater, [weak, updater] {
            platform::post_to_main_loop([weak, exe = updater.executable] {
                auto r = weak.lock();
                if (!r) return;
                // The new start must find the guard free, or it would hand over to this one.
                r->guard.reset();
                auto started = platform::spawn_detached(platform::Command{exe, {}, {}, {}});
                if (!started) line(fmt::format("updater: restarting: {}", started.error()));
                if (r->shell) r->shell->quit();
            });
        });
    }

    // The context, on a thread of its own with an 8 MiB stack.
    const platform::PageSet& pages = start.pages ? *start.pages : talvorn::pages::product_pages();
    // Two layers: an empty optional means the builder stored nothing, while an error inside it
    // carries the reason. The test below has to check the outer layer before it looks at the inner
    // one.
    std::optional<tl::expected<AppContext, std::string>> built;
    auto thread = run_on_large_stack([&] {
        try {
            built = build_app_context(pages);
        } catch (const std::exception& e) {
            built = tl::make_unexpected(std::string(e.what()));
        }
    });
    if (!thread) {
        line(thread.error());
        return 101;
    }
    if (!built || !*built) {
        line(fmt::format("the generated application context failed during its creation: {}",
                         built ? built->error() : "no context"));
        return 101;
    }
    AppContext context = std::move(**built);

    // The window.
    if (auto gtk = platform::init_gtk(); !gtk) {
        line(fmt::format("running the application failed: {}", gtk.error()));
        return 101;
    }
    platform::ShellConfig config;
    config.label = context.values.window_label;
    config.title = context.values.window_title;
    config.width = context.values.window_width;
    config.height = context.values.window_height;
    config.background = context.values.window_background;
    config.pages = context.pages;
    config.start_path = context.values.start_page;
    config.web_data_dir = data_dir() / "webview";
    config.console_messages = start.console_messages;
    config.page_config = page_config();
    plugins.version = context.values.version;

    // The command handler is made once the application handle exists; calls only arrive once
    // the loop runs, so the slot is filled by then.
    auto handler = std::make_shared<platform::CommandHandler>();
    // The shell wants a handler now, but the real one needs the handle that the shell provides.
    // The lambda therefore looks into the shared slot at call time.
    auto shell = platform::WebShell::create(
        config,
        [handler](const std::string& name, nlohmann::json args, platform::Reply reply) {
            // Testing the slot first matters because calling an empty std::function throws; an
            // unfilled or cleared slot answers false.
            return *handler && (*handler)(name, std::move(args), std::move(reply));
        },
        plugins);
    if (!shell) {
        line(fmt::format("running the application failed: {}", shell.error()));
        return 101;
    }
    running->shell = shell->get();
    running->app = (*shell)->handle();
    // A caller's command factory takes the place of the standard table, and it receives the same
    // pending state that links and second starts use.
    if (start.commands) {
        *handler = start.commands(running->app, running->pending);
    } else {
        CommandSeams seams;
        seams.pending = running->pending;
        *handler = app_command_handler(running->app, seams);
    }

    (*shell)->run([&] {
        // The caller's on_started comes after the setup, so it sees the links registered and the
        // start link already handled.
        setup_app(running->app, running->pending, links, start.hooks);
        if (start.on_started) start.on_started(**shell, running->app);
    });
    running->shell = nullptr;
    // A handler of the caller's may hold the application, which holds the page bridge, which
    // holds the handler.
    *handler = nullptr;
    return 0;
}

// Fills in the arguments and the hooks and leaves the rest unset, so run_windowed picks the
// desktop links, the built-in pages and the standard commands.
int run_window(const std::vector<std::string>& args) {
    WindowStart start;
    start.args = args;
    start.hooks.apply_ue4ss_settings = [](const game::LauncherSettings& settings) {
        return game::apply_ue4ss_settings(settings);
    };
    start.hooks.restore_set_aside_at_start = [] { game::restore_set_aside_at_start(); };
    // Called on the background recovery thread. A failure is logged there and does not keep the
    // set-aside restore from running next.
    start.hooks.recover_runtime_install = [] {
        if (auto recovered = game::recover_runtime_install(); !recovered) {
            line(fmt::format("runtime: the interrupted install could not be finished: {}",
                             recovered.error()));
        }
    };
    start.hooks.start_crash_watcher = [](AppHandlePtr app) {
        crash::start_crash_watcher(std::move(app));
    };
    return run_windowed(std::move(start));
}

}  // namespace talvorn::app

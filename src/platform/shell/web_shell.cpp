/*
 * Shows an application's pages in a GTK window with a WebKit view and carries messages between
 * page and program. create builds the window, the bridge, the web context and the view in that
 * order around a shared State; run then loads the start page and blocks in the GTK main loop. Page
 * messages enter through on_script_message and go to the bridge, while messages for the page are
 * posted to the main loop and end in State::deliver. Page files are answered by
 * serve_scheme_request under the app's own scheme. GTK and WebKit callbacks hold a raw State
 * pointer, whereas posted work holds a weak one and does nothing once the State is gone.
 */
#include "talvorn/platform/web_shell.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "talvorn/encoding/json/write.hpp"
#include "talvorn/platform/desktop_opener.hpp"
#include "talvorn/platform/gtk_dialogs.hpp"
#include "talvorn/platform/navigation_policy.hpp"
#include "talvorn/platform/page_interface.hpp"

namespace talvorn::platform {

// ---- main loop -------------------------------------------------------------------------------

namespace {

// Work handed to the GTK thread from any thread. The mutex guards both other fields, which must
// change together: tasks waiting with scheduled false would sit there until the next post.
struct MainLoopQueue {
    std::mutex mutex;
    std::deque<std::function<void()>> tasks;
    // True from the moment an idle source is added until run_posted takes the batch, so a burst of
    // posts shares one source.
    bool scheduled = false;
};

MainLoopQueue& main_loop_queue() {
    static auto* queue = new MainLoopQueue;  // never destroyed: threads may post during exit
    return *queue;
}

// Runs on the main loop and drains what has been posted so far. With three posts before the loop
// gets here, the first adds the source, the other two only append, and this one call runs all
// three in posting order.
gboolean run_posted(gpointer) {
    auto& queue = main_loop_queue();
    std::deque<std::function<void()>> batch;
    {
        std::lock_guard lock(queue.mutex);
        // The tasks are moved out and run without the lock, because a task may itself call
        // post_to_main_loop and the mutex is not recursive. As scheduled is already false again,
        // such a post adds a new source and runs in a later batch.
        batch.swap(queue.tasks);
        queue.scheduled = false;
    }
    for (auto& task : batch) {
        // An exception must not unwind through GLib's C frames, and one failing task must not keep
        // the rest of the batch from running.
        try {
            task();
        } catch (const std::exception& e) {
            std::fputs(fmt::format("shell: a main-loop task failed: {}\n", e.what()).c_str(),
                       stderr);
        }
    }
    // Removes this source; the next post adds a fresh one.
    return G_SOURCE_REMOVE;
}

}  // namespace

// Callable from any thread, the main thread included. The task never runs inside this call, so a
// caller on the main thread cannot rely on its effect when this returns.
void post_to_main_loop(std::function<void()> task) {
    auto& queue = main_loop_queue();
    std::lock_guard lock(queue.mutex);
    queue.tasks.push_back(std::move(task));
    if (!queue.scheduled) {
        queue.scheduled = true;
        // Default priority rather than the usual idle priority, so that posted tasks are not held
        // back behind GTK's resizing and redrawing.
        g_idle_add_full(G_PRIORITY_DEFAULT, run_posted, nullptr, nullptr);
    }
}

// Must succeed before a window is made. The environment variable is set first so that WebKit finds
// it when it starts, and the final 0 keeps a value the user has already set. gtk_init_check
// reports a missing display, where gtk_init would end the process.
tl::expected<void, std::string> init_gtk() {
    ::setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 0);
    if (!gtk_init_check(nullptr, nullptr)) {
        return tl::make_unexpected(std::string("cannot open the display"));
    }
    return {};
}

// Sent as a header with each page file. Scripts and connections are limited to the app's origin
// and inline scripts are not allowed, while inline styles are. Images and media may also come from
// the web, so a page can show remote pictures without being able to run remote code.
std::string page_content_security_policy() {
    return "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; "
           "img-src 'self' data: blob: https: http:; media-src 'self' blob: https: http:; "
           "font-src 'self' data:; connect-src 'self'; frame-src 'none'; child-src 'none'; "
           "worker-src 'none'; object-src 'none'; base-uri 'none'; form-action 'none'; "
           "frame-ancestors 'none'";
}

std::string WebShell::app_origin(const std::string& scheme) {
    return scheme + "://localhost";
}

// ---- shell state -----------------------------------------------------------------------------

struct WebShell::State : std::enable_shared_from_this<WebShell::State> {
    ShellConfig config;
    std::string origin;
    // Borrowed, like view: GTK owns the window and the window owns the view. Both become null when
    // the window is destroyed, so test them before use.
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
    // Holds a reference of our own, as content does; the destructor gives both back. They may
    // still be null if create did not get that far.
    WebKitWebContext* context = nullptr;
    WebKitUserContentManager* content = nullptr;
    // Shared with the handles given out by WebShell::handle, so it can outlive this State.
    std::shared_ptr<PageBridge> bridge;
    std::shared_ptr<OpenerService> opener;
    // True only while gtk_main is running from run; it decides whether gtk_main_quit may be
    // called.
    bool running = false;
    // Set once when the window goes away and never cleared, so a closed shell cannot be run again.
    bool closed = false;

    ~State() {
        if (content) g_object_unref(content);
        if (context) g_object_unref(context);
    }

    // Main thread: hands one message to the page's interface, only while the page on the app's
    // origin is shown.
    void deliver(const std::string& message) {
        if (closed || !view) return;
        const char* uri = webkit_web_view_get_uri(view);
        if (!uri || !is_app_address(uri, origin)) return;
        // Encodes the message as a quoted string literal, so its quotes and backslashes cannot end
        // the script early. The message {"a":1} becomes "{\"a\":1}", and the page receives text,
        // not an object.
        std::string literal = json::to_compact_lossy(message);
        // The test before && turns the call into a no-op in a page where the interface object does
        // not exist.
        std::string script =
            "window.__TALVORN_SHELL__ && window.__TALVORN_SHELL__.deliver(" + literal + ");";
        // No callback is passed, so a script error in the page is not reported back here.
        webkit_web_view_evaluate_javascript(view, script.c_str(),
                                            static_cast<gssize>(script.size()), nullptr, nullptr,
                                            nullptr, nullptr, nullptr);
    }

    // Main thread only. Showing comes first for a hidden window, then un-minimising, then the
    // request for focus.
    void raise() {
        if (closed || !window) return;
        gtk_widget_show(window);
        gtk_window_deiconify(GTK_WINDOW(window));
        gtk_window_present(GTK_WINDOW(window));
    }
};

namespace {

using State = WebShell::State;

// What the rest of the program holds to reach the page. The weak State lets the window and the web
// objects go while handles are still around; the strong bridge keeps emit callable even then.
class ShellHandle : public AppHandle {
  public:
    ShellHandle(std::weak_ptr<State> state, std::shared_ptr<PageBridge> bridge)
        : state_(std::move(state)), bridge_(std::move(bridge)) {}

    void emit(std::string_view event, std::string payload_json) override {
        bridge_->emit(event, payload_json);
    }

    tl::expected<void, std::string> try_emit(std::string_view event,
                                             std::string payload_json) override {
        // Tests whether the State still exists, not whether its window is open. While a WebShell
        // outlives its closed window the event still goes to the bridge, and deliver drops
        // whatever arrives for the page.
        if (state_.expired()) return tl::make_unexpected(std::string("window main is closed"));
        bridge_->emit(event, payload_json);
        return {};
    }

    void raise_main_window() override {
        // GTK may be used on the main thread only, so the call is posted. The State is looked up
        // when the task runs, since the shell may have gone in between.
        post_to_main_loop([weak = state_] {
            if (auto state = weak.lock()) state->raise();
        });
    }

  private:
    std::weak_ptr<State> state_;
    std::shared_ptr<PageBridge> bridge_;
};

// The one failure answer the page gets, whatever the cause. WebKit does not take over the error,
// so it is freed here.
void finish_not_found(WebKitURISchemeRequest* request) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
}

// Answers one request for the app's scheme from the configured page files. A foreign address, a
// missing page source and a file that cannot be served all end in the same not-found error. The
// objects made on the way are reference counted, and each is released here as soon as the next one
// holds it.
void serve_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
    auto* state = static_cast<State*>(data);
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    if (!uri || !is_app_address(uri, state->origin) || !state->config.pages) {
        return finish_not_found(request);
    }
    const char* path = webkit_uri_scheme_request_get_path(request);
    auto file = serve_page_file(*state->config.pages, path ? path : "/");
    if (!file) {
        // A plain missing file stays silent; other errors go to stderr, because the page cannot
        // tell the two apart.
        if (file.error() != "not found") {
            std::fputs(fmt::format("shell: {}: {}\n", path ? path : "/", file.error()).c_str(),
                       stderr);
        }
        return finish_not_found(request);
    }
    gsize size = file->bytes.size();
    // Copies the bytes, so the response does not depend on file, which ends with this function
    // while WebKit may still be reading.
    GBytes* bytes = g_bytes_new(file->bytes.data(), size);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    g_bytes_unref(bytes);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
    g_object_unref(stream);
    webkit_uri_scheme_response_set_status(response, 200, "OK");
    // WebKit takes the bare media type here; the page files are UTF-8 where that matters.
    std::string type = file->mime.substr(0, file->mime.find(';'));
    // Cuts the type at the first semicolon: "text/html; charset=utf-8" becomes "text/html".
    // Without a semicolon find gives npos and the whole string is kept. The full value still goes
    // out in the Content-Type header below.
    webkit_uri_scheme_response_set_content_type(response, type.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Security-Policy",
                                page_content_security_policy().c_str());
    soup_message_headers_append(headers, "Content-Type", file->mime.c_str());
    soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
    soup_message_headers_append(headers, "Cache-Control", "no-store");
    // The response takes ownership of the headers, so they are not freed here.
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
}

// Entry point for messages from the page. The view's current address is checked first, then the
// type, and last the bridge checks the message itself; a failed check drops the message.
void on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
    auto* state = static_cast<State*>(data);
    if (!state->view || !state->bridge) return;
    const char* uri = webkit_web_view_get_uri(state->view);
    if (!uri || !is_app_address(uri, state->origin)) return;
    JSCValue* value = webkit_javascript_result_get_js_value(result);
    if (!jsc_value_is_string(value)) return;
    // Returns a newly allocated string, which is copied and then freed with g_free.
    gchar* text = jsc_value_to_string(value);
    std::string message = text ? text : "";
    g_free(text);
    if (!state->bridge->receive(message)) {
        std::fputs("shell: dropped a page message without the run's secret\n", stderr);
    }
}

// Decides where navigations and new-window requests go. TRUE tells WebKit that the decision has
// been made here, FALSE leaves it to WebKit's default, as for the response decisions that are not
// handled. The choice itself lies in decide_navigation; this function gathers its input and
// carries out the answer.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer data) {
    auto* state = static_cast<State*>(data);
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
        type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        return FALSE;
    }
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
        WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    NavigationRequest request;
    request.kind = type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION
                       ? NavigationRequest::Kind::NewWindow
                       : NavigationRequest::Kind::Navigate;
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    request.address = uri ? uri : "";
    request.link_click =
        webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED;
    // True if either key was held: with Control as 4 and Shift as 1 the mask is 5, so Control
    // alone gives 4 & 5 = 4, while Alt alone gives 8 & 5 = 0.
    request.control_or_shift =
        (webkit_navigation_action_get_modifiers(action) & (GDK_CONTROL_MASK | GDK_SHIFT_MASK)) != 0;
    switch (decide_navigation(request, state->origin)) {
        case NavigationDecision::Allow:
            webkit_policy_decision_use(decision);
            return TRUE;
        case NavigationDecision::OpenExternally: {
            // The view stays on its page even when the opener then fails; the failure is only
            // logged.
            webkit_policy_decision_ignore(decision);
            auto opened = state->opener->open_url(request.address);
            if (!opened) std::fputs(("shell: " + opened.error() + "\n").c_str(), stderr);
            return TRUE;
        }
        case NavigationDecision::Refuse:
            webkit_policy_decision_ignore(decision);
            return TRUE;
    }
    return FALSE;
}

// Null means that no second web view is made, so even a new-window action that was let through
// opens nothing inside the app.
GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) {
    return nullptr;
}

// Runs whenever the window is destroyed, by the user or by ~WebShell. Clearing the pointers makes
// later deliveries, raises and snapshots stop at their null checks. The loop is ended only if run
// started it, since gtk_main_quit needs a running loop.
void on_destroy(GtkWidget*, gpointer data) {
    auto* state = static_cast<State*>(data);
    state->closed = true;
    state->window = nullptr;
    state->view = nullptr;
    if (state->running) gtk_main_quit();
}

void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer) {
    std::fputs(fmt::format("shell: the web process ended ({})\n",
                           reason == WEBKIT_WEB_PROCESS_CRASHED ? "crashed" : "out of memory")
                   .c_str(),
               stderr);
}

}  // namespace

// ---- WebShell --------------------------------------------------------------------------------

WebShell::WebShell(std::shared_ptr<State> state) : state_(std::move(state)) {}

// A window the user has closed is already null here and is not destroyed twice. Otherwise the
// fields are cleared before gtk_widget_destroy, because that call runs on_destroy at once, while
// state_ is still alive.
WebShell::~WebShell() {
    if (state_->window) {
        GtkWidget* window = state_->window;
        state_->closed = true;
        state_->window = nullptr;
        state_->view = nullptr;
        gtk_widget_destroy(window);
    }
}

// Builds everything but shows and loads nothing; that is left to run. GTK must be initialised
// already. On failure the caller gets an error text and no shell.
tl::expected<std::unique_ptr<WebShell>, std::string> WebShell::create(ShellConfig config,
                                                                      CommandHandler commands,
                                                                      ShellPlugins plugins) {
    auto state = std::make_shared<State>();
    state->config = std::move(config);
    state->origin = app_origin(state->config.scheme);

    // The window first: the desktop plug-ins need it as their parent.
    state->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_widget_set_name(state->window, state->config.label.c_str());
    gtk_window_set_title(GTK_WINDOW(state->window), state->config.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(state->window), state->config.width,
                                state->config.height);
    gtk_window_set_role(GTK_WINDOW(state->window), state->config.label.c_str());

    if (!plugins.dialogs) plugins.dialogs = std::make_shared<GtkDialogs>(GTK_WINDOW(state->window));
    if (!plugins.opener) plugins.opener = std::make_shared<DesktopOpener>();
    // Copied before plugins is moved into the bridge below; on_decide_policy needs it for links
    // that open outside the app.
    state->opener = plugins.opener;

    // The State owns the bridge and the bridge owns this callback, so a shared pointer in it would
    // form a cycle and neither would be freed.
    std::weak_ptr<State> weak = state;
    state->bridge = std::make_shared<PageBridge>(
        make_run_secret(), std::move(commands), std::move(plugins), [weak](std::string message) {
            post_to_main_loop([weak, message = std::move(message)] {
                if (auto s = weak.lock()) s->deliver(message);
            });
        });

    // With a folder such as /x the site data lives in /x/data and the cache in /x/cache. Without
    // one the manager is ephemeral and keeps website data in memory only.
    WebKitWebsiteDataManager* data =
        state->config.web_data_dir
            ? webkit_website_data_manager_new(
                  "base-data-directory", (*state->config.web_data_dir / "data").c_str(),
                  "base-cache-directory", (*state->config.web_data_dir / "cache").c_str(), nullptr)
            : webkit_website_data_manager_new_ephemeral();
    state->context = webkit_web_context_new_with_website_data_manager(data);
    g_object_unref(data);
    webkit_web_context_set_cache_model(state->context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(state->context);
    // WebKit treats an unknown scheme as insecure, so the app's scheme is registered as secure and
    // as able to take part in CORS requests before a page is loaded.
    webkit_security_manager_register_uri_scheme_as_secure(security, state->config.scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security,
                                                                state->config.scheme.c_str());
    // The State is passed without a reference and without a destroy notifier, as in the signal
    // connections below.
    webkit_web_context_register_uri_scheme(state->context, state->config.scheme.c_str(),
                                           serve_scheme_request, state.get(), nullptr);

    state->content = webkit_user_content_manager_new();
    std::string script = page_interface_script(PageTransport::webkit, state->bridge->secret(),
                                               state->origin, state->config.page_config);
    std::string pattern = state->origin + "/*";
    const gchar* allow[] = {pattern.c_str(), nullptr};
    // Injected at document start, so the interface exists before the page's own scripts run, and
    // in the top frame only.
    WebKitUserScript* user_script =
        webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
    webkit_user_content_manager_add_script(state->content, user_script);
    webkit_user_script_unref(user_script);
    // Connected before the handler is registered, so that no message can arrive without a
    // receiver. The name after the double colon must match the registered one.
    g_signal_connect(state->content, "script-message-received::talvorn",
                     G_CALLBACK(on_script_message), state.get());
    if (!webkit_user_content_manager_register_script_message_handler(state->content, "talvorn")) {
        // The State's destructor does not destroy the window, so it is done here. on_destroy is
        // not connected yet and does not run.
        gtk_widget_destroy(state->window);
        return tl::make_unexpected(std::string("the page's message handler cannot be registered"));
    }

    WebKitSettings* settings = webkit_settings_new();
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
    webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);
    webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
    webkit_settings_set_enable_write_console_messages_to_stdout(settings,
                                                                state->config.console_messages);

    // The context and the content manager can be set only while the view is being constructed,
    // hence g_object_new with properties. The new view is floating until the window takes it over
    // in gtk_container_add.
    state->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", state->context,
                                               "user-content-manager", state->content, "settings",
                                               settings, nullptr));
    g_object_unref(settings);
    // The page's background under everything the window draws before the page paints: the
    // window itself (the theme's light grey otherwise shows first) and the web view.
    GdkRGBA background;
    // An empty or unreadable colour leaves both backgrounds as they are.
    if (!state->config.background.empty() &&
        gdk_rgba_parse(&background, state->config.background.c_str())) {
        webkit_web_view_set_background_color(state->view, &background);
        GtkCssProvider* css = gtk_css_provider_new();
        gchar* colour = gdk_rgba_to_string(&background);
        // The parsed colour is written back in a form CSS accepts: "#102030" gives "window {
        // background-color: rgb(16,32,48); }".
        std::string rule = std::string("window { background-color: ") + colour + "; }";
        g_free(colour);
        if (gtk_css_provider_load_from_data(css, rule.c_str(), -1, nullptr)) {
            gtk_style_context_add_provider(gtk_widget_get_style_context(state->window),
                                           GTK_STYLE_PROVIDER(css),
                                           GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
        }
        g_object_unref(css);
    }
    g_signal_connect(state->view, "decide-policy", G_CALLBACK(on_decide_policy), state.get());
    g_signal_connect(state->view, "create", G_CALLBACK(on_create), state.get());
    g_signal_connect(state->view, "web-process-terminated", G_CALLBACK(on_web_process_terminated),
                     state.get());
    gtk_container_add(GTK_CONTAINER(state->window), GTK_WIDGET(state->view));
    g_signal_connect(state->window, "destroy", G_CALLBACK(on_destroy), state.get());

    return std::unique_ptr<WebShell>(new WebShell(std::move(state)));
}

// May be called more than once; the handles share one bridge and do not keep the window alive.
AppHandlePtr WebShell::handle() const {
    return std::make_shared<ShellHandle>(state_, state_->bridge);
}

// Shows the window, starts loading and blocks until quit is called or the window is destroyed.
// Loading makes progress only once the loop turns, so on_start runs before the page can answer.
void WebShell::run(const std::function<void()>& on_start) {
    if (state_->closed) return;
    gtk_widget_show_all(state_->window);
    std::string start = state_->origin + state_->config.start_path;
    webkit_web_view_load_uri(state_->view, start.c_str());
    if (on_start) on_start();
    // on_start may have closed the window. on_destroy did not stop a loop then, as running was
    // still false, so entering gtk_main now would leave nothing to end it.
    if (state_->closed) return;
    state_->running = true;
    gtk_main();
    state_->running = false;
}

// Ends the loop but leaves the window to the destructor. Outside run it does nothing and is not
// remembered for a later run.
void WebShell::quit() {
    if (state_->running) gtk_main_quit();
}

namespace {

// Carries the target path and the callback across the asynchronous snapshot. save_snapshot
// allocates it and on_snapshot takes it back.
struct SnapshotRun {
    std::filesystem::path png;
    std::function<void(tl::expected<void, std::string>)> done;
};

void on_snapshot(GObject* source, GAsyncResult* result, gpointer data) {
    // Takes ownership first, so each return below frees the request; each path also calls done
    // exactly once.
    std::unique_ptr<SnapshotRun> run(static_cast<SnapshotRun*>(data));
    GError* error = nullptr;
    cairo_surface_t* surface =
        webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &error);
    if (!surface) {
        std::string text = error ? error->message : "no snapshot";
        if (error) g_error_free(error);
        return run->done(tl::make_unexpected(text));
    }
    cairo_status_t status = cairo_surface_write_to_png(surface, run->png.c_str());
    // Released before the status is looked at, so a failed write does not leak the surface.
    cairo_surface_destroy(surface);
    if (status != CAIRO_STATUS_SUCCESS) {
        return run->done(tl::make_unexpected(std::string(cairo_status_to_string(status))));
    }
    run->done({});
}

}  // namespace

// Captures the visible part of the page. With a closed window done is called before this returns,
// otherwise later from the main loop, so callers must cope with both.
void WebShell::save_snapshot(const std::filesystem::path& png,
                             std::function<void(tl::expected<void, std::string>)> done) {
    if (!state_->view) return done(tl::make_unexpected(std::string("window main is closed")));
    webkit_web_view_get_snapshot(state_->view, WEBKIT_SNAPSHOT_REGION_VISIBLE,
                                 WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr, on_snapshot,
                                 new SnapshotRun{png, std::move(done)});
}

}  // namespace talvorn::platform

// Opens the launcher's window with a page that paints no background of its own and reads back
// what the screen shows in the middle of the window: at its first frame, before the page has
// loaded, and after the page has loaded. Both must be the page's background colour, so the
// window never flashes the desktop theme's or the web view's own.
//
//   window_first_frame [--timeout SECONDS]
//
// Prints "first frame: #rrggbb" and "loaded: #rrggbb", then "first-frame: passed" and exits 0,
// or "first-frame: failed: ..." and exits 1.

#include <gtk/gtk.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "talvorn/app/window.hpp"
#include "talvorn/pages/blank_pages.hpp"
#include "talvorn/platform/web_shell.hpp"

namespace {

talvorn::platform::WebShell* shell = nullptr;
GtkWidget* window = nullptr;
std::optional<std::string> first_frame;
std::optional<std::string> loaded;
std::string failure;

// The colour the screen shows in the middle of the window, as "#rrggbb".
std::optional<std::string> middle_colour() {
    GdkWindow* gdk = window ? gtk_widget_get_window(window) : nullptr;
    if (!gdk) return std::nullopt;
    const int x = gdk_window_get_width(gdk) / 2, y = gdk_window_get_height(gdk) / 2;
    GdkPixbuf* pixel = gdk_pixbuf_get_from_window(gdk, x, y, 1, 1);
    if (!pixel) return std::nullopt;
    const guchar* p = gdk_pixbuf_get_pixels(pixel);
    std::string text = fmt::format("#{:02x}{:02x}{:02x}", p[0], p[1], p[2]);
    g_object_unref(pixel);
    return text;
}

gboolean read_first_frame(gpointer) {
    first_frame = middle_colour();
    return G_SOURCE_REMOVE;
}

gboolean on_draw(GtkWidget*, cairo_t*, gpointer) {
    // Read once the first frame has reached the screen, before anything else is drawn.
    if (!first_frame) g_idle_add_full(G_PRIORITY_HIGH, read_first_frame, nullptr, nullptr);
    return FALSE;
}

gboolean read_loaded(gpointer) {
    loaded = middle_colour();
    shell->quit();
    return G_SOURCE_REMOVE;
}

}  // namespace

int main(int argc, char** argv) {
    int timeout = 60;
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::string(argv[i]) == "--timeout") timeout = std::atoi(argv[++i]);
    }
    talvorn::app::WindowStart start;
    start.args = {argv[0]};
    start.pages = &talvorn::pages::blank_pages();
    start.commands = [](talvorn::AppHandlePtr, std::shared_ptr<talvorn::app::Pending>) {
        return [](const std::string& name, nlohmann::json, talvorn::platform::Reply reply) {
            if (name != "loaded") return false;
            reply({true, "null"});
            // Time for the loaded page to reach the screen.
            g_timeout_add(500, read_loaded, nullptr);
            return true;
        };
    };
    start.on_started = [timeout](talvorn::platform::WebShell& s, talvorn::AppHandlePtr) {
        shell = &s;
        GList* toplevels = gtk_window_list_toplevels();
        for (GList* item = toplevels; item; item = item->next) {
            if (std::string(gtk_widget_get_name(GTK_WIDGET(item->data))) == "main") {
                window = GTK_WIDGET(item->data);
            }
        }
        g_list_free(toplevels);
        if (!window) {
            failure = "no window main";
            return s.quit();
        }
        g_signal_connect_after(window, "draw", G_CALLBACK(on_draw), nullptr);
        std::thread([timeout] {
            std::this_thread::sleep_for(std::chrono::seconds(timeout));
            talvorn::platform::post_to_main_loop([] {
                failure = "timed out";
                shell->quit();
            });
        }).detach();
    };
    const int code = talvorn::app::run_windowed(std::move(start));
    std::printf("first frame: %s\nloaded: %s\n", first_frame.value_or("none").c_str(),
                loaded.value_or("none").c_str());
    const std::string wanted = talvorn::app::AppValues{}.window_background;
    if (code != 0) failure = fmt::format("the window start ended with {}", code);
    if (failure.empty() && (first_frame != wanted || loaded != wanted)) {
        failure = "the window does not show " + wanted;
    }
    if (!failure.empty()) {
        std::printf("first-frame: failed: %s\n", failure.c_str());
        return 1;
    }
    std::printf("first-frame: passed\n");
    return 0;
}

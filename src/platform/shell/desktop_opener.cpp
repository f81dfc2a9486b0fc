/*
 * Opens addresses and shows files through GLib's GIO, reporting failure as a text. An address goes
 * to the desktop's default handler once the navigation policy admits it. A path is first offered
 * to the file manager over the session bus, and when that does not work its folder is opened with
 * the default handler instead. These calls are synchronous, so the calling thread waits for them.
 */
#include "talvorn/platform/desktop_opener.hpp"

#include <gio/gio.h>

#include <filesystem>

#include <fmt/format.h>

#include "talvorn/platform/environment.hpp"
#include "talvorn/platform/navigation_policy.hpp"

namespace talvorn::platform {

namespace {

// Takes ownership of the error and frees it, so the pointer must not be used afterwards. Callers
// that drop the text still call it to release the error.
std::string take_message(GError* error) {
    std::string text = error && error->message ? error->message : "unknown error";
    if (error) g_error_free(error);
    return text;
}

tl::expected<void, std::string> launch_default(const std::string& uri) {
    GError* error = nullptr;
    if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) {
        return tl::make_unexpected(take_message(error));
    }
    return {};
}

std::optional<std::string> file_uri(const std::filesystem::path& path) {
    GError* error = nullptr;
    gchar* uri = g_filename_to_uri(path.c_str(), nullptr, &error);
    if (!uri) {
        take_message(error);
        return std::nullopt;
    }
    std::string out = uri;
    g_free(uri);
    return out;
}

// Only a bus that is already there: with no address and no bus socket GLib would try to start
// one through X11, which a launcher must not do on its own.
bool session_bus_present() {
    if (get_env("DBUS_SESSION_BUS_ADDRESS")) return true;
    auto runtime = user_runtime_dir();
    std::error_code ec;
    return runtime && std::filesystem::exists(*runtime / "bus", ec);
}

bool show_items(const std::string& uri) {
    if (!session_bus_present()) return false;
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!bus) {
        take_message(error);
        return false;
    }
    GVariantBuilder items;
    g_variant_builder_init(&items, G_VARIANT_TYPE("as"));
    g_variant_builder_add(&items, "s", uri.c_str());
    // g_variant_new consumes the builder and the call takes over the floating parameters, so
    // neither is freed here. No answer within 3000 ms counts as failure, which sends reveal to its
    // fallback.
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
        "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(ass)", &items, ""), nullptr,
        G_DBUS_CALL_FLAGS_NONE, 3000, nullptr, &error);
    g_object_unref(bus);
    if (!reply) {
        take_message(error);
        return false;
    }
    g_variant_unref(reply);
    return true;
}

}  // namespace

tl::expected<void, std::string> DesktopOpener::open_url(const std::string& address) {
    if (!is_openable_address(address)) {
        return tl::make_unexpected(fmt::format("Not allowed to open {}", address));
    }
    auto opened = launch_default(address);
    if (!opened)
        return tl::make_unexpected(fmt::format("Could not open {}: {}", address, opened.error()));
    return {};
}

tl::expected<void, std::string> DesktopOpener::reveal(const std::string& path) {
    std::filesystem::path p(path);
    std::error_code ec;
    // With an error_code, a path that cannot be examined counts as missing instead of throwing.
    if (!p.is_absolute() || !std::filesystem::exists(p, ec)) {
        return tl::make_unexpected(fmt::format("Could not show {}: it does not exist", path));
    }
    auto uri = file_uri(p);
    if (!uri) return tl::make_unexpected(fmt::format("Could not show {}", path));
    if (show_items(*uri)) return {};
    // A folder is opened itself, a file through its parent: "/home/u/a.txt" opens "/home/u".
    std::filesystem::path folder = std::filesystem::is_directory(p, ec) ? p : p.parent_path();
    auto folder_uri = file_uri(folder);
    if (!folder_uri) return tl::make_unexpected(fmt::format("Could not show {}", path));
    auto opened = launch_default(*folder_uri);
    if (!opened) {
        return tl::make_unexpected(fmt::format("Could not show {}: {}", path, opened.error()));
    }
    return {};
}

}  // namespace talvorn::platform

/*
 * Keeps one secret in the desktop's Secret Service through libsecret, filed under a schema name
 * and a scope. Each operation first asks the session bus whether the service runs or can be
 * started, and turns to libsecret only then. Failures come back as a KeyStoreError whose flag
 * tells a missing service from one that failed, and GLib errors sit in an ErrorHolder that frees
 * them on every way out.
 */
#include <libsecret/secret.h>

#include <cstring>
#include <utility>

#include "talvorn/platform/key_store.hpp"

namespace talvorn::platform {

namespace {

constexpr const char* secrets_name = "org.freedesktop.secrets";
constexpr const char* scope_attribute = "scope";

// Owns the GError that a GLib call fills in through its address. It is passed by reference, since
// a copy would free the same error twice, and it must be empty when a call receives it.
struct ErrorHolder {
    GError* error = nullptr;
    ~ErrorHolder() {
        if (error) g_error_free(error);
    }
    std::string message() const { return error ? error->message : "unknown error"; }
};

// Errors that mean no Secret Service answers for its name: nobody owns it and starting one
// failed or is not possible.
bool means_no_service(const GError* error) {
    if (error == nullptr) return false;
    // Error codes are numbered per domain, so the same number in another domain means something
    // else.
    if (error->domain != G_DBUS_ERROR) return false;
    switch (error->code) {
        case G_DBUS_ERROR_SERVICE_UNKNOWN:
        case G_DBUS_ERROR_NAME_HAS_NO_OWNER:
        case G_DBUS_ERROR_SPAWN_EXEC_FAILED:
        case G_DBUS_ERROR_SPAWN_FORK_FAILED:
        case G_DBUS_ERROR_SPAWN_CHILD_EXITED:
        case G_DBUS_ERROR_SPAWN_CHILD_SIGNALED:
        case G_DBUS_ERROR_SPAWN_FAILED:
        case G_DBUS_ERROR_SPAWN_SETUP_FAILED:
        case G_DBUS_ERROR_SPAWN_CONFIG_INVALID:
        case G_DBUS_ERROR_SPAWN_SERVICE_INVALID:
        case G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND:
        case G_DBUS_ERROR_SPAWN_PERMISSIONS_INVALID:
        case G_DBUS_ERROR_SPAWN_FILE_INVALID:
        case G_DBUS_ERROR_SPAWN_NO_MEMORY:
            return true;
        default:
            return false;
    }
}

KeyStoreError failure(const ErrorHolder& held) {
    return KeyStoreError{means_no_service(held.error), "Secret Service: " + held.message()};
}

KeyStoreError no_service(std::string why) {
    return KeyStoreError{true, "no Secret Service: " + std::move(why)};
}

// A boolean or string-list answer of the bus itself.
GVariant* ask_bus(GDBusConnection* bus, const char* method, GVariant* args, const char* type,
                  ErrorHolder& held) {
    // Takes over the floating args. The result belongs to the caller, who must unref it; null
    // means failure, a reply of another type included, with the reason in held. The -1 asks for
    // the default time-out.
    return g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                       "org.freedesktop.DBus", method, args, G_VARIANT_TYPE(type),
                                       G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &held.error);
}

// Whether a Secret Service runs on the session bus or can be started there. Checked before each
// operation so that a missing service is told apart from a failing one without waiting for
// libsecret's own time-outs.
tl::expected<void, KeyStoreError> reach_service() {
    ErrorHolder held;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &held.error);
    if (bus == nullptr) return tl::make_unexpected(no_service(held.message()));
    // The launcher goes on when the session bus goes away.
    g_dbus_connection_set_exit_on_close(bus, FALSE);

    bool found = false;
    GVariant* owned = ask_bus(bus, "NameHasOwner", g_variant_new("(s)", secrets_name), "(b)", held);
    if (owned != nullptr) {
        // GLib writes a gboolean, which is an int, so a C++ bool would be too small here.
        gboolean has_owner = FALSE;
        g_variant_get(owned, "(b)", &has_owner);
        g_variant_unref(owned);
        found = has_owner;
    }
    // Asked only when the first question was answered with no. If that call failed, held already
    // carries an error and must not be used again.
    if (!found && owned != nullptr) {
        GVariant* names = ask_bus(bus, "ListActivatableNames", nullptr, "(as)", held);
        if (names != nullptr) {
            GVariantIter* iter = nullptr;
            g_variant_get(names, "(as)", &iter);
            const gchar* name = nullptr;
            // The "&s" form lends the strings of names without copying, so nothing is freed per
            // name and names must outlive the loop.
            while (!found && g_variant_iter_next(iter, "&s", &name)) {
                found = std::strcmp(name, secrets_name) == 0;
            }
            g_variant_iter_free(iter);
            g_variant_unref(names);
        }
    }
    g_object_unref(bus);
    if (held.error != nullptr) return tl::make_unexpected(no_service(held.message()));
    if (!found) return tl::make_unexpected(no_service("nothing provides it on the session bus"));
    return {};
}

// The scope attribute picks the item within the schema. schema_ points into schema_name_, so a
// copied or moved object would point at the wrong string; the factory builds it in place behind a
// shared_ptr, where it stays.
class SecretServiceKeyStore final : public KeyStore {
  public:
    SecretServiceKeyStore(std::string schema_name, std::string label, std::string scope)
        : schema_name_(std::move(schema_name)), label_(std::move(label)), scope_(std::move(scope)) {
        // The zeroed rest ends the attribute list, which libsecret reads up to the first null
        // name.
        std::memset(&schema_, 0, sizeof schema_);
        schema_.name = schema_name_.c_str();
        schema_.flags = SECRET_SCHEMA_NONE;
        schema_.attributes[0] = {scope_attribute, SECRET_SCHEMA_ATTRIBUTE_STRING};
    }

    tl::expected<void, KeyStoreError> store(std::string_view secret) override {
        if (auto reached = reach_service(); !reached) return reached;
        // The explicit size lets the secret hold NUL bytes and come from a view that does not end
        // in one.
        SecretValue* value = secret_value_new(secret.data(), static_cast<gssize>(secret.size()),
                                              "application/octet-stream");
        ErrorHolder held;
        const gboolean stored = secret_password_store_binary_sync(
            &schema_, SECRET_COLLECTION_DEFAULT, label_.c_str(), value, nullptr, &held.error,
            scope_attribute, scope_.c_str(), nullptr);
        secret_value_unref(value);
        if (!stored) return tl::make_unexpected(failure(held));
        return {};
    }

    tl::expected<std::optional<std::string>, KeyStoreError> look_up() override {
        if (auto reached = reach_service(); !reached) return tl::make_unexpected(reached.error());
        ErrorHolder held;
        SecretValue* value = secret_password_lookup_binary_sync(
            &schema_, nullptr, &held.error, scope_attribute, scope_.c_str(), nullptr);
        if (held.error != nullptr) {
            if (value) secret_value_unref(value);
            return tl::make_unexpected(failure(held));
        }
        // No error and no value means that nothing is stored: an empty optional, not a failure.
        if (value == nullptr) return std::optional<std::string>{};
        gsize length = 0;
        const gchar* bytes = secret_value_get(value, &length);
        // Copied by length before the value that owns the bytes is released.
        std::optional<std::string> out(std::in_place, bytes, length);
        secret_value_unref(value);
        return out;
    }

    tl::expected<void, KeyStoreError> erase() override {
        if (auto reached = reach_service(); !reached) return reached;
        ErrorHolder held;
        // The return value is left unused because it is also false when nothing matched, and
        // erasing an absent secret counts as success here.
        secret_password_clear_sync(&schema_, nullptr, &held.error, scope_attribute, scope_.c_str(),
                                   nullptr);
        if (held.error != nullptr) return tl::make_unexpected(failure(held));
        return {};
    }

    std::string location() const override { return "the Secret Service"; }

  private:
    std::string schema_name_;
    std::string label_;
    std::string scope_;
    SecretSchema schema_;
};

}  // namespace

std::shared_ptr<KeyStore> secret_service_key_store(std::string schema_name, std::string label,
                                                   std::string scope) {
    return std::make_shared<SecretServiceKeyStore>(std::move(schema_name), std::move(label),
                                                   std::move(scope));
}

}  // namespace talvorn::platform

#include "talvorn/hub/hub_auth.hpp"

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "talvorn/build_config.hpp"
#include "talvorn/common/data_folder.hpp"
#include "talvorn/common/http_client.hpp"
#include "talvorn/common/url_encoding.hpp"
#include "talvorn/encoding/json/write.hpp"
#include "talvorn/files/files.hpp"
#include "talvorn/hub/hub_client.hpp"
#include "talvorn/platform/thread.hpp"

namespace talvorn::hub {

namespace {

constexpr const char* auth_file = "hub_auth.json";
constexpr const char* secret_service_name = "secret_service";
constexpr const char* private_file_name = "private_file";

// What `hub_auth.json` holds: the user and where the key lies, or (written elsewhere, read only)
// the key itself in the clear.
struct AuthFile {
    std::optional<std::string> key;
    std::optional<std::string> key_store;
    HubUser user;
};

}  // namespace

}  // namespace talvorn::hub

template <>
struct talvorn::json::Schema<talvorn::hub::AuthFile> {
    using T = talvorn::hub::AuthFile;
    static constexpr std::string_view name = "StoredAuth";
    static constexpr auto fields() {
        return std::make_tuple(json::omitted_if_none("key", &T::key),
                               json::omitted_if_none("key_store", &T::key_store),
                               json::required("user", &T::user));
    }
};

namespace talvorn::hub {

namespace {

// A readable sign-in file: its key in the clear, or the name of a store this build knows.
std::optional<AuthFile> read_auth_file() {
    auto text = files::read_text(hub_auth_path());
    if (!text) return std::nullopt;
    auto doc = json::parse(*text);
    if (!doc || json::repeats_a_key((*doc)->root, true)) return std::nullopt;
    auto file = json::read<AuthFile>(**doc);
    if (!file) return std::nullopt;
    if (file->key) return std::move(*file);
    if (file->key_store == secret_service_name || file->key_store == private_file_name) {
        return std::move(*file);
    }
    return std::nullopt;
}

// Stores, background erases and look-ups of the Secret Service item are ordered by this lock; an
// erase that finds a newer store than the sign-out it belongs to leaves the key alone. It may be
// held across a D-Bus round trip, so the event-loop thread never takes it: the sign-out reads the
// count of stores without it.
std::mutex& key_mutex() {
    static std::mutex mutex;
    return mutex;
}
std::atomic<std::uint64_t> key_generation{0};

// What the last look at the Secret Service found for the sign-in of a data folder (by the path of
// its `hub_auth.json`): whether the key was there. The event-loop thread answers from it and
// leaves the look itself to a thread of its own; writers note what they did under `key_mutex`,
// so a note never overtakes a later store or erase. Its own lock is never held across a call of
// a store.
struct KeyPresence {
    std::mutex mutex;
    std::map<std::string, bool> present;
    std::set<std::string> refreshing;
};

KeyPresence& key_presence() {
    // Never destroyed: a background look or erase may still note what it found while the
    // process ends and destroys its statics.
    static KeyPresence* const presence = new KeyPresence;
    return *presence;
}

std::string presence_scope() {
    return hub_auth_path().string();
}

// Call with `key_mutex` held.
void note_key_presence(const std::string& scope, bool present) {
    KeyPresence& cache = key_presence();
    std::lock_guard hold(cache.mutex);
    cache.present[scope] = present;
}

std::optional<bool> noted_key_presence(const std::string& scope) {
    KeyPresence& cache = key_presence();
    std::lock_guard hold(cache.mutex);
    auto found = cache.present.find(scope);
    if (found == cache.present.end()) return std::nullopt;
    return found->second;
}

// Looks the key up in the Secret Service and notes whether it is there; a failure of the store
// counts as not there (the key cannot be had). Call with `key_mutex` held.
tl::expected<std::optional<std::string>, platform::KeyStoreError> look_up_secret(
    platform::KeyStore& store, const std::string& scope) {
    auto key = store.look_up();
    note_key_presence(scope, key && key->has_value());
    return key;
}

// Starts one look at the Secret Service on a thread of its own unless one is under way for the
// same data folder.
void refresh_in_background(std::shared_ptr<platform::KeyStore> store, std::string scope) {
    {
        KeyPresence& cache = key_presence();
        std::lock_guard hold(cache.mutex);
        if (!cache.refreshing.insert(scope).second) return;
    }
    auto spawned = platform::spawn_background("hub sign-in: the key look-up",
                                              [store = std::move(store), scope] {
                                                  {
                                                      std::lock_guard hold(key_mutex());
                                                      (void)look_up_secret(*store, scope);
                                                  }
                                                  KeyPresence& cache = key_presence();
                                                  std::lock_guard hold(cache.mutex);
                                                  cache.refreshing.erase(scope);
                                              });
    if (!spawned) {
        std::fprintf(stderr, "hub sign-in: cannot look up the sign-in key: %s\n",
                     spawned.error().c_str());
        KeyPresence& cache = key_presence();
        std::lock_guard hold(cache.mutex);
        cache.refreshing.erase(scope);
    }
}

const nlohmann::json* member(const nlohmann::json& value, const char* key) {
    if (!value.is_object()) return nullptr;
    auto found = value.find(key);
    return found == value.end() ? nullptr : &*found;
}

std::optional<std::string> text_member(const nlohmann::json& value, const char* key) {
    const nlohmann::json* found = member(value, key);
    if (found == nullptr || !found->is_string()) return std::nullopt;
    return found->get<std::string>();
}

nlohmann::json seconds_member(const nlohmann::json& value, const char* key,
                              std::uint64_t fallback) {
    const nlohmann::json* found = member(value, key);
    if (found != nullptr && found->is_number_unsigned()) return *found;
    return fallback;
}

// The page that shows the player where to enter the code: the hub's own when it may be trusted
// with the code (https, or http to this machine), else the build's hub host with "/link". Never
// TALVORN_HUB_URL, which points at the API rather than the site.
std::string verification_page(const nlohmann::json& reply) {
    if (auto url = text_member(reply, "verification_url"); url && http::may_carry_secret(*url)) {
        return *url;
    }
    const auto origin = http::url_origin(build::hub_root);
    return (origin ? *origin : std::string(build::hub_root)) + "/link";
}

nlohmann::json user_answer(const HubUser& user) {
    auto optional = [](const std::optional<std::string>& text) {
        return text ? nlohmann::json(*text) : nlohmann::json(nullptr);
    };
    return nlohmann::json{{"id", user.id},
                          {"username", user.username},
                          {"display_name", optional(user.display_name)},
                          {"avatar_url", optional(user.avatar_url)},
                          {"role", user.role}};
}

tl::expected<void, std::string> empty_pending(PendingDeviceCode& pending) {
    auto slot = pending.lock();
    if (!slot) return tl::make_unexpected(slot.error());
    (*slot)->reset();
    return {};
}

// Keeps the key and answers the name of the store that took it.
tl::expected<const char*, std::string> store_key(const std::string& key, const KeyStores& stores) {
    std::lock_guard hold(key_mutex());
    ++key_generation;
    auto kept = stores.secret_service->store(key);
    if (kept) {
        note_key_presence(presence_scope(), true);
        if (stores.private_file) (void)stores.private_file->erase();
        return secret_service_name;
    }
    if (!kept.error().unavailable) return tl::make_unexpected(kept.error().text);
    if (!stores.private_file) {
        return tl::make_unexpected(
            "Cannot keep the sign-in key: no Secret Service is running and there is no "
            "configuration folder for a key file");
    }
    if (auto written = stores.private_file->store(key); !written) {
        return tl::make_unexpected(written.error().text);
    }
    std::fprintf(stderr, "hub sign-in: %s; the sign-in key is kept unprotected in %s\n",
                 kept.error().text.c_str(), stores.private_file->location().c_str());
    return private_file_name;
}

void erase_in_background(std::shared_ptr<platform::KeyStore> store) {
    const std::uint64_t generation = key_generation.load();
    const std::string location = store->location();
    auto spawned = platform::spawn_background(
        "hub sign-in: the key removal",
        [store = std::move(store), generation, scope = presence_scope()] {
            std::lock_guard hold(key_mutex());
            if (generation != key_generation) return;
            auto erased = store->erase();
            if (erased) note_key_presence(scope, false);
            if (!erased && !erased.error().unavailable) {
                std::fprintf(stderr, "hub sign-in: cannot remove the sign-in key from %s: %s\n",
                             store->location().c_str(), erased.error().text.c_str());
            }
        });
    if (!spawned) {
        std::fprintf(stderr, "hub sign-in: cannot remove the sign-in key from %s: %s\n",
                     location.c_str(), spawned.error().c_str());
    }
}

}  // namespace

std::filesystem::path hub_auth_path() {
    return data_file(auth_file);
}

PendingDeviceCode& pending_device_code() {
    static PendingDeviceCode pending;
    return pending;
}

tl::expected<nlohmann::json, std::string> hub_auth_start(PendingDeviceCode& pending) {
    auto reply = hub_post_json(hub_base_url() + "/auth/device/start",
                               nlohmann::json{{"client_name", "TALVORN Launcher"}},
                               SendFailure::cannot_reach);
    if (!reply) return tl::make_unexpected(reply.error());
    auto device_code = text_member(*reply, "device_code");
    if (!device_code) return tl::make_unexpected("Hub did not return a device code");
    {
        auto slot = pending.lock();
        if (!slot) return tl::make_unexpected(slot.error());
        **slot = std::move(*device_code);
    }
    const std::string user_code = text_member(*reply, "user_code").value_or("");
    return nlohmann::json{
        {"user_code", user_code},
        {"verification_url", fmt::format("{}?code={}", verification_page(*reply),
                                         http::percent_encode_strict(user_code))},
        {"interval", seconds_member(*reply, "interval", 3)},
        {"expires_in", seconds_member(*reply, "expires_in", 600)},
    };
}

tl::expected<nlohmann::json, std::string> hub_auth_poll(PendingDeviceCode& pending,
                                                        const KeyStores& stores) {
    std::string device_code;
    {
        auto slot = pending.lock();
        if (!slot) return tl::make_unexpected(slot.error());
        if (!**slot) return tl::make_unexpected("No pairing in progress");
        device_code = ***slot;
    }
    auto reply =
        hub_post_json(hub_base_url() + "/auth/device/token",
                      nlohmann::json{{"device_code", device_code}}, SendFailure::cannot_reach);
    if (!reply) return tl::make_unexpected(reply.error());
    const std::string status = text_member(*reply, "status").value_or("pending");

    if (status == "approved") {
        auto key = text_member(*reply, "key");
        if (!key) {
            return tl::make_unexpected("Approved, but the hub sent no key. Start pairing again.");
        }
        const nlohmann::json* user_value = member(*reply, "user");
        auto user = json::from_value<HubUser>(user_value ? *user_value : nlohmann::json());
        if (!user) return tl::make_unexpected(user.error().to_string());
        if (auto saved = save_stored_auth(StoredAuth{std::move(*key), *user}, stores); !saved) {
            return tl::make_unexpected(saved.error());
        }
        if (auto emptied = empty_pending(pending); !emptied) {
            return tl::make_unexpected(emptied.error());
        }
        return nlohmann::json{{"status", status}, {"user", user_answer(*user)}};
    }
    if (status == "denied" || status == "expired") {
        if (auto emptied = empty_pending(pending); !emptied) {
            return tl::make_unexpected(emptied.error());
        }
    }
    return nlohmann::json{{"status", status}};
}

tl::expected<void, std::string> save_stored_auth(const StoredAuth& auth, const KeyStores& stores) {
    auto dir = ensure_data_dir();
    if (!dir) return tl::make_unexpected(dir.error());
    auto store = store_key(auth.key, stores);
    if (!store) return tl::make_unexpected(store.error());
    AuthFile file{std::nullopt, std::string(*store), auth.user};
    auto document = json::to_pretty(file);
    if (!document) return tl::make_unexpected(document.error().to_string());
    return files::write_atomic(*dir / auth_file, *document);
}

std::optional<StoredAuth> hub_auth_status(const KeyStores& stores) {
    auto file = read_auth_file();
    if (!file) return std::nullopt;
    if (file->key) return StoredAuth{std::move(*file->key), std::move(file->user)};
    const bool in_secret_service = file->key_store == secret_service_name;
    const auto& store = in_secret_service ? stores.secret_service : stores.private_file;
    if (!store) return std::nullopt;
    auto key = [&] {
        if (!in_secret_service) return store->look_up();
        std::lock_guard hold(key_mutex());
        return look_up_secret(*store, presence_scope());
    }();
    if (!key) {
        if (!key.error().unavailable) {
            std::fprintf(stderr, "hub sign-in: cannot read the sign-in key: %s\n",
                         key.error().text.c_str());
        }
        return std::nullopt;
    }
    if (!*key) return std::nullopt;
    return StoredAuth{std::move(**key), std::move(file->user)};
}

std::optional<HubUser> stored_hub_user(const KeyStores& stores) {
    auto file = read_auth_file();
    if (!file) return std::nullopt;
    if (file->key) return std::move(file->user);
    if (file->key_store == private_file_name) {
        if (!stores.private_file) return std::nullopt;
        auto key = stores.private_file->look_up();
        if (!key || !*key) return std::nullopt;
        return std::move(file->user);
    }
    if (!stores.secret_service) return std::nullopt;
    const std::string scope = presence_scope();
    const auto present = noted_key_presence(scope);
    refresh_in_background(stores.secret_service, scope);
    // Nothing noted yet in this process: the file's word stands until the first look has been.
    if (present.value_or(true)) return std::move(file->user);
    return std::nullopt;
}

tl::expected<void, std::string> hub_sign_out(PendingDeviceCode& pending, const KeyStores& stores) {
    (void)std::remove(hub_auth_path().c_str());
    if (stores.private_file) (void)stores.private_file->erase();
    // Whatever the file said, or when it was gone: an item left in the Secret Service by a
    // sign-in whose file was lost or later kept its key elsewhere goes too.
    if (stores.secret_service) erase_in_background(stores.secret_service);
    return empty_pending(pending);
}

}  // namespace talvorn::hub

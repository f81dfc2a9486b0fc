#pragma once

// The hub sign-in: device-code pairing (`hub_auth_start`, `hub_auth_poll`), the stored sign-in
// `hub_auth.json` in the data folder (`hub_auth_status`, `stored_hub_user`), and sign-out.
//
// `hub_auth.json` never holds the key. It names where the key is kept (the Secret Service, or the
// private key file where no Secret Service runs; see key_stores.hpp) beside the player's public
// profile. A file that holds the key in the clear (`{"key": …, "user": …}`) still reads as
// signed in; the next sign-in rewrites it without the key. The key never appears in an answer,
// an error text or a log line.
//
// Threads: `stored_hub_user` and `hub_sign_out` answer without a D-Bus round trip, for the
// event-loop thread; what they ask of the Secret Service runs on threads of their own.
// Everything that fetches or stores the key (`hub_auth_poll`, `hub_auth_status`) belongs on a
// worker.

#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include "talvorn/common/poison_lock.hpp"
#include "talvorn/encoding/json/read.hpp"
#include "talvorn/hub/key_stores.hpp"

namespace talvorn::hub {

// The player's public hub profile.
struct HubUser {
    std::string id;
    std::string username;
    std::optional<std::string> display_name;
    std::optional<std::string> avatar_url;
    // The player's role on the hub; not interpreted here.
    std::string role;

    friend bool operator==(const HubUser&, const HubUser&) = default;
};

// The sign-in: the key the hub issued to this launcher (sent as the bearer token; its form is the
// hub's business) and the user it belongs to.
struct StoredAuth {
    std::string key;
    HubUser user;

    friend bool operator==(const StoredAuth&, const StoredAuth&) = default;
};

// `hub_auth.json` in the data folder (not created).
std::filesystem::path hub_auth_path();

// The pending device code of a pairing: empty, or the code the hub handed out last. A thread
// that fails while holding its lock poisons it for good.
using PendingDeviceCode = PoisonLock<std::optional<std::string>>;
// The process's one pending code; a restart forgets it.
PendingDeviceCode& pending_device_code();

// Asks the hub for a device code (POST {root}/auth/device/start with
// {"client_name":"TALVORN Launcher"}), keeps it as the pending code (replacing an earlier one) and
// answers {expires_in, interval, user_code, verification_url}: `interval` and `expires_in` as the
// hub sent them when they are JSON integers from 0 to 2^64-1, else 3 and 600; `user_code` the
// hub's text or ""; `verification_url` "{page}?code={user code, percent-encoded}", where the page
// is the hub's `verification_url` when it is https (or http to a loopback host), else the
// built-in page (the build's hub host and "/link"). Errors: `hub_client`'s text, "Cannot reach
// the hub: {}", "Hub returned {status}", the reply's decoding text, "Hub did not return a device
// code" (no text `device_code`; an earlier pending code stays), the poisoned-lock text. Worker.
tl::expected<nlohmann::json, std::string> hub_auth_start(
    PendingDeviceCode& pending = pending_device_code());

// Asks the hub once about the pending code (POST {root}/auth/device/token with
// {"device_code": …}) and answers {status} with the hub's `status` text ("pending" when it
// sends none). On "approved" it stores the sign-in (`save_stored_auth`), empties the pending code
// and answers {status, user}; on "denied" and "expired" it empties the code; on anything else
// the code stays. Errors: "No pairing in progress" (nothing pending; no request), the request
// errors of `hub_auth_start`, "Approved, but the hub sent no key. Start pairing again.", the JSON
// reader's text for an unreadable `user`, the sign-in's write error (in these three the code
// stays), the poisoned-lock text (also after the sign-in was written, which then stays). The
// lock is never held during a request or a file operation. Worker.
tl::expected<nlohmann::json, std::string> hub_auth_poll(
    PendingDeviceCode& pending = pending_device_code(),
    const KeyStores& stores = default_key_stores());

// Stores a sign-in: creates the data folder, keeps the key in the Secret Service (or, when none
// runs, in the private key file, saying so in one standard-error line, and erases a key file
// left by an earlier sign-in when the Secret Service took it), then replaces `hub_auth.json`
// whole with the user and the store's name, pretty-printed. Errors: the folder's or the file's
// I/O text, or the key store's text. Worker.
tl::expected<void, std::string> save_stored_auth(const StoredAuth& auth,
                                                 const KeyStores& stores = default_key_stores());

// The stored sign-in with its key, or none: no readable `hub_auth.json` (missing, not UTF-8, not
// JSON, a key given twice, a required key missing, a wrong type), or its key is not where the
// file says (a store's failure writes one standard-error line). Never fails; changes nothing.
// Worker: it may ask the Secret Service.
std::optional<StoredAuth> hub_auth_status(const KeyStores& stores = default_key_stores());

// The user of the stored sign-in, or none when there is no sign-in whose key can be had: the file
// does not read as a sign-in, or its key is not where it says. A key in the clear or in the key
// file is checked at once (a file read); for the Secret Service the answer is what the last look
// in this process found (a store, an erase, `hub_auth_status`, or the look this call starts on a
// thread of its own), and the file's word before any look has been. The key is never answered.
// Never fails; for the event-loop thread (no D-Bus round trip here).
std::optional<HubUser> stored_hub_user(const KeyStores& stores = default_key_stores());

// Deletes `hub_auth.json` (every failure ignored) and the key: the private key file at once,
// the Secret Service item on a thread of its own whatever the file named, so an item orphaned by a
// lost file goes too (skipped when a new sign-in was stored meanwhile). Then empties the pending
// code. Error: the poisoned-lock text only (the file is deleted even then). The hub is not
// contacted. Any thread.
tl::expected<void, std::string> hub_sign_out(PendingDeviceCode& pending = pending_device_code(),
                                             const KeyStores& stores = default_key_stores());

}  // namespace talvorn::hub

template <>
struct talvorn::json::Schema<talvorn::hub::HubUser> {
    using T = talvorn::hub::HubUser;
    static constexpr std::string_view name = "HubUser";
    static constexpr auto fields() {
        return std::make_tuple(
            json::required("id", &T::id), json::required("username", &T::username),
            json::optional("display_name", &T::display_name),
            json::optional("avatar_url", &T::avatar_url), json::required("role", &T::role));
    }
};

template <>
struct talvorn::json::Schema<talvorn::hub::StoredAuth> {
    using T = talvorn::hub::StoredAuth;
    static constexpr std::string_view name = "StoredAuth";
    static constexpr auto fields() {
        return std::make_tuple(json::required("key", &T::key), json::required("user", &T::user));
    }
};

#pragma once

// Shared pieces of the sign-in tests: key stores that never reach a keyring, the hub's pairing
// replies, and the check that a key stays out of sight along a whole sign-in.

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "support/fake_hub.hpp"
#include "support/temp_env.hpp"
#include "talvorn/hub/hub_auth.hpp"

namespace talvorn::hub::testing {

// No session bus can be found (nor started through X11), so the Secret Service is missing.
inline void without_session_bus(talvorn::testing::IsolatedEnv& env) {
    env.set("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
    env.set("DISPLAY", std::nullopt);
}

// TALVORN_HUB_URL names a loopback hub that is gone: nothing listens on its port.
void point_at_a_gone_hub(talvorn::testing::IsolatedEnv& env);

struct FakeStores {
    std::shared_ptr<platform::MemoryKeyStore> secret_service =
        std::make_shared<platform::MemoryKeyStore>("the Secret Service");
    std::shared_ptr<platform::MemoryKeyStore> private_file =
        std::make_shared<platform::MemoryKeyStore>("/keys/hub_auth.key");
    KeyStores stores() const { return KeyStores{secret_service, private_file}; }
};

// The user every approval in these tests carries, as the hub sends it.
inline constexpr const char* hub_user_json =
    R"({"username":"ada","id":"u1","display_name":"Ada","role":"player","extra":1})";

inline std::string approved_reply(const std::string& key) {
    return R"({"status":"approved","key":")" + key + R"(","user":)" + hub_user_json + "}";
}

inline HubUser expected_user() {
    return HubUser{"u1", "ada", "Ada", std::nullopt, "player"};
}

// Every regular file under `root` whose bytes hold `needle`.
std::vector<std::filesystem::path> files_holding(const std::filesystem::path& root,
                                                 const std::string& needle);

// Pairs with the fake hub through the given stores, then uses the key (session check, `hub_api`)
// and signs out (calling `while_signed_in` just before), and checks that the key reaches the hub as
// the bearer token but never an answer, a standard-error line or a file under the data folder.
// Answers what was written to standard error during the sign-in, for the caller's own checks of it.
std::string expect_key_kept_out_of_sight(talvorn::testing::IsolatedEnv& env,
                                         talvorn::testing::FakeHub& hub, const KeyStores& stores,
                                         const std::string& expected_store,
                                         const std::function<void()>& while_signed_in = {});

}  // namespace talvorn::hub::testing

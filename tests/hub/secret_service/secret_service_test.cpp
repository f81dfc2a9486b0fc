// The sign-in against a real Secret Service: a GNOME keyring on a session bus of its own, which
// tests/hub/secret_service/with_keyring.sh starts. Never run against the user's own bus.

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "sign_in_support.hpp"
#include "support/fake_hub.hpp"
#include "talvorn/hub/hub_auth.hpp"

namespace talvorn::hub {
namespace {

using talvorn::testing::FakeHub;
using talvorn::testing::IsolatedEnv;

// Stops the whole program before its first test unless the bus in use is the one set aside for it,
// because the tests below write and erase real keyring items.
class OwnKeyring : public ::testing::Environment {
  public:
    void SetUp() override {
        const char* own = std::getenv("TALVORN_TEST_OWN_BUS");
        const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
        // A desktop session sets a bus address too, so that alone is not enough:
        // TALVORN_TEST_OWN_BUS must hold the very same address, and an unset, empty or different
        // value ends the run.
        if (own == nullptr || bus == nullptr || *own == '\0' || std::string(own) != bus) {
            std::fprintf(stderr, "run this through with_keyring.sh: no private session bus\n");
            std::abort();
        }
    }
};

// Registered during static initialisation, so it is in place before RUN_ALL_TESTS; GoogleTest owns
// and deletes the object.
const auto* const own_keyring = ::testing::AddGlobalTestEnvironment(new OwnKeyring);

TEST(SecretService, TheWholeSignInKeepsTheKeyInTheKeyring) {
    IsolatedEnv env;
    FakeHub hub(env);
    const KeyStores stores = default_key_stores();
    const std::string written =
        testing::expect_key_kept_out_of_sight(env, hub, stores, "secret_service", [&] {
            // Runs just before the sign-out, while the item must still exist.
            auto kept = stores.secret_service->look_up();
            ASSERT_TRUE(kept) << kept.error().text;
            EXPECT_EQ(*kept, "tk_live_5f3e09-SECRET-9a7c");
            EXPECT_FALSE(std::filesystem::exists(hub_key_file_path().value()));
        });
    EXPECT_EQ(written, "");

    // Sign-out removes the item on a thread of its own.
    bool gone = false;
    // At most 200 tries with 50 ms pauses, so about 10 seconds of waiting besides the look-ups
    // themselves.
    for (int i = 0; i < 200 && !gone; ++i) {
        auto kept = stores.secret_service->look_up();
        ASSERT_TRUE(kept) << kept.error().text;
        gone = !kept->has_value();
        if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_TRUE(gone);
}

// Waits until the sign-in's item is gone from the keyring.
bool item_goes(const KeyStores& stores) {
    for (int i = 0; i < 200; ++i) {
        auto kept = stores.secret_service->look_up();
        // A failed look-up is not an absent item: only a successful look-up that finds nothing
        // counts as gone.
        if (!kept) return false;
        if (!kept->has_value()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

TEST(SecretService, ASignInWithoutItsKeyReadsAsSignedOut) {
    IsolatedEnv env;
    const KeyStores stores = default_key_stores();
    ASSERT_TRUE(save_stored_auth(StoredAuth{"reset-key", testing::expected_user()}, stores));
    EXPECT_EQ(stored_hub_user(stores), testing::expected_user());

    // The keyring reset behind the launcher's back.
    ASSERT_TRUE(stores.secret_service->erase());
    // Only the keyring item was erased, so the user saved with it must not be reported on its own.
    EXPECT_EQ(hub_auth_status(stores), std::nullopt);
    EXPECT_EQ(stored_hub_user(stores), std::nullopt);

    // A sign-in whose file is lost leaves its item behind until a sign-out.
    ASSERT_TRUE(save_stored_auth(StoredAuth{"orphan-key", testing::expected_user()}, stores));
    std::filesystem::remove(hub_auth_path());
    EXPECT_EQ(stored_hub_user(stores), std::nullopt);
    PendingDeviceCode pending;
    ASSERT_TRUE(hub_sign_out(pending, stores));
    EXPECT_TRUE(item_goes(stores));
}

TEST(SecretService, EachDataFolderHasItsOwnKeyAndAnyBytesRoundTrip) {
    // The explicit length keeps the bytes after the embedded NUL, and 0xff makes the value invalid
    // UTF-8.
    const std::string binary("k\0\xff\n", 4);
    std::shared_ptr<platform::KeyStore> first;
    {
        IsolatedEnv env;
        // This store outlives its environment and must go on naming the first folder's item once
        // the second environment is in place.
        first = default_key_stores().secret_service;
        ASSERT_TRUE(first->store(binary));
    }
    IsolatedEnv env;
    const auto second = default_key_stores().secret_service;
    EXPECT_EQ(second->look_up().value(), std::nullopt);
    ASSERT_TRUE(second->store("other"));
    EXPECT_EQ(first->look_up().value(), binary);
    EXPECT_EQ(second->look_up().value(), "other");
    ASSERT_TRUE(first->erase());
    // Erasing an item that is already gone still succeeds.
    ASSERT_TRUE(first->erase());
    EXPECT_EQ(first->look_up().value(), std::nullopt);
    // Neither erase may touch the other folder's item.
    EXPECT_EQ(second->look_up().value(), "other");
}

}  // namespace
}  // namespace talvorn::hub

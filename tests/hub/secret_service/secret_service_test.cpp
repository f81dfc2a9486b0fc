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

class OwnKeyring : public ::testing::Environment {
  public:
    void SetUp() override {
        const char* own = std::getenv("TALVORN_TEST_OWN_BUS");
        const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
        if (own == nullptr || bus == nullptr || *own == '\0' || std::string(own) != bus) {
            std::fprintf(stderr, "run this through with_keyring.sh: no private session bus\n");
            std::abort();
        }
    }
};

const auto* const own_keyring = ::testing::AddGlobalTestEnvironment(new OwnKeyring);

TEST(SecretService, TheWholeSignInKeepsTheKeyInTheKeyring) {
    IsolatedEnv env;
    FakeHub hub(env);
    const KeyStores stores = default_key_stores();
    const std::string written =
        testing::expect_key_kept_out_of_sight(env, hub, stores, "secret_service", [&] {
            auto kept = stores.secret_service->look_up();
            ASSERT_TRUE(kept) << kept.error().text;
            EXPECT_EQ(*kept, "tk_live_5f3e09-SECRET-9a7c");
            EXPECT_FALSE(std::filesystem::exists(hub_key_file_path().value()));
        });
    EXPECT_EQ(written, "");

    // Sign-out removes the item on a thread of its own.
    bool gone = false;
    for (int i = 0; i < 200 && !gone; ++i) {
        auto kept = stores.secret_service->look_up();
        ASSERT_TRUE(kept) << kept.error().text;
        gone = !kept->has_value();
        if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_TRUE(gone);
}

TEST(SecretService, EachDataFolderHasItsOwnKeyAndAnyBytesRoundTrip) {
    const std::string binary("k\0\xff\n", 4);
    std::shared_ptr<platform::KeyStore> first;
    {
        IsolatedEnv env;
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
    ASSERT_TRUE(first->erase());
    EXPECT_EQ(first->look_up().value(), std::nullopt);
    EXPECT_EQ(second->look_up().value(), "other");
}

}  // namespace
}  // namespace talvorn::hub

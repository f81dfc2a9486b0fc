#pragma once

// Keeping one secret for the current user (the hub sign-in key): the Secret Service of the
// desktop session through libsecret, and an in-memory store for tests. A store holds at most one
// secret; what it is for is the caller's business. Secrets never appear in error texts.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

namespace talvorn::platform {

struct KeyStoreError {
    // The store is not there at all (no Secret Service can be reached on the session bus), so
    // a caller may keep the secret elsewhere. False for every other failure (a locked keyring
    // whose unlock was refused, a failed write).
    bool unavailable = false;
    std::string text;
};

class KeyStore {
  public:
    virtual ~KeyStore() = default;

    // Keeps the secret (any bytes), replacing the one kept before.
    virtual tl::expected<void, KeyStoreError> store(std::string_view secret) = 0;
    // The secret kept, or none when nothing is.
    virtual tl::expected<std::optional<std::string>, KeyStoreError> look_up() = 0;
    // Forgets the secret; nothing kept is no error.
    virtual tl::expected<void, KeyStoreError> erase() = 0;
    // Where the secret lies, for messages: "the Secret Service" or a file's path.
    virtual std::string location() const = 0;
};

// One item in the default collection of the session's Secret Service, found by its schema name
// and the attribute "scope" = `scope`, shown to the user as `label`. Every call connects to the
// session bus and may block for a D-Bus round trip (or an unlock prompt), so it belongs on a
// worker thread. When the bus cannot be reached, or no Secret Service owns or can be started
// for its name, the error is `unavailable`. Any thread; calls are independent.
std::shared_ptr<KeyStore> secret_service_key_store(std::string schema_name, std::string label,
                                                   std::string scope);

// A store in memory that tests set up to be missing or to fail. Any thread.
class MemoryKeyStore final : public KeyStore {
  public:
    explicit MemoryKeyStore(std::string location = "memory") : location_(std::move(location)) {}

    tl::expected<void, KeyStoreError> store(std::string_view secret) override;
    tl::expected<std::optional<std::string>, KeyStoreError> look_up() override;
    tl::expected<void, KeyStoreError> erase() override;
    std::string location() const override { return location_; }

    // Every later call fails as unavailable (true), or works again (false).
    void set_unavailable(bool unavailable);
    // Every later call fails with this text (not unavailable); none: works again.
    void set_failure(std::optional<std::string> text);

    std::optional<std::string> secret() const;
    int stores() const;
    int erases() const;
    // Waits until `erase` was called at least `count` times in all; false after `limit`.
    bool wait_for_erases(int count, std::chrono::milliseconds limit) const;

  private:
    std::optional<KeyStoreError> refusal() const;

    std::string location_;
    mutable std::mutex mutex_;
    mutable std::condition_variable erased_;
    std::optional<std::string> secret_;
    bool unavailable_ = false;
    std::optional<std::string> failure_;
    int stores_ = 0;
    int erases_ = 0;
};

}  // namespace talvorn::platform

/*
 * Keeps one secret in memory and can be told to fail. Storing, looking up and erasing each ask
 * refusal() before they touch the secret, and one mutex guards the secret, the failure settings
 * and the call counters.
 */
#include "talvorn/platform/key_store.hpp"

namespace talvorn::platform {

// Takes no lock, so the caller must hold mutex_. Unavailability wins over a failure text, and only
// it sets the error's flag to true.
std::optional<KeyStoreError> MemoryKeyStore::refusal() const {
    if (unavailable_) return KeyStoreError{true, location_ + " is not available"};
    if (failure_) return KeyStoreError{false, *failure_};
    return std::nullopt;
}

tl::expected<void, KeyStoreError> MemoryKeyStore::store(std::string_view secret) {
    std::lock_guard hold(mutex_);
    if (auto refused = refusal()) return tl::make_unexpected(*refused);
    secret_ = std::string(secret);
    ++stores_;
    return {};
}

tl::expected<std::optional<std::string>, KeyStoreError> MemoryKeyStore::look_up() {
    std::lock_guard hold(mutex_);
    if (auto refused = refusal()) return tl::make_unexpected(*refused);
    return secret_;
}

tl::expected<void, KeyStoreError> MemoryKeyStore::erase() {
    std::lock_guard hold(mutex_);
    // Counted and announced before the refusal check, so a refused erase also wakes the waiters,
    // whereas stores_ counts successes only.
    ++erases_;
    erased_.notify_all();
    if (auto refused = refusal()) return tl::make_unexpected(*refused);
    secret_.reset();
    return {};
}

void MemoryKeyStore::set_unavailable(bool unavailable) {
    std::lock_guard hold(mutex_);
    unavailable_ = unavailable;
}

void MemoryKeyStore::set_failure(std::optional<std::string> text) {
    std::lock_guard hold(mutex_);
    failure_ = std::move(text);
}

std::optional<std::string> MemoryKeyStore::secret() const {
    std::lock_guard hold(mutex_);
    return secret_;
}

int MemoryKeyStore::stores() const {
    std::lock_guard hold(mutex_);
    return stores_;
}

int MemoryKeyStore::erases() const {
    std::lock_guard hold(mutex_);
    return erases_;
}

bool MemoryKeyStore::wait_for_erases(int count, std::chrono::milliseconds limit) const {
    std::unique_lock hold(mutex_);
    // Erases made before the call count too; false means the limit passed first.
    return erased_.wait_for(hold, limit, [&] { return erases_ >= count; });
}

}  // namespace talvorn::platform

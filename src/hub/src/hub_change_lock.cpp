/*
 * Keeps hub changes of different processes apart through a lock file in the data folder, with the
 * hold tracked per thread. A scope alone takes nothing: the lock is acquired inside it by the
 * waiting or the trying function, then stays with the thread until its outermost scope ends. The
 * waiting loop is separate from the lock, so a caller can wait for something else under the same
 * limit and callback.
 */
#include "talvorn/hub/hub_change_lock.hpp"

#include <cerrno>
#include <optional>
#include <stdexcept>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "talvorn/common/data_folder.hpp"
#include "talvorn/encoding/os_error.hpp"
#include "talvorn/encoding/path_text.hpp"
#include "talvorn/platform/file_lock.hpp"

namespace talvorn::hub {

namespace {

using namespace std::chrono_literals;

constexpr const char* lock_file = "hub_change.lock";
// How often a waiting operation looks at the lock again.
constexpr auto poll_interval = 50ms;

// The calling thread's open scopes and the lock taken inside them.
struct ThreadHold {
    int scopes = 0;
    HubChangeWait wait;
    std::optional<platform::FileLock> lock;
};

ThreadHold& thread_hold() {
    thread_local ThreadHold hold;
    return hold;
}

}  // namespace

HubChangeScope::HubChangeScope(HubChangeWait wait) {
    ThreadHold& hold = thread_hold();
    // Only the outermost scope sets the wait; a nested scope's argument is ignored.
    if (hold.scopes++ == 0) hold.wait = std::move(wait);
}

HubChangeScope::~HubChangeScope() {
    ThreadHold& hold = thread_hold();
    // A nested scope ending leaves the lock held. When hub_install opens a scope and
    // install_hub_mod another, the count goes 1, 2, 1, so the lock lasts through the mirror and
    // goes at 0.
    if (--hold.scopes == 0) {
        hold.lock.reset();
        hold.wait = {};
    }
}

tl::expected<void, std::string> wait_as_hub_change(const HubChangeAttempt& attempt) {
    // Outside any scope, the default wait: the full limit, nothing reported.
    const ThreadHold& hold = thread_hold();
    // Copied, so limit and callback stay fixed even if the attempt or the callback opens or closes
    // scopes.
    const HubChangeWait wait = hold.scopes > 0 ? hold.wait : HubChangeWait{};
    const auto deadline = std::chrono::steady_clock::now() + wait.limit;
    bool reported = false;
    for (;;) {
        // Tried before the deadline is checked, so even a zero limit gets one attempt. With a
        // limit of 120 ms and quick attempts, tries fall near 0, 50, 100 and 150 ms, and the last
        // one gives up.
        auto got = attempt();
        if (!got) return tl::make_unexpected(std::move(got.error()));
        if (*got) return {};
        if (std::chrono::steady_clock::now() >= deadline) {
            return tl::make_unexpected(hub_change_busy_text);
        }
        if (!reported) {
            reported = true;
            if (wait.on_wait) wait.on_wait();
        }
        std::this_thread::sleep_for(poll_interval);
    }
}

tl::expected<void, std::string> hold_hub_change_lock() {
    ThreadHold& hold = thread_hold();
    if (hold.scopes == 0) throw std::logic_error("hold_hub_change_lock called outside a scope");
    if (hold.lock) return {};
    auto dir = ensure_data_dir();
    if (!dir) return tl::make_unexpected(dir.error());
    const auto path = *dir / lock_file;
    return wait_as_hub_change([&]() -> tl::expected<bool, std::string> {
        // Held by another answers none; a lock file that cannot be opened at all (a folder at
        // the path) answers its error.
        auto taken = platform::FileLock::try_take(path);
        if (!taken)
            return tl::make_unexpected(fmt::format("{}: {}", text::path_text(path), taken.error()));
        if (!*taken) return false;
        hold.lock = std::move(**taken);
        return true;
    });
}

bool try_hold_hub_change_lock() {
    ThreadHold& hold = thread_hold();
    if (hold.scopes == 0) throw std::logic_error("try_hold_hub_change_lock called outside a scope");
    if (hold.lock) return true;
    auto dir = ensure_data_dir();
    if (!dir) return false;
    auto taken = platform::FileLock::try_acquire(*dir / lock_file);
    // A lock held elsewhere and a failure to open the file both answer false here, without a
    // reason.
    if (!taken) return false;
    hold.lock = std::move(*taken);
    return true;
}

bool holds_hub_change_lock() {
    return thread_hold().lock.has_value();
}

}  // namespace talvorn::hub

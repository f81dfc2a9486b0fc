#pragma once

// The one writer of the hub mods across processes. The window and the headless map install are
// separate processes, and each changes the hub cache, the hub state and the game's pak and maps
// folders; two changes at once would copy one mod's files while the other empties them. Every
// such change therefore holds one lock file in the data folder (`hub_change.lock`, an flock) from
// its first cache write to the end of its mirror.
//
// A thread opens a `HubChangeScope` around a whole operation and calls `hold_hub_change_lock`
// where it is about to write: the lock, once taken inside a scope, stays held until the thread's
// outermost scope ends. So an install that takes it before writing its cache keeps it through the
// mirror its caller runs afterwards, and nested steps (a dependency's install, the mirror inside
// a command) take it again at no cost. Holders in one process exclude each other as holders in
// two processes do.

#include <chrono>
#include <functional>
#include <string>

#include <tl/expected.hpp>

namespace talvorn::hub {

// The progress text of an operation that waits for another one's change.
inline constexpr const char* hub_change_waiting_text = "Waiting for another install to finish";
// The error of an operation that waited for the whole limit.
inline constexpr const char* hub_change_busy_text =
    "Another install is still changing the hub mods; try again when it has finished";
// How long an operation waits for another one's change before it gives up.
inline constexpr std::chrono::milliseconds hub_change_wait_limit = std::chrono::minutes(5);

// How an operation waits when another holds the lock.
struct HubChangeWait {
    // Called once, when the lock is found held, before waiting; empty: nothing is reported.
    std::function<void()> on_wait;
    // Zero: no wait at all.
    std::chrono::milliseconds limit = hub_change_wait_limit;
};

// A scope of the calling thread in which it may take the lock. The outermost open scope of the
// thread decides how `hold_hub_change_lock` waits; inner scopes only nest. When the outermost
// scope ends, a lock taken inside it is released. Not movable; one thread.
class HubChangeScope {
  public:
    explicit HubChangeScope(HubChangeWait wait = {});
    ~HubChangeScope();
    HubChangeScope(const HubChangeScope&) = delete;
    HubChangeScope& operator=(const HubChangeScope&) = delete;
};

// Takes the lock for the thread's open scopes, waiting as the outermost scope says; at once when
// the thread holds it already. Errors: `hub_change_busy_text` after the wait, the data folder's
// creation text, "{lock file}: {I/O text}". Calling it outside any scope is a programming error
// (std::logic_error).
tl::expected<void, std::string> hold_hub_change_lock();

// One try at something another change of the hub mods may hold: true when it was got, false
// while another holds it, or an error text that ends the wait.
using HubChangeAttempt = std::function<tl::expected<bool, std::string>()>;

// Tries `attempt` until it gets what it tries for, waiting as the thread's outermost scope says
// (its report once the first try finds it held, its limit; outside any scope the default limit,
// nothing reported). Errors: the attempt's, `hub_change_busy_text` after the wait.
tl::expected<void, std::string> wait_as_hub_change(const HubChangeAttempt& attempt);

// As `hold_hub_change_lock`, never waiting: false while another holder has it or when the lock
// file cannot be opened. For the launch check, which runs on the event-loop thread.
bool try_hold_hub_change_lock();

// Whether the calling thread holds the lock.
bool holds_hub_change_lock();

}  // namespace talvorn::hub

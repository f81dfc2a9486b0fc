#pragma once

// Per-task download and write progress, reported as the event "transfer".
//
// A record belongs to the thread that runs an install body: code anywhere on that thread reports
// into it without a handle or task id passed down, and every operation does nothing on a thread
// without a record. Ordinary updates are throttled to one event per 100 ms; the start, the end of
// each downloaded file and the end of the task are emitted at once. No operation fails; an event
// that cannot be delivered is dropped. An operation must not be called from inside another one
// on the same thread (for example from the application handle's `emit`).

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "talvorn/encoding/json/read.hpp"
#include "talvorn/platform/app_handle.hpp"

namespace talvorn {

// Payload of the event "transfer".
struct TransferEvent {
    std::string task;
    std::uint64_t received = 0;          // bytes received by the task's downloads
    std::optional<std::uint64_t> total;  // expected bytes; none while the current size is unknown
    std::uint64_t written = 0;           // bytes the task has written out

    friend bool operator==(const TransferEvent&, const TransferEvent&) = default;
};

// The monotonic clock the throttle reads; tests give a fake one.
using TransferClock = std::function<std::chrono::steady_clock::time_point()>;

// Installs a new record for `task` on this thread, replacing any record already there (which is
// discarded without an event). Emits nothing. An empty `clock` means the steady clock.
void transfer_begin(std::string task, AppHandlePtr app, TransferClock clock = {});
// Emits the current counts now.
void transfer_flush();
// A file download begins with its declared length (none when not given).
void transfer_item_start(std::optional<std::uint64_t> expected_length);
// Bytes received so far of the current file; emits when the throttle allows.
void transfer_item_received(std::uint64_t received);
// The current file is finished: its counts move to the task's totals; emits now.
void transfer_item_done();
// `bytes` more have been written out; emits when the throttle allows.
void transfer_add_written(std::uint64_t bytes);
// Emits now, then removes this thread's record.
void transfer_end();

// Whether this thread has a record.
bool transfer_active();

// Runs `body` inside a transfer scope for `task`: without a task, just the body; with one,
// begin, an immediate event (all counts 0, total null), the body, and the end event, which is
// sent also when the body unwinds. Answers the body's result unchanged.
template <class Body>
std::invoke_result_t<Body&> run_with_transfer(Body&& body, const std::optional<std::string>& task,
                                              const AppHandlePtr& app) {
    if (!task) return body();
    struct EndOnExit {
        ~EndOnExit() { transfer_end(); }
    };
    transfer_begin(*task, app);
    transfer_flush();
    EndOnExit end;
    return body();
}

}  // namespace talvorn

template <>
struct talvorn::json::Schema<talvorn::TransferEvent> {
    using T = talvorn::TransferEvent;
    static constexpr std::string_view name = "TransferEvent";
    static constexpr auto fields() {
        return std::make_tuple(
            json::required("task", &T::task), json::required("received", &T::received),
            json::optional("total", &T::total), json::required("written", &T::written));
    }
};

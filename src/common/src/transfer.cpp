/*
 * Tracks the progress of one task made of several downloaded items and emits it as "transfer"
 * events. The record is thread-local, so the calls for a task must come from the thread that ran
 * transfer_begin; without a record they do nothing. Each item goes through start, received and
 * done, which folds its counts into the running sums. Ordinary updates are throttled, while
 * finishing an item, flushing and ending the task always attempt an event.
 */
#include "talvorn/common/transfer.hpp"

#include <limits>

#include "talvorn/encoding/json/write.hpp"

namespace talvorn {

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto throttle_interval = std::chrono::milliseconds(100);

struct TransferState {
    AppHandlePtr app;
    std::string task;
    TransferClock clock;
    std::optional<std::uint64_t> current_total;
    std::uint64_t current_received = 0;
    std::uint64_t done_received = 0;
    std::uint64_t done_total = 0;
    std::uint64_t written = 0;
    std::optional<Clock::time_point> last_emit;
};

thread_local std::optional<TransferState> state;

// Counts come from declared lengths a server chose; a sum that would pass 2^64 - 1 stays there
// instead of wrapping to a small number.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    return b > std::numeric_limits<std::uint64_t>::max() - a
               ? std::numeric_limits<std::uint64_t>::max()
               : a + b;
}

void emit_transfer(TransferState& record, bool forced) {
    const Clock::time_point now = record.clock ? record.clock() : Clock::now();
    if (!forced && record.last_emit) {
        // A clock that stands still or steps back counts as no time elapsed, so the update is held
        // back.
        const auto elapsed = now > *record.last_emit ? now - *record.last_emit : Clock::duration{};
        if (elapsed < throttle_interval) return;
    }
    record.last_emit = now;

    TransferEvent event;
    event.task = record.task;
    event.received = saturating_add(record.done_received, record.current_received);
    // While the current item's length is unknown no total is computed, even if earlier items had
    // one.
    if (record.current_total)
        event.total = saturating_add(record.done_total, *record.current_total);
    event.written = record.written;
    if (!record.app) return;
    try {
        record.app->emit("transfer", json::to_compact_lossy(event));
    } catch (...) {
        // Progress is advisory: a failed delivery never disturbs the install.
    }
}

}  // namespace

void transfer_begin(std::string task, AppHandlePtr app, TransferClock clock) {
    // A task still open on this thread is dropped without a last event, and all its counts start
    // again from zero.
    state.reset();
    state.emplace();
    state->app = std::move(app);
    state->task = std::move(task);
    state->clock = std::move(clock);
}

void transfer_flush() {
    if (state) emit_transfer(*state, true);
}

void transfer_item_start(std::optional<std::uint64_t> expected_length) {
    if (!state) return;
    state->current_received = 0;
    state->current_total = expected_length;
}

void transfer_item_received(std::uint64_t received) {
    if (!state) return;
    // Replaces the item's count rather than adding to it, so callers pass the running figure: 100,
    // then 250, means 250 bytes.
    state->current_received = received;
    emit_transfer(*state, false);
}

void transfer_item_done() {
    if (!state) return;
    TransferState& s = *state;
    s.done_received = saturating_add(s.done_received, s.current_received);
    // An item with no declared length adds what it really received to the total, so both sums grow
    // alike.
    s.done_total = saturating_add(s.done_total, s.current_total.value_or(s.current_received));
    // Zero rather than nullopt, so between items the event still carries a total: the sum of those
    // done.
    s.current_total = 0;
    s.current_received = 0;
    emit_transfer(s, true);
}

void transfer_add_written(std::uint64_t bytes) {
    if (!state) return;
    // Unlike the received count, this takes increments, and it runs across items without being
    // reset by them.
    state->written = saturating_add(state->written, bytes);
    emit_transfer(*state, false);
}

void transfer_end() {
    if (!state) return;
    emit_transfer(*state, true);
    state.reset();
}

bool transfer_active() {
    return state.has_value();
}

}  // namespace talvorn

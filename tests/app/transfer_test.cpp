/*
 * Checks the per-thread record of a transfer's progress and the "transfer" events it emits. A
 * record opens with transfer_begin, takes updates for files and written bytes, and closes with
 * transfer_end. Ordinary updates are held to one event per 100 ms, while a flush, the end of a
 * file and the end of the record go out at once. A hand-moved clock makes that spacing countable,
 * and a recording app keeps the payloads, which are parsed back into events for comparison. The
 * last tests open the same scope through run_with_transfer.
 */
#include "talvorn/app/transfer.hpp"

#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "support/recording_app.hpp"
#include "talvorn/common/json/write.hpp"

namespace talvorn::app {
namespace {

using namespace std::chrono_literals;
using testing::RecordingApp;

struct FakeClock {
    std::chrono::steady_clock::time_point now{};
    // The returned function points at this object, so the FakeClock has to outlive the record that
    // reads it.
    TransferClock clock() {
        return [this] { return now; };
    }
    void advance(std::chrono::milliseconds by) { now += by; }
};

TransferEvent event(const char* task, std::uint64_t received, std::optional<std::uint64_t> total,
                    std::uint64_t written) {
    return {task, received, total, written};
}

// Gives a snapshot of the events so far, so tests can call it mid-run and compare sizes. An
// unreadable payload fails the test and is left out, which lowers the later counts too.
std::vector<TransferEvent> transfer_events(const RecordingApp& app) {
    std::vector<TransferEvent> out;
    for (const auto& payload : app.payloads("transfer")) {
        auto read = json::read_text<TransferEvent>(payload);
        EXPECT_TRUE(read) << payload;
        if (read) out.push_back(*read);
    }
    return out;
}

// Every test leaves the thread without a record, whatever it did.
class Transfer : public ::testing::Test {
  protected:
    // Runs before the members are destroyed, which matters because an open record still reads a
    // clock that lives in this fixture.
    void TearDown() override {
        while (transfer_active())
            transfer_end();
    }
    std::shared_ptr<RecordingApp> app = std::make_shared<RecordingApp>();
    FakeClock clock;
};

TEST_F(Transfer, EventIsWrittenWithItsKeysInOrder) {
    EXPECT_EQ(json::to_compact(event("t1", 5, std::nullopt, 7)),
              R"({"task":"t1","received":5,"total":null,"written":7})");
    EXPECT_EQ(json::to_compact(event("t1", 5, 10, 0)),
              R"({"task":"t1","received":5,"total":10,"written":0})");
}

TEST_F(Transfer, OperationsWithoutARecordDoNothing) {
    EXPECT_FALSE(transfer_active());
    transfer_flush();
    transfer_item_start(10);
    transfer_item_received(5);
    transfer_item_done();
    transfer_add_written(3);
    transfer_end();
    EXPECT_FALSE(transfer_active());
    EXPECT_TRUE(app->events().empty());
}

TEST_F(Transfer, WorkedSequenceOfTwoDownloadsAndAnExtraction) {
    transfer_begin("task-1", app, clock.clock());
    transfer_flush();

    // 3 MiB declared, read 64 KiB at a time, one read every 10 ms.
    const std::uint64_t first = 3u << 20, second = 1u << 20, chunk = 64u << 10;
    transfer_item_start(first);
    for (std::uint64_t got = chunk; got <= first; got += chunk) {
        clock.advance(10ms);
        transfer_item_received(got);
    }
    transfer_item_done();
    const std::size_t after_first = transfer_events(*app).size();

    // 1 MiB without a declared length.
    transfer_item_start(std::nullopt);
    for (std::uint64_t got = chunk; got <= second; got += chunk) {
        clock.advance(10ms);
        transfer_item_received(got);
    }
    transfer_item_done();
    const std::size_t after_second = transfer_events(*app).size();

    for (int i = 0; i < 50; ++i) {
        clock.advance(10ms);
        transfer_add_written(100'000);
    }
    transfer_end();
    EXPECT_FALSE(transfer_active());

    const auto events = transfer_events(*app);
    ASSERT_GE(events.size(), 4u);
    EXPECT_EQ(events.front(), event("task-1", 0, std::nullopt, 0));
    // 48 reads over 480 ms: held to one event per 100 ms, then the forced end of the file.
    ASSERT_EQ(after_first, 1u + 4u + 1u);
    // Event i went out at i × 100 ms, after 10 reads per step: events[1] carries 10 × 65,536 =
    // 655,360 bytes. The last index is the forced event checked below.
    for (std::size_t i = 1; i + 1 < after_first; ++i) {
        EXPECT_EQ(events[i].total, first) << i;
        EXPECT_EQ(events[i].received, i * 10 * chunk) << i;
    }
    EXPECT_EQ(events[after_first - 1], event("task-1", first, first, 0));

    // 16 reads take 160 ms, so at least one ordinary update comes before the forced one. A single
    // file without a length makes the whole total unknown, although the first 3 MiB were declared.
    ASSERT_GT(after_second, after_first + 1);
    for (std::size_t i = after_first; i + 1 < after_second; ++i) {
        EXPECT_EQ(events[i].total, std::nullopt) << i;
    }
    // Once the file is done, its received size stands in for the missing length, so the total is
    // known again: 3 MiB + 1 MiB = 4,194,304.
    EXPECT_EQ(events[after_second - 1], event("task-1", first + second, first + second, 0));

    for (std::size_t i = after_second; i + 1 < events.size(); ++i) {
        EXPECT_EQ(events[i].received, first + second);
        EXPECT_GT(events[i].written, 0u);
        EXPECT_LE(events[i].written, 5'000'000u);
    }
    EXPECT_EQ(events.back(), event("task-1", first + second, first + second, 5'000'000));
}

TEST_F(Transfer, ThrottleHoldsUpdatesWithinOneHundredMilliseconds) {
    transfer_begin("t", app, clock.clock());
    transfer_flush();  // at 0
    transfer_item_start(1000);
    for (int i = 1; i <= 20; ++i) {
        clock.advance(50ms);
        transfer_item_received(static_cast<std::uint64_t>(i));
    }
    auto events = transfer_events(*app);
    // Updates at 50, 100, ... 1000 ms: events at 100, 200, ... 1000 with the counts of that time.
    ASSERT_EQ(events.size(), 11u);
    for (std::size_t k = 1; k < events.size(); ++k) {
        EXPECT_EQ(events[k].received, 2 * k) << k;
    }

    // 99 ms after an event is still too soon; 100 ms is enough.
    clock.advance(99ms);
    // The last event went out at 1000 ms and this call comes at 1099: the byte is counted but not
    // sent.
    transfer_add_written(1);
    EXPECT_EQ(transfer_events(*app).size(), 11u);
    clock.advance(1ms);
    transfer_add_written(1);
    EXPECT_EQ(transfer_events(*app).size(), 12u);

    // A clock that reads earlier than the last event counts as no time passed.
    clock.now -= 1s;
    transfer_add_written(1);
    EXPECT_EQ(transfer_events(*app).size(), 12u);

    // Forced points go out however soon, and hold back the next ordinary update.
    transfer_flush();
    EXPECT_EQ(transfer_events(*app).size(), 13u);
    clock.advance(60ms);
    // The flush went out at 100 ms on the turned-back clock and this call comes at 160. The count
    // replaces the file's earlier 20 instead of adding to it, so the end event says 900.
    transfer_item_received(900);
    EXPECT_EQ(transfer_events(*app).size(), 13u);
    transfer_end();
    events = transfer_events(*app);
    ASSERT_EQ(events.size(), 14u);
    EXPECT_EQ(events.back(), event("t", 900, 1000, 3));
}

TEST_F(Transfer, FirstUpdateWithoutAnEarlierEventGoesOut) {
    transfer_begin("t", app, clock.clock());
    // With no flush before it there is no last event to measure from, so the update isn't held
    // back.
    transfer_add_written(10);
    EXPECT_EQ(transfer_events(*app), std::vector<TransferEvent>{event("t", 0, std::nullopt, 10)});
}

TEST_F(Transfer, SecondBeginStartsOverWithoutAnEventForTheFirst) {
    transfer_begin("first", app, clock.clock());
    transfer_flush();
    transfer_item_start(100);
    transfer_item_received(50);
    transfer_add_written(7);
    // The clock hasn't moved since the flush, so the 50 received and 7 written bytes were still
    // unsent. Replacing the record drops them.
    transfer_begin("second", app, clock.clock());
    transfer_end();
    EXPECT_EQ(transfer_events(*app),
              (std::vector<TransferEvent>{event("first", 0, std::nullopt, 0),
                                          event("second", 0, std::nullopt, 0)}));
}

TEST_F(Transfer, EmptyFileLeavesAKnownZeroTotal) {
    transfer_begin("t", app, clock.clock());
    transfer_item_start(100);
    transfer_item_received(100);
    transfer_item_done();
    transfer_item_start(std::nullopt);
    transfer_item_done();
    transfer_end();
    const auto events = transfer_events(*app);
    // The first update, the forced end of each file, and transfer_end. The empty file adds 0 to
    // both counts, so its missing length still leaves a known total of 100.
    ASSERT_EQ(events.size(), 4u);
    EXPECT_EQ(events[2], event("t", 100, 100, 0));
    EXPECT_EQ(events[3], event("t", 100, 100, 0));
}

TEST_F(Transfer, RecordsBelongToTheirThread) {
    transfer_begin("main", app, clock.clock());
    // Joining before transfer_end fixes the order of the two events and keeps the captured
    // references alive while the thread runs.
    std::thread([&] {
        EXPECT_FALSE(transfer_active());
        transfer_add_written(5);  // no record here: nothing
        transfer_begin("other", app);
        transfer_add_written(5);
        // The thread ends with its record still open: it is dropped without an event.
    }).join();
    transfer_end();
    EXPECT_EQ(transfer_events(*app),
              (std::vector<TransferEvent>{event("other", 0, std::nullopt, 5),
                                          event("main", 0, std::nullopt, 0)}));
}

TEST_F(Transfer, DeclaredLengthsThatWouldOverflowStayAtTheMaximum) {
    const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
    transfer_begin("t", app, clock.clock());
    // Adding the two lengths with wrap-around would give the maximum less one.
    transfer_item_start(max);
    transfer_item_done();
    transfer_item_start(max);
    transfer_item_received(10);
    transfer_end();
    EXPECT_EQ(transfer_events(*app).back(), event("t", 10, max, 0));
}

struct ThrowingApp : AppHandle {
    int calls = 0;
    void emit(std::string_view, std::string) override {
        ++calls;
        throw std::runtime_error("window gone");
    }
};

TEST_F(Transfer, EmitFailuresAreDropped) {
    auto throwing = std::make_shared<ThrowingApp>();
    transfer_begin("t", throwing, clock.clock());
    transfer_flush();
    transfer_item_start(1);
    transfer_item_done();
    transfer_end();
    // The flush, the end of the file and the end of the record are forced, so each tries to emit
    // although the attempt before it threw.
    EXPECT_EQ(throwing->calls, 3);
}

TEST_F(Transfer, RunWithoutTaskRunsTheBodyAlone) {
    const int result = run_with_transfer(
        [] {
            EXPECT_FALSE(transfer_active());
            transfer_add_written(5);
            return 42;
        },
        std::nullopt, app);
    EXPECT_EQ(result, 42);
    EXPECT_TRUE(app->events().empty());
}

TEST_F(Transfer, RunWithTaskOpensAndClosesTheScope) {
    auto result = run_with_transfer(
        [&]() -> tl::expected<int, std::string> {
            // The opening event is already out when the body starts.
            EXPECT_EQ(transfer_events(*app),
                      std::vector<TransferEvent>{event("job", 0, std::nullopt, 0)});
            transfer_add_written(5);
            return tl::make_unexpected(std::string("disk full"));
        },
        std::string("job"), app);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "disk full");
    EXPECT_FALSE(transfer_active());
    const auto events = transfer_events(*app);
    // No fake clock is passed here, so the body's update may go out as well if 100 ms have gone by
    // since the opening event.
    ASSERT_GE(events.size(), 2u);
    EXPECT_EQ(events.back(), event("job", 0, std::nullopt, 5));
}

TEST_F(Transfer, RunWithTaskSendsTheEndEventWhenTheBodyUnwinds) {
    // The record closes during unwinding with the counts reached so far, and the exception still
    // reaches the caller.
    EXPECT_THROW(run_with_transfer(
                     [] {
                         transfer_item_start(10);
                         transfer_item_received(4);
                         throw std::runtime_error("fault");
                     },
                     std::string("job"), app),
                 std::runtime_error);
    EXPECT_FALSE(transfer_active());
    const auto events = transfer_events(*app);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back(), event("job", 4, 10, 0));
}

}  // namespace
}  // namespace talvorn::app

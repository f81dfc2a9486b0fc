/*
 * Checks the progress events of a download or extraction, and the body readers that feed them from
 * HTTP responses. A record is opened per thread and task; item calls and written bytes change its
 * counts, and events go out at most once per 100 ms, except at forced points such as a flush, the
 * end of an item or the end of the record. The tests drive time with a fake clock, collect events
 * in a recording app and compare them with worked counts. The reader tests add a local HTTP server
 * to the same fixture.
 */
#include "talvorn/common/transfer.hpp"

#include <algorithm>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "support/fake_http_server.hpp"
#include "support/recording_app.hpp"
#include "talvorn/common/body_reader.hpp"
#include "talvorn/common/install_progress.hpp"
#include "talvorn/encoding/bytes.hpp"
#include "talvorn/encoding/json/write.hpp"
#include "talvorn/encoding/text.hpp"

namespace talvorn {
namespace {

using namespace std::chrono_literals;
using testing::RecordingApp;

// Time for the throttle that moves only when a test says so. The callable it hands out holds a
// pointer to this object, so the clock must outlive every record opened with it, and an advance is
// seen at the next reading.
struct FakeClock {
    std::chrono::steady_clock::time_point now{};
    TransferClock clock() {
        return [this] { return now; };
    }
    void advance(std::chrono::milliseconds by) { now += by; }
};

TransferEvent event(const char* task, std::uint64_t received, std::optional<std::uint64_t> total,
                    std::uint64_t written) {
    return {task, received, total, written};
}

// Parses the payloads afresh on each call, in the order they were sent, so a size taken earlier
// can serve as an index into a later result. A payload that cannot be read fails the test and is
// left out.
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
    // Runs before the fixture's members are destroyed, while the clock that an open record may
    // point to still exists. The loop also covers a test that stopped early at a failed assertion.
    void TearDown() override {
        while (transfer_active())
            transfer_end();
    }
    std::shared_ptr<RecordingApp> app = std::make_shared<RecordingApp>();
    FakeClock clock;
};

TEST_F(Transfer, EventIsWrittenWithItsKeysInOrder) {
    // An unknown total is written as null; the key is not dropped.
    EXPECT_EQ(json::to_compact(event("t1", 5, std::nullopt, 7)).value(),
              R"({"task":"t1","received":5,"total":null,"written":7})");
    EXPECT_EQ(json::to_compact(event("t1", 5, 10, 0)).value(),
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
    // 3 MiB in pieces of 64 KiB is 48 reads, or 480 ms of fake time. The value passed for received
    // is the running count of this item, not the size of the last read.
    transfer_item_start(first);
    for (std::uint64_t got = chunk; got <= first; got += chunk) {
        clock.advance(10ms);
        transfer_item_received(got);
    }
    transfer_item_done();
    // The sizes taken after each phase mark where its events end in the full list checked below.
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
    // Event i falls at i * 100 ms, after 10 * i reads. At 100 ms that is 640 KiB, and the reads at
    // 410 to 480 ms are covered by the forced event.
    for (std::size_t i = 1; i + 1 < after_first; ++i) {
        EXPECT_EQ(events[i].total, first) << i;
        EXPECT_EQ(events[i].received, i * 10 * chunk) << i;
    }
    EXPECT_EQ(events[after_first - 1], event("task-1", first, first, 0));

    // The second file takes 16 reads, 160 ms, so at least one update passes the throttle before
    // its forced end. Those updates have no total, because one file of unknown length makes the
    // sum unknown.
    ASSERT_GT(after_second, after_first + 1);
    for (std::size_t i = after_first; i + 1 < after_second; ++i) {
        EXPECT_EQ(events[i].total, std::nullopt) << i;
    }
    // Once the file has ended its length is known from the bytes received, so the total returns as
    // 3 MiB + 1 MiB.
    EXPECT_EQ(events[after_second - 1], event("task-1", first + second, first + second, 0));

    for (std::size_t i = after_second; i + 1 < events.size(); ++i) {
        EXPECT_EQ(events[i].received, first + second);
        EXPECT_GT(events[i].written, 0u);
        EXPECT_LE(events[i].written, 5'000'000u);
    }
    // 50 steps of 100,000 bytes make 5,000,000 written. The closing event is forced, so it holds
    // the full count even if the last steps were held back.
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
    // Two updates arrive per 100 ms and each sends its own number, so event 1 carries 2 and event
    // 10 carries 20.
    for (std::size_t k = 1; k < events.size(); ++k) {
        EXPECT_EQ(events[k].received, 2 * k) << k;
    }

    // 99 ms after an event is still too soon; 100 ms is enough.
    clock.advance(99ms);
    transfer_add_written(1);
    EXPECT_EQ(transfer_events(*app).size(), 11u);
    clock.advance(1ms);
    transfer_add_written(1);
    EXPECT_EQ(transfer_events(*app).size(), 12u);

    // A clock that reads earlier than the last event counts as no time passed.
    clock.now -= 1s;
    // A plain unsigned subtraction of the times would give a huge gap here and let the event
    // through.
    transfer_add_written(1);
    EXPECT_EQ(transfer_events(*app).size(), 12u);

    // Forced points go out however soon, and hold back the next ordinary update.
    transfer_flush();
    EXPECT_EQ(transfer_events(*app).size(), 13u);
    clock.advance(60ms);
    transfer_item_received(900);
    EXPECT_EQ(transfer_events(*app).size(), 13u);
    transfer_end();
    events = transfer_events(*app);
    ASSERT_EQ(events.size(), 14u);
    // Updates that are held back still count: the 900 arrives with this event, and the written 3
    // is the sum of the three single bytes, two of which sent no event of their own.
    EXPECT_EQ(events.back(), event("t", 900, 1000, 3));
}

// The throttle measures from the last event, so with none sent yet there is nothing to wait for,
// even though the clock has not moved.
TEST_F(Transfer, FirstUpdateWithoutAnEarlierEventGoesOut) {
    transfer_begin("t", app, clock.clock());
    transfer_add_written(10);
    EXPECT_EQ(transfer_events(*app), std::vector<TransferEvent>{event("t", 0, std::nullopt, 10)});
}

TEST_F(Transfer, SecondBeginStartsOverWithoutAnEventForTheFirst) {
    transfer_begin("first", app, clock.clock());
    transfer_flush();
    transfer_item_start(100);
    transfer_item_received(50);
    transfer_add_written(7);
    // Replaces the open record: the 50 received and 7 written are lost, and the new record starts
    // from zero with no total. The clock stands still, so only the flush was sent for the first
    // one.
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
    // A file of unknown length that receives nothing adds 0, so the total stays at 100 once it is
    // done instead of remaining null. The four events are one ordinary update, the two item ends
    // and the end of the record.
    transfer_item_start(std::nullopt);
    transfer_item_done();
    transfer_end();
    const auto events = transfer_events(*app);
    ASSERT_EQ(events.size(), 4u);
    EXPECT_EQ(events[2], event("t", 100, 100, 0));
    EXPECT_EQ(events[3], event("t", 100, 100, 0));
}

TEST_F(Transfer, RecordsBelongToTheirThread) {
    transfer_begin("main", app, clock.clock());
    std::thread([&] {
        EXPECT_FALSE(transfer_active());
        transfer_add_written(5);  // no record here: nothing
        // No clock is passed, so this record runs on the default one. Its first update goes out at
        // once, having no earlier event to wait for.
        transfer_begin("other", app);
        transfer_add_written(5);
        // The thread ends with its record still open: it is dropped without an event.
    }).join();
    transfer_end();
    // The join puts the other thread's event first and ends its use of the app before the list is
    // read. The 5 bytes written there do not show up in the main record.
    EXPECT_EQ(transfer_events(*app),
              (std::vector<TransferEvent>{event("other", 0, std::nullopt, 5),
                                          event("main", 0, std::nullopt, 0)}));
}

TEST_F(Transfer, DeclaredLengthsThatWouldOverflowStayAtTheMaximum) {
    const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
    transfer_begin("t", app, clock.clock());
    // Two such lengths added in 64 bits would wrap round to max - 1. The expected total stays at
    // max, while the received count goes on as usual.
    transfer_item_start(max);
    transfer_item_done();
    transfer_item_start(max);
    transfer_item_received(10);
    transfer_end();
    EXPECT_EQ(transfer_events(*app).back(), event("t", 10, max, 0));
}

// Counts the call before throwing, so the test can tell an event that was tried and failed from
// one that was never sent.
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
    // The three tries are the flush, the end of the item and the end of the record; the start of
    // the item falls within the throttle. A failed event neither reaches the caller nor stops the
    // later ones.
    EXPECT_EQ(throwing->calls, 3);
}

// Without a task name no record is opened, although an app is given, so the calls in the body find
// nothing to update and the result is passed through.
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
            // The opening event has already been sent when the body starts, with all counts at
            // zero.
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
    // The default clock is real time, so whether the written bytes also went out as an ordinary
    // update is left open. The closing event carries them either way, and the body's error comes
    // back unchanged.
    ASSERT_GE(events.size(), 2u);
    EXPECT_EQ(events.back(), event("job", 0, std::nullopt, 5));
}

TEST_F(Transfer, RunWithTaskSendsTheEndEventWhenTheBodyUnwinds) {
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
    // The record is closed before the exception reaches the caller. The item was never marked
    // done, so it stays at 4 of 10.
    EXPECT_EQ(events.back(), event("job", 4, 10, 0));
}

}  // namespace
}  // namespace talvorn

// ---- body readers ------------------------------------------------------------------------------

namespace talvorn {
namespace {

using testing::BodyFraming;
using testing::FakeHttpServer;
using testing::Reply;

// Makes bytes that differ from their neighbours, starting 7, 138, 13, so that damaged or misplaced
// data shows up in a comparison. The pattern repeats every 256 bytes.
std::string pattern_bytes(std::size_t n) {
    std::string out(n, '\0');
    for (std::size_t i = 0; i < n; ++i)
        out[i] = static_cast<char>((i * 131 + 7) & 0xff);
    return out;
}

std::string as_text(const BodyBytes& bytes) {
    return std::string(bytes.begin(), bytes.end());
}

// Inherits the recording app, the fake clock and the closing of open records, and adds a server
// that lives as long as the test, since a body is still being read after its response has been
// returned.
class BodyReaders : public Transfer {
  protected:
    // The response to GET /file, the server answering with `reply`.
    http::Response fetch(Reply reply) {
        server.route("GET", "/file", std::move(reply));
        auto client = http::Client::create();
        EXPECT_TRUE(client);
        http::Request request;
        request.url = server.url("/file");
        // The client is gone once this returns; the response is moved out and read without it. A
        // fault in the body does not show here but only when the body is read.
        auto response = client->send(request);
        EXPECT_TRUE(response) << (response ? "" : response.error().text);
        return std::move(*response);
    }

    FakeHttpServer server;
};

Reply body_reply(std::string body, BodyFraming framing) {
    Reply reply;
    reply.body = std::move(body);
    reply.framing = framing;
    reply.content_type = "application/octet-stream";
    return reply;
}

TEST_F(BodyReaders, DeclaredLengthBodyReportsItsTotal) {
    const std::string body = pattern_bytes(300'000);
    auto response = fetch(body_reply(body, BodyFraming::content_length));
    ASSERT_EQ(response.content_length(), body.size());
    transfer_begin("t", app, clock.clock());
    auto read = read_body_with_transfer(response, response.content_length());
    ASSERT_TRUE(read);
    EXPECT_EQ(as_text(*read), body);
    const auto events = transfer_events(*app);
    ASSERT_FALSE(events.empty());
    // The length is declared from the start, so even the earliest event carries the full total.
    for (const auto& e : events)
        EXPECT_EQ(e.total, body.size());
    EXPECT_EQ(events.back(), event("t", body.size(), body.size(), 0));
}

TEST_F(BodyReaders, BodyWithoutLengthReportsNoTotalUntilItEnds) {
    transfer_begin("t", app, clock.clock());
    // A first file with a length, then one without: the total goes back to null meanwhile.
    transfer_item_start(10);
    // This file's 10 bytes stay in the record after the app is cleared, because clearing drops the
    // recorded events and not the counts. That is why the later result is 280,010: 10 plus 4
    // pieces of 70,000.
    transfer_item_received(10);
    transfer_item_done();
    app->clear();

    Reply reply = body_reply("", BodyFraming::chunked);
    for (int i = 0; i < 4; ++i)
        reply.pieces.push_back({std::chrono::milliseconds(0), pattern_bytes(70'000)});
    auto response = fetch(reply);
    ASSERT_EQ(response.content_length(), std::nullopt);
    auto read = read_body_with_transfer(response, std::nullopt);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->size(), 280'000u);
    // The fake clock stands still since the forced event of the first file, so every update
    // is held back and only the forced end of this one is seen, with the total now known.
    const auto events = transfer_events(*app);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events.back(), event("t", 280'010, 280'010, 0));

    // With time passing between reads, the updates in between carry no total.
    app->clear();
    Reply slow = body_reply("", BodyFraming::chunked);
    for (int i = 0; i < 3; ++i)
        slow.pieces.push_back({std::chrono::milliseconds(0), pattern_bytes(1000)});
    auto response2 = fetch(slow);
    // Every reading of the clock moves it on by 150 ms, more than the throttle's 100, so updates
    // pass however the network splits the body into reads.
    TransferClock ticking = [this] {
        clock.advance(std::chrono::milliseconds(150));
        return clock.now;
    };
    // Replaces the record that is still open for the first task, so the count starts from zero and
    // ends at 3000.
    transfer_begin("u", app, ticking);
    read = read_body_with_transfer(response2, std::nullopt);
    ASSERT_TRUE(read);
    const auto ticked = transfer_events(*app);
    ASSERT_GE(ticked.size(), 2u);
    for (std::size_t i = 0; i + 1 < ticked.size(); ++i)
        EXPECT_EQ(ticked[i].total, std::nullopt);
    EXPECT_EQ(ticked.back(), event("u", 3000, 3000, 0));
}

TEST_F(BodyReaders, EmptyBodyEndsWithOneForcedEvent) {
    auto response = fetch(body_reply("", BodyFraming::content_length));
    transfer_begin("t", app, clock.clock());
    auto read = read_body_with_transfer(response, response.content_length());
    ASSERT_TRUE(read);
    EXPECT_TRUE(read->empty());
    // The total is a known 0, not null, and the end of the item forces the event out although no
    // byte was read.
    EXPECT_EQ(transfer_events(*app), std::vector<TransferEvent>{event("t", 0, 0, 0)});
}

TEST_F(BodyReaders, ReadErrorStopsWithoutMarkingTheFileDone) {
    Reply reply = body_reply(pattern_bytes(5000), BodyFraming::content_length);
    // The declared length is larger than the body, so the connection closes with 15,000 bytes
    // outstanding and the reader reports an error instead of a short body.
    reply.declared_length = 20'000;  // the server closes after 5000 bytes
    auto response = fetch(reply);
    transfer_begin("t", app, clock.clock());
    auto read = read_body_with_transfer(response, response.content_length());
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().kind, http::ErrorKind::body);
    for (const auto& e : transfer_events(*app))
        EXPECT_LE(e.received, 5000u);
    transfer_end();
    // The end event holds the counts reached, the file still counted as in progress.
    EXPECT_EQ(transfer_events(*app).back(), event("t", 5000, 20'000, 0));
}

// A body handed on piece by piece arrives whole, with the progress of the reader into memory; a
// sink that refuses a piece stops the reading there with its own text.
TEST_F(BodyReaders, SinkGetsTheBodyPieceByPieceAndCanStopIt) {
    const std::string body = pattern_bytes(300'000);
    auto response = fetch(body_reply(body, BodyFraming::content_length));
    transfer_begin("t", app, clock.clock());
    std::string got;
    std::size_t largest = 0;
    // The sink is called on the way, so the body need not be held in memory as a whole. The result
    // is the number of bytes passed on, and no piece may be larger than the read size.
    auto read = stream_body(
        response, response.content_length(),
        [&](std::span<const std::uint8_t> piece) {
            got += bytes::as_text(piece);
            largest = std::max(largest, piece.size());
            return tl::expected<void, std::string>{};
        },
        BodyProgress{}, std::nullopt);
    ASSERT_TRUE(read) << read.error().text;
    EXPECT_EQ(*read, body.size());
    EXPECT_EQ(got, body);
    EXPECT_LE(largest, body_read_size);
    EXPECT_EQ(transfer_events(*app).back(), event("t", body.size(), body.size(), 0));

    auto refused = fetch(body_reply(body, BodyFraming::content_length));
    std::size_t calls = 0;
    auto stopped = stream_body(
        refused, refused.content_length(),
        [&](std::span<const std::uint8_t>) -> tl::expected<void, std::string> {
            // Accepts the first piece and refuses the second. The count of 2 checked below proves
            // that no further piece is handed over after a refusal.
            if (++calls == 2) {
                return tl::make_unexpected(std::string("No space left on device (os error 28)"));
            }
            return {};
        },
        BodyProgress{}, std::nullopt);
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error().text, "No space left on device (os error 28)");
    EXPECT_EQ(calls, 2u);

    // Chunked framing declares no length, so the limit of 1000 can only be noticed while the bytes
    // come in.
    auto too_long = fetch(body_reply(body, BodyFraming::chunked));
    auto limited = stream_body(
        too_long, std::nullopt,
        [](std::span<const std::uint8_t>) { return tl::expected<void, std::string>{}; },
        BodyProgress{}, std::nullopt, 1000);
    ASSERT_FALSE(limited);
    EXPECT_EQ(limited.error().text, "the response holds more than the limit of 1000 bytes");
}

TEST_F(BodyReaders, ReadersWorkWithoutARecord) {
    const std::string body = pattern_bytes(100'000);
    auto response = fetch(body_reply(body, BodyFraming::content_length));
    // No record is open on this thread: the body is still read in full, and the progress calls
    // along the way have no effect.
    auto read = read_body_with_transfer(response, response.content_length());
    ASSERT_TRUE(read);
    EXPECT_EQ(as_text(*read), body);
    EXPECT_TRUE(app->events().empty());
}

TEST_F(BodyReaders, CallbackSeesEveryReadWithTheDeclaredOrFallbackTotal) {
    const std::string body = pattern_bytes(1 << 20);
    struct Seen {
        std::uint64_t received;
        std::optional<std::uint64_t> total;
    };
    // The fallback of 777 is used only when no length is declared. It is far below the body's size
    // and is still passed on as given, even after more bytes than that have arrived.
    for (const bool declared : {true, false}) {
        auto response =
            fetch(body_reply(body, declared ? BodyFraming::content_length : BodyFraming::chunked));
        std::vector<Seen> seen;
        auto read = read_body_with_callback(
            response, response.content_length(),
            [&](std::uint64_t received, std::optional<std::uint64_t> total) {
                seen.push_back({received, total});
            },
            std::uint64_t{777});
        ASSERT_TRUE(read);
        EXPECT_EQ(as_text(*read), body);
        ASSERT_FALSE(seen.empty());
        std::uint64_t before = 0;
        for (const auto& s : seen) {
            // The received count must grow with every call, so a read that brings no bytes makes
            // no call.
            EXPECT_GT(s.received, before);
            EXPECT_LE(s.received - before, 65'536u);  // one read is at most 64 KiB
            EXPECT_EQ(s.total, declared ? std::uint64_t(body.size()) : std::uint64_t(777));
            before = s.received;
        }
        EXPECT_EQ(seen.back().received, body.size());
    }
    // No callback is fine.
    auto response = fetch(body_reply(body, BodyFraming::content_length));
    EXPECT_TRUE(read_body_with_callback(response, response.content_length(), {}, std::nullopt));
}

TEST_F(BodyReaders, ProgressMessagesFollowTheExpectedSize) {
    const std::string body = pattern_bytes(3 << 19);  // 1.5 MiB
    {
        auto response = fetch(body_reply(body, BodyFraming::content_length));
        // An expected size of 0 turns the messages off, even though the response itself declares a
        // length.
        auto read = read_body_with_progress(response, response.content_length(), 0, app.get());
        ASSERT_TRUE(read);
        EXPECT_TRUE(app->payloads("install-progress").empty());
    }
    {
        auto response = fetch(body_reply(body, BodyFraming::content_length));
        // Expected 1 MiB but 1.5 MiB arrive: the percent passes 60 unclamped.
        auto read =
            read_body_with_progress(response, response.content_length(), 1 << 20, app.get());
        ASSERT_TRUE(read);
        const auto messages = app->payloads("install-progress");
        ASSERT_GE(messages.size(), 24u);  // one per read of at most 64 KiB
        // The percent fits 5 + 55 * received / expected: 5 at the start, 60 at the expected size,
        // and 5 + 55 * 1.5 = 87.5 here. The sizes shown count 1,048,576 bytes as one MB.
        EXPECT_EQ(
            messages.back(),
            R"({"stage":"downloading","message":"Downloading... 1.5 MB / 1.0 MB","percent":87.5})");
        auto first = json::read_text<InstallProgress>(messages.front());
        ASSERT_TRUE(first);
        // Only a lower bound is checked, since the size of the first read depends on how the data
        // arrives.
        EXPECT_GE(first->percent, 5.0f);
        EXPECT_EQ(first->message.substr(0, 15), "Downloading... ");
    }
}

TEST_F(BodyReaders, ReservationIsCappedButLongBodiesReadToTheEnd) {
    // A declared length far beyond any real body reserves no more than the cap (2^62 bytes
    // could not be reserved at all), and the body is returned as read.
    const std::string body = pattern_bytes(1000);
    Reply reply = body_reply(body, BodyFraming::close);
    auto response = fetch(reply);
    // The body ends when the connection closes, so the length passed here is only a hint for the
    // reservation, and receiving just 1000 bytes is not an error.
    auto read = read_body_with_transfer(response, std::uint64_t{1} << 62);
    ASSERT_TRUE(read);
    EXPECT_EQ(as_text(*read), body);
    EXPECT_LE(read->capacity(), static_cast<std::size_t>(body_reserve_cap));
}

}  // namespace
}  // namespace talvorn

#include "talvorn/crash/session_log.hpp"

#include <ctime>

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "crash_fixture.hpp"

namespace talvorn::crash {
namespace {

namespace fs = std::filesystem;
using test::context_xml;
using test::CrashFixture;
using test::set_time;
using test::ticks_of;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::read_file;
using testing::write_file;

TEST(LogStamps, ParseTheFixedWidthStamp) {
    struct Case {
        std::string line;
        std::optional<std::int64_t> seconds;
    };
    const Case cases[] = {
        {"[1970-01-01 00:00:00]", 0},
        {"[2024-02-29 12:00:00] message", 1'709'208'000},
        {"[1969-12-31 23:59:59]", -1},
        {"[2024-03-14 21:07:4", std::nullopt},    // 19 bytes
        {"[2024-03-14 21:07:45", 1'710'450'465},  // no closing bracket needed
        {" [2024-03-14 21:07:45]", std::nullopt},
        {"[2024-03-14T21:07:45]", std::nullopt},
        {"[2024/03/14 21:07:45]", std::nullopt},
        {"[2024-+3-14 21:07:45]", 1'710'450'465},
        {"[2024-03-14 21:07:45]", 1'710'450'465},
        {"[2024-1a-14 21:07:45]", std::nullopt},
        {"[2024-03-14 21:07:+-]", std::nullopt},
        {"[-001-03-01 00:00:00]", -62'193'657'600},
        {"[2024-13-01 00:75:00]", 1'735'694'100},  // no range test: month 13, minute 75
        {"[2024-0\xc3\xa9-14 21:07:45]", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(parse_log_timestamp(c.line), c.seconds) << c.line;

    EXPECT_EQ(days_from_civil(1970, 1, 1), 0);
    EXPECT_EQ(days_from_civil(2000, 3, 1), 11'017);
    EXPECT_EQ(days_from_civil(1600, 2, 29), -135'081);
    EXPECT_EQ(days_from_civil(-400, 1, 1), -865'625);
}

TEST(LogStamps, LastStampedLine) {
    EXPECT_EQ(last_log_timestamp("[1970-01-01 00:00:01] a\r\n[1970-01-01 00:00:02] b\r\nplain\n"),
              2);
    EXPECT_EQ(last_log_timestamp("[1970-01-01 00:00:01] a\n[1970-01-01 00:00:03]"), 3);
    EXPECT_EQ(last_log_timestamp("no stamp\n\n"), std::nullopt);
    EXPECT_EQ(last_log_timestamp(""), std::nullopt);
}

// The stamp of a wall-clock time given as Unix seconds.
std::string stamp(std::int64_t seconds) {
    return fmt::format("[{:%Y-%m-%d %H:%M:%S}]", fmt::gmtime(static_cast<std::time_t>(seconds)));
}

// A game whose runtime log the tests write, and crash folders beside it.
struct Session : CrashFixture {
    fs::path game_root;
    fs::path log;
    GameFolders folders;

    Session() : game_root(dir / "game") {
        log = game_root / "Duvivorar/Binaries/Win64/ue4ss/UE4SS.log";
        fs::create_directories(log.parent_path());
        folders = GameFolders{game_root, {local}};
    }

    // A log whose first line carries `first` and last line `last` (local wall-clock times),
    // last written at `written` (Unix time).
    void write_log(std::int64_t first, std::int64_t last, std::int64_t written,
                   const std::string& middle = "") {
        write_file(log, stamp(first) + " start\n" + middle + stamp(last) + " end\n");
        set_time(log, written);
    }

    // A crash folder written 100 seconds ago whose context gives the crash time.
    std::string crash_at(const std::string& name, std::uint64_t crashed_at,
                         const std::string& more = "") {
        crash(name, static_cast<std::int64_t>(now) - 100,
              context_xml("<TimeOfCrash>" + ticks_of(crashed_at) + "</TimeOfCrash>" + more));
        return name;
    }

    bool kept(const std::string& id) const { return fs::exists(reports() / id / "UE4SS.log"); }

    void keep() { keep_session_log(folders, clock()); }
};

TEST(SessionLog, TheLocalOffsetInQuarterHoursMovesTheSessionStart) {
    struct Case {
        std::int64_t stamp_ahead;  // last stamp minus the log's write time
        std::int64_t quarters;     // the offset that must come out
    };
    const Case cases[] = {{0, 0},     {449, 0},  {450, 1},   {-449, 0},
                          {-450, -1}, {7230, 8}, {-3600, -4}};
    int n = 0;
    for (const auto& c : cases) {
        for (std::int64_t before_start : {5, 6}) {
            Session s;
            const std::int64_t written = static_cast<std::int64_t>(s.now) - 60;
            const std::int64_t first = written - 3600;  // as the log shows it
            s.write_log(first, written + c.stamp_ahead, written);
            const std::int64_t session_start = first - c.quarters * 900;
            const std::string id =
                s.crash_at("UECC-" + std::to_string(n++),
                           static_cast<std::uint64_t>(session_start - before_start));
            s.keep();
            // 5 seconds of slack before the session start: 4 or 5 before belongs, 6 does not.
            EXPECT_EQ(s.kept(id), before_start == 5)
                << "stamps ahead by " << c.stamp_ahead << ", crash " << before_start
                << " s before the start";
        }
    }
}

TEST(SessionLog, TheGameMustHaveStartedBeforeTheLogWasLastWritten) {
    for (std::uint64_t seconds_since_start : {699u, 700u}) {
        Session s;
        const std::int64_t written = static_cast<std::int64_t>(s.now) - 600;
        s.write_log(written - 3600, written, written);
        // The crash comes 1000 s after the log's last write; the game started 301 or 300 s
        // after it.
        const std::string id = s.crash_at(
            "UECC-s", static_cast<std::uint64_t>(written + 1000),
            "<SecondsSinceStart>" + std::to_string(seconds_since_start) + "</SecondsSinceStart>");
        s.keep();
        EXPECT_EQ(s.kept(id), seconds_since_start == 700) << seconds_since_start;
    }
}

TEST(SessionLog, WhatIsNeverCopied) {
    Session s;
    const std::int64_t written = static_cast<std::int64_t>(s.now) - 60;
    s.write_log(written - 3600, written, written);

    // A folder older than a day, one without a context, one with a broken context.
    s.crash_at("UECC-old", static_cast<std::uint64_t>(written));
    set_time(s.root(1) / "UECC-old", static_cast<std::int64_t>(s.now) - 86'401);
    s.crash("UECC-nocontext", static_cast<std::int64_t>(s.now) - 100);
    s.crash("UECC-broken", static_cast<std::int64_t>(s.now) - 100, std::string("\xff"));
    s.keep();
    s.keep();
    for (const char* id : {"UECC-old", "UECC-nocontext", "UECC-broken"})
        EXPECT_FALSE(s.kept(id)) << id;

    // No stamp in the first 4096 bytes: nothing is copied, even for a crash in the session.
    s.crash_at("UECC-fine", static_cast<std::uint64_t>(written - 10));
    write_file(s.log, std::string(4096, 'x') + "\n" + stamp(written - 3600) + " a\n" +
                          stamp(written) + " b\n");
    set_time(s.log, written);
    s.keep();
    EXPECT_FALSE(s.kept("UECC-fine"));

    // No game: nothing either; with both in place the log is kept.
    s.write_log(written - 3600, written, written);
    keep_session_log(GameFolders{std::nullopt, {s.local}}, s.clock());
    EXPECT_FALSE(s.kept("UECC-fine"));
    s.keep();
    EXPECT_TRUE(s.kept("UECC-fine"));
}

TEST(SessionLog, OneCrashPerCallInListingOrder) {
    Session s;
    const std::int64_t written = static_cast<std::int64_t>(s.now) - 60;
    s.write_log(written - 3600, written, written);
    s.crash_at("UECC-a", static_cast<std::uint64_t>(written - 10));
    s.crash_at("UECC-b", static_cast<std::uint64_t>(written - 20));
    const std::string first = crash_folders({s.local}).front().name;
    const std::string second = first == "UECC-a" ? "UECC-b" : "UECC-a";

    s.keep();
    EXPECT_TRUE(s.kept(first));
    EXPECT_FALSE(s.kept(second));
    s.keep();
    EXPECT_TRUE(s.kept(second));
    EXPECT_EQ(read_file(s.reports() / first / "UE4SS.log"), read_file(s.log));

    // A kept log is never refreshed.
    write_file(s.log, stamp(written - 3600) + " other\n" + stamp(written) + " other\n");
    set_time(s.log, written);
    const std::string before = read_file(s.reports() / first / "UE4SS.log");
    s.keep();
    EXPECT_EQ(read_file(s.reports() / first / "UE4SS.log"), before);
}

// A log of exactly `size` bytes: stamped lines, the last one padded.
std::string log_of_size(std::size_t size, std::int64_t first, std::int64_t last) {
    std::string out = stamp(first) + " first line\n";
    const std::string filler = stamp(first) + " " + std::string(100, 'f') + "\n";
    const std::string tail = stamp(last) + " last line\n";
    while (out.size() + filler.size() + tail.size() <= size)
        out += filler;
    out.insert(out.size() - 1, std::string(size - out.size() - tail.size(), '-'));
    return out + tail;
}

TEST(SessionLog, CopiesTheLastFourMebibytesFromALineStart) {
    Session s;
    const std::int64_t written = static_cast<std::int64_t>(s.now) - 60;
    const std::int64_t first = written - 3600;

    const std::string exact = log_of_size(kept_log_bytes, first, written);
    write_file(s.log, exact);
    set_time(s.log, written);
    s.crash_at("UECC-exact", static_cast<std::uint64_t>(written - 10));
    s.keep();
    EXPECT_EQ(read_file(s.reports() / "UECC-exact/UE4SS.log"), exact);

    // One byte more: the first byte is not read, and the copy starts after the next line end.
    const std::string longer = log_of_size(kept_log_bytes + 1, first, written);
    write_file(s.log, longer);
    set_time(s.log, written);
    s.crash_at("UECC-longer", static_cast<std::uint64_t>(written - 10));
    s.keep();
    const std::string copy = read_file(s.reports() / "UECC-longer/UE4SS.log");
    EXPECT_EQ(copy, longer.substr(longer.find('\n', 1) + 1));

    // Without a line end after the first byte, the whole rest is the copy. The log is one line
    // after its first byte; its stamps stand where the head and tail windows begin.
    std::string one_line = "\n" + stamp(first) + std::string(kept_log_bytes - 21, 'x');
    one_line.replace(one_line.size() - log_tail_bytes, 21, stamp(written));
    ASSERT_EQ(one_line.size(), kept_log_bytes + 1);
    write_file(s.log, one_line);
    set_time(s.log, written);
    s.crash_at("UECC-oneline", static_cast<std::uint64_t>(written - 10));
    s.keep();
    EXPECT_EQ(read_file(s.reports() / "UECC-oneline/UE4SS.log"), one_line.substr(1));
}

TEST(SessionLog, AFailedCopyIsReportedAndLeavesNoPartialLog) {
    Session s;
    const std::int64_t written = static_cast<std::int64_t>(s.now) - 60;
    const std::string big = log_of_size(1 << 20, written - 3600, written);
    write_file(s.log, big);
    set_time(s.log, written);
    s.crash_at("UECC-a", static_cast<std::uint64_t>(written - 10));

    // The crash's folder cannot be made: a file stands where it goes.
    write_file(s.reports() / "UECC-a", "in the way");
    ::testing::internal::CaptureStderr();
    s.keep();
    EXPECT_THAT(::testing::internal::GetCapturedStderr(),
                ::testing::StartsWith("crash reports: keeping the log for UECC-a: "));
    fs::remove(s.reports() / "UECC-a");

    // The copy cannot be written whole: no partial log counts as kept, and the next call tries
    // again.
    const auto child = test::run_with_file_size_limit(big.size() / 2, [&] {
        s.keep();
        return 0;
    });
    EXPECT_EQ(child.exit_code, 0);
    EXPECT_EQ(child.err,
              "crash reports: keeping the log for UECC-a: File too large (os error 27)\n");
    EXPECT_FALSE(s.kept("UECC-a"));
    EXPECT_THAT(select_crashes_for_log(crash_folders({s.local}), 0), ::testing::SizeIs(1));
    s.keep();
    EXPECT_EQ(read_file(s.reports() / "UECC-a/UE4SS.log"), big);
}

TEST(SessionLog, SelectionByAgeAndKeptLog) {
    CrashFixture f;
    const std::int64_t cutoff = 1'650'000'000;
    f.crash("UECC-before", cutoff - 1);
    f.crash("UECC-at", cutoff);
    f.crash("UECC-kept", cutoff + 10);
    write_file(f.reports() / "UECC-kept/UE4SS.log", "kept");
    const CrashFolder vanished{"UECC-vanished", f.root(1) / "UECC-vanished"};

    std::vector<CrashFolder> all = crash_folders({f.local});
    all.push_back(vanished);
    const auto names = [](const std::vector<CrashFolder>& folders) {
        std::vector<std::string> out;
        for (const auto& folder : folders)
            out.push_back(folder.name);
        std::sort(out.begin(), out.end());
        return out;
    };
    EXPECT_THAT(names(select_crashes_for_log(all, static_cast<std::uint64_t>(cutoff))),
                ::testing::ElementsAre("UECC-at"));
    EXPECT_THAT(names(select_crashes_for_log(all, 0)),
                ::testing::ElementsAre("UECC-at", "UECC-before", "UECC-vanished"));
    EXPECT_THAT(select_crashes_for_log({}, 0), IsEmpty());
}

}  // namespace
}  // namespace talvorn::crash

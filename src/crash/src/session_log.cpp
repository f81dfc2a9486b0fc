/*
 * Gives a recent crash a copy of the log from the session it happened in. keep_session_log
 * collects crash folders that have no kept log, reads the log's first and last stamps and its
 * write time, and works out from them how far the stamps are from UTC. The first candidate whose
 * crash time fits that session gets the end of the log, so one call serves at most one crash.
 * Comparisons use saturating arithmetic, so extreme times clamp instead of overflowing.
 */
#include "talvorn/crash/session_log.hpp"

#include <cmath>
#include <cstdio>
#include <limits>

#include <fmt/format.h>

#include "file_times.hpp"
#include "talvorn/crash/crash_state.hpp"
#include "talvorn/encoding/bytes.hpp"
#include "talvorn/encoding/text.hpp"
#include "talvorn/files/files.hpp"
#include "talvorn/files/random_access_file.hpp"
#include "talvorn/game/game_paths.hpp"

namespace talvorn::crash {

namespace fs = std::filesystem;

namespace {

// A quarter of an hour, since time zone offsets are multiples of 15 minutes.
constexpr std::int64_t offset_unit_seconds = 900;
// Seconds by which the log's first stamp may follow the crash and still count as the same session.
constexpr std::int64_t session_start_slack = 5;
// Seconds by which the log's last write may precede the computed start of the game.
constexpr std::int64_t game_start_slack = 300;
// The opening bracket plus the 19 characters of "YYYY-MM-DD HH:MM:SS".
constexpr std::size_t stamp_bytes = 20;

constexpr std::int64_t int64_max = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t int64_min = std::numeric_limits<std::int64_t>::min();

std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
    std::int64_t out;
    // A sum overflows only when both operands have the same sign, so the sign of b alone tells
    // which end was passed.
    if (__builtin_add_overflow(a, b, &out)) return b > 0 ? int64_max : int64_min;
    return out;
}

std::int64_t saturating_sub(std::int64_t a, std::int64_t b) {
    std::int64_t out;
    // A difference overflows only when the signs differ; subtracting a negative b passes the top.
    if (__builtin_sub_overflow(a, b, &out)) return b < 0 ? int64_max : int64_min;
    return out;
}

std::int64_t saturating_mul(std::int64_t a, std::int64_t b) {
    std::int64_t out;
    if (__builtin_mul_overflow(a, b, &out)) return (a < 0) != (b < 0) ? int64_min : int64_max;
    return out;
}

std::int64_t saturating_signed(std::uint64_t value) {
    return value > static_cast<std::uint64_t>(int64_max) ? int64_max
                                                         : static_cast<std::int64_t>(value);
}

// A signed decimal as a standard parse takes it: an optional "+" or "-", then one or more digits.
// The fields are at most four bytes, so no overflow is possible.
std::optional<std::int64_t> parse_field(std::string_view field) {
    bool negative = false;
    if (!field.empty() && (field.front() == '+' || field.front() == '-')) {
        negative = field.front() == '-';
        field.remove_prefix(1);
    }
    // This also refuses a lone sign: "+7" gives 7, but "-" gives none.
    if (field.empty()) return std::nullopt;
    std::int64_t value = 0;
    for (char c : field) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + (c - '0');
    }
    return negative ? -value : value;
}

// The nearest whole number of quarter hours in `seconds`, halves away from zero; saturating.
std::int64_t quarter_hours(std::int64_t seconds) {
    const double q =
        std::round(static_cast<double>(seconds) / static_cast<double>(offset_unit_seconds));
    if (std::isnan(q)) return 0;
    if (q >= 9.2233720368547758e18) return int64_max;
    if (q <= -9.2233720368547758e18) return int64_min;
    return static_cast<std::int64_t>(q);
}

// Exactly `length` bytes of the file from `offset`.
tl::expected<std::string, std::string> read_exact(const files::RandomAccessFile& file,
                                                  std::uint64_t offset, std::size_t length) {
    std::string bytes(length, '\0');
    auto read = file.read_exact_at(offset, talvorn::bytes::as_writable_bytes(bytes));
    if (!read) return tl::make_unexpected(std::move(read.error()));
    return bytes;
}

// The first stamp of the text's lines.
std::optional<std::int64_t> first_log_timestamp(std::string_view text) {
    std::size_t start = 0;
    // Using <= lets an empty last line be tested; start then becomes size + 1 and the loop ends.
    while (start <= text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        if (auto stamp = parse_log_timestamp(text.substr(start, end - start))) return stamp;
        start = end + 1;
    }
    return std::nullopt;
}

// What the log tells of its session: its first and last stamps and when it was last written.
struct LogSession {
    // Both stamps are read as if they were UTC; keep_session_log subtracts the estimated offset.
    std::int64_t first = 0;
    std::int64_t last = 0;
    std::int64_t written = 0;  // W: Unix seconds of the last write, 0 before the epoch
};

// Gives none if any piece is missing, such as a stamp in the head or tail, because the session
// cannot be placed in time without all three values.
std::optional<LogSession> read_log_session(const fs::path& source) {
    auto file = files::RandomAccessFile::open(source);
    if (!file) return std::nullopt;
    auto length = file->size();
    auto modified = file->modified();
    if (!length || !modified) return std::nullopt;
    LogSession session;
    session.written =
        saturating_signed(detail::unix_seconds_or_zero(detail::unix_nanos(*modified)));

    const std::size_t head_length =
        static_cast<std::size_t>(std::min<std::uint64_t>(*length, log_head_bytes));
    auto head = read_exact(*file, 0, head_length);
    if (!head) return std::nullopt;
    auto first = first_log_timestamp(text::lossy_utf8(*head));
    if (!first) return std::nullopt;

    // For a short log this is the whole file, so head and tail overlap, and a log with a single
    // stamp has first equal to last. The minimum also keeps the offset below from wrapping under
    // zero.
    const std::size_t tail_length =
        static_cast<std::size_t>(std::min<std::uint64_t>(*length, log_tail_bytes));
    auto tail = read_exact(*file, *length - tail_length, tail_length);
    if (!tail) return std::nullopt;
    auto last = last_log_timestamp(text::lossy_utf8(*tail));
    if (!last) return std::nullopt;

    session.first = *first;
    session.last = *last;
    return session;
}

// Copies the last 4 MiB of the log, from the first line start after the cut when the log is
// longer, to the crash's kept log.
tl::expected<void, std::string> keep_log_copy(const fs::path& source, std::string_view id) {
    auto target = kept_log_path(id);
    if (!target)
        return tl::make_unexpected(fmt::format("{} is not a crash", text::debug_quoted(id)));
    auto file = files::RandomAccessFile::open(source);
    if (!file) return tl::make_unexpected(file.error());
    auto length = file->size();
    if (!length) return tl::make_unexpected(length.error());
    const std::uint64_t from = *length > kept_log_bytes ? *length - kept_log_bytes : 0;
    std::string data(static_cast<std::size_t>(*length - from), '\0');
    auto got = file->read_at(from, talvorn::bytes::as_writable_bytes(data));
    if (!got) return tl::make_unexpected(got.error());
    // The string was sized before the read; cutting it to the count actually read keeps zero bytes
    // out of the copy.
    data.resize(*got);
    if (*length > kept_log_bytes) {
        // The cut can fall inside a line, so everything through the first newline goes. A tail
        // with no newline is kept whole.
        if (auto newline = data.find('\n'); newline != std::string::npos)
            data.erase(0, newline + 1);
    }
    if (auto made = files::create_dirs(target->parent_path()); !made) return made;
    return files::write_atomic(*target, data);
}

}  // namespace

// Days from 1970-01-01 to the given date. Years are counted from March, which puts the leap day at
// the end of the year, and grouped into 400-year eras of 146097 days. For 1970-01-01, y is 1969,
// era 4 and yoe 369: 307 + 584388 + 134685 + 92 - 3 - 719469 = 0.
std::int64_t days_from_civil(std::int64_t year, std::int64_t month, std::int64_t day) {
    const std::int64_t y = month < 3 ? year - 1 : year;
    // Division truncates toward zero, so negative years are shifted by 399 first; this keeps yoe
    // within 0 to 399.
    const std::int64_t era = (y < 0 ? y - 399 : y) / 400;
    const std::int64_t yoe = y - era * 400;
    return day + ((month < 3 ? 1836 : 0) + 153 * month - 457) / 5 + era * 146097 + yoe * 365 +
           yoe / 4 - yoe / 100 - 719469;
}

// Reads fixed positions and ignores whatever follows the seconds, so "[1970-01-02 00:01:05" gives
// 86400 + 65 = 86465. Values are not range-checked: month 13 counts as January of the next year.
std::optional<std::int64_t> parse_log_timestamp(std::string_view line) {
    if (line.size() < stamp_bytes || line[0] != '[' || line[5] != '-' || line[8] != '-' ||
        line[11] != ' ' || line[14] != ':' || line[17] != ':') {
        return std::nullopt;
    }
    const auto year = parse_field(line.substr(1, 4));
    const auto month = parse_field(line.substr(6, 2));
    const auto day = parse_field(line.substr(9, 2));
    const auto hour = parse_field(line.substr(12, 2));
    const auto minute = parse_field(line.substr(15, 2));
    const auto second = parse_field(line.substr(18, 2));
    if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;
    return *hour * 3600 + *minute * 60 + *second + days_from_civil(*year, *month, *day) * 86400;
}

std::optional<std::int64_t> last_log_timestamp(std::string_view text) {
    std::size_t end = text.size();
    for (;;) {
        // When end is 0, end - 1 would wrap around and rfind would search the whole text again, so
        // a text that starts with a newline would loop forever.
        const std::size_t newline = end == 0 ? std::string_view::npos : text.rfind('\n', end - 1);
        const std::size_t start = newline == std::string_view::npos ? 0 : newline + 1;
        std::string_view line = text.substr(start, end - start);
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (auto stamp = parse_log_timestamp(line)) return stamp;
        if (newline == std::string_view::npos) return std::nullopt;
        end = newline;
    }
}

// Keeps the order of the input, which matters because keep_session_log settles on the first
// candidate that fits.
std::vector<CrashFolder> select_crashes_for_log(std::vector<CrashFolder> folders,
                                                std::uint64_t cutoff) {
    std::vector<CrashFolder> out;
    for (auto& folder : folders) {
        if (folder_unix_seconds(folder.path) < cutoff) continue;
        auto kept = kept_log_path(folder.name);
        // A crash that already has a kept log drops out, so a later session's log does not replace
        // it.
        if (!kept || game::entry_exists(*kept)) continue;
        out.push_back(std::move(folder));
    }
    return out;
}

void keep_session_log(const GameFolders& folders, const game::UnixClock& clock) {
    const std::uint64_t now = clock();
    // The subtraction is unsigned, so a clock earlier than the look-back would wrap to a huge
    // cutoff and rule out the folders.
    const std::uint64_t cutoff = now < log_look_back_seconds ? 0 : now - log_look_back_seconds;
    auto candidates = select_crashes_for_log(crash_folders(folders.local_app_data), cutoff);
    if (candidates.empty() || !folders.root) return;
    const fs::path source = game::binaries_dir(*folders.root) / game::ue4ss_folder / kept_log_file;
    if (!game::entry_exists(source)) return;
    const auto session = read_log_session(source);
    if (!session) return;
    // Takes the last stamp as made about when the file was last written, so their difference is
    // the zone offset plus a small delay. A last stamp of 14:00:00 against a write at 12:00:10 UTC
    // differs by 7190 seconds, or 7.99 quarter hours, which rounds to 8 and gives 7200.
    const std::int64_t offset = saturating_mul(
        quarter_hours(saturating_sub(session->last, session->written)), offset_unit_seconds);
    const std::int64_t session_start = saturating_sub(session->first, offset);

    for (const CrashFolder& candidate : candidates) {
        const auto context = read_crash_context(candidate.path);
        if (!context) continue;
        const std::int64_t crashed_at = saturating_signed(context->crashed_at);
        // A session that began after the crash belongs to a later run of the game.
        if (session_start > saturating_add(crashed_at, session_start_slack)) continue;
        if (context->seconds_since_start) {
            const std::int64_t game_start =
                saturating_sub(crashed_at, saturating_signed(*context->seconds_since_start));
            // A log last written well before this game started belongs to an earlier run. A crash
            // at 10000 after 600 seconds puts the start at 9400, so a last write before 9100 rules
            // the candidate out. Without seconds_since_start this test is skipped.
            if (session->written < saturating_sub(game_start, game_start_slack)) continue;
        }
        if (auto kept = keep_log_copy(source, candidate.name); !kept) {
            fmt::print(stderr, "crash reports: keeping the log for {}: {}\n", candidate.name,
                       kept.error());
        }
        // The search ends even when the copy failed, so the log is not given to another crash that
        // merely also fits.
        return;
    }
}

void keep_session_log() {
    keep_session_log(find_game_folders());
}

}  // namespace talvorn::crash

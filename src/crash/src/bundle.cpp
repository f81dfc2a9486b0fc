/*
 * Packs what is known about one crash into a zip and describes the crash as JSON.
 * build_crash_bundle takes the members in a fixed order: crash context, slimmed dump, kept log,
 * breadcrumbs, and last the report, which lists the members before it. Each member is begun with a
 * size and then written, so its content must be ready, or its length known, before it starts. An
 * input that is absent or unreadable costs only its own member, while a failure of the archive
 * ends the build with an error. Summarising the crash and locking its id are left to the callers.
 */
#include "talvorn/crash/bundle.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include <fmt/format.h>

#include "talvorn/build_config.hpp"
#include "talvorn/common/zip_archive.hpp"
#include "talvorn/crash/crash_folders.hpp"
#include "talvorn/crash/crash_state.hpp"
#include "talvorn/crash/session_log.hpp"
#include "talvorn/crash/summary.hpp"
#include "talvorn/encoding/json/write.hpp"
#include "talvorn/encoding/path_text.hpp"
#include "talvorn/encoding/text.hpp"
#include "talvorn/files/files.hpp"
#include "talvorn/files/random_access_file.hpp"
#include "talvorn/game/game_paths.hpp"
#include "talvorn/hub/crash_facts.hpp"
#include "talvorn/minidump/file_source.hpp"
#include "talvorn/minidump/slim.hpp"
#include "talvorn/platform/folder_listing.hpp"

namespace talvorn::crash {

namespace fs = std::filesystem;

namespace {

std::string building_error(std::string_view cause) {
    return fmt::format("Building the crash report: {}", cause);
}

// The archive member being written, as the slimmer's output.
class MemberSink final : public minidump::ByteSink {
  public:
    explicit MemberSink(zip::FileWriter& writer) : writer_(writer) {}

    // The archive reports errors as text, so they are wrapped as io_error for the slimmer to pass
    // back; write_slim_dump turns them into text again.
    tl::expected<void, minidump::MinidumpError> write(
        std::span<const std::uint8_t> bytes) override {
        auto written = writer_.write(bytes);
        if (!written) return tl::make_unexpected(minidump::io_error(std::move(written.error())));
        return {};
    }

  private:
    zip::FileWriter& writer_;
};

// Whether the dump went in: an error only for a failure of the archive or of the copy.
tl::expected<bool, std::string> write_slim_dump(zip::FileWriter& writer, const fs::path& dump) {
    // A dump that cannot be opened gives false, not an error, so a crash without one still gets
    // its bundle.
    auto file = files::RandomAccessFile::open_no_link(dump);
    if (!file) return false;
    minidump::FileSource source(std::move(*file));
    const auto unreadable = [&](const std::string& cause) {
        std::fputs(fmt::format("crash reports: {} unreadable: {}\n", dump.string(), cause).c_str(),
                   stderr);
        return false;
    };
    // Parsing and planning come before the member is begun. Up to that point a damaged dump can be
    // given up with nothing of it in the archive; once begin has run, a failure has to end the
    // whole bundle.
    auto info = minidump::parse_minidump_streams(source);
    if (!info) return unreadable(to_string(info.error()));
    auto plan = minidump::slim_minidump(
        source, *info, [](std::string_view name) { return scrub_user_paths(name, true); });
    if (!plan) return unreadable(to_string(plan.error()));
    auto size = source.size();
    if (!size) return tl::make_unexpected(building_error(to_string(size.error())));
    if (auto begun = writer.begin(slim_dump_member, *size); !begun) {
        return tl::make_unexpected(building_error(begun.error()));
    }
    MemberSink sink(writer);
    if (auto copied = minidump::write_slim_minidump(source, sink, *plan); !copied) {
        return tl::make_unexpected(building_error(to_string(copied.error())));
    }
    return true;
}

// The breadcrumb files of a crash folder, by name in ascending byte order.
std::vector<std::string> breadcrumb_names(const fs::path& crash_folder) {
    std::vector<std::string> names;
    auto listing = platform::FolderListing::open(crash_folder);
    if (!listing) return names;
    while (auto entry = listing->next()) {
        if (entry->kind != platform::EntryKind::file) continue;
        const std::string_view name = entry->name;
        // The length test keeps prefix and suffix from sharing characters: with prefix "ab" and
        // suffix "bc", the name "abc" would pass both other tests although it is one byte too
        // short.
        if (name.size() >= breadcrumb_prefix.size() + breadcrumb_suffix.size() &&
            name.starts_with(breadcrumb_prefix) && name.ends_with(breadcrumb_suffix)) {
            names.emplace_back(name);
        }
    }
    // A folder is listed in no fixed order; sorting gives the archive and the report's file list a
    // repeatable one.
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace

// Removes the text inside each listed element but keeps its tags, so the document keeps its shape:
// with an element A, "<A>xy</A>" becomes "<A></A>". Every occurrence is handled, one element name
// after another.
std::string empty_identifier_elements(std::string_view context) {
    std::string text(context);
    for (std::string_view element : identifier_elements) {
        const std::string open = fmt::format("<{}>", element);
        const std::string close = fmt::format("</{}>", element);
        std::size_t from = 0;
        for (;;) {
            const std::size_t opened = text.find(open, from);
            if (opened == std::string::npos) break;
            const std::size_t start = opened + open.size();
            const std::size_t closed = text.find(close, start);
            if (closed == std::string::npos) break;
            text.erase(start, closed - start);
            // After the erase the closing tag begins at start, so the search resumes just behind
            // it. In "<A>xy</A>" start is 3, two bytes go, and from becomes 7, the end of the
            // shortened text.
            from = start + close.size();
        }
    }
    return text;
}

// Computes the date with integer arithmetic alone, without the C library's time functions or a
// time zone. For 0 seconds z is 719468, era 4, day_of_era 135080, year_of_era 369, day_of_year 306
// and month_index 10, which yields 1970-01-01T00:00:00Z.
std::string utc_timestamp(std::uint64_t unix_seconds) {
    // Days since 1970-01-01 to a proleptic Gregorian date (era arithmetic, 400-year cycles).
    const std::int64_t days = static_cast<std::int64_t>(unix_seconds / 86'400);
    const std::uint64_t second_of_day = unix_seconds % 86'400;
    // Moves the origin to 0000-03-01. Years that start in March have their leap day at the very
    // end, so month lengths do not depend on the kind of year.
    const std::int64_t z = days + 719'468;
    const std::int64_t era = z / 146'097;
    const std::int64_t day_of_era = z - era * 146'097;
    // The leap days passed so far are taken out before dividing by 365; otherwise the last days of
    // long stretches would count towards the next year.
    const std::int64_t year_of_era =
        (day_of_era - day_of_era / 1460 + day_of_era / 36'524 - day_of_era / 146'096) / 365;
    const std::int64_t day_of_year =
        day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
    // From March on, month lengths repeat every five months, which together have 153 days. Index 0
    // is March and index 10 is January.
    const std::int64_t month_index = (5 * day_of_year + 2) / 153;
    const std::int64_t day = day_of_year - (153 * month_index + 2) / 5 + 1;
    const std::int64_t month = month_index < 10 ? month_index + 3 : month_index - 9;
    // January and February close the March-based year, so the calendar year is one higher for
    // them.
    const std::int64_t year = year_of_era + era * 400 + (month <= 2 ? 1 : 0);
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", year, month, day,
                       second_of_day / 3600, second_of_day / 60 % 60, second_of_day % 60);
}

// Serves both as the base of the bundle's report and as the description crash_send posts, so a key
// changed here changes both.
nlohmann::json crash_report_value(const Crash& crash) {
    // An unset optional becomes null, so its key is present in every report.
    const auto or_null = [](const auto& value) -> nlohmann::json {
        if (value) return *value;
        return nullptr;
    };
    nlohmann::json value = nlohmann::json::object();
    value["crash_id"] = crash.id;
    value["signature"] = crash.signature;
    value["build_version"] = crash.build_version;
    value["crash_type"] = crash.crash_type;
    value["fault"] = crash.fault;
    value["error_message"] = scrub_user_paths(crash.error_message, false);
    value["crashed_at"] = utc_timestamp(crash.crashed_at);
    value["seconds_since_start"] = or_null(crash.seconds_since_start);
    value["mode"] = or_null(crash.mode);
    value["map"] = or_null(crash.map);
    value["role"] = or_null(crash.role);
    value["launcher_version"] = build::version;
    value["dump_bytes"] = crash.dump_bytes;
    return value;
}

// Gives none both when the binaries folder is not found and when mods.txt cannot be read; the
// report shows null in either case.
std::optional<std::string> read_mods_txt(const game::GameSearch& search) {
    auto binaries = game::find_binaries_dir(search);
    if (!binaries) return std::nullopt;
    auto text = files::read_text(*binaries / game::ue4ss_mods_folder / "mods.txt");
    if (!text) return std::nullopt;
    return std::move(*text);
}

// Callers hold the CrashIdLock of the crash while this runs, because each build for an id writes
// the same file in the same output folder.
tl::expected<fs::path, std::string> build_crash_bundle(const Crash& crash,
                                                       const fs::path& crash_folder,
                                                       const fs::path& output_folder) {
    // Tested before the id becomes part of a file name. A crash name has only ASCII letters,
    // digits, '-' and '_', so it cannot lead to another folder.
    if (!is_crash_name(crash.id)) {
        return tl::make_unexpected(fmt::format("{} is not a crash", text::debug_quoted(crash.id)));
    }
    if (auto made = files::create_dirs(output_folder); !made) {
        return tl::make_unexpected(std::move(made.error()));
    }
    const fs::path bundle = output_folder / fmt::format("crash-{}.zip", crash.id);
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    auto created = zip::FileWriter::create(bundle, now);
    if (!created)
        return tl::make_unexpected(fmt::format("{}: {}", text::path_text(bundle), created.error()));
    zip::FileWriter& writer = *created;
    std::vector<std::string> written;

    // The name is recorded only after both begin and write succeed, so `written` never lists a
    // member that failed.
    const auto add_text = [&](const std::string& name,
                              std::string_view content) -> tl::expected<void, std::string> {
        if (auto begun = writer.begin(name, content.size()); !begun) {
            return tl::make_unexpected(building_error(begun.error()));
        }
        if (auto wrote = writer.write(content); !wrote) {
            return tl::make_unexpected(building_error(wrote.error()));
        }
        written.push_back(name);
        return {};
    };

    if (auto context = files::read_text_no_link(crash_folder / crash_context_file)) {
        const std::string cleaned = scrub_user_paths(empty_identifier_elements(*context), false);
        if (auto added = add_text(crash_context_file, cleaned); !added) {
            return tl::make_unexpected(added.error());
        }
    }

    // Three outcomes: an error ends the build, false leaves the dump out, and true means the
    // member is in the archive but still has to be added to `written` here.
    auto dumped = write_slim_dump(writer, crash_folder / minidump_file);
    if (!dumped) return tl::make_unexpected(dumped.error());
    if (*dumped) written.emplace_back(slim_dump_member);

    // The log comes from the output folder, not the game's crash folder. It is read as bytes and
    // made valid UTF-8 because a log may hold other bytes.
    if (auto log = files::read_bytes_no_link(output_folder / kept_log_file)) {
        const std::string cleaned = scrub_user_paths(text::lossy_utf8(*log), false);
        if (auto added = add_text(kept_log_file, cleaned); !added) {
            return tl::make_unexpected(added.error());
        }
    }

    for (const std::string& name : breadcrumb_names(crash_folder)) {
        auto crumbs = files::read_text_no_link(crash_folder / name);
        // A breadcrumb file that vanished or became unreadable since the listing is left out.
        if (!crumbs) continue;
        if (auto added = add_text(name, *crumbs); !added) return tl::make_unexpected(added.error());
    }

    nlohmann::json report = crash_report_value(crash);
    report["installed"] = hub::hub_mods_snapshot();
    if (auto mods = read_mods_txt()) {
        report["mods_txt"] = std::move(*mods);
    } else {
        report["mods_txt"] = nullptr;
    }
    // Set after the other members are in, so the list is complete but for the report itself.
    report["files"] = written;
    // The report is turned into text before its member begins, since begin needs the length and a
    // failed conversion should not leave a begun member.
    auto pretty = json::to_pretty(report);
    if (!pretty) return tl::make_unexpected(building_error(pretty.error().to_string()));
    const std::string document = std::move(*pretty);
    if (auto begun = writer.begin(report_member, document.size()); !begun) {
        return tl::make_unexpected(building_error(begun.error()));
    }
    if (auto wrote = writer.write(document); !wrote) {
        return tl::make_unexpected(building_error(wrote.error()));
    }
    // A zip keeps its directory at the end, so the path is handed out only once finish has
    // succeeded.
    if (auto finished = writer.finish(); !finished) {
        return tl::make_unexpected(building_error(finished.error()));
    }
    return bundle;
}

}  // namespace talvorn::crash

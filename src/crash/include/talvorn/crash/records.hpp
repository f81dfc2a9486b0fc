#pragma once

// The crash records: the document `crash_reports.json` (`State`), the stored entry of one crash
// (`Record`), the summary shown to the page and kept in the entry (`Crash`), the hub's upload
// ticket (`Upload`) and where a crash stands (`CrashStatus`).
//
// Every record is written with all of its keys in declared order, an absent optional value as
// null. Reading takes the object form (keys in any order, unknown keys skipped, a key given
// twice refused, absent keys taking the defaults below) or the array form (the values in
// declared order; a short array takes the defaults of the trailing `Record` and `Upload` fields
// that have one, every other missing field fails). Null is accepted only where a field is
// optional; numbers are integers from 0 to 2^64 - 1.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "talvorn/encoding/json/read.hpp"
#include "talvorn/encoding/json/write.hpp"

namespace talvorn::crash {

// Where a crash stands. Written as its lower-case text.
enum class CrashStatus {
    New,        // "new": found at or after `since`; the player has not acted on it
    Old,        // "old": found by the first scan, or dated before `since`
    Dismissed,  // "dismissed": a new crash that the player dismissed
    Sent,       // "sent": its report has been sent to the hub
};

std::string_view to_string(CrashStatus status);

inline constexpr const char* default_upload_method = "PUT";

// An upload ticket issued by the hub.
struct Upload {
    std::string method = default_upload_method;  // the HTTP method; "PUT" when the key is absent
    std::string url;                             // a path under the hub root, or an https URL
    std::optional<std::uint64_t> max_bytes;      // the largest upload the hub takes; none: no limit

    friend bool operator==(const Upload&, const Upload&) = default;
};

// The summary of one crash: sent to the page, and stored as the `summary` of its entry. The last
// four fields are taken afresh from the entry whenever a crash is shown.
struct Crash {
    std::string id;  // the name of the game's crash folder
    std::uint64_t crashed_at = 0;
    std::string crash_type;
    std::string error_message;
    std::string build_version;
    std::optional<std::uint64_t> seconds_since_start;
    std::optional<std::string> mode;
    std::optional<std::string> map;
    std::optional<std::string> map_name;
    std::optional<std::string> role;
    std::string fault;
    std::string signature;  // 16 lower-case hexadecimal digits
    std::uint64_t dump_bytes = 0;
    std::string folder;  // the folder the page may open for this crash
    bool log_saved = false;
    CrashStatus status = CrashStatus::Old;
    std::optional<std::string> report_id;
    bool dump_requested = false;  // the entry holds a dump ticket
    bool dump_sent = false;

    friend bool operator==(const Crash&, const Crash&) = default;
};

// The stored entry of one crash.
struct Record {
    CrashStatus status = CrashStatus::Old;
    std::optional<std::string> report_id;  // the hub's id of the sent report
    std::optional<Upload> dump_requested;  // the hub's open request for the full dump
    bool dump_sent = false;                // the full dump has been sent
    std::optional<Crash> summary;          // stored once the report bundle was built

    friend bool operator==(const Record&, const Record&) = default;
};

// The document `crash_reports.json`.
struct State {
    std::uint64_t since = 0;  // Unix seconds when the list was first made; never changed
    // One entry per crash id, in ascending byte order of the ids. A repeated id in the file keeps
    // the later entry.
    std::map<std::string, Record> crashes;

    friend bool operator==(const State&, const State&) = default;
};

}  // namespace talvorn::crash

// A status reads from its text, or from an object whose one key is the text and whose value is
// null; "unknown variant `x`, expected one of `new`, `old`, `dismissed`, `sent`" otherwise.
template <>
struct talvorn::json::Traits<talvorn::crash::CrashStatus> {
    static std::string_view expecting() { return "enum CrashStatus"; }
    static Result<talvorn::crash::CrashStatus> read(const Node& node, const Document& doc);
    static void write(Writer& w, talvorn::crash::CrashStatus status);
};

template <>
struct talvorn::json::Schema<talvorn::crash::Upload> {
    using T = talvorn::crash::Upload;
    static constexpr std::string_view name = "Upload";
    static constexpr auto fields() {
        return std::make_tuple(json::defaulted("method", &T::method),
                               json::required("url", &T::url),
                               json::defaulted("max_bytes", &T::max_bytes));
    }
};

template <>
struct talvorn::json::Schema<talvorn::crash::Crash> {
    using T = talvorn::crash::Crash;
    static constexpr std::string_view name = "Crash";
    static constexpr auto fields() {
        return std::make_tuple(
            json::required("id", &T::id), json::required("crashed_at", &T::crashed_at),
            json::required("crash_type", &T::crash_type),
            json::required("error_message", &T::error_message),
            json::required("build_version", &T::build_version),
            json::optional("seconds_since_start", &T::seconds_since_start),
            json::optional("mode", &T::mode), json::optional("map", &T::map),
            json::optional("map_name", &T::map_name), json::optional("role", &T::role),
            json::required("fault", &T::fault), json::required("signature", &T::signature),
            json::required("dump_bytes", &T::dump_bytes), json::required("folder", &T::folder),
            json::required("log_saved", &T::log_saved), json::required("status", &T::status),
            json::optional("report_id", &T::report_id),
            json::required("dump_requested", &T::dump_requested),
            json::required("dump_sent", &T::dump_sent));
    }
};

template <>
struct talvorn::json::Schema<talvorn::crash::Record> {
    using T = talvorn::crash::Record;
    static constexpr std::string_view name = "Record";
    static constexpr auto fields() {
        return std::make_tuple(
            json::required("status", &T::status), json::defaulted("report_id", &T::report_id),
            json::defaulted("dump_requested", &T::dump_requested),
            json::defaulted("dump_sent", &T::dump_sent), json::defaulted("summary", &T::summary));
    }
};

template <>
struct talvorn::json::Schema<talvorn::crash::State> {
    using T = talvorn::crash::State;
    static constexpr std::string_view name = "State";
    static constexpr auto fields() {
        return std::make_tuple(json::required("since", &T::since),
                               json::required("crashes", &T::crashes));
    }
};

#pragma once

// Sending crashes to the hub, only when the player asks: `crash_send` posts the report of one
// crash (its description and report bundle) and marks the crash sent; `crash_send_dump` uploads
// the full minidump once the hub's answer to the report asked for it. Both need the hub sign-in
// and send its key as the bearer token; the hub's answer `Created` may carry upload tickets
// (`Upload`) for the bundle and the dump.
//
// Both commands run on blocking workers. `crash_state_lock` is held only for the first read of
// the record and the final update, never across file work or network traffic; the crash's own
// id lock (crash_lock.hpp) is held around building, reading and deleting its bundle and
// `dump.zip`. Nothing is retried; nothing is stored when an error comes before the update.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "talvorn/common/http_client.hpp"
#include "talvorn/crash/records.hpp"
#include "talvorn/encoding/json/read.hpp"
#include "talvorn/encoding/json/write.hpp"
#include "talvorn/hub/key_stores.hpp"

namespace talvorn::crash {

// The answer whenever the sign-in is missing or the hub refuses it (401).
inline constexpr const char* signed_out_text =
    "signed_out: Sign in to the TALVORN hub to send crash reports.";

// Whole-request time limits: the report and its bundle, and the dump.
inline constexpr std::chrono::seconds report_upload_timeout{120};
inline constexpr std::chrono::seconds dump_upload_timeout{1800};
// The largest hub reply read into memory (its answer to a report, or a refusal).
inline constexpr std::uint64_t hub_reply_max_bytes = 1 << 20;
inline constexpr const char* dump_zip_file = "dump.zip";

// The hub's answer to a crash report. Read from the object form (keys in any order, unknown keys
// skipped, `id` required, a key twice refused) or the array form in this order (`id` required,
// a shorter array leaving the rest absent, a fifth element refused); null leaves a ticket absent;
// `wants_dump` takes only true or false.
struct Created {
    std::string id;                       // the hub's id of the report
    std::optional<Upload> bundle_upload;  // where to upload the bundle
    bool wants_dump = false;              // the hub asks for the full dump
    std::optional<Upload> dump_upload;    // where to upload the dump later

    friend bool operator==(const Created&, const Created&) = default;
};

// The answer of `crash_send`, written as {"report_id", "dump_requested", "dump_bytes"}.
struct CrashSendResult {
    std::string report_id;         // the `id` of the hub's answer
    bool dump_requested = false;   // the hub wants the dump and gave a ticket for it
    std::uint64_t dump_bytes = 0;  // the crash's minidump size

    friend bool operator==(const CrashSendResult&, const CrashSendResult&) = default;
};

// A blocking client whose whole-request limit is `total`. Error: "HTTP client error: {}".
tl::expected<http::Client, std::string> upload_client(std::chrono::seconds total);

// The request an upload ticket asks for, without its body. The method is the ticket's with ASCII
// letters upper-cased, any method token; otherwise "The hub asked for an upload by {:?}". A URL
// beginning with one "/" goes to the hub root followed by it, with the key as bearer token; it
// must not hold "\", a control character or a "." or ".." segment (also percent-encoded). An
// "https://" URL goes as it stands without the key. Anything else (plain http, "//", a bare
// name, a refused path) is "The hub asked for an upload to {:?}".
tl::expected<http::Request, std::string> upload_request(const std::string& root,
                                                        const Upload& ticket,
                                                        const std::string& key);

// The error text of a reply outside 200..299 to `what` ("the crash report", "the crash
// report's files", "the crash dump"): `signed_out_text` for 401; otherwise "The hub refused {}
// ({status})" followed by ": {text}" when the body (read up to 1 MiB) is JSON holding a string
// at `error.message`, `error` or `message`, the first found. The status reads "404 Not Found".
std::string hub_refusal(std::string_view what, http::Response& reply);

// Sends the report of crash `id`: rebuilds its bundle while the game's crash folder exists
// (otherwise uses the stored summary and bundle), posts the description with the bundle's
// length and SHA-256 to "{root}/crashes", uploads the bundle when the answer has a ticket for
// it, records the crash as sent with the hub's dump ticket, and deletes the bundle.
tl::expected<CrashSendResult, std::string> crash_send(const std::string& id);
tl::expected<CrashSendResult, std::string> crash_send(
    const std::string& id, const std::vector<std::filesystem::path>& local_app_data,
    const hub::KeyStores& stores);

// Zips the full minidump of crash `id` to `dump.zip` in its own folder, uploads it by the dump
// ticket the hub gave, deletes `dump.zip` whatever happened, and on success records the dump as
// sent and drops the ticket.
tl::expected<void, std::string> crash_send_dump(const std::string& id);
tl::expected<void, std::string> crash_send_dump(
    const std::string& id, const std::vector<std::filesystem::path>& local_app_data,
    const hub::KeyStores& stores);

}  // namespace talvorn::crash

template <>
struct talvorn::json::Schema<talvorn::crash::Created> {
    using T = talvorn::crash::Created;
    static constexpr std::string_view name = "Created";
    static constexpr bool exact_length = true;
    static constexpr auto fields() {
        return std::make_tuple(json::required("id", &T::id),
                               json::defaulted("bundle_upload", &T::bundle_upload),
                               json::defaulted("wants_dump", &T::wants_dump),
                               json::defaulted("dump_upload", &T::dump_upload));
    }
};

template <>
struct talvorn::json::Schema<talvorn::crash::CrashSendResult> {
    using T = talvorn::crash::CrashSendResult;
    static constexpr std::string_view name = "CrashSendResult";
    static constexpr auto fields() {
        return std::make_tuple(json::required("report_id", &T::report_id),
                               json::required("dump_requested", &T::dump_requested),
                               json::required("dump_bytes", &T::dump_bytes));
    }
};

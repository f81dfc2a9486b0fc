#pragma once

// The rows of the check list that the launch guard shows while the checks before a play run:
// one `PreflightRow` per state change of one check, sent as the payload of the event
// "preflight-progress". Rows with the same key supersede each other; none is ever withdrawn.

#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "talvorn/encoding/json/read.hpp"
#include "talvorn/platform/app_handle.hpp"

namespace talvorn::preflight {

// Groups and states of a row.
inline constexpr std::string_view group_updates = "updates";
inline constexpr std::string_view group_mods = "mods";
inline constexpr std::string_view group_files = "files";
inline constexpr std::string_view state_pending = "pending";
inline constexpr std::string_view state_running = "running";
inline constexpr std::string_view state_ok = "ok";
inline constexpr std::string_view state_warn = "warn";
inline constexpr std::string_view state_fail = "fail";

// The event whose payload is one row.
inline constexpr std::string_view progress_event = "preflight-progress";

struct PreflightRow {
    std::string group;
    // Identity of the row within the list ("core", "code:{id}", "files:{slug}", …).
    std::string key;
    std::string label;
    std::string state;
    // None while pending or running.
    std::optional<std::string> detail;

    friend bool operator==(const PreflightRow&, const PreflightRow&) = default;
};

// Where rows go. Called from several threads at once; must be safe for that.
using ProgressCallback = std::function<void(const PreflightRow&)>;

// Builds the row and hands it to the callback.
void emit_preflight_row(const ProgressCallback& progress, std::string_view group,
                        std::string_view key, std::string_view label, std::string_view state,
                        std::optional<std::string> detail = std::nullopt);

// Sends the row to the window as "preflight-progress"; a failed delivery is ignored. Any thread.
void emit_preflight_progress(AppHandle& app, const PreflightRow& row);

// A callback that sends every row with `emit_preflight_progress`; one that drops them when the
// handle is null.
ProgressCallback progress_to(AppHandlePtr app);

// The text of an exception that escaped a check: its message, or "unknown error".
std::string fault_text(const std::exception_ptr& fault);

}  // namespace talvorn::preflight

template <>
struct talvorn::json::Schema<talvorn::preflight::PreflightRow> {
    using T = talvorn::preflight::PreflightRow;
    static constexpr std::string_view name = "PreflightRow";
    static constexpr auto fields() {
        return std::make_tuple(json::required("group", &T::group), json::required("key", &T::key),
                               json::required("label", &T::label),
                               json::required("state", &T::state),
                               json::optional("detail", &T::detail));
    }
};
